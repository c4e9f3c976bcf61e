import { describe, expect, it } from "vitest";
import { makeRunLogEntry, mergeRunLogs, restoreRunLogs, sanitizeLogDetails } from "./runLog";
import type { StrategyRunLog } from "./model";

const base = Date.parse("2026-03-02T15:00:00.000Z");

function entry(id: string, strategyId: string, secondsLater: number): StrategyRunLog {
  return makeRunLogEntry({ id, strategyId, brokerType: "ibkr", type: "app_started", at: new Date(base + secondsLater * 1000).toISOString() });
}

describe("run-log records", () => {
  it("builds entries with generated ids and flat details", () => {
    const made = makeRunLogEntry({ strategyId: "a", brokerType: "longbridge", type: "signal_failed", level: "error", details: { message: "x".repeat(2100), n: 2, ok: true, bad: Number.NaN, list: [1], [`${"k".repeat(120)}`]: "long key" } }, base);
    expect(made.id).toMatch(/^strategy_log_1772463600000_[0-9a-f]+$/);
    expect(made.at).toBe("2026-03-02T15:00:00.000Z");
    expect(made.details).toEqual({ message: "x".repeat(2000), n: 2, ok: true, ["k".repeat(100)]: "long key" });
    expect(sanitizeLogDetails(null)).toEqual({});
  });

  it("returns the very same list for no new entries", () => {
    const list = [entry("b", "s", 0), entry("a", "s", 10)];
    expect(mergeRunLogs(list, [])).toBe(list);
  });

  it("replaces an entry of the same id, even a newer one, and orders newest first", () => {
    const merged = mergeRunLogs([entry("x", "s", 100), entry("y", "s", 50)], [entry("x", "s", 10), entry("z", "s", 50)]);
    expect(merged.map((e) => e.id)).toEqual(["z", "y", "x"]);
    expect(merged[2].at).toBe("2026-03-02T15:00:10.000Z");
  });

  it("caps 500 entries per strategy and 2000 in all", () => {
    const full = Array.from({ length: 500 }, (_, i) => entry(`a${i}`, "a", i));
    const withOther = [...full, entry("b0", "b", -1)];
    const merged = mergeRunLogs(withOther, [entry("a-new", "a", 1000)]);
    expect(merged.filter((e) => e.strategyId === "a")).toHaveLength(500);
    expect(merged.some((e) => e.id === "a0")).toBe(false);
    expect(merged.some((e) => e.id === "b0")).toBe(true);
    const many = Array.from({ length: 2000 }, (_, i) => entry(`m${i}`, `s${i % 10}`, i));
    const total = mergeRunLogs([], many.slice(0, 1999).concat(entry("m-last", "other", 5000), entry("m-old", "other", -5)));
    expect(total).toHaveLength(2000);
    expect(total[0].id).toBe("m-last");
    expect(total.some((e) => e.id === "m-old")).toBe(false);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["a later kept value replaces an earlier one", { [`${"k".repeat(100)}a`]: "first", [`${"k".repeat(100)}b`]: "second" }, { ["k".repeat(100)]: "second" }],
    ["a later dropped value leaves the name without a value", { [`${"k".repeat(100)}a`]: "first", [`${"k".repeat(100)}b`]: null }, {}],
    ["a later kept value after a dropped one stays", { [`${"k".repeat(100)}a`]: [1], [`${"k".repeat(100)}b`]: 3 }, { ["k".repeat(100)]: 3 }],
    ["a short key and a long key that cuts to it", { ["k".repeat(100)]: true, [`${"k".repeat(100)}x`]: Number.POSITIVE_INFINITY, other: "kept" }, { other: "kept" }],
  ])("details keys that cut to one name: %s", (_label, details, expected) => {
    expect(sanitizeLogDetails(details)).toEqual(expected);
    expect(makeRunLogEntry({ strategyId: "a", brokerType: "ibkr", type: "app_started", details }, base).details).toEqual(expected);
  });

  it("restores its own output unchanged, a strategy id that ends in blanks at the cut included", () => {
    const strategyId = `${"s".repeat(199)} tail`;
    const once = restoreRunLogs([
      { id: "cut", strategyId, brokerType: "ibkr", at: "2026-03-02T10:00:00-05:00", type: "app_started", level: "info", details: { k: "v" } },
    ]);
    expect(once).toEqual([{ id: "cut", strategyId: "s".repeat(199), brokerType: "ibkr", at: "2026-03-02T15:00:00.000Z", type: "app_started", level: "info", details: { k: "v" } }]);
    expect(restoreRunLogs(JSON.parse(JSON.stringify(once)))).toEqual(once);
  });

  it("restores only valid stored entries", () => {
    const restored = restoreRunLogs([
      { id: "i".repeat(310), strategyId: "a", brokerType: "ibkr", at: "2026-03-02T15:00:00Z", type: "order_status", level: "success", executionIntentId: 5 },
      { id: "unknown kind", strategyId: "a", brokerType: "ibkr", at: "2026-03-02T15:00:00Z", type: "custom", level: "info" },
      { id: "blank strategy", strategyId: " ", brokerType: "ibkr", at: "2026-03-02T15:00:00Z", type: "app_started", level: "info" },
      { id: "bad time", strategyId: "a", brokerType: "ibkr", at: "noon", type: "app_started", level: "info" },
      "text",
    ]);
    expect(restored).toHaveLength(1);
    expect(restored[0].id).toHaveLength(300);
    expect(restored[0]).not.toHaveProperty("executionIntentId");
    expect(restoreRunLogs({})).toEqual([]);
  });
});
