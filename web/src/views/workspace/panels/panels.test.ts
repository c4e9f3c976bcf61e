import { describe, expect, it } from "vitest";
import type { StrategyHolding } from "../../../api/records";
import { allocation, betaSignal, demoNow, demoSnapshot, limits, quote, verifiedSignal } from "../../../engine/coreFixtures";
import { makeRunOutcome, scheduleState, type ExecutionIntent, type IntentChildOrder, type PlanRow } from "../../../engine";
import { workspaceCopy } from "../../../i18n/workspaceCopy";
import type { WorkspaceStrategy } from "../workspaceModel";
import { accountBatches, batchSummary, childDisplayStatus, childStatusLabel, externalOrders, ownershipRows, quoteLine, secondsToRetry } from "./accountPanels";
import {
  carryPositionsForward,
  fractionalTail,
  groupRunOutcome,
  groupSummary,
  orderActionText,
  outcomeMessageBody,
  runOutcomeLine,
  schedulePreviewGroups,
  slicingIssueText,
  type PreviewInput,
} from "./estimatedOrders";
import { signalDisplayName, workflowCard } from "./signalCard";

const en = workspaceCopy.en;
const zh = workspaceCopy["zh-CN"];

describe("quote line", () => {
  const at = Date.parse("2026-03-02T15:00:00Z");
  const snapshot = (asOf: string, price: number | null = 620.4) => ({ quotes: [quote("SPY", price, { asOf })] });
  it.each([
    ["exactly 300 s old is fresh", snapshot("2026-03-02T14:55:00Z"), "Reference $620.40 · Mar 2, 09:55 AM ET"],
    ["301 s old is stale", snapshot("2026-03-02T14:54:59Z"), "Stale quote · last $620.40 · Mar 2, 09:54 AM ET"],
    ["an unreadable time", snapshot("yesterday"), "Reference $620.40 · time unavailable"],
    ["no usable price", snapshot("2026-03-02T14:59:00Z", 0), "No current quote"],
  ])("%s", (_, snap, expected) => {
    expect(quoteLine(snap, "SPY", null, at, "en")).toBe(expected);
  });

  it("falls back to the given price without a quote, and speaks Chinese", () => {
    expect(quoteLine({ quotes: [] }, "TLT", 92.2, at, "zh-CN")).toBe("参考价 $92.20 · 时间未知");
    expect(quoteLine(snapshot("2026-03-02T14:00:00Z"), "SPY", null, at, "zh-CN")).toBe("行情已过期 · 最后 $620.40 · 3月2日 09:00 ET");
  });
});

describe("ownership valuation", () => {
  const closed = (fields: Parameters<typeof demoSnapshot>[0] = {}) =>
    demoSnapshot({ marketClock: { market: "US", isOpen: false, session: "closed" }, ...fields });
  it.each([
    ["live quote in an open market", demoSnapshot({ positions: [{ symbol: "SPY", quantity: 10, marketValue: 5000 }] }), 6204, null],
    [
      "closed market uses the broker valuation",
      closed({ positions: [{ symbol: "SPY", quantity: 10, marketValue: 5000, marketValueAsOf: null }] }),
      5000,
      "Latest IBKR valuation",
    ],
    ["closed market without valuation uses the quote", closed({ positions: [{ symbol: "SPY", quantity: 10, marketValue: null }] }), 6204, "Latest quote valuation · "],
    ["nothing to value with", closed({ positions: [{ symbol: "XYZ", quantity: 10 }] }), null, null],
    [
      "a quote of another session is not live",
      demoSnapshot({ positions: [{ symbol: "SPY", quantity: 10, marketValue: 4000 }], quotes: [quote("SPY", 620.4, { session: "after_hours" })] }),
      4000,
      "Latest IBKR valuation",
    ],
  ])("%s", (_, snapshot, value, source) => {
    const [row] = ownershipRows(snapshot, {}, {}, null, "en");
    expect(row.value === null ? null : +row.value.toFixed(2)).toBe(value);
    if (source === null) expect(row.source).toBeNull();
    else expect(row.source?.startsWith(source)).toBe(true);
    expect(row.weight === null ? null : +row.weight.toFixed(4)).toBe(value === null ? null : +((value / 125000) * 100).toFixed(4));
  });

  it("scope: managed by any strategy's signal, combined target only under an adopted signal with a plan row", () => {
    const snapshot = demoSnapshot();
    const adopted = { alpha: verifiedSignal() };
    const latest = { beta: betaSignal() };
    const plan = { rows: [{ symbol: "SPY", side: "sell", quantity: 3, targetQuantity: 9 } as PlanRow, { symbol: "TLT", side: "hold", quantity: 0, targetQuantity: 20 } as PlanRow] };
    const rows = ownershipRows(snapshot, latest, adopted, plan, "en");
    expect(rows.map((row) => [row.symbol, row.managed, row.target])).toEqual([
      ["SPY", true, { kind: "combined", targetQuantity: 9, side: "sell", quantity: 3 }],
      ["QQQ", true, { kind: "waiting" }],
      ["TLT", true, { kind: "combined", targetQuantity: 20, side: null, quantity: 0 }],
    ]);
    expect(ownershipRows(demoSnapshot({ positions: [] }), latest, adopted, plan, "en")).toEqual([]);
    expect(ownershipRows(demoSnapshot(), {}, {}, plan, "en").every((row) => !row.managed && row.target === null)).toBe(true);
  });
});

function child(fields: Partial<IntentChildOrder>): IntentChildOrder {
  return {
    id: "c",
    sequence: 1,
    side: "buy",
    symbol: "SPY",
    requestedQuantity: 10,
    limitPrice: 600,
    protectedNotional: 6000,
    orderType: "limit",
    status: "planned",
    filledQuantity: 0,
    averageFillPrice: 0,
    ...fields,
  };
}

describe("child display status", () => {
  it.each([
    ["failed", child({ status: "planned" }), "not_submitted"],
    ["reconciled", child({ status: "planned" }), "not_submitted"],
    ["submitted", child({ status: "planned" }), "planned"],
    ["failed", child({ status: "planned", brokerOrderId: 7 }), "planned"],
    ["reconciled", child({ status: "submitted", brokerOrderId: 7, filledQuantity: 10 }), "filled"],
    ["reconciled", child({ status: "partially_filled", brokerOrderId: 7, filledQuantity: 4 }), "cancelled"],
    ["reconciled", child({ status: "cancelling", brokerOrderId: "lb-1", filledQuantity: 0 }), "cancelled"],
    ["filled", child({ status: "submitted", brokerOrderId: 7, filledQuantity: 4 }), "submitted"],
    ["reconciled", child({ status: "rejected", brokerOrderId: 7 }), "rejected"],
  ] as const)("in a %s batch, %j shows %s", (intentStatus, c, expected) => {
    expect(childDisplayStatus(intentStatus, c)).toBe(expected);
  });

  it("labels in both languages", () => {
    expect(childStatusLabel("not_submitted", "en")).toBe("Not submitted");
    expect(childStatusLabel("cancelling", "zh-CN")).toBe("撤单中");
  });
});

function intent(fields: Partial<ExecutionIntent>): ExecutionIntent {
  return {
    schemaVersion: 4,
    id: "i1",
    strategyId: "alpha+beta",
    signalId: "sig_a+sig_b",
    brokerType: "ibkr",
    executionSession: "regular",
    localAccountHash: "acct_hash_ibkr_demo",
    status: "failed",
    createdAt: "2026-03-02T15:00:00Z",
    updatedAt: "2026-03-02T15:01:00Z",
    startedAt: "2026-03-02T15:00:00Z",
    scheduledAt: "2026-03-02T15:00:00Z",
    totalBuyNotional: 1000,
    totalSellNotional: 500.4,
    estimatedPacingSeconds: 10,
    strategyContributions: [],
    targetRows: [],
    riskSnapshot: { maxSingleOrderNotional: 15000, minimumRebalanceNotional: 500, limitPriceBandPercent: 0.3, childOrderIntervalSeconds: 5 },
    children: [],
    ...fields,
  };
}

describe("order history", () => {
  it("batches of the broker and account; open orders of local children are not external; unnumbered ones always are", () => {
    const mine = intent({ children: [child({ brokerOrderId: 11, status: "submitted" })] });
    const other = intent({ id: "i2", localAccountHash: "someone_else" });
    const unbound = intent({ id: "i3", localAccountHash: "" });
    const longbridge = intent({ id: "i4", brokerType: "longbridge" });
    const snapshot = demoSnapshot({ openOrders: [{ symbol: "SPY", orderId: 11 }, { symbol: "QQQ", orderId: 12 }, { symbol: "TLT" }] });
    const batches = accountBatches([mine, other, unbound, longbridge], "ibkr", snapshot);
    expect(batches.map((b) => b.id)).toEqual(["i1", "i3"]);
    expect(accountBatches([mine, other], "ibkr", null).map((b) => b.id)).toEqual(["i1", "i2"]);
    expect(externalOrders(snapshot, batches).map((order) => order.symbol)).toEqual(["QQQ", "TLT"]);
  });

  it("a failed batch counts its unsent planned children as not submitted", () => {
    const summary = batchSummary(
      intent({
        children: [
          child({ side: "sell", brokerOrderId: 3, status: "filled", filledQuantity: 10 }),
          child({ side: "buy", status: "planned" }),
          child({ side: "buy", status: "planned" }),
        ],
        strategyContributions: [
          { strategyId: "alpha", strategyName: "Alpha", signalId: "s", allocationPercent: 40, targetMode: "positions", targetPositions: [], cashWeight: 0 },
          { strategyId: "beta", strategyName: "", signalId: "s", allocationPercent: 20, targetMode: "positions", targetPositions: [], cashWeight: 0 },
        ],
      }),
    );
    expect(summary).toEqual({ sells: 1, buys: 2, submitted: 1, notSubmitted: 2, gross: "$1,500", intervalSeconds: 5, strategies: "Alpha · beta" });
    expect(batchSummary(intent({})).strategies).toBe("alpha+beta");
  });

  it("seconds to the next quote retry round up and never go below 0", () => {
    expect(secondsToRetry({ status: "recovering", missingSymbols: [], issues: [], nextRetryAt: demoNow + 4_100 }, demoNow)).toBe(5);
    expect(secondsToRetry({ status: "recovering", missingSymbols: [], issues: [], nextRetryAt: demoNow - 4_100 }, demoNow)).toBe(0);
    expect(secondsToRetry({ status: "degraded", missingSymbols: [], issues: [] }, demoNow)).toBeNull();
  });
});

const holding = (asset: string, weight = 1): StrategyHolding => ({
  action: "hold",
  date: "2026-03-02",
  note: null,
  positions: [{ asset, weight }],
  releasedAt: "2026-03-02T21:00:00Z",
  releaseLabel: "",
  selectedAsset: asset,
  targetWeight: weight,
});

describe("signal workflow card", () => {
  // Monday 2 March 2026 at 10:06 New York: the 11:00 run is still ahead today.
  const morning = Date.parse("2026-03-02T15:06:00Z");
  const base = {
    activeSignal: verifiedSignal({ signalVersion: 3, signalPhase: "close_final", marketSessionDate: "2026-02-27" }),
    latestSignal: null,
    allocation: allocation("alpha", 40, { scheduledTime: "11:00" }),
    automaticRunOutcome: null,
    currentHolding: holding("SPY"),
    nextHolding: holding("SPY"),
    loading: false,
    locale: "en",
    copy: en,
    nowMs: morning,
  };

  it("a fixed-time strategy waiting for today's run keeps its close signal", () => {
    const card = workflowCard(base);
    expect(card.state).toBe("scheduled_waiting");
    expect(card.pill).toBe("Waiting");
    expect(card.decision).toBe("Mar 2, 11:00 AM ET will use Feb 27 close signal");
    expect(card.facts).toEqual([
      { label: "Now", value: "10:06 ET" },
      { label: "Selected", value: "Regular · 11:00 ET" },
      { label: "Rule", value: "Latest close signal" },
      { label: "v", value: "3" },
    ]);
    expect(card.next.caption).toBe("Target holding");
    expect(card.change).toEqual({ text: "No rebalance", stable: true });
    expect(workflowCard({ ...base, nextHolding: holding("QQQ") }).change).toEqual({ text: "Rebalance", stable: false });
  });

  it("without a close signal before the run it waits to refresh; a run outcome replaces the decision", () => {
    const pending = workflowCard({ ...base, activeSignal: null, locale: "zh-CN", copy: zh });
    expect([pending.state, pending.pill, pending.decision]).toEqual(["scheduled_refresh_pending", "等待到点刷新", "3月2日 11:00 ET 将刷新并采用最新可执行信号"]);
    expect([pending.next.caption, pending.change.text]).toEqual(["预测目标（待采用）", "待到点采用"]);
    expect(pending.facts.find((f) => f.label === "规则")?.value).toBe("到时刷新并验签");
    const outcome = makeRunOutcome({ brokerType: "ibkr", boundaryIds: ["alpha@x"], strategyIds: ["alpha"], status: "blocked", message: "未执行：现金不足" });
    const blocked = workflowCard({ ...base, activeSignal: null, automaticRunOutcome: outcome, locale: "zh-CN", copy: zh });
    expect([blocked.state, blocked.pill, blocked.decision]).toEqual(["blocked", "未执行", "未执行：现金不足"]);
    expect(blocked.facts.find((f) => f.label === "规则")?.value).toBe("本次执行结果");
  });

  it("a pre-close strategy inside its tail window is ready; a test tail signal is preview-only", () => {
    const tail = verifiedSignal({
      signalId: "tail",
      signalVersion: 3,
      signalPhase: "pre_close",
      marketSessionDate: "2026-03-02",
      dataCutoffAt: "2026-03-02T20:40:00Z",
      executionWindowStart: "2026-03-02T20:45:00Z",
      executionWindowEnd: "2026-03-02T20:58:00Z",
    });
    const preClose = allocation("alpha", 40, { executionTiming: "pre_close", scheduledTime: "15:55" });
    const ready = workflowCard({ ...base, allocation: preClose, latestSignal: tail, nowMs: Date.parse("2026-03-02T20:50:00Z") });
    expect([ready.state, ready.pill, ready.decision]).toEqual(["tail_ready", "Ready", "Use Mar 2 tail signal (15:40 ET data) at 15:55 ET"]);
    const waiting = workflowCard({ ...base, allocation: preClose, latestSignal: { ...tail, executionProfile: "test_tail" }, activeSignal: null, nowMs: morning });
    expect(waiting.state).toBe("tail_waiting");
    expect(waiting.badges).toEqual([{ text: "Simulation · no orders", test: true }]);
    const adopted = base.activeSignal;
    const other = workflowCard({ ...base, latestSignal: { ...tail, executionProfile: "test_tail" }, activeSignal: adopted, locale: "zh-CN", copy: zh });
    expect(other.badges).toEqual([{ text: "尾盘模拟仅预览，不替换当前信号", test: true }]);
    const plain = workflowCard({ ...base, latestSignal: tail });
    expect(plain.badges).toEqual([{ text: "Tail signal is not used by this plan", test: false }]);
  });

  it("signal names by phase and date", () => {
    expect(signalDisplayName(null, "en")).toBe("a valid signal");
    expect(signalDisplayName(verifiedSignal({ signalPhase: "reconciled", marketSessionDate: "2026-02-27" }), "zh-CN")).toBe("2月27日收盘确认信号");
    expect(signalDisplayName(verifiedSignal({ marketSessionDate: undefined, dataCutoffAt: undefined }), "en")).toBe("-- close signal");
  });

  it("the loading note and missing holdings", () => {
    const card = workflowCard({ ...base, loading: true, currentHolding: null, nextHolding: null });
    expect(card.loadingText).toBe("Loading holding signal");
    expect(card.current).toEqual({ caption: "Current holding", label: "--", weight: "--" });
  });
});

function strategy(id: string, name: string): WorkspaceStrategy {
  return { id, name, market: "US_ETF", accessSource: "strategy_access", executionAvailable: true };
}

describe("estimated orders by schedule group", () => {
  const now = Date.parse("2026-03-02T15:06:00Z");
  const input = (fields: Partial<PreviewInput> = {}): PreviewInput => ({
    account: demoSnapshot(),
    allocations: [],
    brokerType: "ibkr",
    latestSignalsByStrategyId: {},
    signalsByStrategyId: {},
    signalIssuesByStrategyId: {},
    selectedStrategies: [strategy("alpha", "Alpha"), strategy("beta", "Beta")],
    riskLimits: limits(),
    copy: en,
    nowMs: now,
    ...fields,
  });

  it("two strategies at one session and time form one group with one combined plan", () => {
    const both = { ...verifiedSignal(), targetPositions: [{ symbol: "SPY", weight: 1 }], cashWeight: 0, allowedInstruments: ["SPY"] };
    const groups = schedulePreviewGroups(
      input({
        allocations: [allocation("alpha", 30, { scheduledTime: "11:00" }), allocation("beta", 20, { scheduledTime: "11:00" })],
        signalsByStrategyId: { alpha: both, beta: { ...both, signalId: "sig_b", strategyId: "beta" } },
      }),
    );
    expect(groups.map((g) => g.key)).toEqual(["regular|11:00"]);
    const spy = groups[0].plan.rows.find((row) => row.symbol === "SPY");
    expect(spy?.strategyContributions.map((c) => c.strategyId)).toEqual(["alpha", "beta"]);
    expect(groups[0].rows.map((row) => row.targetCapital)).toEqual([36750, 24500]);
  });

  it("orders groups by session then time then name; a pre-close strategy joins the regular group of its tail time", () => {
    const tail = verifiedSignal({ signalId: "t", signalPhase: "pre_close", executionWindowStart: "2026-03-02T20:45:00Z", executionWindowEnd: "2026-03-02T20:58:00Z" });
    const groups = schedulePreviewGroups(
      input({
        selectedStrategies: [strategy("alpha", "Alpha"), strategy("beta", "Beta"), strategy("gamma", "Gamma"), strategy("delta", "Delta")],
        allocations: [
          allocation("alpha", 10, { executionSession: "overnight", scheduledTime: "20:30" }),
          allocation("beta", 10, { executionTiming: "pre_close", scheduledTime: "15:55" }),
          allocation("gamma", 10, { executionSession: "pre_market", scheduledTime: "08:00" }),
          allocation("delta", 10, { executionTiming: "pre_close", scheduledTime: "15:55" }),
        ],
        latestSignalsByStrategyId: { delta: tail },
      }),
    );
    expect(groups.map((g) => [g.key, g.rows.map((r) => r.strategy.id)])).toEqual([
      ["pre_market|08:00", ["gamma"]],
      ["regular|15:53", ["delta"]],
      ["regular|15:55", ["beta"]],
      ["overnight|20:30", ["alpha"]],
    ]);
  });

  it("row states: paused, the badge of an issue, a newer latest signal to adopt, no target", () => {
    const groups = schedulePreviewGroups(
      input({
        selectedStrategies: [strategy("alpha", "Alpha"), strategy("beta", "Beta"), strategy("gamma", "Gamma"), strategy("delta", "Delta"), strategy("eps", "Eps")],
        allocations: [allocation("alpha", 10, { paused: true }), allocation("beta", 10), allocation("gamma", 10), allocation("delta", 10), allocation("eps", 10)],
        signalsByStrategyId: { gamma: verifiedSignal({ strategyId: "gamma" }), eps: verifiedSignal({ strategyId: "eps" }) },
        latestSignalsByStrategyId: { gamma: verifiedSignal({ strategyId: "gamma", signalId: "newer" }), eps: verifiedSignal({ strategyId: "eps" }) },
        signalIssuesByStrategyId: { beta: { message: "m", status: 423 } },
      }),
    );
    expect(groups[0].rows.map((row) => [row.strategy.id, row.state, row.usesLatestPreview])).toEqual([
      ["alpha", "Paused", false],
      ["beta", "Execution paused", false],
      ["delta", "No target available", false],
      ["eps", null, false],
      ["gamma", "Adopt at scheduled time", true],
    ]);
  });

  const allIn = (id: string, symbol: string, signalId = `sig_${id}`) =>
    verifiedSignal({ strategyId: id, signalId, targetPositions: [{ symbol, weight: 1 }], cashWeight: 0, allowedInstruments: ["SPY", "QQQ", "TLT"] });

  it("a later group starts from the positions the earlier group would leave", () => {
    const groups = schedulePreviewGroups(
      input({
        allocations: [allocation("alpha", 50, { scheduledTime: "10:00" }), allocation("beta", 50, { scheduledTime: "14:00" })],
        signalsByStrategyId: { alpha: allIn("alpha", "SPY"), beta: allIn("beta", "TLT") },
        latestSignalsByStrategyId: { alpha: allIn("alpha", "QQQ", "newer"), beta: allIn("beta", "QQQ", "newer_b") },
      }),
    );
    const [first, second] = groups;
    const qqqBuy = first.plan.rows.find((row) => row.symbol === "QQQ");
    expect(qqqBuy?.side).toBe("buy");
    expect(second.plan.rows.find((row) => row.symbol === "QQQ")?.currentQuantity).toBe(25 + (qqqBuy?.quantity ?? 0));
  });

  it("a paused strategy's newer signal is not applied: its frozen target stays in the plan", () => {
    const groups = schedulePreviewGroups(
      input({
        allocations: [allocation("alpha", 50, { scheduledTime: "10:00" }), allocation("beta", 50, { scheduledTime: "14:00", paused: true })],
        signalsByStrategyId: { alpha: allIn("alpha", "SPY"), beta: allIn("beta", "TLT") },
        latestSignalsByStrategyId: { beta: allIn("beta", "QQQ", "newer_b") },
      }),
    );
    expect(groups[1].rows[0].state).toBe("Paused");
    expect(groups[1].plan.rows.map((row) => row.symbol)).toEqual(["TLT"]);
    expect(groups[1].plan.rows[0].strategyContributions.map((c) => c.strategyId)).toEqual(["beta"]);
  });

  it("a slicing issue stops the carrying forward", () => {
    const signal = verifiedSignal({ targetPositions: [{ symbol: "SPY", weight: 1 }], cashWeight: 0, allowedInstruments: ["SPY"] });
    const groups = schedulePreviewGroups(
      input({
        selectedStrategies: [strategy("alpha", "Alpha"), strategy("beta", "Beta")],
        allocations: [allocation("alpha", 50, { scheduledTime: "10:00" }), allocation("beta", 50, { scheduledTime: "14:00" })],
        signalsByStrategyId: { alpha: signal, beta: { ...signal, strategyId: "beta", signalId: "b" } },
        riskLimits: limits({ maxSingleOrderNotional: 100 }),
      }),
    );
    expect(groups[0].plan.slicingIssue?.code).toBe("single_share_above_limit");
    expect(groups[1].plan.rows.find((row) => row.symbol === "SPY")?.currentQuantity).toBe(12);
  });

  it("without a snapshot the plans have no rows and the groups wait or show no trade", () => {
    const groups = schedulePreviewGroups(input({ account: null, allocations: [allocation("alpha", 30)], signalsByStrategyId: { alpha: verifiedSignal() } }));
    expect(groups[0].plan.rows).toEqual([]);
    expect(groups[0].rows[0].targetCapital).toBe(0);
    expect(groupSummary(groups[0], null, en, "en")).toEqual({ count: "1 strategy", headline: "No trade", detail: en.portfolioAtTarget });
    const waiting = schedulePreviewGroups(input({ account: null, allocations: [allocation("alpha", 30)] }));
    expect(groupSummary(waiting[0], null, zh, "zh-CN")).toEqual({ count: "1 个策略", headline: "等待信号", detail: zh.waitingForSignalDetail });
  });

  it("carrying forward keeps the average cost, takes the quote for a new holding and drops an emptied one", () => {
    const snapshot = demoSnapshot();
    const row = (symbol: string, side: "buy" | "sell", quantity: number, currentQuantity: number, quote: number) => ({ symbol, side, quantity, currentQuantity, quote }) as PlanRow;
    carryPositionsForward(snapshot, [row("SPY", "buy", 3, 12, 620), row("QQQ", "sell", 25, 25, 575), row("SHV", "buy", 10.5, 0, 110)]);
    expect(snapshot.positions).toEqual([
      { symbol: "SPY", quantity: 15, averageCost: 572.2 },
      { symbol: "TLT", quantity: 20, averageCost: 91.1 },
      { symbol: "SHV", quantity: 10.5, averageCost: 110 },
    ]);
  });
});

describe("texts of a group", () => {
  it.each([
    ["未执行：现金不足", "现金不足"],
    ["Not executed: Cash-only funding", "Cash-only funding"],
    ["no trade:   holdings at target", "holdings at target"],
    ["已提交券商执行： 2 orders", "2 orders"],
    ["Preparing execution", ""],
    ["Something else: kept", "Something else: kept"],
  ])("%j reads %j without its status word", (message, expected) => {
    expect(outcomeMessageBody(message)).toBe(expected);
  });

  it.each([
    [10.5, 0.5],
    [10, 0],
    [10.0000005, 0],
    [3.25, 0.25],
  ])("projected %s keeps a fractional tail of %s", (quantity, tail) => {
    expect(fractionalTail(quantity)).toBeCloseTo(tail, 9);
  });

  it("a buy whose projected holding is 10.5 shares shows the 0.5 tail line", () => {
    const row = { symbol: "SHV", side: "buy", quantity: 10, currentQuantity: 0.5, quote: 110, orderType: "limit", limitPrice: 110.33, notional: 1103.3, reason: "rebalance" } as PlanRow;
    const text = orderActionText(row, true, limits(), en, "en", (side) => side);
    expect(text).toEqual({
      side: "buy",
      line: "SHV · Not submitted · buy 10 Quantity",
      note: "$1,103 · Limit $110.33",
      tail: "Projected holding 10.5; the 0.5 fractional tail is excluded from automatic orders",
    });
  });

  it("holds explain why, and a row without a quote waits for one", () => {
    const hold = (fields: Partial<PlanRow>) => ({ symbol: "TLT", side: "hold", quantity: 0, currentQuantity: 20, targetQuantity: 21, quote: 92, reason: "within_drift", ...fields }) as PlanRow;
    const note = (fields: Partial<PlanRow>, locale = "en") => orderActionText(hold(fields), false, limits(), locale === "en" ? en : zh, locale, (s) => s).note;
    expect(note({})).toBe("Difference 1 · below the 1% drift threshold");
    expect(note({}, "zh-CN")).toBe("相差 1 数量 · 低于 1% 漂移阈值");
    expect(note({ reason: "below_minimum_rebalance_notional", suppressedNotional: 92.4 })).toBe("Estimated rebalance $92 is below the $500 minimum");
    expect(note({ reason: "whole_share_rounding" })).toBe("Difference is under one share; the fractional tail is excluded from automatic orders");
    expect(orderActionText(hold({ quote: 0 }), false, limits(), en, "en", (s) => s).line).toBe("TLT · Awaiting quote");
  });

  it("slicing warnings and outcome lines", () => {
    expect(slicingIssueText({ code: "non_integer_order_quantity", symbol: "SPY" }, "en")).toBe("SPY: Order quantity is not a whole number; automatic execution stopped");
    expect(slicingIssueText({ code: "single_share_above_limit" }, "zh-CN")).toBe("单股保护价已超过单笔上限");
    const state = scheduleState("10:00", Date.parse("2026-03-02T15:30:00Z"), "regular");
    const skipped = makeRunOutcome({ brokerType: "ibkr", boundaryIds: ["alpha@x"], strategyIds: ["alpha"], status: "skipped", message: "m", recordedAt: "2026-03-02T15:06:00Z" });
    expect(runOutcomeLine(skipped, state, "en")).toBe("Scheduled Mar 2, 10:00 AM ET not executed · Recorded at Mar 2, 10:06 AM ET");
    expect(runOutcomeLine({ ...skipped, status: "submitted" }, state, "zh-CN")).toBe("已提交券商执行 · 3月2日 10:06 ET");
  });

  it("a group's outcome lists exactly one key per row at the current boundary", () => {
    const state = scheduleState("10:00", Date.parse("2026-03-02T15:02:00Z"), "regular");
    const rows = [{ strategy: strategy("beta", "Beta") }, { strategy: strategy("alpha", "Alpha") }] as unknown as Parameters<typeof groupRunOutcome>[1];
    const key = (id: string) => `${id}@${state.currentBoundaryId}`;
    const exact = makeRunOutcome({ brokerType: "ibkr", boundaryIds: [key("alpha"), key("beta")], strategyIds: ["alpha", "beta"], status: "blocked", message: "m" });
    const partial = makeRunOutcome({ brokerType: "ibkr", boundaryIds: [key("alpha")], strategyIds: ["alpha"], status: "submitted", message: "m" });
    expect(groupRunOutcome([partial, exact], rows, state)).toBe(exact);
    expect(groupRunOutcome([partial], rows, state)).toBeNull();
    const later = scheduleState("14:00", Date.parse("2026-03-02T15:02:00Z"), "regular");
    expect(groupRunOutcome([exact], rows, later)).toBeNull();
  });
});
