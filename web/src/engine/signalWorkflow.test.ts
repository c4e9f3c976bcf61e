import { describe, expect, it } from "vitest";
import { allocation, verifiedSignal } from "./coreFixtures";
import { isTestSignal, signalWorkflowLabel, signalWorkflowState } from "./signalWorkflow";
import type { ExecutionSignal } from "./model";

// Monday 2 March 2026 is a trading day; New York is on UTC-5.
const ny = (hhmmss: string, day = "2026-03-02") => Date.parse(`${day}T${hhmmss}-05:00`);
const v2 = verifiedSignal();
const tail = (overrides: Partial<ExecutionSignal> = {}) =>
  verifiedSignal({
    signalVersion: 3,
    signalPhase: "pre_close",
    marketSessionDate: "2026-03-02",
    executionWindowStart: "2026-03-02T20:50:00Z",
    executionWindowEnd: "2026-03-02T21:00:00Z",
    ...overrides,
  });
const fixed = allocation("alpha", 40, { scheduledTime: "10:05" });
const preClose = allocation("alpha", 40, { executionTiming: "pre_close" });

describe("signalWorkflowState", () => {
  const fixedCases: [string, number, ExecutionSignal | null, ExecutionSignal | null, string, ExecutionSignal | null][] = [
    ["in the window", ny("10:07:00"), null, null, "scheduled_refreshing", null],
    ["after the window with a signal", ny("10:20:00"), v2, null, "scheduled_complete", v2],
    ["after the window without a signal", ny("10:20:00"), null, null, "unavailable", null],
    ["before the run", ny("09:00:00"), null, null, "scheduled_refresh_pending", null],
    ["on a Saturday", ny("12:00:00", "2026-03-07"), null, null, "scheduled_refresh_pending", null],
    ["before the run with a signal", ny("09:00:00"), v2, null, "scheduled_waiting", v2],
    ["only a tail signal", ny("09:00:00"), null, tail(), "scheduled_refresh_pending", null],
    ["only a tail signal after the window", ny("10:20:00"), null, tail(), "unavailable", null],
  ];
  it.each(fixedCases)("fixed timing, %s", (_name, nowMs, active, latest, kind, display) => {
    const state = signalWorkflowState({ allocation: fixed, activeSignal: active, latestSignal: latest, nowMs });
    expect(state.kind).toBe(kind);
    expect(state.displaySignal).toBe(display);
    expect(state.tailExecutionSelected).toBe(false);
  });

  it("pre-close: tail window from waiting to ready to expired", () => {
    const kinds = ["15:45:00", "15:50:00", "15:59:59", "16:00:00"].map(
      (time) => signalWorkflowState({ allocation: preClose, latestSignal: tail(), nowMs: ny(time) }).kind,
    );
    expect(kinds).toEqual(["tail_waiting", "tail_ready", "tail_ready", "tail_expired"]);
    expect(signalWorkflowState({ allocation: preClose, latestSignal: tail(), nowMs: ny("15:45:00") }).tailExecutionSelected).toBe(true);
  });

  it("pre-close: same-day reconciled and final signals; yesterday's is not active", () => {
    const reconciled = tail({ signalPhase: "reconciled", marketSessionDate: "2026-03-01" });
    expect(signalWorkflowState({ allocation: preClose, activeSignal: v2, latestSignal: reconciled, nowMs: ny("12:00:00") })).toMatchObject({ kind: "tail_waiting", displaySignal: v2 });
    expect(signalWorkflowState({ allocation: preClose, latestSignal: reconciled, nowMs: ny("12:00:00") })).toMatchObject({ kind: "tail_waiting", displaySignal: reconciled });
    expect(signalWorkflowState({ allocation: preClose, latestSignal: tail({ signalPhase: "reconciled" }), nowMs: ny("12:00:00") }).kind).toBe("reconciled_active");
    const final = tail({ signalPhase: "close_final", marketSessionDate: undefined });
    expect(signalWorkflowState({ allocation: preClose, latestSignal: final, nowMs: ny("12:00:00") }).kind).toBe("final_active");
  });

  it("test signals and labels", () => {
    expect(signalWorkflowState({ allocation: fixed, activeSignal: verifiedSignal({ executionProfile: "test_profile" }), latestSignal: v2, nowMs: ny("09:00:00") }).isTestPreview).toBe(true);
    expect(isTestSignal(null)).toBe(false);
    expect(signalWorkflowLabel("tail_ready", "en")).toBe("Ready");
    expect(signalWorkflowLabel("tail_ready", "zh-CN")).toBe("可执行");
  });
});
