import { describe, expect, it } from "vitest";
import {
  applyPortfolioAllocations,
  brokerAllocations,
  clampAllocationPercent,
  clampPercent,
  defaultRiskLimits,
  defaultSessionTime,
  isValidSessionTime,
  normalizeAllocations,
  normalizeRiskLimits,
  parseAllocationInput,
  planExecutionSession,
  remainingAllocationCapacity,
  sanitizeRiskLimits,
  setAllocationPaused,
  updateAllocationSchedule,
  upsertAllocation,
} from "./allocations";
import type { TradingSession } from "./ports/host";
import type { Allocation } from "./model";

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

describe("capacity", () => {
  it("counts other enabled allocations of the broker, each clamped to 100", () => {
    const list = [
      allocation("a", { allocationPercent: 30 }),
      allocation("b", { allocationPercent: 60, enabled: false }),
      allocation("c", { allocationPercent: 50, brokerType: "longbridge" }),
      allocation("d", { allocationPercent: 25 }),
    ];
    expect(remainingAllocationCapacity(list, "ibkr", "d")).toBe(70);
    expect(remainingAllocationCapacity(list, "ibkr", "new")).toBe(45);
    expect(remainingAllocationCapacity([allocation("x", { allocationPercent: 250 })], "ibkr", "y")).toBe(0);
    expect(remainingAllocationCapacity([allocation("x", { allocationPercent: 40, brokerType: undefined })], "ibkr", "y")).toBe(60);
  });

  it.each([
    [55, 0, 0],
    [55, -3, 0],
    [55, 40, 40],
    [0, 40, 0.01],
    [-5, 40, 0.01],
    [Number.NaN, 40, 0.01],
    [12.5, 40, 12.5],
    [10, 0.005, 0.01],
  ])("requested %s with capacity %s gives %s", (requested, capacity, expected) => {
    expect(clampAllocationPercent(requested, capacity)).toBe(expected);
  });

  it("clamps percentages", () => {
    expect([clampPercent(-1), clampPercent(150), clampPercent(Number.POSITIVE_INFINITY), clampPercent(33)]).toEqual([0, 100, 0, 33]);
  });
});

describe("session times", () => {
  it.each<[string, string, boolean]>([
    ["09:29", "pre_market", true],
    ["09:29", "regular", false],
    ["09:30", "regular", true],
    ["09:30", "pre_market", false],
    ["15:59", "regular", true],
    ["16:00", "after_hours", true],
    ["19:59", "after_hours", true],
    ["20:00", "overnight", true],
    ["03:49", "overnight", true],
    ["03:50", "overnight", false],
    ["03:50", "pre_market", false],
    ["04:00", "pre_market", true],
    ["9:30", "regular", false],
    ["24:00", "overnight", false],
    ["12:60", "regular", false],
    ["", "regular", false],
    ["12:00", "closed", false],
  ])("%s in %s is %s", (time, session, valid) => {
    expect(isValidSessionTime(time, session)).toBe(valid);
  });

  it("gives each session's default time", () => {
    expect(["pre_market", "regular", "after_hours", "overnight", "closed"].map(defaultSessionTime)).toEqual([
      "08:00", "11:00", "16:30", "20:30", "11:00",
    ]);
  });

  it("reads allocation fields", () => {
    expect(parseAllocationInput("  12.5 ")).toBe(12.5);
    expect(parseAllocationInput("   ")).toBeNull();
    expect(parseAllocationInput("abc")).toBeNull();
    expect(parseAllocationInput("Infinity")).toBeNull();
  });
});

describe("portfolio application", () => {
  it.each<[string, { strategyId: string; percent: number }[], string]>([
    ["empty", [], "portfolio must contain at least one strategy"],
    ["zero", [{ strategyId: "a", percent: 0 }], "portfolio allocations must be between 0 and 100"],
    ["above 100", [{ strategyId: "a", percent: 100.5 }], "portfolio allocations must be between 0 and 100"],
    ["not finite", [{ strategyId: "a", percent: Number.NaN }], "portfolio allocations must be between 0 and 100"],
    ["blank id", [{ strategyId: "", percent: 10 }], "portfolio allocations must be between 0 and 100"],
    ["duplicate", [{ strategyId: "a", percent: 10 }, { strategyId: "a", percent: 10 }], "portfolio strategies must be unique"],
    ["total", [{ strategyId: "a", percent: 50 }, { strategyId: "b", percent: 50.0001 }], "portfolio allocations must total 100 or less"],
  ])("refuses %s", (_label, entries, message) => {
    expect(() => applyPortfolioAllocations([], "ibkr", entries)).toThrow(new RangeError(message));
  });

  it("accepts totals within the tolerance", () => {
    expect(applyPortfolioAllocations([], "ibkr", [{ strategyId: "a", percent: 100 }])).toHaveLength(1);
    expect(
      applyPortfolioAllocations([], "ibkr", [
        { strategyId: "a", percent: 50 },
        { strategyId: "b", percent: 50.000000005 },
      ]),
    ).toHaveLength(2);
  });

  it("replaces the broker's allocations and keeps the other broker's in order", () => {
    const list = [
      allocation("kept", { brokerType: "ibkr", resumedAt: "2026-01-02T15:00:00.000Z", existingPositionPolicy: "preserve" }),
      allocation("lb1", { brokerType: "longbridge" }),
      allocation("dropped"),
      allocation("lb2", { brokerType: "longbridge" }),
      allocation("early", { executionSession: "pre_market", scheduledTime: "12:00", strategyName: "Early" }),
    ];
    const next = applyPortfolioAllocations(list, "ibkr", [
      { strategyId: "early", percent: 30 },
      { strategyId: "kept", percent: 40, strategyName: "Kept" },
      { strategyId: "fresh", percent: 20 },
    ]);
    expect(next.map((a) => a.strategyId)).toEqual(["lb1", "lb2", "early", "kept", "fresh"]);
    expect(next[2]).toMatchObject({ scheduledTime: "08:00", executionSession: "pre_market", paused: true, strategyName: "Early", allocationPercent: 30 });
    expect(next[3]).toMatchObject({ resumedAt: "2026-01-02T15:00:00.000Z", existingPositionPolicy: "preserve", strategyName: "Kept", scheduledTime: "10:05" });
    expect(next[4]).toEqual({
      allocationPercent: 20, automationEnabled: true, brokerType: "ibkr", enabled: true, executionSession: "regular",
      executionTiming: "fixed", paused: true, scheduledTime: "11:00", strategyId: "fresh",
    });
    expect(list).toHaveLength(5);
  });
});

describe("allocation edits", () => {
  it("patches a schedule only with a time valid for the resulting session", () => {
    const list = [allocation("a"), allocation("a", { brokerType: "longbridge" })];
    const moved = updateAllocationSchedule(list, "ibkr", "a", { executionSession: "after_hours", scheduledTime: "16:45" });
    expect(moved[0]).toMatchObject({ executionSession: "after_hours", scheduledTime: "16:45", executionTiming: "fixed" });
    expect(moved[1]).toBe(list[1]);
    expect(updateAllocationSchedule(list, "ibkr", "a", { executionSession: "after_hours", scheduledTime: "10:00" })).toBe(list);
    expect(updateAllocationSchedule(list, "ibkr", "a", { executionTiming: "pre_close", scheduledTime: "15:55" })[0].executionTiming).toBe("pre_close");
  });

  it("pauses, and stamps a resume", () => {
    const list = [allocation("a", { resumedAt: "2026-01-01T00:00:00.000Z" })];
    expect(setAllocationPaused(list, "ibkr", "a", true, "2026-02-01T00:00:00.000Z")[0]).toMatchObject({ paused: true, resumedAt: "2026-01-01T00:00:00.000Z" });
    expect(setAllocationPaused(list, "ibkr", "a", false, "2026-02-01T00:00:00.000Z")[0]).toMatchObject({ paused: false, resumedAt: "2026-02-01T00:00:00.000Z" });
  });

  it("upserts by strategy and broker, a missing broker counting as IBKR", () => {
    const list = [allocation("a", { brokerType: undefined }), allocation("b")];
    const replaced = upsertAllocation(list, allocation("a", { allocationPercent: 5 }));
    expect(replaced.map((a) => a.allocationPercent)).toEqual([5, 20]);
    expect(upsertAllocation(list, allocation("a", { brokerType: "longbridge" }))).toHaveLength(3);
  });

  it("lists a broker's active allocations by strategy id", () => {
    const list = [allocation("b"), allocation("zero", { allocationPercent: 0 }), allocation("off", { allocationPercent: 50, enabled: false }), allocation("a"), allocation("c", { brokerType: "longbridge" })];
    expect(brokerAllocations(list, "ibkr").map((a) => a.strategyId)).toEqual(["a", "b"]);
  });

  it.each<[string, TradingSession | null, Allocation["executionSession"][], TradingSession]>([
    ["market session used by an allocation", "after_hours", ["after_hours", "regular"], "after_hours"],
    ["closed market, mixed sessions", "closed", ["regular", "overnight"], "regular"],
    ["no snapshot, one session", null, ["overnight", "overnight"], "overnight"],
    ["market session nobody uses", "pre_market", ["overnight"], "overnight"],
    ["missing session reads as regular", "regular", [undefined], "regular"],
    ["no allocations", "after_hours", [], "regular"],
  ])("plan session: %s", (_label, market, sessions, expected) => {
    const snapshot = market ? { marketClock: { isOpen: market === "regular", session: market } } : null;
    const list = sessions.map((s, i) => allocation(`s${i}`, { executionSession: s }));
    expect(planExecutionSession(list, snapshot)).toBe(expected);
  });
});

describe("stored allocations", () => {
  it("builds the legacy allocation from a selected strategy", () => {
    expect(normalizeAllocations({ selectedStrategyId: "alpha", executionMode: "read_only", brokerType: "longbridge" })).toEqual([
      {
        strategyId: "alpha", brokerType: "longbridge", allocationPercent: 35, enabled: true, automationEnabled: true,
        existingPositionPolicy: "adopt", executionSession: "regular", executionTiming: "fixed", paused: true, scheduledTime: "11:00",
      },
    ]);
    expect(normalizeAllocations({ selectedStrategyId: "alpha", executionMode: "scheduled_automatic", scheduledTime: "10:30" })[0]).toMatchObject({
      paused: false, scheduledTime: "10:30", brokerType: "ibkr",
    });
  });

  it("falls back to the stored single allocation when the list is empty", () => {
    const stored = { allocations: [], allocation: { strategyId: "beta", allocationPercent: 12 }, executionMode: "scheduled_automatic" };
    expect(normalizeAllocations(stored)).toMatchObject([{ strategyId: "beta", allocationPercent: 12, paused: false }]);
  });

  it("normalises every field of stored entries", () => {
    const stored = {
      brokerType: "longbridge",
      allocations: [
        {
          strategyId: "a", strategyName: "A", allocationPercent: "20", enabled: 0, automationEnabled: false, existingPositionPolicy: "other",
          ownershipModelVersion: 3, executionSession: "closed", executionTiming: "later", resumedAt: "yesterday", scheduledTime: "16:30", extra: 1,
        },
        { strategyId: "b", brokerType: "ibkr", allocationPercent: 150, enabled: false, ownershipModelVersion: 2, executionSession: "overnight", scheduledTime: "21:15", resumedAt: "2026-01-02T15:00:00Z", paused: true },
        { allocationPercent: 10 },
        { strategyId: "  " },
      ],
    };
    expect(normalizeAllocations(stored)).toEqual([
      {
        strategyId: "a", strategyName: "A", brokerType: "longbridge", allocationPercent: 0, enabled: true, automationEnabled: true,
        existingPositionPolicy: "adopt", executionSession: "regular", executionTiming: "fixed", paused: true, scheduledTime: "11:00",
      },
      {
        strategyId: "b", brokerType: "ibkr", allocationPercent: 150, enabled: false, automationEnabled: true, existingPositionPolicy: "adopt",
        executionSession: "overnight", executionTiming: "fixed", paused: true, scheduledTime: "21:15", ownershipModelVersion: 2,
        resumedAt: "2026-01-02T15:00:00Z",
      },
    ]);
    expect(normalizeAllocations(null)).toEqual([]);
  });

  it("gives the same result when applied to its own output", () => {
    const once = normalizeAllocations({ selectedStrategyId: "alpha", executionMode: "read_only" });
    expect(normalizeAllocations({ allocations: once })).toEqual(once);
  });
});

describe("risk limits", () => {
  it.each<[string, unknown, number]>([
    ["0.4", 0.4, 1],
    ["2.5", 2.5, 3],
    ["60.6", 60.6, 60],
    ["text 7", "7", 7],
    ["null", null, 1],
    ["text", "fast", 5],
    ["infinite", Number.POSITIVE_INFINITY, 5],
  ])("child interval %s", (_label, value, expected) => {
    expect(normalizeRiskLimits({ childOrderIntervalSeconds: value }, false).childOrderIntervalSeconds).toBe(expected);
  });

  it("takes defaults for a missing record and for a missing interval", () => {
    expect(normalizeRiskLimits(undefined, true)).toEqual(defaultRiskLimits);
    expect(normalizeRiskLimits({ driftPercent: 0.5 }, false)).toEqual({ ...defaultRiskLimits, driftPercent: 0.5 });
  });

  it.each<[string, unknown, number]>([
    ["negative", -1, 500],
    ["above the cap", 2_000_000, 1_000_000],
    ["null", null, 0],
    ["text", "250", 250],
    ["NaN", Number.NaN, 500],
  ])("minimum rebalance %s", (_label, value, expected) => {
    expect(normalizeRiskLimits({ minimumRebalanceNotional: value }, false).minimumRebalanceNotional).toBe(expected);
  });

  it("migrates only the legacy band", () => {
    expect(normalizeRiskLimits({ limitPriceBandPercent: 0.6 }, false).limitPriceBandPercent).toBe(0.6);
    expect(normalizeRiskLimits({ limitPriceBandPercent: 0.6 }, true).limitPriceBandPercent).toBe(0.3);
    expect(normalizeRiskLimits({ limitPriceBandPercent: 0.5 }, true).limitPriceBandPercent).toBe(0.5);
  });

  it("brings every limit into the host's bounds", () => {
    expect(
      sanitizeRiskLimits({
        maxAllocationPercent: 250,
        maxSingleOrderNotional: -10,
        minimumRebalanceNotional: 1_000_000,
        cashBufferPercent: 80,
        driftPercent: -1,
        limitPriceBandPercent: 150,
        childOrderIntervalSeconds: 0,
      }),
    ).toEqual({
      maxAllocationPercent: 100,
      maxSingleOrderNotional: 0,
      minimumRebalanceNotional: 1_000_000,
      cashBufferPercent: 50,
      driftPercent: 0,
      limitPriceBandPercent: 5,
      childOrderIntervalSeconds: 1,
    });
    expect(
      sanitizeRiskLimits({
        maxAllocationPercent: "abc",
        maxSingleOrderNotional: Number.NaN,
        cashBufferPercent: Number.NEGATIVE_INFINITY,
        driftPercent: {},
        limitPriceBandPercent: true,
      }),
    ).toEqual(defaultRiskLimits);
    expect(sanitizeRiskLimits({ ...defaultRiskLimits, maxSingleOrderNotional: 0, cashBufferPercent: 50, driftPercent: 25, limitPriceBandPercent: 0 })).toEqual({
      ...defaultRiskLimits, maxSingleOrderNotional: 0, cashBufferPercent: 50, driftPercent: 25, limitPriceBandPercent: 0,
    });
  });

  it("never hands back the record it was given", () => {
    const given = { ...defaultRiskLimits, extra: "x" } as unknown as typeof defaultRiskLimits;
    const result = sanitizeRiskLimits(given);
    expect(result).not.toBe(given);
    expect(result).toEqual(defaultRiskLimits);
  });
});
