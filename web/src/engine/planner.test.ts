import { describe, expect, it } from "vitest";
import { demoIbkrSnapshot } from "../api/demo";
import { allocation, betaSignal, demoNow, demoSnapshot, limits, quote, verifiedSignal } from "./coreFixtures";
import {
  allocationKey,
  buildRebalancePlan,
  collectExecutionSymbols,
  expectedQuantityAfter,
  makeIntentId,
  roundCents,
  roundShareDelta,
  selectPreviewSignals,
  type IntentKey,
  type PlanInput,
} from "./planner";
import type { BrokerSnapshot } from "./ports/host";
import type { RiskLimits } from "./model";

const scheduledAt = "2026-03-02T15:05:00.000Z";

function demoInput(overrides: Partial<PlanInput> = {}): PlanInput {
  return {
    userId: "user_1",
    brokerType: "ibkr",
    account: demoSnapshot(),
    signalsByStrategyId: { alpha: verifiedSignal(), beta: betaSignal() },
    allocations: [allocation("beta", 25), allocation("alpha", 40)],
    riskLimits: limits(),
    scheduledAt,
    ...overrides,
  };
}

const demoKey: IntentKey = {
  userId: "user_1",
  brokerType: "ibkr",
  localAccountHash: "acct_hash_ibkr_demo",
  strategyId: "alpha+beta#all-symbols",
  signalId: "alpha:sig_a|beta:sig_b",
  allocationId: "alpha:40|beta:25:cash-buffer:2",
  scheduledAt,
};

describe("intent id", () => {
  it("hashes the key's JSON text with FNV-1a over UTF-16 code units", () => {
    // Reference values computed independently; the second and third differ from a UTF-8 byte hash
    // (intent_43e428a8 and intent_6fc6bede).
    expect(makeIntentId(demoKey)).toBe("intent_df9d57bd");
    expect(makeIntentId({ ...demoKey, strategyId: "alpha#BRK.B,ÉTF" })).toBe("intent_b386d087");
    expect(makeIntentId({ ...demoKey, strategyId: "alpha#𝔸" })).toBe("intent_90d72b00");
  });

  it("escapes quotation marks, backslashes and control characters", () => {
    const a = makeIntentId({ ...demoKey, userId: 'a"b\\c\n' });
    const b = makeIntentId({ ...demoKey, userId: 'a"b\\c\r' });
    expect(a).toMatch(/^intent_[0-9a-f]{8}$/);
    expect(a).not.toBe(b);
  });
});

describe("demo account plan", () => {
  for (const [name, account] of [
    ["fixture", demoSnapshot()],
    ["page demo data", demoIbkrSnapshot(demoNow) as unknown as BrokerSnapshot],
  ] as const) {
    it(`merges two strategies into whole-share limit orders (${name})`, () => {
      const plan = buildRebalancePlan(demoInput({ account }));
      expect(plan.intentId).toBe("intent_df9d57bd");
      expect(plan.allocationId).toBe("alpha:40|beta:25:cash-buffer:2");
      expect(plan.virtualCapital).toBe(81250);
      expect(plan.deployableCapital).toBeCloseTo(79625, 6);
      expect(plan.rows.map((r) => [r.symbol, r.side, r.quantity, r.targetQuantity, r.limitPrice, r.orderType, r.reason])).toEqual([
        ["QQQ", "buy", 28, 53, 576.88, "limit", "rebalance"],
        ["SPY", "buy", 35, 47, 622.26, "limit", "rebalance"],
        ["TLT", "buy", 166, 186, 92.48, "limit", "rebalance"],
      ]);
      expect(plan.rows[1].targetNotional).toBeCloseTo(29400, 6);
      expect(plan.rows[1].notional).toBeCloseTo(35 * 620.4, 6);
      expect(plan.rows[0].strategyContributions).toEqual([
        { strategyId: "beta", strategyName: "Strategy beta", allocationPercent: 25, targetWeight: 1, targetNotional: 30625 },
      ]);
      expect(plan.totalBuyNotional).toBeCloseTo(53283.42, 6);
      expect(plan.totalSellNotional).toBe(0);
      expect(plan.childOrders.map((c) => [c.id, c.sequence, c.quantity])).toEqual([
        ["intent_df9d57bd:buy:QQQ:1", 1, 26],
        ["intent_df9d57bd:buy:QQQ:2", 2, 2],
        ["intent_df9d57bd:buy:SPY:1", 3, 24],
        ["intent_df9d57bd:buy:SPY:2", 4, 11],
        ["intent_df9d57bd:buy:TLT:1", 5, 162],
        ["intent_df9d57bd:buy:TLT:2", 6, 4],
      ]);
      expect(plan.estimatedPacingSeconds).toBe(25);
      expect(plan.slicingIssue).toBeNull();
    });
  }

  it("keeps the id when quotes or positions change and changes it with percent, buffer or schedule", () => {
    const base = buildRebalancePlan(demoInput()).intentId;
    expect(buildRebalancePlan(demoInput({ account: demoSnapshot({ quotes: [quote("SPY", 1)], positions: [] }) })).intentId).toBe(base);
    expect(buildRebalancePlan(demoInput({ allocations: [allocation("beta", 26), allocation("alpha", 40)] })).intentId).not.toBe(base);
    expect(buildRebalancePlan(demoInput({ riskLimits: limits({ cashBufferPercent: 3 }) })).intentId).not.toBe(base);
    expect(buildRebalancePlan(demoInput({ scheduledAt: "other" })).intentId).not.toBe(base);
    expect(buildRebalancePlan(demoInput({ riskLimits: limits({ driftPercent: 5 }) })).intentId).toBe(base);
  });

  it("hashes a filter of non-ASCII symbols by its UTF-16 text", () => {
    const plan = buildRebalancePlan(demoInput({ executionSymbols: [" ÉTF ", "brk.b", ""] }));
    expect(plan.intentId).toBe(makeIntentId({ ...demoKey, strategyId: "alpha+beta#BRK.B,ÉTF" }));
    expect(plan.rows).toEqual([]);
  });
});

describe("empty plans and identity parts", () => {
  it("without a snapshot: no rows, no capital, the key names no account", () => {
    const plan = buildRebalancePlan(demoInput({ account: null }));
    expect(plan.rows).toEqual([]);
    expect(plan.virtualCapital).toBe(0);
    expect(plan.deployableCapital).toBe(0);
    expect(plan.intentId).toBe(makeIntentId({ ...demoKey, localAccountHash: "no-account" }));
  });

  it("one strategy without a signal empties the plan and its key holds no-signal", () => {
    const plan = buildRebalancePlan(demoInput({ signalsByStrategyId: { alpha: verifiedSignal() } }));
    expect(plan.rows).toEqual([]);
    expect(plan.virtualCapital).toBe(81250);
    expect(plan.intentId).toBe(makeIntentId({ ...demoKey, signalId: "alpha:sig_a|beta:no-signal" }));
  });

  it("no enabled strategy: no-allocation and no-signal", () => {
    const plan = buildRebalancePlan(demoInput({ allocations: [allocation("alpha", 40, { enabled: false }), allocation("beta", 0)] }));
    expect(plan.allocationId).toBe("no-allocation:cash-buffer:2");
    expect(plan.intentId).toBe(makeIntentId({ ...demoKey, strategyId: "#all-symbols", signalId: "no-signal", allocationId: "no-allocation:cash-buffer:2" }));
    expect(plan.rows).toEqual([]);
  });

  it("writes numbers of the allocation key as JSON does", () => {
    expect(allocationKey([allocation("b", 12.5), allocation("a", 0.3)], 2)).toBe("a:0.3|b:12.5:cash-buffer:2");
  });

  it("capital of 40 and 25 percent with a 2 percent buffer on 100,000", () => {
    const plan = buildRebalancePlan(demoInput({ account: demoSnapshot({ netLiquidation: 100000 }) }));
    expect(plan.virtualCapital).toBe(65000);
    expect(plan.deployableCapital).toBeCloseTo(63700, 6);
    expect(plan.rows.find((r) => r.symbol === "SPY")!.strategyContributions[0].targetNotional).toBeCloseTo(39200 * 0.6, 6);
  });

  it("an empty filter of cash-only due strategies plans no rows but keeps its capital", () => {
    const plan = buildRebalancePlan(demoInput({ executionSymbols: [] }));
    expect(plan.rows).toEqual([]);
    expect(plan.virtualCapital).toBe(81250);
    expect(plan.intentId).toBe(makeIntentId({ ...demoKey, strategyId: "alpha+beta#" }));
  });
});

/** One strategy at 100 % without buffer targeting one symbol: the target equals net liquidation × weight. */
function singleRow(options: {
  price: number | null;
  held?: number;
  target: number;
  limits?: Partial<RiskLimits>;
  dataType?: "realtime" | "delayed";
  broker?: "ibkr" | "longbridge";
  session?: "regular" | "pre_market";
}) {
  const signal = verifiedSignal({ targetPositions: [{ symbol: "XYZ", weight: 1 }], cashWeight: 0, allowedInstruments: ["XYZ"] });
  const plan = buildRebalancePlan({
    userId: "u",
    brokerType: options.broker ?? "ibkr",
    account: demoSnapshot({
      brokerType: options.broker ?? "ibkr",
      netLiquidation: options.target,
      positions: options.held === undefined ? [] : [{ symbol: "XYZ", quantity: options.held }],
      quotes: options.price === null ? [] : [quote("XYZ", options.price, { marketDataType: options.dataType ?? "realtime" })],
      marketClock: { isOpen: true, session: options.session ?? "regular" },
    }),
    signalsByStrategyId: { alpha: signal },
    allocations: [allocation("alpha", 100)],
    riskLimits: limits({ cashBufferPercent: 0, ...options.limits }),
    scheduledAt: "s",
  });
  return plan.rows[0];
}

describe("rows", () => {
  it("drift: 9,950 against 10,000 holds; exactly 9,900 goes on to trade", () => {
    expect(singleRow({ price: 50, held: 199, target: 10000 })).toMatchObject({ side: "hold", reason: "within_drift", limitPrice: 50, quantity: 0 });
    expect(singleRow({ price: 50, held: 198, target: 10000, limits: { minimumRebalanceNotional: 0 } })).toMatchObject({ side: "buy", quantity: 2, reason: "rebalance" });
  });

  it("the minimum suppresses 489.99 but not 499.99", () => {
    const held = singleRow({ price: 489.99, held: 10, target: 5389.89 });
    expect(held).toMatchObject({ side: "hold", reason: "below_minimum_rebalance_notional", suppressedNotional: 489.99, quantity: 0, notional: 0 });
    expect(held.limitPrice).toBe(roundCents(489.99 * 1.003));
    expect(singleRow({ price: 499.99, held: 10, target: 5499.89 })).toMatchObject({ side: "buy", quantity: 1 });
  });

  it("whole-share tolerance: 9.9999995 and 9.5 hold for rounding, 8.5 buys one", () => {
    const l = { driftPercent: 0, minimumRebalanceNotional: 0 };
    expect(singleRow({ price: 100, held: 9.9999995, target: 1000, limits: l })).toMatchObject({ side: "hold", reason: "whole_share_rounding", limitPrice: 99.7 });
    expect(singleRow({ price: 100, held: 9.5, target: 1000, limits: l })).toMatchObject({ side: "hold", reason: "whole_share_rounding" });
    expect(singleRow({ price: 100, held: 8.5, target: 1000, limits: l })).toMatchObject({ side: "buy", quantity: 1, currentQuantity: 8.5 });
  });

  it("fractional holdings keep their fraction: 3.5 against 10 buys 6, 12.5 sells 2", () => {
    const l = { driftPercent: 0, minimumRebalanceNotional: 0 };
    expect(singleRow({ price: 100, held: 3.5, target: 1000, limits: l })).toMatchObject({ side: "buy", quantity: 6 });
    expect(singleRow({ price: 100, held: 12.5, target: 1000, limits: l })).toMatchObject({ side: "sell", quantity: 2 });
  });

  it("a delayed regular-session IBKR quote is a market order with a 3 % reserve on both sides", () => {
    expect(singleRow({ price: 123.45, held: 0, target: 2000, dataType: "delayed" })).toMatchObject({ orderType: "market", limitPrice: 127.16, side: "buy" });
    const sell = singleRow({ price: 123.45, held: 40, target: 2000, dataType: "delayed" });
    expect(sell).toMatchObject({ orderType: "market", limitPrice: 127.16, side: "sell", quantity: 24 });
    expect(sell.notional).toBeCloseTo(24 * 127.16, 9);
    expect(singleRow({ price: 123.45, held: 0, target: 2000 })).toMatchObject({ orderType: "limit", limitPrice: 123.82 });
    expect(singleRow({ price: 123.45, held: 40, target: 2000 })).toMatchObject({ orderType: "limit", limitPrice: 123.08 });
    expect(singleRow({ price: 123.45, held: 0, target: 2000, dataType: "delayed", broker: "longbridge" })).toMatchObject({ orderType: "limit" });
    expect(singleRow({ price: 123.45, held: 0, target: 2000, dataType: "delayed", session: "pre_market" })).toMatchObject({ orderType: "limit" });
  });

  it("a missing quote, and a quote whose price is not a finite number above 0, hold as missing", () => {
    for (const price of [null, 0, -5, Number.NaN, Number.POSITIVE_INFINITY]) {
      expect(singleRow({ price, held: 3, target: 1000 })).toMatchObject({ side: "hold", reason: "missing_quote", quote: 0, limitPrice: 0, targetQuantity: 0 });
    }
  });

  it("a full exit is never suppressed by the minimum", () => {
    const signal = verifiedSignal({ targetPositions: [{ symbol: "SPY", weight: 1 }], cashWeight: 0, allowedInstruments: ["SPY", "SHV"] });
    const plan = buildRebalancePlan({
      ...demoInput(),
      signalsByStrategyId: { alpha: signal },
      allocations: [allocation("alpha", 10)],
      account: demoSnapshot({ positions: [{ symbol: "SHV", quantity: 1 }, { symbol: "VIG", quantity: 5 }] }),
    });
    expect(plan.rows.map((r) => r.symbol)).toEqual(["SHV", "SPY"]);
    expect(plan.rows[0]).toMatchObject({ side: "sell", quantity: 1, reason: "rebalance", targetNotional: 0, strategyContributions: [] });
  });

  it("a short position counts as 0 and is planned only when targeted", () => {
    const plan = buildRebalancePlan(demoInput({ account: demoSnapshot({ positions: [{ symbol: "SHV", quantity: -3 }, { symbol: "QQQ", quantity: -2 }] }) }));
    expect(plan.rows.map((r) => r.symbol)).toEqual(["QQQ", "SPY", "TLT"]);
    expect(plan.rows[0].currentQuantity).toBe(0);
  });

  it("counts only stock positions as holdings", () => {
    const plan = buildRebalancePlan(
      demoInput({ account: demoSnapshot({ positions: [{ symbol: "SPY", quantity: 12, secType: "OPT" } as never, { symbol: "SHV", quantity: 4, secType: "FUT" } as never] }) }),
    );
    expect(plan.rows.map((r) => r.symbol)).toEqual(["QQQ", "SPY", "TLT"]);
    expect(plan.rows[1]).toMatchObject({ currentQuantity: 0, quantity: 47 });
  });
});

describe("helpers", () => {
  it("rounds cents halves upward and share deltas within the tolerance", () => {
    expect(roundCents(1.005 * 1000) / 1000).toBeCloseTo(1.005, 9);
    expect(roundCents(2.345)).toBe(2.35);
    expect(roundShareDelta(2.9999995)).toBe(3);
    expect(roundShareDelta(-2.5)).toBe(-2);
    expect(Object.is(roundShareDelta(-0.4), 0)).toBe(true);
  });

  it("expected quantity after a row", () => {
    expect(expectedQuantityAfter({ side: "buy", quantity: 3, currentQuantity: 2.5 })).toBe(5.5);
    expect(expectedQuantityAfter({ side: "sell", quantity: 5, currentQuantity: 3 })).toBe(0);
    expect(expectedQuantityAfter({ side: "hold", quantity: 0, currentQuantity: 7 })).toBe(7);
  });

  it("preview signals prefer the adopted one", () => {
    const adopted = verifiedSignal({ signalId: "adopted" });
    const latest = verifiedSignal({ signalId: "latest" });
    const result = selectPreviewSignals([allocation("alpha", 10), allocation("beta", 10), allocation("gamma", 0)], { alpha: adopted }, {
      alpha: latest,
      beta: betaSignal(),
      gamma: latest,
    });
    expect(Object.keys(result).sort()).toEqual(["alpha", "beta"]);
    expect(result.alpha.signalId).toBe("adopted");
  });

  it("execution symbols come from the due strategies' previous and refreshed targets", () => {
    const previous = { alpha: verifiedSignal({ targetPositions: [{ symbol: " tlt ", weight: 1 }] }) };
    const refreshed = { alpha: verifiedSignal(), beta: betaSignal() };
    expect(collectExecutionSymbols(["alpha"], previous, refreshed)).toEqual(["SPY", "TLT"]);
  });
});
