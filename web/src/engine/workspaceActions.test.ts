import { describe, expect, it } from "vitest";
import { allocation, verifiedSignal } from "./coreFixtures";
import { makeRunOutcome } from "./outcomes";
import { scheduleState } from "./schedule";
import type { LocalState, RiskLimits } from "./model";
import { defaultLocalState } from "./state";
import {
  deployStrategy,
  findAllocation,
  removeStrategy,
  restoreAllocationLimit,
  selectBroker,
  setStrategyAllocation,
  toggleStrategyPause,
  updateIbkrConnection,
  updateRiskLimit,
  updateStrategySchedule,
} from "./workspaceActions";

// Monday 2 March 2026, 11:00 New York (16:00 UTC).
const monday11 = Date.parse("2026-03-02T16:00:00Z");

function workspace(fields: Partial<LocalState> = {}): LocalState {
  return { ...defaultLocalState(monday11 - 60_000), ...fields };
}

function deploy(state: LocalState, fields: Partial<Parameters<typeof deployStrategy>[1]> = {}) {
  return deployStrategy(
    state,
    { strategyId: "gamma", brokerType: "ibkr", allocationPercent: 10, executionSession: "regular", scheduledTime: "11:00", ...fields },
    monday11,
  );
}

describe("deploying a strategy", () => {
  it.each<[number, number | undefined, string]>([
    [150, 60, "a request above the capacity stores the capacity"],
    [0, 0.01, "a request of 0 stores the minimum"],
    [25.5, 25.5, "a request inside the capacity is kept"],
    [Number.NaN, undefined, "a request that is no number deploys nothing"],
    [Number.POSITIVE_INFINITY, undefined, "an infinite request deploys nothing"],
  ])("at %s %% next to 40 %% stores %s %% (%s)", (requested, stored) => {
    const start = workspace({ allocations: [allocation("alpha", 40)] });
    const state = deploy(start, { allocationPercent: requested });
    expect(findAllocation(state.allocations, "ibkr", "gamma")?.allocationPercent).toBe(stored);
    if (stored === undefined) expect(state).toBe(start);
  });

  it.each([
    ["regular", "09:00", "11:00"],
    ["regular", "10:30", "10:30"],
    ["overnight", "12:00", "20:30"],
    ["pre_market", "not a time", "08:00"],
  ] as const)("a %s deployment at %s stores %s: a time outside the session takes its default", (session, time, stored) => {
    const state = deploy(workspace(), { executionSession: session, scheduledTime: time });
    expect(findAllocation(state.allocations, "ibkr", "gamma")?.scheduledTime).toBe(stored);
  });

  it("stores the whole record, logs it and writes the audit line in the workspace's language", () => {
    const state = deploy(workspace({ locale: "en" }), { executionSession: "overnight", scheduledTime: "20:30", strategyName: "Gamma" });
    expect(findAllocation(state.allocations, "ibkr", "gamma")).toEqual({
      allocationPercent: 10,
      automationEnabled: true,
      brokerType: "ibkr",
      enabled: true,
      existingPositionPolicy: "adopt",
      ownershipModelVersion: 2,
      executionSession: "overnight",
      executionTiming: "fixed",
      paused: false,
      scheduledTime: "20:30",
      strategyId: "gamma",
      strategyName: "Gamma",
    });
    expect(state.strategyRunLogs[0]).toMatchObject({
      type: "strategy_added",
      level: "success",
      strategyId: "gamma",
      details: { allocationPercent: 10, executionSession: "overnight", executionTiming: "fixed", scheduledTime: "20:30" },
    });
    expect(state.auditEvents[0]).toMatchObject({ level: "info", message: "Enabled strategy gamma" });
    expect(deploy(workspace()).auditEvents[0].message).toBe("已启用策略 gamma");
  });

  it("a pre-close deployment keeps its timing and time", () => {
    const state = deploy(workspace(), { executionTiming: "pre_close", scheduledTime: "15:55" });
    expect(findAllocation(state.allocations, "ibkr", "gamma")).toMatchObject({ executionTiming: "pre_close", scheduledTime: "15:55" });
  });

  it("deploying for Longbridge while IBKR is active makes Longbridge active and leaves IBKR's capacity alone", () => {
    const start = workspace({ allocations: [allocation("alpha", 100)] });
    const state = deploy(start, { brokerType: "longbridge", allocationPercent: 30 });
    expect(state.brokerType).toBe("longbridge");
    expect(findAllocation(state.allocations, "longbridge", "gamma")?.allocationPercent).toBe(30);
  });

  it("a broker already at 100 % takes nothing, not even an audit line", () => {
    const start = workspace({ allocations: [allocation("alpha", 60), allocation("beta", 40)] });
    expect(deploy(start)).toBe(start);
  });
});

describe("allocation edits", () => {
  const start = workspace({ allocations: [allocation("alpha", 40), allocation("beta", 30)] });

  it("clamps to the capacity the others leave and logs old and new percent", () => {
    const state = setStrategyAllocation(start, "alpha", 90, monday11);
    expect(findAllocation(state.allocations, "ibkr", "alpha")?.allocationPercent).toBe(70);
    expect(state.strategyRunLogs[0]).toMatchObject({ type: "allocation_changed", details: { previousAllocationPercent: 40, allocationPercent: 70 } });
    expect(state.auditEvents).toBe(start.auditEvents);
  });

  it("setting the current value writes nothing", () => {
    expect(setStrategyAllocation(start, "alpha", 40, monday11)).toBe(start);
  });

  it("edits only the active broker's allocation", () => {
    const both = workspace({ allocations: [allocation("alpha", 40), allocation("alpha", 20, { brokerType: "longbridge" })] });
    const state = setStrategyAllocation(both, "alpha", 25, monday11);
    expect(state.allocations.map((a) => [a.brokerType, a.allocationPercent])).toEqual([
      ["ibkr", 25],
      ["longbridge", 20],
    ]);
  });
});

describe("schedule edits", () => {
  it("moving 15:00 to 10:00 at 11:00 on a trading day does not run today; the next run is tomorrow at 10:00", () => {
    const start = workspace({ allocations: [allocation("alpha", 40, { scheduledTime: "15:00" })] });
    const state = updateStrategySchedule(start, "alpha", { scheduledTime: "10:00" }, monday11);
    const boundary = state.lastActivationBoundaryByBroker.ibkr?.alpha;
    expect(boundary).toBe("2026-03-02T15:00:00.000Z");
    const schedule = scheduleState("10:00", monday11, "regular", boundary);
    expect(schedule.state).toBe("completed_today");
    expect(schedule.nextScheduledAt).toBe("2026-03-03T15:00:00.000Z");
    expect(state.strategyRunLogs[0]).toMatchObject({
      type: "schedule_changed",
      details: { previousScheduledTime: "15:00", previousExecutionSession: "regular", scheduledTime: "10:00", executionSession: "regular", executionTiming: "fixed" },
    });
  });

  it.each([
    ["25:00", undefined],
    ["07:00", undefined],
    ["9:30", undefined],
    [930, undefined],
    ["16:00", undefined],
    ["10:05", undefined],
    ["16:00", "after_hours" as const],
  ])("time %s (session %s) is refused or unchanged except in its own session", (time, session) => {
    const start = workspace({ allocations: [allocation("alpha", 40)] });
    const state = updateStrategySchedule(start, "alpha", { scheduledTime: time, executionSession: session }, monday11);
    if (session === "after_hours") {
      expect(findAllocation(state.allocations, "ibkr", "alpha")).toMatchObject({ executionSession: "after_hours", scheduledTime: "16:00" });
    } else {
      expect(state).toBe(start);
    }
  });

  it("the pre-close choice runs in the regular session whatever session is sent", () => {
    const start = workspace({ allocations: [allocation("alpha", 40, { executionSession: "overnight", scheduledTime: "20:30" })] });
    const state = updateStrategySchedule(start, "alpha", { executionSession: "overnight", executionTiming: "pre_close", scheduledTime: "15:55" }, monday11);
    expect(findAllocation(state.allocations, "ibkr", "alpha")).toMatchObject({ executionSession: "regular", executionTiming: "pre_close", scheduledTime: "15:55" });
  });

  it("drops skipped schedule outcomes of the strategy on the active broker only", () => {
    const skipped = (strategy: string, broker: "ibkr" | "longbridge", gate: string) =>
      makeRunOutcome({ brokerType: broker, boundaryIds: [`${strategy}@x`], strategyIds: [strategy], status: "skipped", message: "m", gateIds: [gate] }, monday11);
    const outcomes = [skipped("alpha", "ibkr", "schedule"), skipped("alpha", "longbridge", "schedule"), skipped("alpha", "ibkr", "signal"), skipped("beta", "ibkr", "schedule")];
    const start = workspace({ allocations: [allocation("alpha", 40)], automaticRunOutcomes: outcomes });
    const state = updateStrategySchedule(start, "alpha", { scheduledTime: "14:00" }, monday11);
    expect(state.automaticRunOutcomes).toEqual(outcomes.slice(1));
  });
});

describe("pause and resume", () => {
  it("pausing logs a warning and keeps the old resume time; resuming stamps a new one", () => {
    const start = workspace({ locale: "en", allocations: [allocation("alpha", 40, { resumedAt: "2026-01-01T00:00:00.000Z" })] });
    const paused = toggleStrategyPause(start, "alpha", true, monday11);
    expect(findAllocation(paused.allocations, "ibkr", "alpha")).toMatchObject({ paused: true, resumedAt: "2026-01-01T00:00:00.000Z" });
    expect(paused.strategyRunLogs[0]).toMatchObject({ type: "strategy_paused", level: "warn", details: { scheduledTime: "10:05" } });
    expect(paused.auditEvents[0]).toMatchObject({ level: "warn", message: "Paused strategy alpha" });
    const resumed = toggleStrategyPause(paused, "alpha", false, monday11 + 1000);
    expect(findAllocation(resumed.allocations, "ibkr", "alpha")).toMatchObject({ paused: false, resumedAt: "2026-03-02T16:00:01.000Z" });
    expect(resumed.strategyRunLogs[0]).toMatchObject({ type: "strategy_resumed", level: "success" });
    expect(resumed.auditEvents[0]).toMatchObject({ level: "info", message: "Resumed strategy alpha" });
  });

  it("pausing a paused strategy changes no allocation and no run log, but writes the audit line", () => {
    const start = workspace({ allocations: [allocation("alpha", 40, { paused: true })] });
    const state = toggleStrategyPause(start, "alpha", true, monday11);
    expect(state.allocations).toBe(start.allocations);
    expect(state.strategyRunLogs).toBe(start.strategyRunLogs);
    expect(state.auditEvents[0].message).toBe("暂停策略 alpha");
  });
});

describe("removing a strategy", () => {
  it("drops the allocation, its adopted signal and boundary on the active broker, and logs it", () => {
    const start = workspace({
      allocations: [allocation("alpha", 40), allocation("alpha", 10, { brokerType: "longbridge" })],
      activeSignalsByBroker: { ibkr: { alpha: verifiedSignal(), beta: verifiedSignal({ strategyId: "beta" }) }, longbridge: { alpha: verifiedSignal() } },
      lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-03-02T15:00:00.000Z" } },
    });
    const state = removeStrategy(start, "alpha", monday11);
    expect(state.allocations).toEqual([allocation("alpha", 10, { brokerType: "longbridge" })]);
    expect(Object.keys(state.activeSignalsByBroker.ibkr ?? {})).toEqual(["beta"]);
    expect(Object.keys(state.activeSignalsByBroker.longbridge ?? {})).toEqual(["alpha"]);
    expect(state.lastActivationBoundaryByBroker.ibkr).toEqual({});
    expect(state.strategyRunLogs[0]).toMatchObject({ type: "strategy_removed", level: "warn", details: { allocationPercent: 40 } });
    expect(state.auditEvents[0]).toMatchObject({ level: "warn", message: "已停用策略 alpha" });
  });
});

describe("connection and limits", () => {
  it("a new IBKR account forgets the old account's fingerprint, signals, boundaries and ownership", () => {
    const start = workspace({
      accountHashByBroker: { ibkr: "h1", longbridge: "h2" },
      activeSignalsByBroker: { ibkr: { alpha: verifiedSignal() } },
      lastActivationBoundaryByBroker: { ibkr: { alpha: "x" } },
      symbolOwnershipByBroker: { ibkr: [] },
    });
    const edit = updateIbkrConnection(start, "account", "  DU123 ");
    expect(edit.accountChanged).toBe(true);
    expect(edit.state.ibkrConnection.account).toBe("DU123");
    expect(edit.state.accountHashByBroker).toEqual({ longbridge: "h2" });
    expect(edit.state.activeSignalsByBroker).toEqual({});
    expect(edit.state.lastActivationBoundaryByBroker).toEqual({});
    expect(edit.state.symbolOwnershipByBroker).toEqual({});
    const port = updateIbkrConnection(start, "port", 7497);
    expect(port).toEqual({ state: { ...start, ibkrConnection: { ...start.ibkrConnection, port: 7497 } }, accountChanged: false });
  });

  it("stores a limit as given and restores the allocation limit to 100", () => {
    const state = updateRiskLimit(workspace(), "maxAllocationPercent", 35);
    expect(state.riskLimits.maxAllocationPercent).toBe(35);
    expect(restoreAllocationLimit(state).riskLimits.maxAllocationPercent).toBe(100);
  });

  it.each<[keyof RiskLimits, number, number | "unchanged"]>([
    ["maxSingleOrderNotional", 0, 0],
    ["maxSingleOrderNotional", -50, 0],
    ["childOrderIntervalSeconds", 0, 1],
    ["childOrderIntervalSeconds", 90, 60],
    ["childOrderIntervalSeconds", 2.6, 3],
    ["limitPriceBandPercent", 9, 5],
    ["cashBufferPercent", 75, 50],
    ["driftPercent", 30, 25],
    ["minimumRebalanceNotional", 5_000_000, 1_000_000],
    ["maxAllocationPercent", 140, 100],
    ["maxAllocationPercent", Number.NaN, "unchanged"],
    ["driftPercent", Number.POSITIVE_INFINITY, "unchanged"],
    ["cashBufferPercent", Number.NEGATIVE_INFINITY, "unchanged"],
  ])("a %s edit to %s is stored as %s, in the bounds loading applies", (key, value, stored) => {
    const start = workspace();
    const state = updateRiskLimit(start, key, value);
    if (stored === "unchanged") expect(state).toBe(start);
    else expect(state.riskLimits).toEqual({ ...start.riskLimits, [key]: stored });
  });

  it("an edit to a value already stored, or to a name that is no limit, changes nothing", () => {
    const start = workspace();
    expect(updateRiskLimit(start, "driftPercent", start.riskLimits.driftPercent)).toBe(start);
    expect(updateRiskLimit(start, "riskSettingsVersion" as keyof RiskLimits, 9)).toBe(start);
  });

  it.each([Number.NaN, Number.POSITIVE_INFINITY])("an allocation edit to %s changes nothing", (percent) => {
    const start = workspace({ allocations: [allocation("alpha", 40)] });
    expect(setStrategyAllocation(start, "alpha", percent, monday11)).toBe(start);
  });

  it("choosing the active broker changes only the broker", () => {
    const start = workspace();
    expect(selectBroker(start, "ibkr")).toBe(start);
    expect(selectBroker(start, "longbridge")).toEqual({ ...start, brokerType: "longbridge" });
  });
});
