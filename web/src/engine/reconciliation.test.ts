import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { failedBeforeSubmission, hasUnresolvedAccountBatch } from "./ledger";
import type { ExecutionIntent, IntentChildOrder } from "./model";
import type { BrokerSnapshot, ReconciliationEvidence } from "./ports/host";
import {
  applyReconciliationEvidence,
  collectReconciliationOrders,
  markIntentResolved,
  reconcileByPositions,
  settleUnsubmittedBatches,
  unsubmittedBatchGrace,
} from "./reconciliation";
import { applyBrokerSnapshot } from "./accountRefreshFlow";
import { createEngineHarness, demoPaperSnapshot, settle } from "./testing/engineHarness";

const updatedAt = "2026-03-02T15:05:00.000Z";
const later = (ms: number) => new Date(Date.parse(updatedAt) + ms).toISOString();

function child(id: string, overrides: Partial<IntentChildOrder> = {}): IntentChildOrder {
  return {
    id,
    sequence: 1,
    side: "buy",
    symbol: "SPY",
    requestedQuantity: 10,
    limitPrice: 600,
    protectedNotional: 6000,
    orderType: "limit",
    status: "submitted",
    filledQuantity: 0,
    averageFillPrice: 0,
    ...overrides,
  };
}

function intent(id: string, children: IntentChildOrder[], overrides: Partial<ExecutionIntent> = {}): ExecutionIntent {
  return {
    schemaVersion: 4,
    id,
    strategyId: "alpha",
    signalId: "sig",
    brokerType: "ibkr",
    executionSession: "regular",
    localAccountHash: "acct_paper",
    status: "submitted",
    createdAt: updatedAt,
    updatedAt,
    startedAt: updatedAt,
    scheduledAt: updatedAt,
    totalBuyNotional: 0,
    totalSellNotional: 0,
    estimatedPacingSeconds: 0,
    strategyContributions: [
      { strategyId: "alpha", strategyName: "A", signalId: "s", allocationPercent: 50, targetMode: "positions", targetPositions: [], cashWeight: 0 },
      { strategyId: "beta", strategyName: "B", signalId: "t", allocationPercent: 50, targetMode: "positions", targetPositions: [], cashWeight: 0 },
    ],
    targetRows: [
      { symbol: "SPY", side: "buy", currentQuantity: 0, targetQuantity: 10, expectedQuantity: 10, requestedQuantity: 10 },
      { symbol: "TLT", side: "hold", currentQuantity: 5, targetQuantity: 5, requestedQuantity: 0 },
    ],
    riskSnapshot: { maxSingleOrderNotional: 15000, minimumRebalanceNotional: 0, limitPriceBandPercent: 1, childOrderIntervalSeconds: 5 },
    children,
    ...overrides,
  };
}

function evidence(childId: string, overrides: Partial<ReconciliationEvidence> = {}): ReconciliationEvidence {
  return { childId, orderId: 41, status: "Filled", filledQuantity: 10, averageFillPrice: 601, completedAt: "2026-03-02T15:06:00.000Z", evidence: "completed_order+execution", ...overrides };
}

describe("collecting targets", () => {
  it("sends active children of the account's unresolved batches; Longbridge takes every Longbridge batch and sends ids as text", () => {
    const intents = [
      intent("i1", [child("c1", { status: "planned" }), child("c2", { brokerOrderId: 7 }), child("c3", { status: "filled" })]),
      intent("i2", [child("d1", { brokerOrderId: 8 })], { localAccountHash: "other" }),
      intent("i3", [child("e1", { brokerOrderId: 9 })], { status: "filled" }),
      intent("i4", [child("f1", { brokerOrderId: 10 })], { brokerType: "longbridge", localAccountHash: "lb_other" }),
      { status: "submitted", children: [child("legacy")] },
    ];
    expect(collectReconciliationOrders(intents, "acct_paper", null)).toEqual([
      { childId: "c1", requestedQuantity: 10 },
      { childId: "c2", orderId: 7, requestedQuantity: 10 },
    ]);
    expect(collectReconciliationOrders(intents, "lb_active", "longbridge")).toEqual([{ childId: "f1", orderId: "10", requestedQuantity: 10 }]);
  });
});

describe("folding evidence", () => {
  it("ignores unusable entries and returns the same list", () => {
    const intents = [intent("i1", [child("c1", { status: "planned" }), child("c2", { status: "planned" })])];
    const answer = [evidence("c1", { evidence: "none", status: "Unknown", orderId: null }), evidence("c2", { evidence: "none" })];
    expect(applyReconciliationEvidence(intents, answer, later(60_000))).toBe(intents);
  });

  it.each([
    ["the last active child fills: reconciled", [evidence("c2")], "reconciled", "filled", true],
    ["a pending cancel: cancel requested", [evidence("c2", { status: "PendingCancel", filledQuantity: 0, completedAt: null })], "cancel_requested", "cancelling", false],
    ["a partial fill keeps it open", [evidence("c2", { status: "Submitted", filledQuantity: 4, completedAt: null })], "partially_filled", "partially_filled", false],
  ])("%s", (_name, answer, status, childStatus, completed) => {
    const intents = [intent("i1", [child("c1", { status: "filled", filledQuantity: 10 }), child("c2", { brokerOrderId: 41 })])];
    const [folded] = applyReconciliationEvidence(intents, answer, later(60_000));
    expect(folded.status).toBe(status);
    expect(folded.children[1].status).toBe(childStatus);
    expect(folded.updatedAt).toBe(later(60_000));
    expect(folded.completedAt).toBe(completed ? later(60_000) : undefined);
    expect(folded.message).toBe(
      completed ? "IBKR completed-order and execution evidence was reconciled" : "IBKR order evidence was refreshed; at least one child remains active or unresolved",
    );
    expect(folded.children[1].message).toBe("IBKR reconciliation evidence: completed_order+execution");
  });

  it("keeps the child's average price for 0 and its order id for null", () => {
    const intents = [intent("i1", [child("c1", { brokerOrderId: 77, averageFillPrice: 599 })])];
    const [folded] = applyReconciliationEvidence(intents, [evidence("c1", { orderId: null, averageFillPrice: 0, completedAt: null })], later(1));
    expect(folded.children[0]).toMatchObject({ brokerOrderId: 77, averageFillPrice: 599, filledQuantity: 10, status: "filled" });
  });
});

describe("reconciliation by positions", () => {
  const snapshotAt = (ms: number, overrides: Partial<BrokerSnapshot> = {}) =>
    demoPaperSnapshot({
      positions: [
        { symbol: "SPY", quantity: 10 },
        { symbol: "TLT", quantity: 5 },
      ],
      fetchedAt: later(ms),
      ...overrides,
    });
  const open = [intent("i1", [child("c1", { status: "planned" })], { status: "planned" })];

  it.each([
    ["29.9 s after the last update settles nothing", snapshotAt(29_900), false],
    ["30 s after settles it", snapshotAt(30_000), true],
    ["an open order on the hold row's symbol keeps it open", snapshotAt(60_000, { openOrders: [{ symbol: "TLT" }] }), false],
    ["unknown open orders settle nothing", snapshotAt(60_000, { openOrdersUnknown: true }), false],
    ["9.9999995 shares match 10 (within a millionth)", snapshotAt(60_000, { positions: [{ symbol: "SPY", quantity: 9.9999995 }, { symbol: "TLT", quantity: 5 }] }), true],
    ["9.999 shares do not", snapshotAt(60_000, { positions: [{ symbol: "SPY", quantity: 9.999 }, { symbol: "TLT", quantity: 5 }] }), false],
    ["another account is left alone", snapshotAt(60_000, { localAccountHash: "other" }), false],
    ["a fetch time that is no instant settles nothing", snapshotAt(60_000, { fetchedAt: "yesterday" }), false],
  ])("%s", (_name, snapshot, settled) => {
    const result = reconcileByPositions(open, snapshot);
    if (!settled) {
      expect(result).toBe(open);
      return;
    }
    expect(result[0]).toMatchObject({
      status: "reconciled",
      updatedAt: snapshot.fetchedAt,
      completedAt: snapshot.fetchedAt,
      message: "Broker positions match the frozen targets; interrupted local state was reconciled",
    });
    expect(result[0].children).toBe(open[0].children);
  });

  it("a submitted child with a broker order id keeps the batch open", () => {
    const submitted = [intent("i1", [child("c1", { brokerOrderId: 5 })])];
    expect(reconcileByPositions(submitted, snapshotAt(60_000))).toBe(submitted);
  });
});

describe("batches that never reached the broker", () => {
  const never = () => [intent("i1", [child("c1", { status: "planned" }), child("c2", { status: "planned" })], { status: "planned" })];
  const none = [evidence("c1", { evidence: "none", status: "Unknown", orderId: null }), evidence("c2", { evidence: "none", status: "Unknown", orderId: null })];
  const sent = new Set(["c1", "c2"]);
  const at = (ms: number) => Date.parse(updatedAt) + ms;

  it("settle as failed before submission once no order was found for any child and the grace time passed", () => {
    expect(settleUnsubmittedBatches(never(), none, sent, at(unsubmittedBatchGrace - 1), later(unsubmittedBatchGrace - 1))[0].status).toBe("planned");
    const [settled] = settleUnsubmittedBatches(never(), none, sent, at(unsubmittedBatchGrace), later(unsubmittedBatchGrace));
    expect(settled.status).toBe("failed");
    expect(failedBeforeSubmission(settled)).toBe(true);
    expect(hasUnresolvedAccountBatch([settled], "acct_paper")).toBe(false);
  });

  it.each([
    ["a child has a broker order id", [intent("i1", [child("c1", { status: "planned", brokerOrderId: 3 }), child("c2", { status: "planned" })], { status: "planned" })], none, sent],
    ["one child has evidence", never(), [none[0], evidence("c2", { evidence: "open_order", status: "Submitted" })], sent],
    ["one child was not looked up", never(), none, new Set(["c1"])],
    ["one child got no answer", never(), [none[0]], sent],
  ])("stay open when %s", (_name, intents, answer, looked) => {
    expect(settleUnsubmittedBatches(intents, answer, looked, at(unsubmittedBatchGrace * 2), later(unsubmittedBatchGrace * 2))).toBe(intents);
  });

  // Each broker's lookup sees the current day only (IBKR: executions of the last day, the gateway
  // session's completed orders, open orders; Longbridge: the day's orders).
  const passes = [
    ["a pass on the batch's New York day settles it, naming the batch's broker", at(unsubmittedBatchGrace), at(unsubmittedBatchGrace), "failed"],
    ["a pass on the next day leaves it open: the day's evidence no longer shows the batch's", at(24 * 3_600_000), at(24 * 3_600_000), "planned"],
    ["a pass that started before midnight and was answered after leaves it open", Date.parse("2026-03-03T04:59:00.000Z"), Date.parse("2026-03-03T05:01:00.000Z"), "planned"],
  ] as const;
  it.each(
    (["ibkr", "longbridge"] as const).flatMap((broker) => passes.map(([name, startedAt, answeredAt, status]) => [broker, name, startedAt, answeredAt, status] as const)),
  )("%s: %s", (broker, _name, startedAt, answeredAt, status) => {
    const intents = never().map((stored) => ({ ...stored, brokerType: broker }));
    const [settled] = settleUnsubmittedBatches(intents, none, sent, answeredAt, new Date(answeredAt).toISOString(), startedAt);
    expect(settled.status).toBe(status);
    if (status === "failed") {
      expect(settled.message).toBe(
        broker === "ibkr"
          ? "No order was submitted to IBKR: IBKR reconciliation found no order of this batch at the broker"
          : "No order was submitted to Longbridge: Longbridge reconciliation found no order of this batch at the broker",
      );
      expect(failedBeforeSubmission(settled)).toBe(true);
    }
  });

  it("mark as resolved settles only an unresolved batch", () => {
    const intents = never();
    const [resolved] = markIntentResolved(intents, "i1", later(1));
    expect(resolved).toMatchObject({ status: "reconciled", completedAt: later(1) });
    expect(markIntentResolved([resolved], "i1", later(2))[0]).toBe(resolved);
    expect(markIntentResolved(intents, "nope", later(2))).toBe(intents);
  });
});

describe("reconciliation passes", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: Date.parse(later(60_000)) });
  });
  afterEach(() => vi.useRealTimers());

  it("only the latest pass's answer is applied, and it writes order and completion entries per strategy", async () => {
    const h = createEngineHarness({ state: { intents: [intent("i1", [child("c1", { brokerOrderId: 41 }), child("c2", { brokerOrderId: 42, sequence: 2 })])] } });
    const answers: ((value: ReconciliationEvidence[]) => void)[] = [];
    h.host.handle("ibkr_reconcile_orders", () => new Promise((resolve) => answers.push(resolve)));
    h.engine.context.setView({ brokerSnapshots: { ibkr: demoPaperSnapshot({ fetchedAt: later(50_000) }) } });
    await settle();
    expect(h.host.callsOf("ibkr_reconcile_orders")).toHaveLength(1);
    // A newer snapshot starts a newer pass; it waits behind the first in the IBKR queue.
    h.engine.context.setView({ brokerSnapshots: { ibkr: demoPaperSnapshot({ fetchedAt: later(55_000) }) } });
    answers[0]([evidence("c1"), evidence("c2", { orderId: 42 })]);
    await settle();
    expect(h.state().intents[0].status).toBe("submitted");
    expect(answers).toHaveLength(2);
    answers[1]([evidence("c1"), evidence("c2", { orderId: 42, filledQuantity: 6, status: "Cancelled" })]);
    await settle();
    const settled = h.state().intents[0];
    expect(settled.status).toBe("reconciled");
    expect(settled.completedAt).toBe(later(55_000));
    const entries = h.state().strategyRunLogs.map((e) => [e.strategyId, e.type, e.level]);
    expect(entries).toEqual(
      expect.arrayContaining([
        ["alpha", "order_status", "success"],
        ["beta", "order_status", "success"],
        ["alpha", "execution_failed", "error"],
        ["beta", "execution_failed", "error"],
      ]),
    );
    expect(entries).toHaveLength(6);
    const order = h.state().strategyRunLogs.find((e) => e.type === "order_status" && e.details.symbol === "SPY" && e.details.filledQuantity === 10);
    expect(order?.details).toMatchObject({ mergedPortfolio: true, orderType: "LMT", message: "IBKR reconciliation evidence: completed_order+execution", status: "Filled" });
    // Nothing left to look up: no further pass.
    await settle();
    expect(answers).toHaveLength(2);
    h.engine.dispose();
  });

  // A page loaded again during a run never receives the run's result: its batch settles by
  // reconciliation, and the group's outcome (the decision card's) then reads as the result would have.
  it.each([
    ["every child filled, a paper account", "en", "paper", [], "Submitted for broker execution: IBKR created 2 order(s); Paper rebalance completed"],
    ["every child filled, a paper account (zh)", "zh-CN", "paper", [], "已提交券商执行：IBKR 已创建 2 笔订单；Paper rebalance completed"],
    ["every child filled, a live account", "en", "live", [], "Submitted for broker execution: IBKR created 2 order(s); Live rebalance completed"],
    [
      "a child cancelled after a partial fill",
      "en",
      "paper",
      [evidence("c2", { orderId: 42, filledQuantity: 6, status: "Cancelled" })],
      "Submitted for broker execution: IBKR created 2 order(s); IBKR completed-order and execution evidence was reconciled",
    ],
  ] as const)("a batch reconciled after its page was loaded again: %s", async (_name, locale, environment, overrides, message) => {
    const group = "alpha@2026-03-02T15:05:00.000Z|beta@2026-03-02T15:05:00.000Z";
    const submitted = (id: string, text: string) => ({
      id,
      brokerType: "ibkr" as const,
      boundaryIds: id.slice(5).split("|"),
      strategyIds: ["alpha", "beta"],
      status: "submitted" as const,
      recordedAt: later(1_000),
      message: text,
    });
    const progress = locale === "en" ? "Submitted for broker execution: IBKR returned an order ID" : "已提交券商执行：IBKR 已返回订单号";
    const other = submitted("ibkr:gamma@2026-03-02T15:05:00.000Z", progress);
    const h = createEngineHarness({
      state: {
        locale,
        intents: [intent("i1", [child("c1", { brokerOrderId: 41 }), child("c2", { brokerOrderId: 42, sequence: 2 })], { scheduledAt: group })],
        automaticRunOutcomes: [submitted(`ibkr:${group}`, progress), other],
      },
    });
    const byChild = new Map<string, ReconciliationEvidence>(overrides.map((entry) => [entry.childId, entry]));
    h.host.handle("ibkr_reconcile_orders", () => [byChild.get("c1") ?? evidence("c1"), byChild.get("c2") ?? evidence("c2", { orderId: 42 })]);
    h.engine.context.setView({ brokerSnapshots: { ibkr: demoPaperSnapshot({ fetchedAt: later(50_000), accountEnvironment: environment }) } });
    await settle();
    expect(h.state().intents[0].status).toBe("reconciled");
    expect(h.state().automaticRunOutcomes).toEqual([{ ...submitted(`ibkr:${group}`, message), recordedAt: later(50_000) }, other]);
    h.engine.dispose();
  });

  it("a batch whose every child reported its fill, settled by the positions after its page was loaded again: the settled outcome", () => {
    const group = "alpha@2026-03-02T15:05:00.000Z|beta@2026-03-02T15:05:00.000Z";
    const filled = child("c1", { brokerOrderId: 41, status: "filled", filledQuantity: 10, averageFillPrice: 601 });
    const outcome = {
      id: `ibkr:${group}`,
      brokerType: "ibkr" as const,
      boundaryIds: group.split("|"),
      strategyIds: ["alpha", "beta"],
      status: "submitted" as const,
      recordedAt: later(1_000),
      message: "Submitted for broker execution: IBKR returned an order ID",
    };
    const h = createEngineHarness({ state: { locale: "en", intents: [intent("i1", [filled], { scheduledAt: group })], automaticRunOutcomes: [outcome] } });
    const snapshot = demoPaperSnapshot({ positions: [{ symbol: "SPY", quantity: 10 }, { symbol: "TLT", quantity: 5 }], fetchedAt: later(60_000) });
    applyBrokerSnapshot(h.engine.context, "ibkr", snapshot);
    expect(h.state().intents[0].status).toBe("reconciled");
    expect(h.state().automaticRunOutcomes).toEqual([
      { ...outcome, recordedAt: later(60_000), message: "Submitted for broker execution: IBKR created 1 order(s); Paper rebalance completed" },
    ]);
    h.engine.dispose();
  });

  it("a failed pass writes a console warning and leaves the ledger", async () => {
    const h = createEngineHarness({ state: { intents: [intent("i1", [child("c1", { brokerOrderId: 41 })])] } });
    h.host.handle("ibkr_reconcile_orders", () => Promise.reject("account changed"));
    const before = h.state().intents;
    h.engine.context.setView({ brokerSnapshots: { ibkr: demoPaperSnapshot() } });
    await settle();
    expect(h.console.lines.map((l) => [l.message, l.cause])).toEqual([["Unable to reconcile IBKR order evidence", "account changed"]]);
    expect(h.state().intents).toBe(before);
    h.engine.dispose();
  });

  it.each([
    // The service's clock, on which the batch was written, runs 10 minutes behind this machine's.
    ["IBKR, one minute after the batch, the machine's clock 10 minutes ahead: still open", "ibkr", later(11 * 60_000), -10 * 60_000, "planned", null],
    ["a Longbridge batch of the day before: still open", "longbridge", later(24 * 3_600_000), 0, "planned", null],
    // Killed after placing an order but before its id was stored: the next day's lookup cannot see it.
    ["an IBKR batch of the day before: still open", "ibkr", later(24 * 3_600_000), 0, "planned", null],
    [
      "an IBKR batch of the same day past the grace time: closed, naming IBKR",
      "ibkr",
      later(unsubmittedBatchGrace),
      0,
      "failed",
      "No order was submitted to IBKR: IBKR reconciliation found no order of this batch at the broker",
    ],
    [
      "a Longbridge batch of the same day past the grace time: closed, naming Longbridge",
      "longbridge",
      later(unsubmittedBatchGrace),
      0,
      "failed",
      "No order was submitted to Longbridge: Longbridge reconciliation found no order of this batch at the broker",
    ],
  ] as const)("a batch the broker never saw, looked up: %s", async (_name, broker, machineNow, serverClockOffset, status, message) => {
    vi.setSystemTime(Date.parse(machineNow));
    const h = createEngineHarness({
      state: { locale: "en", brokerType: broker, intents: [intent("never", [child("c1", { status: "planned" })], { status: "planned", brokerType: broker })] },
    });
    h.engine.setServerClockOffset(serverClockOffset);
    const none = [evidence("c1", { evidence: "none", status: "Unknown", orderId: null })];
    h.host.handle(broker === "ibkr" ? "ibkr_reconcile_orders" : "longbridge_reconcile_orders", () => none);
    h.engine.context.setView({ brokerSnapshots: { [broker]: demoPaperSnapshot({ brokerType: broker, positions: [] }) } });
    await settle();
    expect(h.host.callsOf(broker === "ibkr" ? "ibkr_reconcile_orders" : "longbridge_reconcile_orders")).toHaveLength(1);
    expect(h.state().intents[0].status).toBe(status);
    if (message !== null) expect(h.state().intents[0].message).toBe(message);
    h.engine.dispose();
  });

  it("closes a batch the broker never saw after the grace time and audits it; the user can mark another resolved", async () => {
    vi.setSystemTime(Date.parse(later(unsubmittedBatchGrace)));
    const h = createEngineHarness({
      state: {
        locale: "en",
        intents: [
          intent("never", [child("c1", { status: "planned" })], { status: "planned" }),
          intent("stuck", [child("s1", { brokerOrderId: 9 })], { localAccountHash: "old_account" }),
        ],
      },
    });
    h.host.handle("ibkr_reconcile_orders", () => [evidence("c1", { evidence: "none", status: "Unknown", orderId: null })]);
    h.engine.context.setView({ brokerSnapshots: { ibkr: demoPaperSnapshot({ positions: [] }) } });
    await settle();
    expect(h.state().intents[0].status).toBe("failed");
    expect(h.state().auditEvents[0].message).toBe("1 execution batch(es) never reached IBKR; they were closed as not submitted and no longer block automatic execution");
    expect(h.engine.markIntentResolved("stuck", "trader@example.test")).toBe(true);
    expect(h.state().intents[1].status).toBe("reconciled");
    expect(h.state().auditEvents[0].message).toBe(`Execution batch stuck was marked as resolved by trader@example.test at ${later(unsubmittedBatchGrace)}`);
    expect(h.engine.markIntentResolved("stuck", "trader@example.test")).toBe(false);
    h.engine.dispose();
  });
});
