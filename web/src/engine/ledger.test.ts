import { describe, expect, it } from "vitest";
import { allocation, betaSignal, demoSnapshot, limits, verifiedSignal } from "./coreFixtures";
import {
  applyExecutionError,
  applyExecutionResult,
  applyProgressEvent,
  createExecutionIntent,
  existingIntentIds,
  failedBeforeSubmission,
  hasUnresolvedAccountBatch,
  hasUnresolvedBrokerBatch,
  insertExecutionIntent,
  isCurrentIntentSchema,
  normalizeChildStatus,
  pruneIntentLedger,
  resetLocalRunState,
  settledIntentCap,
} from "./ledger";
import { buildRebalancePlan } from "./planner";
import type { ChildOrderResult, ExecutionProgress, ExecutionResult } from "./ports/host";
import { defaultLocalState } from "./state";
import type { ExecutionIntent } from "./model";

const startedAt = "2026-03-02T15:05:10.000Z";

function newIntent(): ExecutionIntent {
  const allocations = [allocation("beta", 25), allocation("alpha", 40), allocation("gamma", 0), allocation("delta", 10)];
  const signalsByStrategyId = { alpha: verifiedSignal(), beta: betaSignal() };
  const plan = buildRebalancePlan({
    userId: "u",
    brokerType: "ibkr",
    account: demoSnapshot(),
    signalsByStrategyId: { ...signalsByStrategyId, delta: verifiedSignal({ strategyId: "delta", signalId: "sig_d" }) },
    allocations,
    riskLimits: limits(),
    scheduledAt: "s",
  });
  return createExecutionIntent({
    account: demoSnapshot(),
    allocations,
    brokerType: "ibkr",
    plan,
    riskLimits: limits(),
    signalsByStrategyId,
    startedAt,
  });
}

function progress(overrides: Partial<ExecutionProgress> = {}): ExecutionProgress {
  const intent = newIntent();
  const child = intent.children[0];
  return {
    intentId: intent.id,
    childId: child.id,
    sequence: child.sequence,
    orderId: 101,
    symbol: child.symbol,
    side: child.side,
    requestedQuantity: child.requestedQuantity,
    filledQuantity: 0,
    limitPrice: child.limitPrice,
    averageFillPrice: 0,
    orderType: "LMT",
    status: "Submitted",
    message: null,
    executionSession: "regular",
    route: "SMART",
    at: "2026-03-02T15:05:12.000Z",
    ...overrides,
  };
}

function childResult(overrides: Partial<ChildOrderResult> = {}): ChildOrderResult {
  const p = progress();
  return {
    childId: p.childId,
    sequence: p.sequence,
    orderId: 101,
    symbol: p.symbol,
    side: p.side,
    requestedQuantity: p.requestedQuantity,
    filledQuantity: p.requestedQuantity,
    limitPrice: p.limitPrice,
    averageFillPrice: 575.2,
    orderType: "LMT",
    status: "Filled",
    submittedAt: "2026-03-02T15:05:12.000Z",
    completedAt: "2026-03-02T15:05:20.000Z",
    message: null,
    executionSession: "regular",
    route: "SMART",
    primaryExchange: "NASDAQ",
    contractId: 320227571,
    ...overrides,
  };
}

function result(overrides: Partial<ExecutionResult> = {}): ExecutionResult {
  return {
    intentId: newIntent().id,
    localAccountHash: "acct_hash_ibkr_demo",
    accountEnvironment: "paper",
    status: "failed",
    message: "Execution ended",
    sellOrders: [],
    buyOrders: [],
    startedAt,
    completedAt: "2026-03-02T15:06:00.000Z",
    executionSession: "regular",
    ...overrides,
  };
}

describe("createExecutionIntent", () => {
  it("records contributions in strategy order, frozen targets and planned children", () => {
    const intent = newIntent();
    expect(intent).toMatchObject({
      schemaVersion: 4,
      strategyId: "alpha+beta",
      signalId: "sig_a+sig_b",
      status: "planned",
      createdAt: startedAt,
      updatedAt: startedAt,
      startedAt,
      executionSession: "regular",
      localAccountHash: "acct_hash_ibkr_demo",
      riskSnapshot: { maxSingleOrderNotional: 15000, minimumRebalanceNotional: 500, limitPriceBandPercent: 0.3, childOrderIntervalSeconds: 5 },
    });
    expect(intent.strategyContributions.map((c) => c.strategyId)).toEqual(["alpha", "beta"]);
    expect(intent.children).toHaveLength(6);
    expect(intent.children[0]).toEqual({
      id: `${intent.id}:buy:QQQ:1`,
      sequence: 1,
      side: "buy",
      symbol: "QQQ",
      requestedQuantity: 26,
      limitPrice: 576.88,
      protectedNotional: 26 * 576.88,
      orderType: "limit",
      status: "planned",
      filledQuantity: 0,
      averageFillPrice: 0,
    });
    expect(intent.targetRows.find((r) => r.symbol === "QQQ")).toEqual({
      symbol: "QQQ",
      side: "buy",
      currentQuantity: 25,
      targetQuantity: 53,
      expectedQuantity: 53,
      requestedQuantity: 28,
    });
    expect("completedAt" in intent || "message" in intent || "brokerReceipt" in intent).toBe(false);
  });
});

describe("normalizeChildStatus", () => {
  const cases: [string, number, number, ChildOrderResult["orderId"] | undefined, string][] = [
    ["Filled", 10, 10, 1, "filled"],
    ["Cancelled", 10, 10, 1, "filled"],
    ["PendingCancel", 10, 3, 1, "cancelling"],
    ["ApiCancelled", 10, 0, 1, "cancelled"],
    ["Inactive", 10, 4, 1, "rejected"],
    ["PreSubmitted", 10, 4, 1, "partially_filled"],
    ["PendingSubmit", 10, 0, 1, "submitted"],
    ["ApiPending", 10, 4, 1, "partially_filled"],
    ["Filled", 0, 0, undefined, "failed"],
    ["ApiPending", 10, 0, undefined, "failed"],
    // An order the broker has numbered is at the broker, whatever its pending or unknown status says.
    ["ApiPending", 10, 0, 7, "submitted"],
    ["Unknown", 10, 0, "lb-1", "submitted"],
    ["", 10, 0, 7, "submitted"],
    ["Failed", 10, 0, 7, "failed"],
    ["Unknown", 10, 0, 0, "failed"],
  ];
  it.each(cases)("%s requested %d filled %d order %s → %s", (status, requestedQuantity, filledQuantity, brokerOrderId, expected) => {
    expect(normalizeChildStatus({ status, requestedQuantity, filledQuantity, brokerOrderId })).toBe(expected);
  });
});

describe("applyProgressEvent", () => {
  it("updates a known child, keeps its first submission time and sets the intent status", () => {
    const intent = newIntent();
    const first = applyProgressEvent(intent, progress());
    expect(first.status).toBe("submitted");
    expect(first.children[0]).toMatchObject({ status: "submitted", brokerOrderId: 101, submittedAt: "2026-03-02T15:05:12.000Z", orderType: "LMT", protectedNotional: 26 * 576.88 });
    const second = applyProgressEvent(first, progress({ filledQuantity: 10, status: "Submitted", at: "2026-03-02T15:05:15.000Z" }));
    expect(second.status).toBe("partially_filled");
    expect(second.children[0].submittedAt).toBe("2026-03-02T15:05:12.000Z");
    expect(second.updatedAt).toBe("2026-03-02T15:05:15.000Z");
    expect(intent.children[0].status).toBe("planned");
  });

  it("a filled child leaves the intent submitted; a pending cancel elsewhere makes it cancel_requested", () => {
    const filled = applyProgressEvent(newIntent(), progress({ filledQuantity: 26, status: "Filled" }));
    expect(filled.status).toBe("submitted");
    expect(filled.children[0].completedAt).toBe("2026-03-02T15:05:12.000Z");
    const other = filled.children[1];
    const cancelling = applyProgressEvent(filled, progress({ childId: other.id, sequence: other.sequence, requestedQuantity: 2, status: "PendingCancel" }));
    expect(cancelling.status).toBe("cancel_requested");
  });

  it("a later submitted report removes the completion time; an unknown child is added in sequence", () => {
    const cancelled = applyProgressEvent(newIntent(), progress({ status: "Cancelled" }));
    expect(cancelled.children[0].completedAt).toBeDefined();
    const again = applyProgressEvent(cancelled, progress({ status: "Submitted" }));
    expect("completedAt" in again.children[0]).toBe(false);
    const added = applyProgressEvent(newIntent(), progress({ childId: "extra", sequence: 0, orderType: undefined }));
    expect(added.children[0]).toMatchObject({ id: "extra", orderType: "LMT" });
    expect(added.children).toHaveLength(7);
  });
});

describe("applyExecutionResult", () => {
  it("filled result gives filled even with a partial child", () => {
    const intent = applyExecutionResult(newIntent(), result({ status: "filled", buyOrders: [childResult({ filledQuantity: 3, status: "Submitted" })] }));
    expect(intent.status).toBe("filled");
    expect(intent.children[0]).toMatchObject({ status: "partially_filled", primaryExchange: "NASDAQ", contractId: 320227571, brokerOrderId: 101 });
    expect(intent.completedAt).toBe("2026-03-02T15:06:00.000Z");
  });

  it("no children with a no-submission text: failed before submission", () => {
    const intent = applyExecutionResult(newIntent(), result({ message: "IBKR execution snapshot failed: timeout" }));
    expect(intent).toMatchObject({ status: "failed", message: "IBKR execution snapshot failed: timeout", completedAt: "2026-03-02T15:06:00.000Z" });
    expect(failedBeforeSubmission(intent)).toBe(true);
  });

  it("no children with any other text: unresolved, blocking the account", () => {
    const intent = applyExecutionResult(newIntent(), result({ message: "lost connection" }));
    expect(intent).toMatchObject({ status: "submitted", message: "Broker outcome is unresolved: lost connection" });
    expect("completedAt" in intent).toBe(false);
    expect(hasUnresolvedAccountBatch([intent], "acct_hash_ibkr_demo")).toBe(true);
    expect(hasUnresolvedBrokerBatch([intent], "ibkr")).toBe(true);
    expect(hasUnresolvedBrokerBatch([intent], "longbridge")).toBe(false);
  });

  it("an unresolved receipt keeps a partial child's status", () => {
    const partial = applyProgressEvent(newIntent(), progress({ filledQuantity: 5 }));
    const intent = applyExecutionResult(partial, result({ message: "gone" }));
    expect(intent.status).toBe("partially_filled");
    expect(intent.message).toBe("Broker outcome is unresolved: gone");
    expect("completedAt" in intent).toBe(false);
  });

  it("all children cancelled without fill: failed; unknown result children are added, others keep their state", () => {
    const intent = applyExecutionResult(
      newIntent(),
      result({ buyOrders: [childResult({ status: "Cancelled", filledQuantity: 0 }), childResult({ childId: "new", sequence: 99, status: "Cancelled", filledQuantity: 0, orderType: "MKT" })] }),
    );
    expect(intent.status).toBe("failed");
    expect(intent.children).toHaveLength(7);
    expect(intent.children[6]).toMatchObject({ id: "new", status: "cancelled", protectedNotional: 0 });
    expect(intent.children[1].status).toBe("planned");
    expect(intent.brokerReceipt?.message).toBe("Execution ended");
  });
});

describe("applyExecutionError", () => {
  const at = "2026-03-02T15:07:00.000Z";
  const cases: [string, boolean, string, string][] = [
    ["Timed out waiting for IBKR Gateway response", false, "failed", "No order was submitted to IBKR: "],
    ["IBKR execution snapshot could not be read", false, "failed", "No order was submitted to IBKR: "],
    // The host refuses a request with its own text before any order exists.
    ["Execution request signature is invalid", false, "failed", "No order was submitted to IBKR: "],
    ["Longbridge OAuth reauthorization is required", false, "failed", "No order was submitted to IBKR: "],
    // An abnormal end of the worker may leave orders at the broker.
    ["IBKR execution worker failed: panicked", false, "submitted", "Broker outcome is unresolved: "],
    ["Longbridge execution worker failed: panicked", false, "submitted", "Broker outcome is unresolved: "],
    // A child already numbered by the broker keeps the outcome open whatever the text.
    ["Timed out waiting for IBKR Gateway response", true, "submitted", "Broker outcome is unresolved: "],
    ["Execution request signature is invalid", true, "submitted", "Broker outcome is unresolved: "],
  ];
  it.each(cases)("%s (order at broker: %s) → %s", (text, atBroker, status, prefix) => {
    const base = atBroker ? applyProgressEvent(newIntent(), progress()) : newIntent();
    const intent = applyExecutionError(base, text, at);
    expect(intent.status).toBe(status);
    expect(intent.message).toBe(`${prefix}${text}`);
    expect(intent.updatedAt).toBe(at);
    expect(intent.completedAt).toBe(status === "failed" ? at : undefined);
    expect(failedBeforeSubmission(intent)).toBe(status === "failed");
    expect(hasUnresolvedAccountBatch([intent], "acct_hash_ibkr_demo")).toBe(status !== "failed");
  });

  it.each([
    ["ibkr", "Execution request signature is invalid", "No order was submitted to IBKR: Execution request signature is invalid"],
    ["longbridge", "Longbridge OAuth reauthorization is required", "No order was submitted to Longbridge: Longbridge OAuth reauthorization is required"],
  ] as const)("a %s batch that never reached the broker names its own broker and counts as never submitted", (brokerType, text, message) => {
    const intent = applyExecutionError({ ...newIntent(), brokerType }, text, at);
    expect(intent).toMatchObject({ status: "failed", message });
    expect(failedBeforeSubmission(intent)).toBe(true);
    expect(hasUnresolvedBrokerBatch([intent], brokerType)).toBe(false);
  });

  it("a failure before the host was called never blocks the account", () => {
    const intent = applyExecutionError(newIntent(), "Missing signed signal for beta", at, { beforeHostCall: true });
    expect(intent.status).toBe("failed");
    expect(failedBeforeSubmission(intent)).toBe(true);
    expect(existingIntentIds([intent])).toEqual([]);
  });
});

describe("ledger questions and upkeep", () => {
  it("reads the current schema versions", () => {
    const intent = newIntent();
    expect(isCurrentIntentSchema(intent)).toBe(true);
    expect(isCurrentIntentSchema({ ...intent, schemaVersion: 1 })).toBe(false);
    expect(isCurrentIntentSchema({ ...intent, riskSnapshot: undefined })).toBe(false);
  });

  it("keeps every unresolved intent and the newest settled ones up to the cap", () => {
    const settled = Array.from({ length: settledIntentCap + 50 }, (_, i) => ({ id: `s${i}`, status: "filled" }));
    const open = { id: "open", status: "submitted" };
    const ledger = [settled[0], open, ...settled.slice(1)];
    const pruned = pruneIntentLedger(ledger);
    expect(pruned).toHaveLength(settledIntentCap + 1);
    expect(pruned[1]).toBe(open);
    expect(pruned[pruned.length - 1].id).toBe(`s${settledIntentCap - 1}`);
    const old = [...Array.from({ length: 400 }, (_, i) => ({ id: `o${i}`, status: "partially_filled" })), ...settled];
    expect(pruneIntentLedger(old).filter((i) => i.status === "partially_filled")).toHaveLength(400);
    const small = [open];
    expect(pruneIntentLedger(small)).toBe(small);
  });

  it("a new intent replaces a record of its id that failed before submission", () => {
    const failed = applyExecutionError(newIntent(), "Timed out waiting for IBKR Gateway response");
    const fresh = newIntent();
    expect(insertExecutionIntent([failed, { id: "other", status: "filled" }], fresh)).toEqual([fresh, { id: "other", status: "filled" }]);
  });

  it("the clear action keeps unresolved intents with a fingerprint and adds a warning", () => {
    const state = defaultLocalState(0);
    const filled = { ...newIntent(), status: "filled" as const };
    const open = { ...newIntent(), status: "submitted" as const };
    const orphan = { ...newIntent(), status: "submitted" as const, localAccountHash: "" };
    const next = resetLocalRunState({ ...state, locale: "en", intents: [filled, open, orphan] }, 5);
    expect(next.intents).toEqual([open]);
    expect(next.auditEvents[0]).toMatchObject({ level: "warn", message: "Cleared completed local execution records" });
    expect(next.auditEvents).toHaveLength(2);
    expect(resetLocalRunState(state).auditEvents[0].message).toBe("已清除本地已完成执行记录");
  });
});
