import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation } from "./coreFixtures";
import { blockedRunMessage, noTradeMessage, resultRecord } from "./executionRun";
import type { PreflightGate } from "./gates";
import { defaultRiskLimits } from "./allocations";
import type { LocalState } from "./model";
import type { PlanRow } from "./planner";
import type { ExecutionProgress, ExecutionResult } from "./ports/host";
import { filledChildProgress, filledChildResult } from "./testing/hostProgress";
import { createRunHarness, fillEverything, killSwitchNow, paperAccount, type ExecuteScript } from "./testing/runHarness";

const at = (newYork: string) => Date.parse(`2026-03-02T${newYork}-05:00`);

describe("the texts of a run", () => {
  const gate = (id: string, detail: string): PreflightGate => ({ id, label: id, status: "fail", detail }) as PreflightGate;

  it("a blocked run joins the failing gates' details in gate order, in the page's language", () => {
    const failing = [gate("signal", "Signal expired"), gate("quotes", "Quote missing for SPY")];
    expect(blockedRunMessage(failing, "en")).toBe("Not executed: Signal expired; Quote missing for SPY");
    expect(blockedRunMessage([gate("kill_switch", "Global execution disabled")], "zh-CN")).toMatch(/^未执行：[^;；]+$/);
    expect(blockedRunMessage(failing, "zh-CN").split("；")).toHaveLength(2);
  });

  const row = (fields: Partial<PlanRow>): PlanRow => ({ symbol: "SPY", side: "hold", quantity: 0, currentQuantity: 10, targetQuantity: 10, reason: "within_drift", ...fields }) as PlanRow;

  it.each<[string, PlanRow[], string, string]>([
    [
      "below the minimum wins over a fractional holding",
      [row({ reason: "below_minimum_rebalance_notional" }), row({ symbol: "TLT", currentQuantity: 10.5 })],
      "No trade: the estimated rebalance is below the $500 minimum",
      "无需交易：预计调仓金额低于 $500 最小调仓金额",
    ],
    [
      "a holding of 10.5 shares",
      [row({ currentQuantity: 10.5 })],
      "No whole-share trade: the remaining difference is under one share or within the 1% drift threshold; the fractional tail remains unchanged",
      "无需整数股交易：剩余差额不足 1 股或未超过 1% 漂移阈值；小数尾仓保持不变",
    ],
    [
      "whole holdings within the drift",
      [row({})],
      "No trade: account positions match the portfolio target or remain within the 1% drift threshold",
      "无需交易：账户持仓已达到组合目标，或偏差未超过 1% 漂移阈值",
    ],
  ])("no trade: %s", (_label, rows, en, zh) => {
    expect(noTradeMessage({ rows }, defaultRiskLimits, "en")).toBe(en);
    expect(noTradeMessage({ rows }, defaultRiskLimits, "zh-CN")).toBe(zh);
    expect(noTradeMessage({ rows: [row({})] }, { minimumRebalanceNotional: 500, driftPercent: 0.5 }, "en")).toContain("0.5% drift");
  });

  const child = { childId: "c1" } as ExecutionResult["buyOrders"][number];
  it.each<[string, Pick<ExecutionResult, "status" | "message" | "sellOrders" | "buyOrders">, Partial<ReturnType<typeof resultRecord>>]>([
    [
      "filled with two orders",
      { status: "filled", message: "Filled 2 order(s)", sellOrders: [child], buyOrders: [child] },
      { count: 2, finalKind: "execution_completed", finalLevel: "success", outcomeStatus: "submitted", outcomeAuditLevel: "info", auditLevel: "info", outcomeMessage: "Submitted for broker execution: IBKR created 2 order(s); Filled 2 order(s)" },
    ],
    [
      "no order, a snapshot text",
      { status: "failed", message: "IBKR execution snapshot was stale", sellOrders: [], buyOrders: [] },
      { noSubmission: true, finalKind: "execution_failed", finalLevel: "error", outcomeStatus: "blocked", outcomeAuditLevel: "error", outcomeMessage: "Not executed: IBKR execution snapshot was stale; no order was submitted to IBKR" },
    ],
    [
      "no order, another text",
      { status: "failed", message: "The session ended", sellOrders: [], buyOrders: [] },
      { noSubmission: false, finalKind: "execution_unresolved", finalLevel: "warn", outcomeStatus: "submitted", outcomeAuditLevel: "error", outcomeMessage: "Broker outcome requires reconciliation: The session ended" },
    ],
    [
      "orders that did not fill completely",
      { status: "failed", message: "1 order(s) did not fill", sellOrders: [], buyOrders: [child] },
      { count: 1, finalKind: "execution_failed", finalLevel: "error", outcomeStatus: "submitted", outcomeAuditLevel: "error", outcomeMessage: "Submitted for broker execution: IBKR created 1 order(s); 1 order(s) did not fill" },
    ],
  ])("a result %s", (_label, result, expected) => {
    expect(resultRecord(result, "ibkr", "en")).toMatchObject(expected);
  });
});

describe("running a prepared execution", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:04:50") });
  });
  afterEach(() => vi.useRealTimers());

  function page(fields: Partial<LocalState> = {}) {
    return createRunHarness({
      state: { locale: "en", brokerType: "ibkr", allocations: [allocation("alpha", 60), allocation("beta", 40)], accountHashByBroker: { ibkr: "acct_paper" }, ...fields },
    });
  }

  async function runAt1005(h: ReturnType<typeof page>) {
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:05:01") - Date.now());
  }

  const groupId = "ibkr:alpha@2026-03-02T15:05:00.000Z|beta@2026-03-02T15:05:00.000Z";
  const outcomeOf = (h: ReturnType<typeof page>) => h.state().automaticRunOutcomes.find((o) => o.id === groupId);

  it("two failing gates block the run: both ids in gate order, both details, nothing stored or sent", async () => {
    const h = page({ riskLimits: { ...defaultRiskLimits, maxSingleOrderNotional: 0 } });
    h.scriptRead(() => paperAccount({ marketClock: { market: "US", isOpen: false, session: "closed" } }));
    await runAt1005(h);
    const outcome = outcomeOf(h);
    expect(outcome?.status).toBe("blocked");
    expect(outcome?.gateIds).toEqual(["market", "notional"]);
    expect(outcome?.message.startsWith("Not executed: IBKR closed session does not match the strategy regular session; ")).toBe(true);
    expect(h.state().intents).toEqual([]);
    expect(h.executes).toEqual([]);
    expect(h.engine.getView()).toMatchObject({ currentApproval: null, preparedExecution: null });
    h.engine.dispose();
  });

  it("a plan of holds only records no trade and sends nothing", async () => {
    // Every difference is below the minimum rebalance.
    const h = page({ riskLimits: { ...defaultRiskLimits, minimumRebalanceNotional: 1_000_000 } });
    await runAt1005(h);
    expect(outcomeOf(h)).toMatchObject({ status: "no_trade", message: "No trade: the estimated rebalance is below the $1,000,000 minimum" });
    expect(outcomeOf(h)?.gateIds).toBeUndefined();
    expect(h.state().auditEvents[0]).toMatchObject({ level: "info", message: "No trade: the estimated rebalance is below the $1,000,000 minimum" });
    expect(h.state().strategyRunLogs.filter((entry) => entry.type === "execution_no_trade").map((entry) => entry.strategyId).sort()).toEqual(["alpha", "beta"]);
    expect(h.state().intents).toEqual([]);
    expect(h.executes).toEqual([]);
    expect(h.engine.getView()).toMatchObject({ currentApproval: null, preparedExecution: null });
    // A settled group: nothing more the rest of its window.
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(h.serviceCalls.filter((call) => call.options?.deadlineAt)).toHaveLength(1);
    h.engine.dispose();
  });

  const hostFails =
    (text: string, progressFirst: boolean): ExecuteScript =>
    (request, progress) => {
      if (progressFirst) fillEverything(h0!)(request, (message) => progress(message));
      throw text;
    };
  let h0: ReturnType<typeof page> | null = null;

  it.each<[string, string, boolean, string, "execution_failed" | "execution_unresolved", string]>([
    ["rejected before any order", "IBKR execution snapshot is older than 60 s", false, "blocked", "execution_failed", "Not executed: IBKR execution snapshot is older than 60 s; no order was submitted to IBKR"],
    ["a host text without an order id", "Timed out waiting for IBKR Gateway response", false, "blocked", "execution_failed", "Not executed: Timed out waiting for IBKR Gateway response; no order was submitted to IBKR"],
    ["an abnormal end of the worker", "IBKR execution worker failed: panicked", false, "submitted", "execution_unresolved", "Broker outcome requires reconciliation: IBKR execution worker failed: panicked"],
    ["a failure after a progress message", "IBKR execution worker failed: lost", true, "submitted", "execution_unresolved", "Broker outcome requires reconciliation: IBKR execution worker failed: lost"],
  ])("the execute call fails, %s", async (_label, text, progressFirst, status, kind, message) => {
    const h = page();
    h0 = h;
    h.scriptExecute(hostFails(text, progressFirst));
    await runAt1005(h);
    expect(h.executes).toHaveLength(1);
    expect(outcomeOf(h)).toMatchObject({ status, message });
    const intent = h.state().intents[0];
    expect(intent.status).toBe(status === "blocked" ? "failed" : "submitted");
    const suffix = kind === "execution_failed" ? "failed" : "unresolved";
    for (const id of ["alpha", "beta"]) {
      expect(h.state().strategyRunLogs.find((entry) => entry.id === `strategy_log_${intent.id}_${id}_exception_${suffix}`)).toMatchObject({ type: kind, details: { message: text } });
    }
    expect(h.state().auditEvents.find((event) => event.message === text)?.level).toBe("error");
    expect(h.engine.getView().executing).toBe(false);
    h.engine.dispose();
  });

  it("mark as resolved is refused, saying why, while the batch's run is in progress, and allowed once it has ended", async () => {
    const h = page();
    let endRun!: () => void;
    h.scriptExecute(() => new Promise<ExecutionResult>((_resolve, reject) => (endRun = () => reject("IBKR execution worker failed: lost"))));
    await runAt1005(h);
    expect(h.executes).toHaveLength(1);
    const id = h.state().intents[0].id;
    expect(h.engine.getView().runningIntentId).toBe(id);
    expect(() => h.engine.markIntentResolved(id, "trader@example.test")).toThrow(`Execution batch ${id} is still running; it can be marked as resolved once its run has ended`);
    expect(h.state().intents[0].status).toBe("planned");
    expect(h.state().auditEvents.some((event) => event.message.includes("marked as resolved"))).toBe(false);

    // The worker's abnormal end leaves the batch unresolved: now the user may settle it.
    endRun();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.engine.getView()).toMatchObject({ executing: false, runningIntentId: null });
    expect(h.state().intents[0].status).toBe("submitted");
    expect(h.engine.markIntentResolved(id, "trader@example.test")).toBe(true);
    expect(h.state().intents[0].status).toBe("reconciled");
    h.engine.dispose();
  });

  it("an account read after a filled result that fails leaves the run as recorded", async () => {
    const h = page();
    let executed = false;
    h.scriptRead(() => {
      if (executed) throw "IBKR Gateway read failed: gone";
      return paperAccount();
    });
    const fill = fillEverything(h);
    h.scriptExecute((request, progress) => {
      const result = fill(request, progress);
      executed = true;
      return result;
    });
    await runAt1005(h);
    expect(h.state().intents[0].status).toBe("filled");
    expect(outcomeOf(h)?.message.startsWith("Submitted for broker execution: IBKR created ")).toBe(true);
    h.engine.dispose();
  });
});

describe("the run log of a run while the service's clock is ahead of this machine's", () => {
  const ahead = 5 * 60_000;
  beforeEach(() => {
    vi.useFakeTimers({ now: at("09:59:50") });
  });
  afterEach(() => vi.useRealTimers());

  it("reads in the order of events on the service's clock, with one row per state of each child", async () => {
    // Orders of at most $25,000 cut the plan into five children.
    const h = createRunHarness({
      state: { locale: "en", brokerType: "ibkr", allocations: [allocation("alpha", 60), allocation("beta", 40)], accountHashByBroker: { ibkr: "acct_paper" }, riskLimits: { ...defaultRiskLimits, maxSingleOrderNotional: 25_000 } },
    });
    h.killSwitch = () => killSwitchNow({ checkedAt: new Date(Date.now() + ahead).toISOString() });
    const sent: ExecutionProgress[] = [];
    let completedAt = "";
    h.scriptExecute((request, progress) => {
      const intent = h.state().intents.find((candidate) => candidate.id === request.intentId)!;
      // The host's clock is this machine's; its children are placed 5 s apart.
      const start = Date.now() + 300;
      const orders = intent.children.map((child, index) => {
        const hostChild = { intentId: intent.id, childId: child.id, sequence: child.sequence, orderId: 101 + index, symbol: child.symbol, side: child.side, requestedQuantity: child.requestedQuantity, limitPrice: child.limitPrice };
        const placedAt = start + index * 5_000;
        for (const message of filledChildProgress(hostChild, placedAt)) {
          sent.push(message);
          progress(message);
        }
        return filledChildResult(hostChild, placedAt);
      });
      completedAt = new Date(start + orders.length * 5_000).toISOString();
      return {
        intentId: request.intentId,
        localAccountHash: request.localAccountHash,
        accountEnvironment: "paper",
        status: "filled",
        message: `Filled ${orders.length} order(s)`,
        sellOrders: orders.filter((order) => order.side === "sell"),
        buyOrders: orders.filter((order) => order.side === "buy"),
        startedAt: new Date(start).toISOString(),
        completedAt,
        executionSession: request.executionSession,
      };
    });
    h.signIn();
    // 10:05:01 on the service's clock.
    await vi.advanceTimersByTimeAsync(at("10:00:01") - Date.now());
    expect(h.executes).toHaveLength(1);
    const intent = h.state().intents[0];
    expect(intent.status).toBe("filled");
    expect(intent.children).toHaveLength(5);

    for (const strategyId of ["alpha", "beta"]) {
      const entries = h.state().strategyRunLogs.filter((entry) => entry.executionIntentId === intent.id && entry.strategyId === strategyId);
      const times = entries.map((entry) => Date.parse(entry.at));
      // Newest first: the run's end on top, its plan at the bottom.
      expect(entries[0].type).toBe("execution_completed");
      expect(entries.at(-1)!.type).toBe("execution_plan_ready");
      expect(times).toEqual([...times].sort((a, b) => b - a));
      expect(entries[0].at).toBe(new Date(Date.parse(completedAt) + ahead).toISOString());
      for (const message of sent) {
        const row = entries.find((entry) => entry.details.orderId === message.orderId && entry.details.status === message.status && entry.details.filledQuantity === message.filledQuantity);
        expect(row?.at.slice(0, 19)).toBe(new Date(Date.parse(message.at) + ahead).toISOString().slice(0, 19));
      }
      // Placed, submitted, submitted with its fill, filled: the repeated report adds no row.
      for (const orderId of [101, 102, 103, 104, 105]) {
        const quantity = intent.children[orderId - 101].requestedQuantity;
        const rows = entries.filter((entry) => entry.details.orderId === orderId).map((entry) => `${entry.type} ${entry.details.status} ${entry.details.filledQuantity}`);
        expect(rows.sort()).toEqual([`order_status Filled ${quantity}`, "order_submitted PendingSubmit 0", "order_submitted Submitted 0", `order_submitted Submitted ${quantity}`]);
      }
    }
    const outcome = h.state().automaticRunOutcomes.find((candidate) => candidate.id === "ibkr:alpha@2026-03-02T15:05:00.000Z|beta@2026-03-02T15:05:00.000Z");
    expect(outcome?.recordedAt).toBe(new Date(Date.parse(completedAt) + ahead).toISOString());
    h.engine.dispose();
  });
});
