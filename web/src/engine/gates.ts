// The sixteen preflight gates that decide whether a plan may reach the broker, their texts in both
// languages, the execution mode, the kill-switch fingerprint of an approval and the version rule.

import { allocationBrokerType, allocationSession, type Allocation, type RiskLimits } from "./allocations";
import { enabledAllocationsSorted, isPositiveAmount, nonStockPositions, stockPositions, type ExecutionPlan } from "./planner";
import type { BrokerSnapshot, BrokerType } from "./ports/host";
import { recheckExecutionSignal } from "./recheck";
import { slicingIssueMessage } from "./slicing";
import { signalFor, type ExecutionSignal } from "./signals";
import { parseInstant } from "./time";
import { codeUnitSorted } from "./values";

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

// The refusals that the page adds to the gates: balances that cannot be sized against, and a
// non-stock position in a planned symbol, which the stock-only execution path cannot reconcile.
export const balancesUnavailableDetail = "Broker net liquidation and total cash must be positive amounts";
export const nonStockPositionDetail = "A planned symbol has a non-stock position and requires manual reconciliation";

function gate(id: PreflightGateId, label: string, status: GateStatus, detail: string): PreflightGate {
  return { id, label, status, detail };
}

function isMissingValue(value: unknown): boolean {
  return value === undefined || value === null;
}

function toMs(now: PreflightInput["now"]): number {
  if (now === undefined) return Date.now();
  return parseInstant(now) ?? Date.now();
}

/** Evaluates all sixteen gates in their fixed order. Never fails. */
export function evaluatePreflightGates(input: PreflightInput): PreflightGate[] {
  const now = toMs(input.now);
  const account = input.account ?? null;
  const killSwitch = input.killSwitch ?? null;
  const plan = input.plan;
  const rows = Array.isArray(plan?.rows) ? plan.rows : [];
  const strategies = enabledAllocationsSorted(input.allocations);
  const n = strategies.length;
  const executionStrategies = enabledAllocationsSorted(input.executionAllocations ?? input.allocations);
  const g = input.executionSession || (executionStrategies.length > 0 ? allocationSession(executionStrategies[0]) : "regular");
  const clock = account?.marketClock;
  const h = account ? clock?.session || (clock?.isOpen === true ? "regular" : "closed") : "closed";
  const openForPlan = g === "regular" ? clock?.isOpen === true && h === "regular" : h === g;
  const signalMap = input.signalsByStrategyId ?? {};
  const present = strategies.map((a) => signalFor(signalMap, a.strategyId)).filter((s): s is ExecutionSignal => !!s);
  const missing = n - present.length;
  const allowlist = new Set<string>();
  for (const signal of present) for (const symbol of Array.isArray(signal.allowedInstruments) ? signal.allowedInstruments : []) allowlist.add(symbol);
  const ordered = rows.filter((row) => row.quantity > 0);
  const orderedSymbols = ordered.map((row) => row.symbol);
  const pricedSymbols = rows.map((row) => row.symbol);
  const gates: PreflightGate[] = [];

  // 1. auth
  gates.push(
    input.authenticated
      ? gate("auth", "Authenticated session", "pass", "Local client has an authenticated session")
      : gate("auth", "Authenticated session", "fail", "Login required"),
  );

  // 2. strategy
  const selected = Array.isArray(input.selectedStrategies) ? input.selectedStrategies : [];
  const disabled = new Set(killSwitch?.disabledStrategyIds ?? []);
  const strategyOk =
    n > 0 &&
    strategies.every((a) => selected.some((s) => s.id === a.strategyId)) &&
    selected.every((s) => s.executionAvailable === true) &&
    strategies.every((a) => !disabled.has(a.strategyId));
  gates.push(
    strategyOk
      ? gate("strategy", "Executable strategy access", "pass", `${n} selected ${n === 1 ? "strategy is" : "strategies are"} available for desktop execution`)
      : gate("strategy", "Executable strategy access", "fail", "One or more selected strategies are unavailable"),
  );

  // 3. strategy_sessions
  gates.push(
    executionStrategies.some((a) => allocationSession(a) !== g)
      ? gate("strategy_sessions", "Strategy trading sessions", "fail", "All strategies in the due execution group must use the same execution session")
      : gate("strategy_sessions", "Strategy trading sessions", "pass", `The due strategy group uses the ${g} execution session`),
  );

  // 4. kill_switch
  let killDetail: string;
  let killOk = false;
  if (!killSwitch) killDetail = "Kill-switch state unavailable";
  else if (compareVersions(gateClientVersion, killSwitch.minClientVersion) < 0) killDetail = "Client version is below the required minimum";
  else if (killSwitch.globalExecutionDisabled !== false) killDetail = "Global execution disabled";
  else {
    killDetail = "Server gate allows execution";
    killOk = true;
  }
  gates.push(gate("kill_switch", "Server execution gate", killOk ? "pass" : "fail", killDetail));

  // 5. signal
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
  const label5 = "Strategy signal status";
  if (missing > 0) gates.push(gate("signal", label5, "fail", `Strategy states resolved ${n - missing}/${n}`));
  else if (expired) gates.push(gate("signal", label5, "fail", "Signal expired"));
  else if (revoked) gates.push(gate("signal", label5, "fail", "Signal revoked"));
  else if (recheckMessage) gates.push(gate("signal", label5, "fail", `Signal validation failed: ${recheckMessage}`));
  else gates.push(gate("signal", label5, n > 0 ? "pass" : "fail", `${present.length} signed target(s) are available`));

  // 6. broker
  const label6 = "Broker connection";
  if (!input.brokerConnected || !account) gates.push(gate("broker", label6, "fail", "Broker account snapshot unavailable"));
  else if (!isPositiveAmount(account.netLiquidation) || !isPositiveAmount(account.totalCashValue)) {
    gates.push(gate("broker", label6, "fail", balancesUnavailableDetail));
  } else if (account.brokerType === "longbridge") gates.push(gate("broker", label6, "pass", "Longbridge account snapshot connected"));
  else gates.push(gate("broker", label6, "pass", `IBKR Gateway/TWS ${account.accountEnvironment || "account"} snapshot connected`));

  // 7. market
  if (openForPlan) {
    gates.push(
      gate(
        "market",
        "Trading hours",
        "pass",
        g === "regular" ? "U.S. regular trading hours are open" : `IBKR ${g} session matches the strategy execution session`,
      ),
    );
  } else gates.push(gate("market", "Trading hours", "fail", `IBKR ${h} session does not match the strategy ${g} session`));

  // 8. quotes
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
        else if (type === "delayed" && g !== "regular") failure = `${symbol} delayed market data cannot authorize ${g} execution`;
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
  if (quoteFailure) gates.push(gate("quotes", "Order pricing", "fail", `Quote validation failed: ${quoteFailure}`));
  else if (anyDelayed) {
    gates.push(
      gate("quotes", "Order pricing", "warn", "Delayed regular-session quotes are accepted for sizing; orders will use the market order path with a 3% reserve"),
    );
  } else gates.push(gate("quotes", "Order pricing", "pass", "Quotes are under five minutes old"));

  // 9. allocation
  const total = strategies.reduce((sum, a) => sum + a.allocationPercent, 0);
  const largest = strategies.reduce((max, a) => Math.max(max, a.allocationPercent), 0);
  const maxAllocation = input.riskLimits.maxAllocationPercent;
  const allocationOk = n > 0 && total <= 100 && strategies.every((a) => a.allocationPercent <= maxAllocation);
  gates.push(
    gate(
      "allocation",
      "Allocation limits",
      allocationOk ? "pass" : "fail",
      `${formatPercent(total)} total, largest sleeve ${formatPercent(largest)}, max ${formatPercent(maxAllocation)} per strategy`,
    ),
  );

  // 10. cash
  const cashValue = account?.totalCashValue;
  const cash = typeof cashValue === "number" && Number.isFinite(cashValue) ? Math.max(0, cashValue) : 0;
  const buys = plan?.totalBuyNotional ?? 0;
  const sells = plan?.totalSellNotional ?? 0;
  if (buys <= cash + cashTolerance) gates.push(gate("cash", "Cash-only funding", "pass", `Buys ${formatUsdWhole(buys)} are covered by current cash`));
  else if (buys <= cash + sells + cashTolerance) {
    gates.push(gate("cash", "Cash-only funding", "warn", "Sell orders must fill and cash must be refreshed before any buy order is submitted"));
  } else {
    gates.push(
      gate("cash", "Cash-only funding", "fail", `Buys ${formatUsdWhole(buys)} exceed cash plus expected sell proceeds ${formatUsdWhole(cash + sells)}`),
    );
  }

  // 11. notional
  const children = Array.isArray(plan?.childOrders) ? plan.childOrders : [];
  const largestChild = children.reduce((max, child) => Math.max(max, child.notional), 0);
  if (plan?.slicingIssue) {
    gates.push(gate("notional", "Single-order sizing", "fail", slicingIssueMessage(plan.slicingIssue)));
  } else {
    gates.push(
      gate(
        "notional",
        "Single-order sizing",
        largestChild <= input.riskLimits.maxSingleOrderNotional ? "pass" : "fail",
        `Largest child order ${formatUsdWhole(largestChild)}, ${children.length} child order(s)`,
      ),
    );
  }

  // 12. instrument_universe
  const label12 = "ETF long-only universe";
  const plannedSymbols = new Set(pricedSymbols);
  if (nonStockPositions(account).some((p) => plannedSymbols.has(p.symbol))) {
    gates.push(gate("instrument_universe", label12, "fail", nonStockPositionDetail));
  } else if (stockPositions(account).some((p) => p.quantity < 0 && allowlist.has(p.symbol))) {
    gates.push(gate("instrument_universe", label12, "fail", "A managed symbol has a short position and requires manual reconciliation"));
  } else if (orderedSymbols.some((symbol) => !allowlist.has(symbol))) {
    gates.push(gate("instrument_universe", label12, "fail", "Plan contains a symbol outside the signed allowlist"));
  } else gates.push(gate("instrument_universe", label12, "pass", "All planned orders are in the signal allowlist"));

  // 13. open_orders
  const label13 = "Duplicate-order protection";
  const openOrders = Array.isArray(account?.openOrders) ? account!.openOrders : [];
  const orderedSet = new Set(orderedSymbols);
  if (account?.openOrdersUnknown === true) gates.push(gate("open_orders", label13, "fail", "Related open orders must be checked immediately before submission"));
  else if (openOrders.some((order) => orderedSet.has(order?.symbol))) gates.push(gate("open_orders", label13, "fail", "An open broker order overlaps a planned symbol"));
  else gates.push(gate("open_orders", label13, "pass", "No conflicting broker orders in the snapshot"));

  // 14. intent
  const label14 = "Duplicate intent block";
  if (input.unresolvedAccountBatch) gates.push(gate("intent", label14, "fail", "An earlier local execution batch for this broker account is unresolved"));
  else if ((input.existingIntentIds ?? []).includes(plan?.intentId)) {
    gates.push(gate("intent", label14, "fail", "This signal/account/schedule intent already exists locally"));
  } else gates.push(gate("intent", label14, "pass", "Intent ID is new on this Mac"));

  // 15. confirmation
  const confirmation =
    ordered.length === 0
      ? "No planned orders currently require confirmation"
      : input.executionMode === "read_only"
        ? "Read-only mode will not submit orders"
        : "The current mode's confirmation requirement is met";
  gates.push(gate("confirmation", "User confirmation", "pass", confirmation));

  // 16. release_stage
  const label16 = "Release stage";
  if (input.executionMode === "read_only") gates.push(gate("release_stage", label16, "pass", "Current release stage permits this mode"));
  else if (!account) gates.push(gate("release_stage", label16, "pass", "Broker environment will be verified after connection"));
  else if (account.accountEnvironment === "paper") gates.push(gate("release_stage", label16, "pass", "Automatic execution is enabled for the connected IBKR paper account"));
  else if (input.liveExecutionEnabled) {
    gates.push(gate("release_stage", label16, "pass", "Automatic execution is enabled for this production IBKR live account"));
  } else {
    const status: GateStatus = account.accountEnvironment === "live" ? "fail" : "pass";
    gates.push(gate("release_stage", label16, status, "Live automatic execution is disabled for this build"));
  }

  return gates;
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
      if (detail === balancesUnavailableDetail) return "券商账户净值或现金不是有效正数，自动下单已阻止";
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
