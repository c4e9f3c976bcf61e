import { describe, expect, it } from "vitest";
import { makeRunLogEntry, mergeRunLogs, restoreRunLogs } from "./runLog";
import {
  isOrderStatusUpdate,
  orderLogId,
  orderLogLevel,
  orderStatusLevel,
  rebuildRunLogsFromIntents,
  runLogConcernsStrategy,
  takeNewRunLogs,
} from "./runLogHistory";

function storedIntent(overrides: Record<string, unknown> = {}) {
  return {
    schemaVersion: 4,
    id: "intent_0000abcd",
    brokerType: "ibkr",
    status: "filled",
    createdAt: "2026-03-02T15:05:10.000Z",
    startedAt: "2026-03-02T15:05:10.000Z",
    updatedAt: "2026-03-02T15:06:00.000Z",
    completedAt: "2026-03-02T15:06:00.000Z",
    message: "All orders filled",
    strategyContributions: [{ strategyId: "alpha" }, { strategyId: "beta" }],
    children: [
      { id: "c1", symbol: "SPY", side: "buy", requestedQuantity: 10, limitPrice: 512.344, filledQuantity: 10, averageFillPrice: 512.3, orderType: "limit", status: "filled", brokerOrderId: 7, completedAt: "2026-03-02T15:05:30.000Z" },
      { id: "c2", symbol: "TLT", side: "sell", requestedQuantity: 1200, limitPrice: 92.1, filledQuantity: 1200, averageFillPrice: 92.1, orderType: "MKT", status: "filled", brokerOrderId: 8 },
      { id: "bad", symbol: "QQQ", side: "short", requestedQuantity: 1, limitPrice: 1, filledQuantity: 0, averageFillPrice: 0 },
    ],
    ...overrides,
  };
}

describe("order classification", () => {
  it("submission statuses record order_submitted, others order_status with their level", () => {
    expect(["PreSubmitted", "PendingSubmit", " Submitted "].map(isOrderStatusUpdate)).toEqual([false, false, false]);
    const table: [string, string][] = [
      ["Filled", "success"],
      ["PartiallyFilled", "info"],
      ["Inactive", "error"],
      ["ApiCancelled", "warn"],
      ["Submitted", "info"],
    ];
    for (const [status, level] of table) {
      expect(orderLogLevel(status)).toBe(level);
      expect(isOrderStatusUpdate(status)).toBe(status !== "Submitted");
    }
    expect(["filled", "rejected", "failed", "cancelled", "cancelling", "partially_filled"].map(orderStatusLevel)).toEqual([
      "success",
      "error",
      "error",
      "warn",
      "warn",
      "info",
    ]);
  });

  it("order entry ids replace repeated reports and add new fills", () => {
    expect(orderLogId("i", "alpha", "i:buy:SPY:1", " Partially-Filled ", 2.5, 7)).toBe("strategy_log_i_alpha_i:buy:SPY:1_7_partially_filled_2.5");
    const first = makeRunLogEntry({ id: orderLogId("i", "a", "c", "Submitted", 0, 7), strategyId: "a", brokerType: "ibkr", type: "order_submitted", at: "2026-03-02T15:00:00Z" });
    const again = { ...first, at: "2026-03-02T15:00:01Z" };
    const more = makeRunLogEntry({ id: orderLogId("i", "a", "c", "Submitted", 5, 7), strategyId: "a", brokerType: "ibkr", type: "order_status", at: "2026-03-02T15:00:02Z" });
    expect(mergeRunLogs(mergeRunLogs([first], [again]), [more]).map((e) => e.id)).toEqual([more.id, first.id]);
  });

  it("a batch failure concerns every listed strategy and no other", () => {
    const entry = makeRunLogEntry({ strategyId: "__execution_context_batch__", brokerType: "ibkr", type: "signal_batch_failed", details: { affectedStrategyIds: "alpha,beta" } });
    expect(["alpha", "beta", "alph", "gamma"].map((id) => runLogConcernsStrategy(entry, id))).toEqual([true, true, false, false]);
    const own = makeRunLogEntry({ strategyId: "gamma", brokerType: "ibkr", type: "signal_failed" });
    expect(runLogConcernsStrategy(own, "gamma")).toBe(true);
  });
});

describe("rebuildRunLogsFromIntents", () => {
  it("derives plan, order and final entries for every contributing strategy", () => {
    const entries = rebuildRunLogsFromIntents([storedIntent()]);
    const alpha = entries.filter((e) => e.strategyId === "alpha");
    expect(alpha.map((e) => [e.type, e.level, e.at])).toEqual([
      ["execution_plan_ready", "info", "2026-03-02T15:05:10.000Z"],
      ["order_status", "success", "2026-03-02T15:05:30.000Z"],
      ["order_status", "success", "2026-03-02T15:06:00.000Z"],
      ["execution_completed", "success", "2026-03-02T15:06:00.000Z"],
    ]);
    expect(alpha[0]).toMatchObject({
      id: "strategy_log_intent_0000abcd_alpha_plan",
      executionIntentId: "intent_0000abcd",
      details: { orderCount: 2, mergedPortfolio: true, planSummary: "BUY 10 SPY LMT @ $512.34; SELL 1,200 TLT MKT" },
    });
    expect(alpha[2].details).toEqual({
      symbol: "TLT",
      side: "sell",
      quantity: 1200,
      filledQuantity: 1200,
      averageFillPrice: 92.1,
      limitPrice: 92.1,
      orderType: "MKT",
      orderId: 8,
      status: "filled",
      mergedPortfolio: true,
    });
    expect(alpha[3]).toMatchObject({ id: "strategy_log_intent_0000abcd_alpha_history_execution_completed", details: { submittedOrderCount: 2, message: "All orders filled" } });
    expect(entries.filter((e) => e.strategyId === "beta")).toHaveLength(4);
  });

  it("a failed intent without order ids gives a plan and a failure; a planned one a plan alone", () => {
    const unsent = { ...storedIntent({ status: "failed", message: undefined }), children: [{ id: "c1", symbol: "SPY", side: "buy", requestedQuantity: 10, limitPrice: 1, filledQuantity: 0, averageFillPrice: 0 }] };
    unsent.strategyContributions = [{ strategyId: "alpha" }];
    expect(rebuildRunLogsFromIntents([unsent]).map((e) => [e.type, e.details.submittedOrderCount, e.details.message])).toEqual([
      ["execution_plan_ready", undefined, undefined],
      ["execution_failed", 0, "Local IBKR execution history migrated"],
    ]);
    const planned = { ...unsent, status: "planned" };
    expect(rebuildRunLogsFromIntents([planned]).map((e) => e.type)).toEqual(["execution_plan_ready"]);
    const reconciledShort = { ...unsent, status: "reconciled" };
    expect(rebuildRunLogsFromIntents([reconciledShort]).map((e) => e.type)).toEqual(["execution_plan_ready", "execution_failed"]);
  });

  it("times every entry by the first of its times that reads as an instant, so that a reload keeps it", () => {
    const intent = storedIntent({
      startedAt: "soon",
      createdAt: "2026-03-02T10:05:10-05:00",
      updatedAt: "2026-03-02T15:06:00Z",
      completedAt: null,
      strategyContributions: [{ strategyId: "alpha" }],
      children: [
        { id: "c1", symbol: "SPY", side: "buy", requestedQuantity: 10, limitPrice: 1, filledQuantity: 10, averageFillPrice: 1, status: "filled", brokerOrderId: 7, completedAt: "later", submittedAt: "2026-03-02T15:05:20Z" },
        { id: "c2", symbol: "TLT", side: "buy", requestedQuantity: 5, limitPrice: 1, filledQuantity: 5, averageFillPrice: 1, status: "filled", brokerOrderId: 8, completedAt: 42 },
      ],
    });
    const entries = rebuildRunLogsFromIntents([intent]);
    expect(entries.map((e) => [e.type, e.at])).toEqual([
      ["execution_plan_ready", "2026-03-02T15:05:10.000Z"],
      ["order_status", "2026-03-02T15:05:20.000Z"],
      ["order_status", "2026-03-02T15:06:00.000Z"],
      ["execution_completed", "2026-03-02T15:06:00.000Z"],
    ]);
    expect(restoreRunLogs(entries)).toHaveLength(4);
  });

  it("skips records it cannot read and gives stable ids", () => {
    expect(rebuildRunLogsFromIntents([storedIntent({ schemaVersion: 1 }), storedIntent({ createdAt: "x" }), storedIntent({ strategyContributions: [] }), null, 5])).toEqual([]);
    expect(rebuildRunLogsFromIntents("nope")).toEqual([]);
    const ids = (list: { id: string }[]) => list.map((e) => e.id).sort();
    expect(ids(rebuildRunLogsFromIntents([storedIntent()]))).toEqual(ids(rebuildRunLogsFromIntents([storedIntent()])));
  });
});

describe("takeNewRunLogs", () => {
  it("returns unseen entries oldest first and remembers them", () => {
    const make = (id: string, at: string) => makeRunLogEntry({ id, at, strategyId: "a", brokerType: "ibkr", type: "execution_blocked" });
    const start = [make("old", "2026-03-02T15:00:00Z")];
    const list = mergeRunLogs(start, [make("n1", "2026-03-02T15:01:00Z"), make("n2", "2026-03-02T15:02:00Z")]);
    const { fresh, memory } = takeNewRunLogs(new Set(["old"]), list);
    expect(fresh.map((e) => e.id)).toEqual(["n1", "n2"]);
    expect(takeNewRunLogs(memory, list).fresh).toEqual([]);
    const big = new Set(Array.from({ length: 4000 }, (_, i) => `x${i}`));
    expect([...takeNewRunLogs(big, list).memory].sort()).toEqual(["n1", "n2", "old"]);
  });
});
