import { describe, expect, it } from "vitest";
import { allocation, betaSignal, demoNow, demoSnapshot, limits, quote, verifiedSignal } from "./coreFixtures";
import {
  compareVersions,
  evaluatePreflightGates,
  executionModeOf,
  formatPercent,
  formatUsdWhole,
  gateFingerprint,
  isRuntimeCheckedGate,
  localizeGate,
  preflightGateIds,
  type PreflightInput,
} from "./gates";
import { buildRebalancePlan, type ExecutionPlan } from "./planner";
import type { BrokerSnapshot } from "./ports/host";
import type { Allocation } from "./model";

const killSwitch = { globalExecutionDisabled: false, disabledStrategyIds: [], revokedSignalIds: [], minClientVersion: "0.2.40", checkedAt: "x" };
const allocations = [allocation("alpha", 40), allocation("beta", 25)];
const signals = { alpha: verifiedSignal(), beta: betaSignal() };

function planFor(account: BrokerSnapshot | null, overrides: { allocations?: Allocation[]; signals?: typeof signals } = {}): ExecutionPlan {
  return buildRebalancePlan({
    userId: "u",
    brokerType: account?.brokerType ?? "ibkr",
    account,
    signalsByStrategyId: overrides.signals ?? signals,
    allocations: overrides.allocations ?? allocations,
    riskLimits: limits(),
    scheduledAt: "s",
  });
}

function input(overrides: Partial<PreflightInput> = {}, account: BrokerSnapshot | null = demoSnapshot({ totalCashValue: 60000 })): PreflightInput {
  return {
    now: demoNow,
    authenticated: true,
    brokerConnected: true,
    selectedStrategies: [
      { id: "alpha", executionAvailable: true },
      { id: "beta", executionAvailable: true },
    ],
    signalsByStrategyId: signals,
    killSwitch,
    account,
    allocations,
    riskLimits: limits(),
    plan: planFor(account),
    existingIntentIds: [],
    unresolvedAccountBatch: false,
    executionMode: "scheduled_automatic",
    liveExecutionEnabled: true,
    ...overrides,
  };
}

function gateOf(i: PreflightInput, id: string) {
  const gate = evaluatePreflightGates(i).find((g) => g.id === id)!;
  return { status: gate.status, detail: gate.detail, zh: localizeGate(gate, "zh-CN").detail };
}

describe("evaluatePreflightGates", () => {
  it("returns all sixteen gates in their order, each passing with its texts", () => {
    const gates = evaluatePreflightGates(input());
    expect(gates.map((g) => g.id)).toEqual(preflightGateIds);
    expect(gates.map((g) => [g.id, g.status, g.detail, localizeGate(g, "zh-CN").label, localizeGate(g, "zh-CN").detail])).toEqual([
      ["auth", "pass", "Local client has an authenticated session", "登录会话", "本地客户端已有有效登录"],
      ["strategy", "pass", "2 selected strategies are available for desktop execution", "策略执行权限", "策略允许桌面端执行"],
      ["strategy_sessions", "pass", "The due strategy group uses the regular execution session", "策略交易时段", "本次到点策略组使用同一交易时段"],
      ["kill_switch", "pass", "Server gate allows execution", "服务端执行开关", "服务端允许执行"],
      ["signal", "pass", "2 signed target(s) are available", "策略信号状态", "全部策略均有有效签名目标"],
      ["broker", "pass", "IBKR Gateway/TWS paper snapshot connected", "券商连接", "已连接 IBKR Gateway/TWS 快照"],
      ["market", "pass", "U.S. regular trading hours are open", "交易时间", "券商快照显示美股市场开放"],
      ["quotes", "pass", "Quotes are under five minutes old", "下单价格", "行情在五分钟内"],
      ["allocation", "pass", "65.0% total, largest sleeve 40.0%, max 100.0% per strategy", "资金比例限制", "总仓位和单策略仓位在本地上限内"],
      ["cash", "pass", "Buys $53,283 are covered by current cash", "现金资金检查", "买入金额可由现金和计划卖出回款覆盖"],
      ["notional", "pass", "Largest child order $14,999, 6 child order(s)", "子订单金额与拆单", "每个子订单金额均在单笔上限内"],
      ["instrument_universe", "pass", "All planned orders are in the signal allowlist", "ETF 做多白名单", "计划订单都在信号白名单内"],
      ["open_orders", "pass", "No conflicting broker orders in the snapshot", "重复订单保护", "券商快照中没有未完成订单"],
      ["intent", "pass", "Intent ID is new on this Mac", "重复执行拦截", "此 Mac 上是新的执行意图"],
      ["confirmation", "pass", "The current mode's confirmation requirement is met", "用户确认", "已满足当前模式的确认要求"],
      ["release_stage", "pass", "Automatic execution is enabled for the connected IBKR paper account", "实盘自动下单", "当前账户支持此执行模式"],
    ]);
    expect(gates.map((g) => localizeGate(g, "en"))).toEqual(gates);
  });

  it("no enabled strategy fails strategy, signal and allocation", () => {
    const i = input({ allocations: [], plan: planFor(null, { allocations: [] }) });
    expect(gateOf(i, "strategy")).toEqual({ status: "fail", detail: "One or more selected strategies are unavailable", zh: "当前策略不可执行" });
    expect(gateOf(i, "signal")).toEqual({ status: "fail", detail: "0 signed target(s) are available", zh: "执行前会自动获取并校验最新信号" });
    expect(gateOf(i, "allocation")).toEqual({
      status: "fail",
      detail: "0.0% total, largest sleeve 0.0%, max 100.0% per strategy",
      zh: "当前总分配 0.0%，最大单策略 0.0%，本地单策略上限 100.0%。点击此项可直接调整。",
    });
  });

  const strategyFails: [string, Partial<PreflightInput>][] = [
    ["not executable", { selectedStrategies: [{ id: "alpha", executionAvailable: true }, { id: "beta", executionAvailable: false }] }],
    ["no longer listed", { selectedStrategies: [{ id: "alpha", executionAvailable: true }] }],
    ["disabled by the kill switch", { killSwitch: { ...killSwitch, disabledStrategyIds: ["beta"] } }],
  ];
  it.each(strategyFails)("strategy gate fails when a strategy is %s", (_name, overrides) => {
    expect(gateOf(input(overrides), "strategy").status).toBe("fail");
  });

  it("kill switch: missing, version, global", () => {
    expect(gateOf(input({ killSwitch: null }), "kill_switch")).toEqual({ status: "fail", detail: "Kill-switch state unavailable", zh: "服务端执行状态不可用或已关闭" });
    expect(gateOf(input({ killSwitch: { ...killSwitch, minClientVersion: "0.2.47" } }), "kill_switch").detail).toBe("Client version is below the required minimum");
    expect(gateOf(input({ killSwitch: { ...killSwitch, minClientVersion: "0.2.46" } }), "kill_switch").status).toBe("pass");
    expect(gateOf(input({ killSwitch: { ...killSwitch, minClientVersion: "v0.2.46" } }), "kill_switch").status).toBe("pass");
    expect(gateOf(input({ killSwitch: { ...killSwitch, globalExecutionDisabled: true } }), "kill_switch").detail).toBe("Global execution disabled");
  });

  it("signal gate details in both languages", () => {
    expect(gateOf(input({ signalsByStrategyId: { alpha: verifiedSignal() } }), "signal")).toEqual({
      status: "fail",
      detail: "Strategy states resolved 1/2",
      zh: "当前可执行信号 1/2；其余策略会在下一执行窗口前刷新，本次不会补单",
    });
    const expiring = { ...signals, beta: betaSignal({ expiresAt: new Date(demoNow).toISOString() }) };
    expect(gateOf(input({ signalsByStrategyId: expiring }), "signal")).toEqual({ status: "fail", detail: "Signal expired", zh: "信号已过有效期，执行前需取得新信号" });
    expect(gateOf(input({ killSwitch: { ...killSwitch, revokedSignalIds: ["sig_b"] } }), "signal")).toEqual({
      status: "fail",
      detail: "Signal revoked",
      zh: "服务端已撤销该信号，禁止执行",
    });
    expect(gateOf(input({ signalsByStrategyId: { ...signals, beta: betaSignal({ revoked: true }) } }), "signal").detail).toBe("Signal revoked");
    expect(gateOf(input({ signalsByStrategyId: { ...signals, beta: betaSignal({ signatureVerified: false }) } }), "signal")).toEqual({
      status: "fail",
      detail: "Signal validation failed: signature is not verified",
      zh: "本机缓存信号尚未重新验签，当前禁止自动下单；App 将在执行前重新校验已采用目标",
    });
    expect(gateOf(input({ signalsByStrategyId: { ...signals, alpha: verifiedSignal({ strategyId: "x" }) } }), "signal")).toEqual({
      status: "fail",
      detail: "Signal validation failed: strategy ID mismatch",
      zh: "信号校验失败，禁止执行：strategy ID mismatch",
    });
  });

  it("broker gate", () => {
    expect(gateOf(input({ brokerConnected: false }), "broker")).toEqual({ status: "fail", detail: "Broker account snapshot unavailable", zh: "券商账户快照不可用" });
    expect(gateOf(input({}, null), "broker").status).toBe("fail");
    const lb = demoSnapshot({ brokerType: "longbridge", accountEnvironment: null, totalCashValue: 60000 });
    expect(gateOf(input({ plan: planFor(lb) }, lb), "broker")).toEqual({ status: "pass", detail: "Longbridge account snapshot connected", zh: "已连接长桥账户快照" });
    const noEnv = demoSnapshot({ accountEnvironment: null, totalCashValue: 60000 });
    expect(gateOf(input({}, noEnv), "broker").detail).toBe("IBKR Gateway/TWS account snapshot connected");
  });

  const netLiquidationRefused = {
    status: "fail",
    detail: "Broker net liquidation is not a number above 0; every target is sized as a share of it",
    zh: "券商账户净值不是大于 0 的数字；各目标仓位按净值比例计算，自动下单已阻止",
  };
  const cashRefused = { status: "fail", detail: "Broker total cash is not a number", zh: "券商账户现金总额不是有效数字，自动下单已阻止" };
  it.each<[string, Partial<BrokerSnapshot>, object]>([
    ["net liquidation missing", { netLiquidation: null }, netLiquidationRefused],
    ["net liquidation absent", { netLiquidation: undefined }, netLiquidationRefused],
    ["net liquidation 0", { netLiquidation: 0 }, netLiquidationRefused],
    ["net liquidation below 0", { netLiquidation: -2500 }, netLiquidationRefused],
    ["net liquidation NaN", { netLiquidation: Number.NaN }, netLiquidationRefused],
    ["net liquidation infinite", { netLiquidation: Number.POSITIVE_INFINITY }, netLiquidationRefused],
    ["net liquidation 0 and cash NaN", { netLiquidation: 0, totalCashValue: Number.NaN }, netLiquidationRefused],
    ["total cash missing", { totalCashValue: null }, cashRefused],
    ["total cash absent", { totalCashValue: undefined }, cashRefused],
    ["total cash NaN", { totalCashValue: Number.NaN }, cashRefused],
    ["total cash infinite", { totalCashValue: Number.NEGATIVE_INFINITY }, cashRefused],
    ["total cash 0", { totalCashValue: 0 }, { status: "pass", detail: "IBKR Gateway/TWS paper snapshot connected", zh: "已连接 IBKR Gateway/TWS 快照" }],
    ["total cash −5 (a margin debit)", { totalCashValue: -5 }, { status: "pass", detail: "IBKR Gateway/TWS paper snapshot connected", zh: "已连接 IBKR Gateway/TWS 快照" }],
  ])("broker gate with %s", (_label, patch, expected) => {
    const account = demoSnapshot({ totalCashValue: 60000, ...patch });
    expect(gateOf(input({ plan: planFor(account) }, account), "broker")).toEqual(expected);
  });

  it.each([0, -5])("a margin account with cash %s and a plan of sells alone fails no gate", (cash) => {
    // Net liquidation 10,000 against SPY 12, QQQ 25 and TLT 20: every target is below its holding.
    const account = demoSnapshot({ netLiquidation: 10000, totalCashValue: cash });
    const plan = planFor(account);
    expect(plan.totalBuyNotional).toBe(0);
    expect(plan.rows.filter((row) => row.side === "sell").map((row) => row.symbol)).toEqual(["QQQ", "SPY", "TLT"]);
    const gates = evaluatePreflightGates(input({ plan }, account));
    expect(gates.filter((gate) => gate.status !== "pass")).toEqual([]);
    expect(gateOf(input({ plan }, account), "cash")).toEqual({ status: "pass", detail: "Buys $0 are covered by current cash", zh: "买入金额可由现金和计划卖出回款覆盖" });
  });

  it("market gate and extended sessions", () => {
    const closed = demoSnapshot({ totalCashValue: 60000, marketClock: { isOpen: false, session: "closed" } });
    expect(gateOf(input({}, closed), "market")).toEqual({
      status: "fail",
      detail: "IBKR closed session does not match the strategy regular session",
      zh: "软件可随时使用；真正提交前会自动确认可交易时段",
    });
    const pre = demoSnapshot({ totalCashValue: 60000, marketClock: { isOpen: false, session: "pre_market" } });
    const preAllocations = allocations.map((a) => ({ ...a, executionSession: "pre_market" as const }));
    expect(gateOf(input({ allocations: preAllocations }, pre), "market")).toEqual({
      status: "pass",
      detail: "IBKR pre_market session matches the strategy execution session",
      zh: "券商快照显示美股市场开放",
    });
    expect(gateOf(input({ allocations: preAllocations }, pre), "strategy_sessions").detail).toBe("The due strategy group uses the pre_market execution session");
    expect(gateOf(input({}, demoSnapshot({ totalCashValue: 60000, marketClock: { isOpen: true } as never })), "market").status).toBe("pass");
    const mixed = [allocation("alpha", 40), allocation("beta", 25, { executionSession: "after_hours" })];
    expect(gateOf(input({ allocations: mixed }), "strategy_sessions")).toEqual({
      status: "fail",
      detail: "All strategies in the due execution group must use the same execution session",
      zh: "本次到点策略组的交易时段不一致",
    });
  });

  function quotesGate(quotes: BrokerSnapshot["quotes"], clock: BrokerSnapshot["marketClock"] = { isOpen: true, session: "regular" }, session?: string) {
    const account = demoSnapshot({ totalCashValue: 60000, quotes, marketClock: clock });
    return gateOf(input({ executionSession: session }, account), "quotes");
  }
  const fresh = (symbol: string, ageSeconds: number, overrides = {}) =>
    quote(symbol, 100, { asOf: new Date(demoNow - ageSeconds * 1000).toISOString(), ...overrides });
  const others = [fresh("QQQ", 10), fresh("TLT", 10)];

  it("quotes: missing, unusable prices, age, types", () => {
    expect(quotesGate(others)).toEqual({
      status: "fail",
      detail: "Quote validation failed: SPY quote is missing",
      zh: "SPY 未返回行情，自动下单已阻止；请检查 IBKR 行情订阅及模拟账户共享设置",
    });
    for (const price of [0, -1, Number.NaN, null]) {
      expect(quotesGate([...others, quote("SPY", price)]).detail).toBe("Quote validation failed: SPY quote is missing");
    }
    expect(quotesGate([...others, fresh("SPY", 360)], { isOpen: false, session: "closed" })).toEqual({
      status: "fail",
      detail: "Quote validation failed: SPY quote is 360 seconds old",
      zh: "SPY 行情已过期（360 秒），自动下单已阻止；请检查 IBKR 实时行情",
    });
    expect(quotesGate([...others, fresh("SPY", 1200, { marketDataType: "delayed" })])).toEqual({
      status: "warn",
      detail: "Delayed regular-session quotes are accepted for sizing; orders will use the market order path with a 3% reserve",
      zh: "当前为延迟行情；正常盘允许自动实盘并使用市价单，买入力按延迟价格额外预留 3%",
    });
    expect(quotesGate([...others, fresh("SPY", 1860, { marketDataType: "delayed" })]).detail).toBe("Quote validation failed: SPY quote is 1860 seconds old");
    expect(quotesGate([...others, fresh("SPY", 10, { marketDataType: "delayed", last: null })]).detail).toBe(
      "Quote validation failed: SPY delayed quote has no bid, ask, or last",
    );
    expect(quotesGate([...others, fresh("SPY", 10, { marketDataType: "frozen" })])).toEqual({
      status: "fail",
      detail: "Quote validation failed: SPY market data is frozen",
      zh: "SPY 当前仅有冻结行情，自动下单已阻止；请等待实时行情恢复",
    });
    expect(quotesGate([...others, fresh("SPY", 10, { asOf: "later" })])).toEqual({
      status: "fail",
      detail: "Quote validation failed: SPY quote time is invalid",
      zh: "行情校验失败：SPY quote time is invalid",
    });
    expect(quotesGate([...others, fresh("SPY", -600)]).status).toBe("pass");
  });

  it("quotes in an extended session: realtime passes, delayed is refused", () => {
    const clock = { isOpen: false, session: "pre_market" as const };
    expect(quotesGate([...others, fresh("SPY", 100)], clock, "pre_market").status).toBe("pass");
    expect(quotesGate([...others, fresh("SPY", 100, { marketDataType: "delayed" })], clock, "pre_market")).toEqual({
      status: "fail",
      detail: "Quote validation failed: SPY delayed market data cannot authorize pre_market execution",
      zh: "SPY 当前没有盘前实时行情，自动盘前下单已阻止",
    });
  });

  it("allocation limits over 100 percent", () => {
    const over = [allocation("alpha", 60), allocation("beta", 50)];
    expect(gateOf(input({ allocations: over }), "allocation")).toEqual({
      status: "fail",
      detail: "110.0% total, largest sleeve 60.0%, max 100.0% per strategy",
      zh: "当前总分配 110.0%，最大单策略 60.0%，本地单策略上限 100.0%。点击此项可直接调整。",
    });
    expect(gateOf(input({ riskLimits: { ...limits(), maxAllocationPercent: 30 } }), "allocation").status).toBe("fail");
  });

  it("cash: covered, covered after sells, short", () => {
    const plan = (buys: number, sells: number) => ({ ...planFor(demoSnapshot()), totalBuyNotional: buys, totalSellNotional: sells });
    const account = demoSnapshot({ totalCashValue: 10000 });
    expect(gateOf(input({ plan: plan(12000, 3000) }, account), "cash")).toEqual({
      status: "warn",
      detail: "Sell orders must fill and cash must be refreshed before any buy order is submitted",
      zh: "现金不足；不会使用保证金完成策略买入",
    });
    expect(gateOf(input({ plan: plan(12000, 1000) }, account), "cash")).toEqual({
      status: "fail",
      detail: "Buys $12,000 exceed cash plus expected sell proceeds $11,000",
      zh: "现金不足；不会使用保证金完成策略买入",
    });
    expect(gateOf(input({ plan: plan(10000.01, 0) }, account), "cash").status).toBe("pass");
    expect(gateOf(input({ plan: planFor(demoSnapshot()) }, demoSnapshot()), "cash").detail).toBe(
      "Buys $53,283 exceed cash plus expected sell proceeds $36,240",
    );
  });

  it.each<[string, number | null, number, number, string, string]>([
    // A margin debit counts below 0: sell proceeds repay it before they fund a buy.
    ["buys with a debit and no sells", -5, 100, 0, "fail", "Buys $100 exceed cash plus expected sell proceeds -$5"],
    ["buys the sells cover only with the debit ignored", -150, 100, 200, "fail", "Buys $100 exceed cash plus expected sell proceeds $50"],
    ["buys the sells cover after repaying the debit", -50, 100, 200, "warn", "Sell orders must fill and cash must be refreshed before any buy order is submitted"],
    ["buys equal to sells less the debit plus a cent", -50, 150.01, 200, "warn", "Sell orders must fill and cash must be refreshed before any buy order is submitted"],
    ["buys a cent and more above sells less the debit", -50, 150.02, 200, "fail", "Buys $150 exceed cash plus expected sell proceeds $150"],
    ["buys with cash 0 and no sells", 0, 100, 0, "fail", "Buys $100 exceed cash plus expected sell proceeds $0"],
    // Nothing to buy needs no cash.
    ["nothing to buy or sell with a debit", -5, 0, 0, "pass", "Buys $0 are covered by current cash"],
    ["sells alone with a debit larger than their proceeds", -5000, 0, 200, "pass", "Buys $0 are covered by current cash"],
    ["nothing to buy without a cash figure", null, 0, 0, "pass", "Buys $0 are covered by current cash"],
    ["buys without a cash figure", null, 100, 200, "warn", "Sell orders must fill and cash must be refreshed before any buy order is submitted"],
  ])("cash gate with %s", (_label, cash, buys, sells, status, detail) => {
    const account = demoSnapshot({ totalCashValue: cash });
    const plan = { ...planFor(account), totalBuyNotional: buys, totalSellNotional: sells };
    expect(gateOf(input({ plan }, account), "cash")).toMatchObject({ status, detail });
  });

  it("a plan that buys from a margin account with nothing to sell is refused by the cash gate", () => {
    const account = demoSnapshot({ totalCashValue: -5, positions: [] });
    const plan = planFor(account);
    expect(plan.totalSellNotional).toBe(0);
    expect(plan.totalBuyNotional).toBeGreaterThan(0);
    const failing = evaluatePreflightGates(input({ plan }, account)).filter((gate) => gate.status === "fail");
    expect(failing.map((gate) => [gate.id, gate.detail])).toEqual([["cash", `Buys ${formatUsdWhole(plan.totalBuyNotional)} exceed cash plus expected sell proceeds -$5`]]);
    expect(localizeGate(failing[0], "zh-CN").detail).toBe("现金不足；不会使用保证金完成策略买入");
  });

  it("notional: slicing issue and oversize child", () => {
    const base = planFor(demoSnapshot());
    expect(gateOf(input({ plan: { ...base, childOrders: [], slicingIssue: { code: "single_share_above_limit", symbol: "SPY" } } }), "notional")).toEqual({
      status: "fail",
      detail: "SPY costs more than the single-order limit",
      zh: "SPY 单股保护价已超过单笔订单金额上限",
    });
    expect(gateOf(input({ plan: { ...base, childOrders: [], slicingIssue: { code: "non_integer_order_quantity", symbol: "TLT" } } }), "notional").zh).toBe(
      "TLT 订单数量非整数，已停止自动执行",
    );
    expect(gateOf(input({ riskLimits: { ...limits(), maxSingleOrderNotional: 1000 } }), "notional")).toEqual({
      status: "fail",
      detail: "Largest child order $14,999, 6 child order(s)",
      zh: "订单无法按当前单笔金额上限拆分",
    });
  });

  it("instrument universe: short, outside the allowlist, non-stock position", () => {
    const short = demoSnapshot({ totalCashValue: 60000, positions: [{ symbol: "SHV", quantity: -1 }] });
    const noOrders = { ...planFor(short), rows: [] };
    expect(gateOf(input({ plan: noOrders }, short), "instrument_universe")).toEqual({
      status: "fail",
      detail: "A managed symbol has a short position and requires manual reconciliation",
      zh: "计划包含不在白名单内的标的",
    });
    const outside = planFor(demoSnapshot());
    outside.rows = [...outside.rows, { ...outside.rows[0], symbol: "VIG" }];
    expect(gateOf(input({ plan: outside }), "instrument_universe").detail).toBe("Plan contains a symbol outside the signed allowlist");
    const options = demoSnapshot({ totalCashValue: 60000, positions: [{ symbol: "SPY", quantity: 2, secType: "OPT" } as never] });
    expect(gateOf(input({ plan: planFor(options) }, options), "instrument_universe")).toEqual({
      status: "fail",
      detail: "A planned symbol has a non-stock position and requires manual reconciliation",
      zh: "计划标的存在非股票持仓，需要人工核对后才能自动执行",
    });
    const unrelated = demoSnapshot({ totalCashValue: 60000, positions: [{ symbol: "VIG", quantity: 2, secType: "OPT" } as never] });
    expect(gateOf(input({ plan: planFor(unrelated) }, unrelated), "instrument_universe").status).toBe("pass");
  });

  it("open orders", () => {
    const unknown = demoSnapshot({ totalCashValue: 60000, openOrdersUnknown: true });
    expect(gateOf(input({ plan: { ...planFor(unknown), rows: [] } }, unknown), "open_orders")).toEqual({
      status: "fail",
      detail: "Related open orders must be checked immediately before submission",
      zh: "真正提交前会自动核对相关未完成订单，避免重复下单",
    });
    const overlap = demoSnapshot({ totalCashValue: 60000, openOrders: [{ symbol: "SPY" }] });
    expect(gateOf(input({}, overlap), "open_orders").detail).toBe("An open broker order overlaps a planned symbol");
    const heldOnly = demoSnapshot({ totalCashValue: 60000, openOrders: [{ symbol: "SPY" }] });
    const plan = planFor(heldOnly);
    plan.rows = plan.rows.map((r) => (r.symbol === "SPY" ? { ...r, side: "hold", quantity: 0 } : r));
    expect(gateOf(input({ plan }, heldOnly), "open_orders").status).toBe("pass");
  });

  it("intent duplicates and unresolved batches", () => {
    const i = input();
    expect(gateOf({ ...i, existingIntentIds: [i.plan.intentId] }, "intent")).toEqual({
      status: "fail",
      detail: "This signal/account/schedule intent already exists locally",
      zh: "相同账户/信号/时间的意图已存在",
    });
    expect(gateOf({ ...i, unresolvedAccountBatch: true }, "intent").detail).toBe("An earlier local execution batch for this broker account is unresolved");
  });

  it("confirmation and release stage", () => {
    expect(gateOf(input({ executionMode: "read_only" }), "confirmation").detail).toBe("Read-only mode will not submit orders");
    expect(gateOf(input({ executionMode: "read_only" }), "release_stage").detail).toBe("Current release stage permits this mode");
    expect(gateOf(input({ plan: { ...planFor(null), rows: [] } }), "confirmation").detail).toBe("No planned orders currently require confirmation");
    const live = demoSnapshot({ totalCashValue: 60000, accountEnvironment: "live" });
    expect(gateOf(input({ liveExecutionEnabled: false }, live), "release_stage")).toEqual({
      status: "fail",
      detail: "Live automatic execution is disabled for this build",
      zh: "此构建未开放实盘自动下单，实盘账户的订单不会提交；连接模拟（Paper）账户可测试自动执行",
    });
    expect(gateOf(input({ liveExecutionEnabled: true }, live), "release_stage").detail).toBe(
      "Automatic execution is enabled for this production IBKR live account",
    );
    expect(gateOf(input({ liveExecutionEnabled: false }), "release_stage").status).toBe("pass");
    for (const accountEnvironment of [null, "unknown", undefined] as unknown as ("live" | null)[]) {
      const account = demoSnapshot({ totalCashValue: 60000, accountEnvironment });
      expect(gateOf(input({ liveExecutionEnabled: false }, account), "release_stage")).toMatchObject({ status: "fail", detail: "Live automatic execution is disabled for this build" });
      expect(gateOf(input({ liveExecutionEnabled: true }, account), "release_stage").status).toBe("pass");
    }
    expect(gateOf(input({ liveExecutionEnabled: false }, null), "release_stage")).toEqual({
      status: "pass",
      detail: "Broker environment will be verified after connection",
      zh: "连接券商后会确认当前构建是否支持该账户环境",
    });
  });
});

describe("gate helpers", () => {
  it("fingerprints the kill-switch content only", () => {
    expect(gateFingerprint(null)).toBe("missing");
    const a = gateFingerprint({ ...killSwitch, disabledStrategyIds: ["b", "a"], checkedAt: "1" });
    expect(a).toBe(gateFingerprint({ ...killSwitch, disabledStrategyIds: ["a", "b"], checkedAt: "2" }));
    expect(a).toBe('{"disabledStrategyIds":["a","b"],"globalExecutionDisabled":false,"minClientVersion":"0.2.40","revokedSignalIds":[]}');
  });

  it("compares versions by numeric parts", () => {
    expect(compareVersions("1.2", "1.2.0")).toBe(0);
    expect(compareVersions("v1.2", "1.2.0")).toBe(0);
    expect(compareVersions("0.2.46", "0.3")).toBeLessThan(0);
    expect(compareVersions("0.2.46", "0.2.9")).toBeGreaterThan(0);
  });

  it("formats money and percentages", () => {
    expect(formatUsdWhole(12345.5)).toBe("$12,346");
    expect(formatPercent(35)).toBe("35.0%");
    expect(formatPercent(0.05)).toBe("0.05%");
    expect(formatPercent(100)).toBe("100.0%");
  });

  it("run-time checked gates and the execution mode", () => {
    expect(["signal", "market", "quotes", "open_orders", "cash"].map(isRuntimeCheckedGate)).toEqual([true, true, true, true, false]);
    expect(executionModeOf([allocation("a", 10, { automationEnabled: false })])).toBe("read_only");
    expect(executionModeOf([allocation("a", 10, { paused: true })])).toBe("read_only");
    expect(executionModeOf([allocation("a", 10)])).toBe("scheduled_automatic");
    expect(executionModeOf([allocation("a", 10)], "longbridge")).toBe("read_only");
  });
});
