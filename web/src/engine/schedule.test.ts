import { describe, expect, it } from "vitest";
import {
  activationAction,
  activationDecision,
  activeWindowKeys,
  currentBoundary,
  dueActivations,
  effectiveSchedule,
  groupDeadline,
  inPreClosePollWindow,
  nextBoundary,
  parseScheduleTime,
  preCloseScheduledTime,
  scheduleFingerprint,
  scheduleState,
  strategyOfBoundaryKey,
} from "./schedule";
import type { Allocation, ExecutionSignal } from "./model";

const at = (iso: string) => Date.parse(iso);

function allocation(strategyId: string, fields: Partial<Allocation> = {}): Allocation {
  return {
    strategyId,
    brokerType: "ibkr",
    allocationPercent: 20,
    enabled: true,
    automationEnabled: true,
    executionSession: "regular",
    executionTiming: "fixed",
    scheduledTime: "10:05",
    ...fields,
  };
}

describe("schedule times", () => {
  it("reads HH:MM and refuses anything else", () => {
    expect(parseScheduleTime("10:05")).toEqual({ hour: 10, minute: 5 });
    expect(parseScheduleTime("0:0")).toEqual({ hour: 0, minute: 0 });
    for (const bad of ["24:00", "12:60", "ab:cd", "10", "", "10:5.5", "-1:00"]) {
      expect(() => parseScheduleTime(bad)).toThrow(`Invalid strategy execution time: ${bad}`);
    }
  });
});

describe("boundaries", () => {
  it.each<[string, string, string, string, string, string, string]>([
    ["before the minute", "10:05", "regular", "2026-01-05T15:04:59Z", "2026-01-02T15:05:00.000Z", "2026-01-02", "2026-01-05T15:05:00.000Z"],
    ["at the minute", "10:05", "regular", "2026-01-05T15:05:00Z", "2026-01-05T15:05:00.000Z", "2026-01-05", "2026-01-06T15:05:00.000Z"],
    ["late in the minute", "10:05", "regular", "2026-01-05T15:05:59.999Z", "2026-01-05T15:05:00.000Z", "2026-01-05", "2026-01-06T15:05:00.000Z"],
    ["Saturday", "10:05", "regular", "2026-01-03T17:00:00Z", "2026-01-02T15:05:00.000Z", "2026-01-02", "2026-01-05T15:05:00.000Z"],
    ["Thanksgiving", "15:55", "regular", "2026-11-26T20:00:00Z", "2026-11-25T20:55:00.000Z", "2026-11-25", "2026-11-27T20:55:00.000Z"],
    ["overnight after a holiday", "20:30", "overnight", "2026-01-03T02:00:00Z", "2026-01-02T01:30:00.000Z", "2026-01-02", "2026-01-05T01:30:00.000Z"],
    ["overnight before a holiday", "20:30", "overnight", "2026-07-03T01:00:00Z", "2026-07-02T00:30:00.000Z", "2026-07-02", "2026-07-06T00:30:00.000Z"],
    ["early overnight", "02:00", "overnight", "2026-01-05T06:00:00Z", "2026-01-02T07:00:00.000Z", "2026-01-02", "2026-01-05T07:00:00.000Z"],
    ["across the spring change", "10:05", "regular", "2026-03-09T12:00:00Z", "2026-03-06T15:05:00.000Z", "2026-03-06", "2026-03-09T14:05:00.000Z"],
    ["Friday before a Saturday New Year", "10:05", "regular", "2027-12-31T20:00:00Z", "2027-12-31T15:05:00.000Z", "2027-12-31", "2028-01-03T15:05:00.000Z"],
  ])("%s", (_label, time, session, now, current, currentDate, next) => {
    expect(currentBoundary(time, at(now), session)).toEqual({ boundaryId: current, scheduledAt: current, tradingDate: currentDate });
    expect(nextBoundary(time, at(now), session).boundaryId).toBe(next);
  });

  it("gives overnight boundaries of 20:00 and later the next trading date", () => {
    expect(nextBoundary("20:30", at("2026-01-03T02:00:00Z"), "overnight").tradingDate).toBe("2026-01-05");
    expect(nextBoundary("20:30", at("2026-07-03T01:00:00Z"), "overnight").tradingDate).toBe("2026-07-06");
    expect(nextBoundary("02:00", at("2026-01-05T06:00:00Z"), "overnight").tradingDate).toBe("2026-01-05");
  });
});

describe("schedule state", () => {
  const boundary = "2026-01-05T15:05:00.000Z";
  it.each<[string, string, string | undefined, string]>([
    ["inside the grace", "2026-01-05T15:07:00Z", undefined, "active_window"],
    ["at the end of the grace", "2026-01-05T15:10:00.000Z", undefined, "active_window"],
    ["just after the grace", "2026-01-05T15:10:00.001Z", undefined, "missed_today"],
    ["handled", "2026-01-05T15:06:00Z", boundary, "completed_today"],
    ["handled long ago only", "2026-01-05T15:06:00Z", "2026-01-02T15:05:00.000Z", "active_window"],
    ["before the boundary", "2026-01-05T14:00:00Z", undefined, "scheduled_today"],
    ["weekend", "2026-01-03T17:00:00Z", undefined, "next_trading_day"],
    ["evening", "2026-01-05T23:00:00Z", boundary, "completed_today"],
  ])("%s", (_label, now, recorded, state) => {
    expect(scheduleState("10:05", at(now), "regular", recorded).state).toBe(state);
  });

  it("fills the timing fields", () => {
    expect(scheduleState("10:05", at("2026-01-05T14:00:00.500Z"))).toEqual({
      currentBoundaryId: "2026-01-02T15:05:00.000Z",
      graceEndsAt: "2026-01-02T15:10:00.000Z",
      nextScheduledAt: "2026-01-05T15:05:00.000Z",
      secondsUntilNext: 3900,
      state: "scheduled_today",
      todayScheduledAt: "2026-01-05T15:05:00.000Z",
      tradingDate: "2026-01-05",
    });
    expect(scheduleState("10:05", at("2026-01-03T17:00:00Z")).todayScheduledAt).toBeNull();
  });
});

describe("activation", () => {
  const boundary = "2026-01-05T15:05:00.000Z";
  it.each<[string, string, string | undefined, string | undefined, string]>([
    ["no record", "2026-01-05T15:06:00Z", undefined, undefined, "baseline"],
    ["unreadable record", "2026-01-05T15:06:00Z", "garbage", undefined, "baseline"],
    ["recorded this boundary", "2026-01-05T15:06:00Z", boundary, undefined, "wait"],
    ["resumed at the boundary", "2026-01-05T15:06:00Z", "2026-01-02T15:05:00.000Z", boundary, "skip"],
    ["resumed before it", "2026-01-05T15:06:00Z", "2026-01-02T15:05:00.000Z", "2026-01-05T15:04:00.000Z", "activate"],
    ["unreadable resume", "2026-01-05T15:06:00Z", "2026-01-02T15:05:00.000Z", "whenever", "activate"],
    ["end of the grace", "2026-01-05T15:10:00.000Z", "2026-01-02T15:05:00.000Z", undefined, "activate"],
    ["after the grace", "2026-01-05T15:10:00.001Z", "2026-01-02T15:05:00.000Z", undefined, "skip"],
  ])("%s", (_label, now, recorded, resumed, action) => {
    expect(activationAction("10:05", at(now), "regular", recorded, resumed).action).toBe(action);
  });

  it("lists the activations and skips of automated, unpaused allocations", () => {
    const recorded = { a: "2026-01-02T15:05:00.000Z", b: "2026-01-02T15:05:00.000Z", c: "2026-01-02T15:05:00.000Z", d: "2026-01-02T16:00:00.000Z" };
    const list = [
      allocation("a"),
      allocation("b", { paused: true }),
      allocation("c", { scheduledTime: "10:00" }),
      allocation("d", { scheduledTime: "11:00" }),
      allocation("e"),
    ];
    const due = dueActivations(list, recorded, at("2026-01-05T15:06:00Z"));
    expect(due.map((d) => [d.strategyId, d.action])).toEqual([
      ["a", "activate"],
      ["c", "skip"],
    ]);
    expect(due[0]).toMatchObject({ boundaryId: "2026-01-05T15:05:00.000Z", tradingDate: "2026-01-05" });
  });

  it("decides the signal mode of a refresh", () => {
    const now = at("2026-01-05T15:06:00Z");
    expect(activationDecision(null, null, now)).toEqual({ action: "wait", asOf: null, boundaryId: "" });
    expect(activationDecision(allocation("a", { paused: true }), null, now)).toEqual({ action: "wait", asOf: null, boundaryId: "" });
    const manual = activationDecision(allocation("a", { automationEnabled: false }), null, now);
    expect(manual).toEqual({ action: "wait", boundaryId: "" });
    expect("asOf" in manual).toBe(false);
    expect(activationDecision(allocation("a"), "2026-01-02T15:05:00.000Z", now)).toEqual({
      action: "activate", asOf: "2026-01-05T15:05:00.000Z", boundaryId: "2026-01-05T15:05:00.000Z",
    });
    expect(activationDecision(allocation("a", { scheduledTime: undefined }), undefined, now)).toEqual({
      action: "baseline", asOf: null, boundaryId: "2026-01-05T15:05:00.000Z",
    });
  });
});

describe("keys", () => {
  it("keeps recently handled boundaries of executable strategies due", () => {
    const recorded = { b: "2026-01-05T15:05:00Z", a: "2026-01-05T15:05:00.000Z", old: "2026-01-05T14:05:00.000Z", paused: "2026-01-05T15:05:00.000Z", x: "2026-01-05T15:05:00.000Z" };
    const list = [allocation("b"), allocation("a"), allocation("old"), allocation("paused", { paused: true }), allocation("x")];
    const executable = new Set(["a", "b", "old", "paused"]);
    expect(activeWindowKeys(list, recorded, executable, at("2026-01-05T15:10:00.000Z"))).toEqual([
      "a@2026-01-05T15:05:00.000Z",
      "b@2026-01-05T15:05:00Z",
    ]);
    expect(activeWindowKeys(list, recorded, executable, at("2026-01-05T15:10:00.001Z"))).toEqual([]);
  });

  it("reads strategies and deadlines from keys", () => {
    expect(strategyOfBoundaryKey("team@alpha@2026-01-05T15:05:00.000Z")).toBe("team@alpha");
    expect(strategyOfBoundaryKey("alpha")).toBe("alpha");
    expect(groupDeadline(["a@2026-01-05T15:05:00.000Z", "b@2026-01-05T15:05:00.000Z"])).toBe("2026-01-05T15:10:00.000Z");
    expect(groupDeadline(["a@2026-01-05T15:06:00.000Z", "b@2026-01-05T15:05:00.000Z"], 1)).toBe("2026-01-05T15:06:00.000Z");
    expect(groupDeadline([])).toBeNull();
    expect(groupDeadline(["a"])).toBeNull();
    expect(groupDeadline(["a@2026-01-05T15:05:00.000Z", "b@soon"])).toBeNull();
  });

  it("fingerprints the automated schedules", () => {
    expect(scheduleFingerprint([allocation("a", { automationEnabled: false })], {})).toBe("automation-paused");
    expect(
      scheduleFingerprint([allocation("b", { paused: true, executionSession: undefined }), allocation("a", { executionSession: "overnight" })], {
        a: "2026-01-05T01:30:00.000Z",
      }),
    ).toBe("strategy-schedules:a@overnight@2026-01-05T01:30:00.000Z|b@regular@uninitialized");
  });
});

describe("pre-close timing", () => {
  const signal = (start: string | null, end: string | null, phase = "pre_close") =>
    ({ signalPhase: phase, executionWindowStart: start, executionWindowEnd: end }) as ExecutionSignal;
  it.each<[string, ExecutionSignal | null, string | null]>([
    ["window 15:50-16:00", signal("2026-03-02T20:50:00Z", "2026-03-02T21:00:00Z"), "15:55"],
    ["window 15:58-16:00", signal("2026-03-02T20:58:00Z", "2026-03-02T21:00:00Z"), "15:58"],
    ["early-close window", signal("2026-11-27T17:50:00Z", "2026-11-27T18:00:00Z"), "12:55"],
    ["final signal", signal("2026-03-02T20:50:00Z", "2026-03-02T21:00:00Z", "close_final"), null],
    ["no end", signal("2026-03-02T20:50:00Z", null), null],
    ["end before start", signal("2026-03-02T21:00:00Z", "2026-03-02T20:50:00Z"), null],
    ["unreadable", signal("later", "2026-03-02T21:00:00Z"), null],
    ["none", null, null],
  ])("%s", (_label, value, expected) => {
    expect(preCloseScheduledTime(value)).toBe(expected);
  });

  it("runs pre-close allocations in the regular session at the signal's time", () => {
    const fixed = allocation("a");
    expect(effectiveSchedule(fixed, null)).toBe(fixed);
    const preClose = allocation("b", { executionTiming: "pre_close", executionSession: "after_hours", scheduledTime: "16:30" });
    expect(effectiveSchedule(preClose, signal("2026-03-02T20:50:00Z", "2026-03-02T21:00:00Z"))).toMatchObject({ executionSession: "regular", scheduledTime: "15:55" });
    expect(effectiveSchedule(preClose, null)).toMatchObject({ executionSession: "regular", scheduledTime: "16:30" });
    expect(effectiveSchedule({ ...preClose, scheduledTime: undefined }, null).scheduledTime).toBe("15:55");
  });

  it.each<[string, boolean]>([
    ["2026-03-02T17:39:59Z", false],
    ["2026-03-02T17:40:00Z", true],
    ["2026-03-02T18:00:59Z", true],
    ["2026-03-02T18:01:00Z", false],
    ["2026-03-02T21:00:30Z", true],
    ["2026-03-07T20:45:00Z", false],
    ["2026-07-03T19:45:00Z", true],
  ])("poll window at %s is %s", (iso, expected) => {
    expect(inPreClosePollWindow(at(iso))).toBe(expected);
  });
});
