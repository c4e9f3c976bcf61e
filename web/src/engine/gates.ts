// The sixteen preflight gates that decide whether a plan may reach the broker, their texts in both
// languages, the execution mode, the kill-switch fingerprint of an approval and the version rule.

import { allocationBrokerType, allocationSession } from "./allocations";
import { enabledAllocationsSorted, isPositiveAmount, nonStockPositions, stockPositions, type ExecutionPlan } from "./planner";
import type { BrokerSnapshot, BrokerType } from "./ports/host";
import { recheckExecutionSignal } from "./recheck";
import { slicingIssueMessage } from "./slicing";
import { signalFor } from "./signals";
import { parseInstant } from "./time";
import { codeUnitSorted, isFiniteNumber } from "./values";
import type { Allocation, ExecutionSignal, RiskLimits } from "./model";

export type GateStatus = "pass" | "warn" | "fail";

export interface PreflightGate {
  id: string;
  label: string;
  status: GateStatus;
  detail: string;
}

export type PreflightGateId =
  | "auth"
  | "strategy"
  | "strategy_sessions"
  | "kill_switch"
  | "signal"
  | "broker"
  | "market"
  | "quotes"
  | "allocation"
  | "cash"
  | "notional"
  | "instrument_universe"
  | "open_orders"
  | "intent"
  | "confirmation"
  | "release_stage";

export const preflightGateIds: readonly PreflightGateId[] = [
  "auth",
  "strategy",
  "strategy_sessions",
  "kill_switch",
  "signal",
  "broker",
  "market",
  "quotes",
  "allocation",
  "cash",
  "notional",
  "instrument_universe",
  "open_orders",
  "intent",
  "confirmation",
  "release_stage",
];

export type ExecutionMode = "scheduled_automatic" | "read_only";

/** The service's strategy record as the gates read it. */
export interface GateStrategy {
  id: string;
  executionAvailable: boolean;
  [member: string]: unknown;
}

/** The service's kill-switch state as the gates read it. */
export interface GateKillSwitch {
  globalExecutionDisabled: boolean;
  disabledStrategyIds: readonly string[];
  revokedSignalIds: readonly string[];
  minClientVersion: string;
  checkedAt?: string;
}

export interface PreflightInput {
  now?: number | Date | string;
  authenticated: boolean;
  brokerConnected: boolean;
  selectedStrategies: readonly GateStrategy[];
  signalsByStrategyId: Readonly<Record<string, ExecutionSignal | null | undefined>>;
  killSwitch: GateKillSwitch | null | undefined;
  account: BrokerSnapshot | null | undefined;
  allocations: readonly Allocation[];
  executionAllocations?: readonly Allocation[] | null;
  executionSession?: string | null;
  riskLimits: Pick<RiskLimits, "maxAllocationPercent" | "maxSingleOrderNotional">;
  plan: ExecutionPlan;
  existingIntentIds: readonly string[];
  unresolvedAccountBatch: boolean;
  executionMode: ExecutionMode;
  liveExecutionEnabled: boolean;
}

/** The page's own version, judged against the service's minimum. */
export const gateClientVersion = "0.2.46";
export const quoteAgeLimitSeconds = 300;
export const delayedQuoteAgeLimitSeconds = 1800;
export const cashTolerance = 0.01;

const runtimeCheckedGates: ReadonlySet<string> = new Set(["signal", "market", "quotes", "open_orders"]);

/** True for the gates that are checked again right before submission. */
export function isRuntimeCheckedGate(id: string): boolean {
  return runtimeCheckedGates.has(id);
}


/** The kill-switch content an approval is bound to; "missing" without a state. */
export function gateFingerprint(killSwitch: GateKillSwitch | null | undefined): string {
  if (!killSwitch) return "missing";
  return JSON.stringify({
    disabledStrategyIds: codeUnitSorted(killSwitch.disabledStrategyIds),
    globalExecutionDisabled: killSwitch.globalExecutionDisabled,
    minClientVersion: killSwitch.minClientVersion,
    revokedSignalIds: codeUnitSorted(killSwitch.revokedSignalIds),
  });
}

/** Negative when a is the lower version, 0 when equal, positive when higher. */
export function compareVersions(a: string, b: string): number {
  const parts = (text: string) =>
    String(text ?? "")
      .replace(/[^0-9.]/g, "")
      .split(".")
      .map((part) => (part === "" ? 0 : Number(part)));
  const left = parts(a);
  const right = parts(b);
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const difference = (left[i] ?? 0) - (right[i] ?? 0);
    if (difference !== 0) return difference;
  }
  return 0;
}

const usdWhole = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", maximumFractionDigits: 0, minimumFractionDigits: 0 });

/** US dollars without decimals, halves away from zero ($12,346). */
export function formatUsdWhole(amount: number): string {
  return usdWhole.format(amount);
}

/** One decimal, or two for magnitudes above 0 and below 0.1, then "%". */
export function formatPercent(value: number): string {
  const magnitude = Math.abs(value);
  return `${value.toFixed(magnitude > 0 && magnitude < 0.1 ? 2 : 1)}%`;
}

/** "scheduled_automatic" when an active allocation of the broker runs automatically and is not paused. */
export function executionModeOf(allocations: readonly Allocation[], brokerType?: BrokerType): ExecutionMode {
  const automatic = allocations.some(
    (a) =>
      (brokerType === undefined || allocationBrokerType(a) === brokerType) &&
      a.enabled === true &&
      a.allocationPercent > 0 &&
      a.automationEnabled === true &&
      a.paused !== true,
  );
  return automatic ? "scheduled_automatic" : "read_only";
}

// The refusals that the page adds to the gates, the same the host makes before it plans: a net
// liquidation that is not a number above 0 (every target is a share of it, so at 0 or below no
// target keeps a share and the run would sell every managed position), a total cash that is not
// a number, and a non-stock position in a planned symbol, which the stock-only execution path cannot
// reconcile. A readable cash of 0 or below (a margin debit) is the account's real state: the cash
// gate judges it.
export const netLiquidationUnavailableDetail = "Broker net liquidation is not a number above 0; every target is sized as a share of it";
export const cashUnavailableDetail = "Broker total cash is not a number";
export const nonStockPositionDetail = "A planned symbol has a non-stock position and requires manual reconciliation";

function isMissingValue(value: unknown): boolean {
  return value === undefined || value === null;
}

function toMs(now: PreflightInput["now"]): number {
  if (now === undefined) return Date.now();
  return parseInstant(now) ?? Date.now();
}

/** What the gates read: the input and the values several of them derive from it. */
interface GateContext {
  input: PreflightInput;
  now: number;
  account: BrokerSnapshot | null;
  killSwitch: GateKillSwitch | null;
  plan: ExecutionPlan;
  /** The enabled allocations above 0 %, in strategy order. */
  strategies: Allocation[];
  executionStrategies: Allocation[];
  /** The execution session of the due group. */
  session: string;
  /** The broker's current session ("closed" without an account). */
  brokerSession: string;
  openForPlan: boolean;
  signalMap: Readonly<Record<string, ExecutionSignal | null | undefined>>;
  /** The signals of the strategies that have one. */
  present: ExecutionSignal[];
  allowlist: Set<string>;
  /** Symbols of the rows with a quantity to trade. */
  orderedSymbols: string[];
  /** Symbols of every row of the plan. */
  pricedSymbols: string[];
}

type GateResult = Pick<PreflightGate, "status" | "detail">;

interface GateCheck {
  id: PreflightGateId;
  label: string;
  check: (context: GateContext) => GateResult;
}

const pass = (detail: string): GateResult => ({ status: "pass", detail });
const warn = (detail: string): GateResult => ({ status: "warn", detail });
const fail = (detail: string): GateResult => ({ status: "fail", detail });

function gateContext(input: PreflightInput): GateContext {
  const account = input.account ?? null;
  const plan = input.plan;
  const rows = Array.isArray(plan?.rows) ? plan.rows : [];
  const strategies = enabledAllocationsSorted(input.allocations);
  const executionStrategies = enabledAllocationsSorted(input.executionAllocations ?? input.allocations);
  const session = input.executionSession || (executionStrategies.length > 0 ? allocationSession(executionStrategies[0]) : "regular");
  const clock = account?.marketClock;
  const brokerSession = account ? clock?.session || (clock?.isOpen === true ? "regular" : "closed") : "closed";
  const signalMap = input.signalsByStrategyId ?? {};
  const present = strategies.map((a) => signalFor(signalMap, a.strategyId)).filter((s): s is ExecutionSignal => !!s);
  const allowlist = new Set<string>();
  for (const signal of present) for (const symbol of Array.isArray(signal.allowedInstruments) ? signal.allowedInstruments : []) allowlist.add(symbol);
  return {
    input,
    now: toMs(input.now),
    account,
    killSwitch: input.killSwitch ?? null,
    plan,
    strategies,
    executionStrategies,
    session,
    brokerSession,
    openForPlan: session === "regular" ? clock?.isOpen === true && brokerSession === "regular" : brokerSession === session,
    signalMap,
    present,
    allowlist,
    orderedSymbols: rows.filter((row) => row.quantity > 0).map((row) => row.symbol),
    pricedSymbols: rows.map((row) => row.symbol),
  };
}

function checkStrategy({ input, killSwitch, strategies }: GateContext): GateResult {
  const n = strategies.length;
  const selected = Array.isArray(input.selectedStrategies) ? input.selectedStrategies : [];
  const disabled = new Set(killSwitch?.disabledStrategyIds ?? []);
  const strategyOk =
    n > 0 &&
    strategies.every((a) => selected.some((s) => s.id === a.strategyId)) &&
    selected.every((s) => s.executionAvailable === true) &&
    strategies.every((a) => !disabled.has(a.strategyId));
  return strategyOk
    ? pass(`${n} selected ${n === 1 ? "strategy is" : "strategies are"} available for desktop execution`)
    : fail("One or more selected strategies are unavailable");
}

function checkKillSwitch({ killSwitch }: GateContext): GateResult {
  if (!killSwitch) return fail("Kill-switch state unavailable");
  if (compareVersions(gateClientVersion, killSwitch.minClientVersion) < 0) return fail("Client version is below the required minimum");
  if (killSwitch.globalExecutionDisabled !== false) return fail("Global execution disabled");
  return pass("Server gate allows execution");
}

function checkSignal({ now, killSwitch, strategies, signalMap, present }: GateContext): GateResult {
  const n = strategies.length;
  const missing = n - present.length;
  const revokedIds = new Set(killSwitch?.revokedSignalIds ?? []);
  const expired = present.some((s) => {
    const expires = parseInstant(s.expiresAt);
    return expires === null || expires <= now;
  });
  const revoked = present.some((s) => s.revoked === true || revokedIds.has(s.signalId));
  let recheckMessage: string | null = null;
  for (const allocation of strategies) {
    const signal = signalFor(signalMap, allocation.strategyId);
    if (!signal) continue;
    recheckMessage = recheckExecutionSignal(signal, allocation.strategyId, now);
    if (recheckMessage) break;
  }
  if (missing > 0) return fail(`Strategy states resolved ${n - missing}/${n}`);
  if (expired) return fail("Signal expired");
  if (revoked) return fail("Signal revoked");
  if (recheckMessage) return fail(`Signal validation failed: ${recheckMessage}`);
  return { status: n > 0 ? "pass" : "fail", detail: `${present.length} signed target(s) are available` };
}

function checkBroker({ input, account }: GateContext): GateResult {
  if (!input.brokerConnected || !account) return fail("Broker account snapshot unavailable");
  if (!isPositiveAmount(account.netLiquidation)) return fail(netLiquidationUnavailableDetail);
  if (!isFiniteNumber(account.totalCashValue)) return fail(cashUnavailableDetail);
  if (account.brokerType === "longbridge") return pass("Longbridge account snapshot connected");
  return pass(`IBKR Gateway/TWS ${account.accountEnvironment || "account"} snapshot connected`);
}

function checkMarket({ openForPlan, session, brokerSession }: GateContext): GateResult {
  if (!openForPlan) return fail(`IBKR ${brokerSession} session does not match the strategy ${session} session`);
  return pass(session === "regular" ? "U.S. regular trading hours are open" : `IBKR ${session} session matches the strategy execution session`);
}

function checkQuotes({ now, account, session, openForPlan, pricedSymbols }: GateContext): GateResult {
  const quotes = Array.isArray(account?.quotes) ? account!.quotes : [];
  let quoteFailure: string | null = null;
  let anyDelayed = false;
  for (const symbol of pricedSymbols) {
    const quote = quotes.find((q) => q?.symbol === symbol);
    let failure: string | null = null;
    // A quote without a usable price is no quote at all.
    if (!quote || !isPositiveAmount(quote.price)) failure = `${symbol} quote is missing`;
    else {
      const type = quote.marketDataType;
      if (type === "delayed") anyDelayed = true;
      if (openForPlan && !isMissingValue(type)) {
        if (type !== "realtime" && type !== "delayed") failure = `${symbol} market data is ${type}`;
        else if (type === "delayed" && session !== "regular") failure = `${symbol} delayed market data cannot authorize ${session} execution`;
        else if (type === "delayed" && isMissingValue(quote.bid) && isMissingValue(quote.ask) && isMissingValue(quote.last)) {
          failure = `${symbol} delayed quote has no bid, ask, or last`;
        }
      }
      if (!failure) {
        const asOf = parseInstant(quote.asOf);
        if (asOf === null) failure = `${symbol} quote time is invalid`;
        else {
          const ageSeconds = (now - asOf) / 1000;
          const limit = type === "delayed" ? delayedQuoteAgeLimitSeconds : quoteAgeLimitSeconds;
          if (ageSeconds > limit) failure = `${symbol} quote is ${Math.floor(ageSeconds)} seconds old`;
        }
      }
    }
    if (failure && !quoteFailure) quoteFailure = failure;
  }
  if (quoteFailure) return fail(`Quote validation failed: ${quoteFailure}`);
  if (anyDelayed) return warn("Delayed regular-session quotes are accepted for sizing; orders will use the market order path with a 3% reserve");
  return pass("Quotes are under five minutes old");
}

function checkAllocation({ input, strategies }: GateContext): GateResult {
  const total = strategies.reduce((sum, a) => sum + a.allocationPercent, 0);
  const largest = strategies.reduce((max, a) => Math.max(max, a.allocationPercent), 0);
  const maxAllocation = input.riskLimits.maxAllocationPercent;
  const allocationOk = strategies.length > 0 && total <= 100 && strategies.every((a) => a.allocationPercent <= maxAllocation);
  return {
    status: allocationOk ? "pass" : "fail",
    detail: `${formatPercent(total)} total, largest sleeve ${formatPercent(largest)}, max ${formatPercent(maxAllocation)} per strategy`,
  };
}

function checkCash({ account, plan }: GateContext): GateResult {
  // Cash counts as it is, a margin debit below 0 included: sell proceeds repay the debit before they
  // can fund a buy, and no buy is ever funded on margin. Without a readable figure it counts 0.
  const cashValue = account?.totalCashValue;
  const cash = isFiniteNumber(cashValue) ? cashValue : 0;
  const buys = plan?.totalBuyNotional ?? 0;
  const sells = plan?.totalSellNotional ?? 0;
  // Nothing to buy needs no cash, whatever the debit: a plan of sells alone always passes.
  if (buys <= 0 || buys <= cash + cashTolerance) return pass(`Buys ${formatUsdWhole(buys)} are covered by current cash`);
  if (buys <= cash + sells + cashTolerance) return warn("Sell orders must fill and cash must be refreshed before any buy order is submitted");
  return fail(`Buys ${formatUsdWhole(buys)} exceed cash plus expected sell proceeds ${formatUsdWhole(cash + sells)}`);
}

function checkNotional({ input, plan }: GateContext): GateResult {
  const children = Array.isArray(plan?.childOrders) ? plan.childOrders : [];
  const largestChild = children.reduce((max, child) => Math.max(max, child.notional), 0);
  if (plan?.slicingIssue) return fail(slicingIssueMessage(plan.slicingIssue));
  return {
    status: largestChild <= input.riskLimits.maxSingleOrderNotional ? "pass" : "fail",
    detail: `Largest child order ${formatUsdWhole(largestChild)}, ${children.length} child order(s)`,
  };
}

function checkInstrumentUniverse({ account, allowlist, orderedSymbols, pricedSymbols }: GateContext): GateResult {
  const plannedSymbols = new Set(pricedSymbols);
  if (nonStockPositions(account).some((p) => plannedSymbols.has(p.symbol))) return fail(nonStockPositionDetail);
  if (stockPositions(account).some((p) => p.quantity < 0 && allowlist.has(p.symbol))) {
    return fail("A managed symbol has a short position and requires manual reconciliation");
  }
  if (orderedSymbols.some((symbol) => !allowlist.has(symbol))) return fail("Plan contains a symbol outside the signed allowlist");
  return pass("All planned orders are in the signal allowlist");
}

function checkOpenOrders({ account, orderedSymbols }: GateContext): GateResult {
  const openOrders = Array.isArray(account?.openOrders) ? account!.openOrders : [];
  const orderedSet = new Set(orderedSymbols);
  if (account?.openOrdersUnknown === true) return fail("Related open orders must be checked immediately before submission");
  if (openOrders.some((order) => orderedSet.has(order?.symbol))) return fail("An open broker order overlaps a planned symbol");
  return pass("No conflicting broker orders in the snapshot");
}

function checkIntent({ input, plan }: GateContext): GateResult {
  if (input.unresolvedAccountBatch) return fail("An earlier local execution batch for this broker account is unresolved");
  if ((input.existingIntentIds ?? []).includes(plan?.intentId)) return fail("This signal/account/schedule intent already exists locally");
  return pass("Intent ID is new on this Mac");
}

function checkConfirmation({ input, orderedSymbols }: GateContext): GateResult {
  if (orderedSymbols.length === 0) return pass("No planned orders currently require confirmation");
  return pass(input.executionMode === "read_only" ? "Read-only mode will not submit orders" : "The current mode's confirmation requirement is met");
}

function checkReleaseStage({ input, account }: GateContext): GateResult {
  if (input.executionMode === "read_only") return pass("Current release stage permits this mode");
  if (!account) return pass("Broker environment will be verified after connection");
  if (account.accountEnvironment === "paper") return pass("Automatic execution is enabled for the connected IBKR paper account");
  if (input.liveExecutionEnabled) return pass("Automatic execution is enabled for this production IBKR live account");
  // Without live execution only a paper account runs: a missing or unknown environment counts as live.
  return fail("Live automatic execution is disabled for this build");
}

/** The gates in their fixed order, each with its label and its check. */
const preflightGateChecks: readonly GateCheck[] = [
  {
    id: "auth",
    label: "Authenticated session",
    check: ({ input }) => (input.authenticated ? pass("Local client has an authenticated session") : fail("Login required")),
  },
  { id: "strategy", label: "Executable strategy access", check: checkStrategy },
  {
    id: "strategy_sessions",
    label: "Strategy trading sessions",
    check: ({ executionStrategies, session }) =>
      executionStrategies.some((a) => allocationSession(a) !== session)
        ? fail("All strategies in the due execution group must use the same execution session")
        : pass(`The due strategy group uses the ${session} execution session`),
  },
  { id: "kill_switch", label: "Server execution gate", check: checkKillSwitch },
  { id: "signal", label: "Strategy signal status", check: checkSignal },
  { id: "broker", label: "Broker connection", check: checkBroker },
  { id: "market", label: "Trading hours", check: checkMarket },
  { id: "quotes", label: "Order pricing", check: checkQuotes },
  { id: "allocation", label: "Allocation limits", check: checkAllocation },
  { id: "cash", label: "Cash-only funding", check: checkCash },
  { id: "notional", label: "Single-order sizing", check: checkNotional },
  { id: "instrument_universe", label: "ETF long-only universe", check: checkInstrumentUniverse },
  { id: "open_orders", label: "Duplicate-order protection", check: checkOpenOrders },
  { id: "intent", label: "Duplicate intent block", check: checkIntent },
  { id: "confirmation", label: "User confirmation", check: checkConfirmation },
  { id: "release_stage", label: "Release stage", check: checkReleaseStage },
];

/** Evaluates all sixteen gates in their fixed order. Never fails. */
export function evaluatePreflightGates(input: PreflightInput): PreflightGate[] {
  const context = gateContext(input);
  return preflightGateChecks.map(({ id, label, check }) => ({ id, label, ...check(context) }));
}

// ---- Chinese texts ------------------------------------------------------------------------------

interface GateTextsZh {
  label: string;
  pass: string;
  fail: string;
  warn?: string;
}

export const gateTextsZh: Readonly<Record<PreflightGateId, GateTextsZh>> = {
  auth: { label: "登录会话", pass: "本地客户端已有有效登录", fail: "需要先登录" },
  strategy: { label: "策略执行权限", pass: "策略允许桌面端执行", fail: "当前策略不可执行" },
  strategy_sessions: { label: "策略交易时段", pass: "本次到点策略组使用同一交易时段", fail: "本次到点策略组的交易时段不一致" },
  kill_switch: { label: "服务端执行开关", pass: "服务端允许执行", fail: "服务端执行状态不可用或已关闭" },
  signal: { label: "策略信号状态", pass: "全部策略均有有效签名目标", fail: "执行前会自动获取并校验最新信号" },
  broker: { label: "券商连接", pass: "已连接 IBKR Gateway/TWS 快照", fail: "券商账户快照不可用" },
  market: { label: "交易时间", pass: "券商快照显示美股市场开放", fail: "软件可随时使用；真正提交前会自动确认可交易时段" },
  quotes: {
    label: "下单价格",
    pass: "行情在五分钟内",
    warn: "当前为延迟行情；正常盘允许自动实盘并使用市价单，买入力按延迟价格额外预留 3%",
    fail: "真正提交前会自动刷新最新价格并重新计算订单",
  },
  allocation: { label: "资金比例限制", pass: "总仓位和单策略仓位在本地上限内", fail: "总仓位或单策略仓位超过本地上限" },
  cash: { label: "现金资金检查", pass: "买入金额可由现金和计划卖出回款覆盖", fail: "现金不足；不会使用保证金完成策略买入" },
  notional: { label: "子订单金额与拆单", pass: "每个子订单金额均在单笔上限内", fail: "订单无法按当前单笔金额上限拆分" },
  instrument_universe: { label: "ETF 做多白名单", pass: "计划订单都在信号白名单内", fail: "计划包含不在白名单内的标的" },
  open_orders: { label: "重复订单保护", pass: "券商快照中没有未完成订单", fail: "真正提交前会自动核对相关未完成订单，避免重复下单" },
  intent: { label: "重复执行拦截", pass: "此 Mac 上是新的执行意图", fail: "相同账户/信号/时间的意图已存在" },
  confirmation: { label: "用户确认", pass: "已满足当前模式的确认要求", fail: "需要确认账户归属" },
  // The release stage fails for one reason only: this build does not enable live automatic
  // execution (for any broker). The text names that cause and nothing else; any other failing
  // detail is shown as it is rather than given a guessed cause.
  release_stage: {
    label: "实盘自动下单",
    pass: "当前账户支持此执行模式",
    fail: "实盘自动下单检查未通过",
  },
};

const releaseStageBuildDisabledZh = "此构建未开放实盘自动下单，实盘账户的订单不会提交；连接模拟（Paper）账户可测试自动执行";

const sessionWordsZh: Readonly<Record<string, string>> = { pre_market: "盘前", after_hours: "盘后", overnight: "夜盘" };

function quoteFailureZh(failure: string): string {
  let match = /^(\S+) delayed market data cannot authorize (pre_market|after_hours|overnight) execution$/.exec(failure);
  if (match) {
    const x = sessionWordsZh[match[2]];
    return `${match[1]} 当前没有${x}实时行情，自动${x}下单已阻止`;
  }
  match = /^(\S+) market data is (delayed|frozen|delayed_frozen)$/.exec(failure);
  if (match) return `${match[1]} 当前仅有冻结行情，自动下单已阻止；请等待实时行情恢复`;
  match = /^(\S+) quote is missing$/.exec(failure);
  if (match) return `${match[1]} 未返回行情，自动下单已阻止；请检查 IBKR 行情订阅及模拟账户共享设置`;
  match = /^(\S+) quote is (\d+) seconds old$/.exec(failure);
  if (match) return `${match[1]} 行情已过期（${match[2]} 秒），自动下单已阻止；请检查 IBKR 实时行情`;
  return `行情校验失败：${failure}`;
}

/** The Chinese detail of a gate, chosen by its id, status and English detail. */
export function gateDetailZh(gate: PreflightGate): string {
  const texts = (gateTextsZh as Record<string, GateTextsZh | undefined>)[gate.id];
  if (!texts) return gate.detail;
  const detail = gate.detail ?? "";
  const failing = gate.status === "fail";
  switch (gate.id) {
    case "signal":
      if (detail.startsWith("Strategy states resolved ")) {
        return `当前可执行信号 ${detail.slice("Strategy states resolved ".length)}；其余策略会在下一执行窗口前刷新，本次不会补单`;
      }
      if (detail === "Signal expired") return "信号已过有效期，执行前需取得新信号";
      if (detail === "Signal revoked") return "服务端已撤销该信号，禁止执行";
      if (detail.startsWith("Signal validation failed: ")) {
        const reason = detail.slice("Signal validation failed: ".length);
        if (reason === "signature is not verified") return "本机缓存信号尚未重新验签，当前禁止自动下单；App 将在执行前重新校验已采用目标";
        return `信号校验失败，禁止执行：${reason}`;
      }
      break;
    case "broker":
      if (detail === netLiquidationUnavailableDetail) return "券商账户净值不是大于 0 的数字；各目标仓位按净值比例计算，自动下单已阻止";
      if (detail === cashUnavailableDetail) return "券商账户现金总额不是有效数字，自动下单已阻止";
      if (!failing && detail === "Longbridge account snapshot connected") return "已连接长桥账户快照";
      break;
    case "quotes":
      if (failing && detail.startsWith("Quote validation failed: ")) return quoteFailureZh(detail.slice("Quote validation failed: ".length));
      break;
    case "allocation":
      if (failing) {
        const match = /^(\S+) total, largest sleeve (\S+), max (\S+) per strategy$/.exec(detail);
        if (match) return `当前总分配 ${match[1]}，最大单策略 ${match[2]}，本地单策略上限 ${match[3]}。点击此项可直接调整。`;
      }
      break;
    case "notional":
      if (failing) {
        // A symbol has no blank: a detail that names no symbol keeps the default text.
        let match = /^(\S+) costs more than the single-order limit$/.exec(detail);
        if (match) return `${match[1]} 单股保护价已超过单笔订单金额上限`;
        match = /^(\S+) order quantity is not a whole number; automatic execution stopped$/.exec(detail);
        if (match) return `${match[1]} 订单数量非整数，已停止自动执行`;
      }
      break;
    case "instrument_universe":
      if (detail === nonStockPositionDetail) return "计划标的存在非股票持仓，需要人工核对后才能自动执行";
      break;
    case "release_stage":
      if (detail === "Broker environment will be verified after connection") return "连接券商后会确认当前构建是否支持该账户环境";
      if (failing) {
        if (detail === "Live automatic execution is disabled for this build") return releaseStageBuildDisabledZh;
        return detail ? `${texts.fail}：${detail}` : texts.fail;
      }
      break;
  }
  if (gate.status === "pass") return texts.pass;
  if (gate.status === "warn") return texts.warn ?? texts.fail;
  return texts.fail;
}

/** The gate unchanged for "en"; for "zh-CN" with its Chinese label and detail. */
export function localizeGate(gate: PreflightGate, locale: string): PreflightGate {
  if (locale !== "zh-CN") return gate;
  const texts = (gateTextsZh as Record<string, GateTextsZh | undefined>)[gate.id];
  if (!texts) return gate;
  return { ...gate, label: texts.label, detail: gateDetailZh(gate) };
}
