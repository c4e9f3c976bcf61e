import { describe, expect, it } from "vitest";
import {
  type SimulationPoint,
  clampSimulationWindow,
  defaultWeights,
  equalWeights,
  fractionPercentText,
  initialWeights,
  rebaseWindow,
  searchStrategies,
  signedPercent,
  simulatePortfolio,
  simulationIdentity,
  simulationMetrics,
  strategyPeriodReturn,
  toggledWeights,
  typedWeight,
  weightPercentText,
} from "./model";

const series = (...values: [string, number][]) => values.map(([date, equityValue]) => ({ date, equityValue }));
const ids = (...names: string[]) => names.map((id) => ({ id }));

describe("simulatePortfolio", () => {
  it("mixes two halves and marks the drawdown from the peak", () => {
    const result = simulatePortfolio(
      [
        { strategyId: "a", weightPercent: 50 },
        { strategyId: "b", weightPercent: 50 },
      ],
      {
        a: series(["2024-01-02", 100], ["2024-01-03", 110], ["2024-01-04", 99]),
        b: series(["2024-01-02", 100], ["2024-01-03", 100], ["2024-01-04", 100]),
      },
    );
    expect(result.status).toBe("ready");
    if (result.status !== "ready") return;
    expect(result.points.map((point) => point.equityValue)).toEqual([100, 105, expect.closeTo(99.75, 10)]);
    expect(result.points.map((point) => point.dailyReturn)).toEqual([0, expect.closeTo(0.05, 12), expect.closeTo(-0.05, 12)]);
    expect(result.points[2].drawdownValue).toBeCloseTo(-0.05, 12);
    expect(result).toMatchObject({ startDate: "2024-01-02", endDate: "2024-01-04", cashWeightPercent: 0, totalWeightPercent: 100 });
  });

  it("leaves the unallocated share in cash earning nothing", () => {
    const result = simulatePortfolio([{ strategyId: "a", weightPercent: 60 }], { a: series(["2024-01-02", 100], ["2024-01-03", 110]) });
    expect(result.status === "ready" && result.points[1].dailyReturn).toBeCloseTo(0.06, 12);
    expect(result.status === "ready" && result.cashWeightPercent).toBe(40);
  });

  it("skips dates missing from a series, the next return spanning the gap", () => {
    const result = simulatePortfolio(
      [
        { strategyId: "a", weightPercent: 50 },
        { strategyId: "b", weightPercent: 50 },
      ],
      {
        a: series(["2024-01-02", 100], ["2024-01-03", 120], ["2024-01-04", 121]),
        b: series(["2024-01-02", 100], ["2024-01-04", 110]),
      },
    );
    expect(result.status === "ready" && result.points.map((point) => point.date)).toEqual(["2024-01-02", "2024-01-04"]);
    expect(result.status === "ready" && result.points[1].dailyReturn).toBeCloseTo(0.5 * 0.21 + 0.5 * 0.1, 12);
  });

  it("sorts points, drops bad dates and non-positive values, and lets a later point of a date win", () => {
    const result = simulatePortfolio([{ strategyId: "a", weightPercent: 100 }], {
      a: [
        { date: "2024-01-04", equityValue: 130 },
        { date: "2024-01-02", equityValue: 100 },
        { date: "2024-1-3", equityValue: 500 },
        { date: "2024-01-03", equityValue: 0 },
        { date: "2024-01-03", equityValue: Number.NaN },
        { date: "2024-01-04", equityValue: 120 },
      ],
    });
    expect(result.status === "ready" && result.points.map((point) => [point.date, point.equityValue])).toEqual([
      ["2024-01-02", 100],
      ["2024-01-04", 120],
    ]);
  });

  it.each([
    { name: "no positive weight", weights: [0, Number.NaN], status: "empty" },
    { name: "no allocation", weights: [], status: "empty" },
    { name: "just above 100 within the tolerance", weights: [60, 40.000000005], status: "ready" },
    { name: "100.1", weights: [60, 40.1], status: "overweight" },
  ])("$name → $status", ({ weights, status }) => {
    const flat = series(["2024-01-02", 100], ["2024-01-03", 101]);
    const allocations = weights.map((weightPercent, index) => ({ strategyId: `s${index}`, weightPercent }));
    expect(simulatePortfolio(allocations, { s0: flat, s1: flat }).status).toBe(status);
  });

  it.each([
    { name: "absent series", a: undefined, b: series(["2024-01-02", 1], ["2024-01-03", 1]), status: "missing_series", missing: ["a"] },
    { name: "one point", a: series(["2024-01-02", 1]), b: series(["2024-01-02", 1], ["2024-01-03", 1]), status: "missing_series", missing: ["a"] },
    { name: "only one valid date", a: series(["2024-01-02", 1], ["bad", 2]), b: undefined, status: "missing_series", missing: ["a", "b"] },
    {
      name: "no common date",
      a: series(["2024-01-02", 1], ["2024-01-03", 1]),
      b: series(["2024-02-02", 1], ["2024-02-03", 1]),
      status: "insufficient_history",
      missing: ["a", "b"],
    },
    {
      name: "one common date",
      a: series(["2024-01-02", 1], ["2024-01-03", 1]),
      b: series(["2024-01-03", 1], ["2024-01-04", 1]),
      status: "insufficient_history",
      missing: ["a", "b"],
    },
  ])("$name → $status", ({ a, b, status, missing }) => {
    const result = simulatePortfolio(
      [
        { strategyId: "a", weightPercent: 30 },
        { strategyId: "b", weightPercent: 30 },
      ],
      { a, b },
    );
    expect(result).toMatchObject({ status, missingStrategyIds: missing });
  });

  it("does not read a series through the object's prototype", () => {
    expect(simulatePortfolio([{ strategyId: "constructor", weightPercent: 10 }], {}).status).toBe("missing_series");
  });

  it("names a result by its point count and dates, or by its status", () => {
    const ready = simulatePortfolio([{ strategyId: "a", weightPercent: 10 }], { a: series(["2024-01-02", 1], ["2024-01-05", 2]) });
    expect(simulationIdentity(ready)).toBe("2:2024-01-02:2024-01-05");
    expect(simulationIdentity({ status: "empty", totalWeightPercent: 0 })).toBe("empty");
  });
});

const point = (date: string, equityValue: number, dailyReturn = 0, drawdownValue = 0): SimulationPoint => ({ date, equityValue, dailyReturn, drawdownValue });
const history = [point("d0", 100), point("d1", 120, 0.2), point("d2", 90, -0.25, -0.25), point("d3", 108, 0.2, -0.1)];

describe("rebaseWindow", () => {
  it("rebases the window to 100, restarts the drawdown and zeroes the first return", () => {
    const window = rebaseWindow(history, 1, 3);
    expect(window.map((entry) => entry.date)).toEqual(["d1", "d2", "d3"]);
    expect(window.map((entry) => entry.equityValue)).toEqual([100, 75, 90]);
    expect(window.map((entry) => entry.dailyReturn)).toEqual([0, -0.25, 0.2]);
    expect(window.map((entry) => entry.drawdownValue)).toEqual([0, -0.25, expect.closeTo(-0.1, 12)]);
  });

  it("starts the running peak at 100, so a window that only falls is all drawdown", () => {
    expect(rebaseWindow(history, 2, 3).map((entry) => entry.drawdownValue)).toEqual([0, 0]);
    expect(rebaseWindow([point("a", 50), point("b", 40), point("c", 45)], 0, 2).map((entry) => entry.drawdownValue)).toEqual([
      0,
      expect.closeTo(-0.2, 12),
      expect.closeTo(-0.1, 12),
    ]);
  });

  it.each([
    { start: 0, end: Number.MAX_SAFE_INTEGER, dates: ["d0", "d1", "d2", "d3"] },
    { start: -5, end: 0, dates: ["d0", "d1"] },
    { start: 3, end: 3, dates: ["d2", "d3"] },
    { start: 1.4, end: 2.6, dates: ["d1", "d2", "d3"] },
  ])("clamps start $start and end $end", ({ start, end, dates }) => {
    expect(rebaseWindow(history, start, end).map((entry) => entry.date)).toEqual(dates);
  });

  it("gives nothing for no points and the one point for one", () => {
    expect(rebaseWindow([], 0, 5)).toEqual([]);
    expect(rebaseWindow([point("d0", 80)], 0, 5)).toEqual([point("d0", 100)]);
  });
});

describe("simulationMetrics", () => {
  it("computes every metric of a window", () => {
    const points = [point("a", 100), point("b", 110, 0.1), point("c", 99, -0.1, -0.1), point("d", 108.9, 0.1)];
    const metrics = simulationMetrics(points);
    expect(metrics.totalReturn).toBeCloseTo(0.089, 12);
    expect(metrics.annualizedReturn).toBeCloseTo(1.089 ** (252 / 3) - 1, 9);
    expect(metrics.maxDrawdown).toBe(-0.1);
    expect(metrics.latestDailyReturn).toBe(0.1);
    expect(metrics.positiveDayRatio).toBeCloseTo(2 / 3, 12);
    const mean = 0.1 / 3;
    const variance = ((0.1 - mean) ** 2 * 2 + (-0.1 - mean) ** 2) / 2;
    expect(metrics.volatility).toBeCloseTo(Math.sqrt(variance) * Math.sqrt(252), 12);
  });

  it("annualizes a window of two points with the exponent 252 and no variance", () => {
    const metrics = simulationMetrics([point("a", 100), point("b", 101, 0.01)]);
    expect(metrics.annualizedReturn).toBeCloseTo(1.01 ** 252 - 1, 9);
    expect(metrics.volatility).toBe(0);
    expect(metrics.positiveDayRatio).toBe(1);
  });

  it("gives zeros for fewer than two points", () => {
    expect(Object.values(simulationMetrics([point("a", 100)]))).toEqual([0, 0, 0, 0, 0, 0]);
  });
});

describe("strategyPeriodReturn", () => {
  const own = series(["2024-01-02", 200], ["2024-01-03", 0], ["2024-01-04", 250]);
  it.each([
    { start: "2024-01-02", end: "2024-01-04", expected: 0.25 },
    { start: "2024-01-02", end: "2024-01-05", expected: null },
    { start: "2024-01-03", end: "2024-01-04", expected: null },
  ])("$start → $end", ({ start, end, expected }) => {
    expect(strategyPeriodReturn(own, start, end)).toBe(expected);
  });
});

describe("composer weights", () => {
  it.each([
    { count: 0, expected: {} },
    { count: 1, expected: { a: 100 } },
    { count: 2, expected: { a: 60, b: 40 } },
    { count: 4, expected: { a: 50, b: 30, c: 20 } },
  ])("default weights of $count strategies", ({ count, expected }) => {
    expect(defaultWeights(ids("a", "b", "c", "d").slice(0, count))).toEqual(expected);
  });

  it("starts from the workspace's listed positive allocations, else the defaults", () => {
    const listed = ids("a", "b", "c");
    expect(
      initialWeights(listed, [
        { strategyId: "b", weightPercent: 35 },
        { strategyId: "gone", weightPercent: 20 },
        { strategyId: "c", weightPercent: 0 },
      ]),
    ).toEqual({ b: 35 });
    expect(initialWeights(listed, [{ strategyId: "gone", weightPercent: 20 }])).toEqual({ a: 50, b: 30, c: 20 });
  });

  it.each([
    { typed: "42.5", weight: 42.5 },
    { typed: "150", weight: 100 },
    { typed: "-3", weight: 0 },
    { typed: "", weight: 0 },
    { typed: "abc", weight: 0 },
    { typed: Number.POSITIVE_INFINITY, weight: 0 },
  ])("typing $typed gives $weight", ({ typed, weight }) => {
    expect(typedWeight(typed)).toBe(weight);
  });

  it.each([
    { name: "a fourth when the others hold 100", weights: { a: 50, b: 30, c: 20 }, id: "d", expected: 10 },
    { name: "a second with 60 left", weights: { a: 40 }, id: "b", expected: 25 },
    { name: "a second with 15 left", weights: { a: 85, x: -4 }, id: "b", expected: 15 },
    { name: "a selected one", weights: { a: 40 }, id: "a", expected: 0 },
  ] as { name: string; weights: Record<string, number>; id: string; expected: number }[])("toggling $name", ({ weights, id, expected }) => {
    expect(toggledWeights(weights, id)[id]).toBe(expected);
  });

  it.each([
    { selected: ["a", "b", "c"], expected: { a: 33.3, b: 33.3, c: 33.4 } },
    { selected: ["a", "b", "c", "d", "e", "f", "g"], expected: { a: 14.2, b: 14.2, c: 14.2, d: 14.2, e: 14.2, f: 14.2, g: 14.8 } },
    { selected: [], expected: { a: 33.3, b: 33.3, c: 33.4 } },
  ])("equal weight over $selected", ({ selected, expected }) => {
    expect(equalWeights(selected, ids("a", "b", "c", "d"))).toEqual(expected);
  });

  it("equal weight over an empty list changes nothing", () => {
    expect(equalWeights([], [])).toBeNull();
  });

  it("searches name, category and market, trimmed and in any case", () => {
    const list = [
      { id: "1", name: "Momentum Core", category: "Trend", market: "US" },
      { id: "2", name: "Quiet Value", category: "Value", market: "HK" },
    ];
    expect(searchStrategies(list, "  TREND ").map((entry) => entry.id)).toEqual(["1"]);
    expect(searchStrategies(list, "hk").map((entry) => entry.id)).toEqual(["2"]);
    expect(searchStrategies(list, " ").map((entry) => entry.id)).toEqual(["1", "2"]);
  });
});

describe("window clamping", () => {
  it.each([
    { window: { start: 0, end: Number.MAX_SAFE_INTEGER }, last: 9, expected: { start: 0, end: 9 } },
    { window: { start: 9, end: 9 }, last: 9, expected: { start: 8, end: 9 } },
    { window: { start: 4, end: 2 }, last: 9, expected: { start: 4, end: 5 } },
    { window: { start: -3, end: 0 }, last: 9, expected: { start: 0, end: 1 } },
    { window: { start: 3, end: 5 }, last: 0, expected: { start: 0, end: 0 } },
  ])("$window within 0..$last", ({ window, last, expected }) => {
    expect(clampSimulationWindow(window, last)).toEqual(expected);
  });
});

describe("formats", () => {
  it.each([
    [50, "50%"],
    [33.333, "33.3%"],
    [14.8, "14.8%"],
    [0, "0%"],
  ])("weight %s → %s", (value, text) => expect(weightPercentText(value)).toBe(text));

  it.each([
    [0.1234, "+12.34%"],
    [-0.05, "-5.00%"],
    [0.0000004, "0.00%"],
    [-0.0000004, "0.00%"],
    [0, "0.00%"],
    [Number.NaN, "--"],
  ])("signed %s → %s", (value, text) => expect(signedPercent(value)).toBe(text));

  it.each([
    [0.1234, "12.3%"],
    [-0.2, "-20.0%"],
  ])("fraction %s → %s", (value, text) => expect(fractionPercentText(value)).toBe(text));
});
