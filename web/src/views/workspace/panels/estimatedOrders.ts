// The estimated orders of the orders tab: the broker's strategies grouped by session and time, each
// group planned by the engine's planner on the positions the earlier groups would leave, and the
// texts of a group's summary, outcome and order lines. Nothing here is submitted or stored.
import {
  allocationBrokerType,
  buildRebalancePlan,
  collectExecutionSymbols,
  effectiveSchedule,
  expectedQuantityAfter,
  formatPercent,
  formatUsdWhole,
  scheduleState,
  wholeShareTolerance,
  type Allocation,
  type BrokerSnapshot,
  type BrokerType,
  type ExecutionPlan,
  type ExecutionSession,
  type ExecutionSignal,
  type PlanRow,
  type RiskLimits,
  type RunOutcome,
  type ScheduleState,
  type SlicingIssue,
} from "../../../engine";
import { formatUsd } from "../../../host/bridge";
import { pick } from "../../../i18n/copy";
import type { WorkspaceCopy } from "../../../i18n/workspaceCopy";
import { formatDuration, formatEasternDateTime, formatQuantity } from "../../shared/format";
import { strategyStatusBadge, type StrategyIssue, type WorkspaceStrategy } from "../workspaceModel";

export interface PreviewInput {
  account: BrokerSnapshot | null;
  allocations: readonly Allocation[];
  brokerType: BrokerType | null | undefined;
  latestSignalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
  signalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
  signalIssuesByStrategyId: Readonly<Record<string, StrategyIssue | undefined>>;
  selectedStrategies: readonly WorkspaceStrategy[];
  riskLimits: RiskLimits;
  copy: WorkspaceCopy;
  nowMs: number;
}

export interface PreviewRow {
  allocation: Allocation;
  signal: ExecutionSignal | null;
  state: string | null;
  strategy: WorkspaceStrategy;
  targetCapital: number;
  usesLatestPreview: boolean;
}

export interface PreviewGroup {
  key: string;
  plan: ExecutionPlan;
  rows: PreviewRow[];
  session: ExecutionSession;
  time: string;
}

const sessionOrder: Record<string, number> = { pre_market: 0, regular: 1, after_hours: 2, overnight: 3 };

export const previewUserId = "local-strategy-schedule-preview";

/** The groups of the broker's strategies in display order, each with its plan. */
export function schedulePreviewGroups(input: PreviewInput): PreviewGroup[] {
  const broker: BrokerType = input.brokerType ?? input.account?.brokerType ?? "ibkr";
  const byStrategy = new Map(input.allocations.filter((a) => allocationBrokerType(a) === broker).map((a) => [a.strategyId, a]));
  const net = input.account?.netLiquidation ?? 0;
  const buffer = input.riskLimits.cashBufferPercent;
  const rows: PreviewRow[] = [];
  for (const strategy of input.selectedStrategies) {
    const stored = byStrategy.get(strategy.id);
    if (!stored || !stored.enabled || !(stored.allocationPercent > 0)) continue;
    const latest = input.latestSignalsByStrategyId[strategy.id] ?? null;
    const adopted = input.signalsByStrategyId[strategy.id] ?? null;
    const signal = latest ?? adopted;
    const usesLatestPreview = latest !== null && latest.signalId !== adopted?.signalId;
    const issue = input.signalIssuesByStrategyId[strategy.id];
    let state: string | null = null;
    if (stored.paused) state = input.copy.paused;
    else if (issue) state = strategyStatusBadge(strategy, signal, issue, input.copy, input.nowMs).label;
    else if (usesLatestPreview) state = input.copy.waitingForSchedule;
    else if (!signal) state = input.copy.missingStrategyTarget;
    rows.push({
      allocation: { ...effectiveSchedule(stored, latest), strategyName: strategy.name },
      signal,
      state,
      strategy,
      targetCapital: (((Number.isFinite(net) ? (net as number) : 0) * stored.allocationPercent) / 100) * (1 - buffer / 100),
      usesLatestPreview,
    });
  }
  rows.sort(
    (a, b) =>
      (sessionOrder[a.allocation.executionSession ?? "regular"] ?? 1) - (sessionOrder[b.allocation.executionSession ?? "regular"] ?? 1) ||
      (a.allocation.scheduledTime ?? "").localeCompare(b.allocation.scheduledTime ?? "") ||
      a.strategy.name.localeCompare(b.strategy.name),
  );
  const groups: Omit<PreviewGroup, "plan">[] = [];
  for (const row of rows) {
    const session = (row.allocation.executionSession ?? "regular") as ExecutionSession;
    const time = row.allocation.scheduledTime ?? "";
    const last = groups[groups.length - 1];
    if (last && last.session === session && last.time === time) last.rows.push(row);
    else groups.push({ key: `${session}|${time}`, rows: [row], session, time });
  }

  let working: Record<string, ExecutionSignal> = {};
  for (const [id, signal] of Object.entries(input.signalsByStrategyId)) if (signal) working[id] = signal;
  const snapshot: BrokerSnapshot | null = input.account ? { ...input.account, positions: input.account.positions.map((p) => ({ ...p })) } : null;
  return groups.map((group) => {
    const previous = working;
    working = { ...working };
    for (const row of group.rows) if (!row.allocation.paused && row.signal) working[row.strategy.id] = row.signal;
    const executionSymbols = collectExecutionSymbols(
      group.rows.map((row) => row.strategy.id),
      previous,
      working,
    );
    const plan = buildRebalancePlan({
      userId: previewUserId,
      brokerType: snapshot?.brokerType ?? "ibkr",
      account: snapshot ? { ...snapshot, positions: snapshot.positions.map((p) => ({ ...p })) } : null,
      signalsByStrategyId: working,
      allocations: rows.filter((row) => working[row.strategy.id]).map((row) => row.allocation),
      executionSymbols,
      riskLimits: input.riskLimits,
      scheduledAt: `strategy-schedule-preview:${group.key}`,
    });
    if (snapshot && !plan.slicingIssue) carryPositionsForward(snapshot, plan.rows);
    return { ...group, plan };
  });
}

/** The positions an executed plan would leave; cash and the other balances stay as they are. */
export function carryPositionsForward(snapshot: BrokerSnapshot, rows: readonly PlanRow[]): void {
  for (const row of rows) {
    if (row.side === "hold" || !(row.quantity > 0)) continue;
    const projected = expectedQuantityAfter(row);
    const index = snapshot.positions.findIndex((position) => position.symbol === row.symbol);
    if (projected <= wholeShareTolerance) {
      if (index >= 0) snapshot.positions.splice(index, 1);
      continue;
    }
    const averageCost = index >= 0 && snapshot.positions[index].averageCost != null ? snapshot.positions[index].averageCost : row.quote;
    const position = { ...(index >= 0 ? snapshot.positions[index] : {}), symbol: row.symbol, quantity: projected, averageCost };
    if (index >= 0) snapshot.positions[index] = position;
    else snapshot.positions.push(position);
  }
}

// ---- A group's texts ----------------------------------------------------------------------------

export function orderRows(plan: Pick<ExecutionPlan, "rows">): PlanRow[] {
  return plan.rows.filter((row) => row.side !== "hold" && row.quantity > 0);
}

/** Child orders per symbol, in plan order. */
export function childCountsBySymbol(plan: Pick<ExecutionPlan, "childOrders">): Map<string, number> {
  const counts = new Map<string, number>();
  for (const child of plan.childOrders) counts.set(child.symbol, (counts.get(child.symbol) ?? 0) + 1);
  return counts;
}

/** The run outcome of the group at the current boundary: one key per row, compared as sorted lists. */
export function groupRunOutcome(outcomes: readonly RunOutcome[], rows: readonly PreviewRow[], schedule: ScheduleState): RunOutcome | null {
  if (schedule.state !== "active_window" && schedule.state !== "completed_today" && schedule.state !== "missed_today") return null;
  const wanted = rows.map((row) => `${row.strategy.id}@${schedule.currentBoundaryId}`).sort();
  return (
    outcomes.find((outcome) => {
      const ids = [...(outcome.boundaryIds ?? [])].sort();
      return ids.length === wanted.length && ids.every((id, index) => id === wanted[index]);
    }) ?? null
  );
}

export function isUnsubmittedOutcome(outcome: RunOutcome | null): boolean {
  return outcome?.status === "blocked" || outcome?.status === "skipped";
}

export function runOutcomeLabel(status: string, locale: string): string {
  switch (status) {
    case "blocked":
      return pick(locale, "Not executed", "本次未执行");
    case "no_trade":
      return pick(locale, "No trade required", "本次无需交易");
    case "preparing":
      return pick(locale, "Preparing execution", "准备执行");
    case "submitted":
      return pick(locale, "Submitted to broker", "已提交券商执行");
    default:
      return pick(locale, "Execution window missed", "已错过执行窗口");
  }
}

export function runOutcomeLine(outcome: RunOutcome, schedule: ScheduleState | null, locale: string): string {
  const recorded = formatEasternDateTime(outcome.recordedAt, locale);
  if (outcome.status === "skipped" && schedule) {
    const boundary = formatEasternDateTime(schedule.currentBoundaryId, locale);
    return pick(locale, `Scheduled ${boundary} not executed · Recorded at ${recorded}`, `${boundary} 未执行 · 系统于 ${recorded} 记录`);
  }
  return `${runOutcomeLabel(outcome.status, locale)} · ${recorded}`;
}

const outcomeWords = ["未执行", "无需交易", "准备执行", "已提交券商执行", "Not executed", "No trade", "Preparing execution", "Submitted for broker execution"];

/** The outcome's message without its leading status word, the colon after it and the spaces that follow. */
export function outcomeMessageBody(message: string): string {
  const lower = message.toLowerCase();
  for (const word of outcomeWords) {
    if (!lower.startsWith(word.toLowerCase())) continue;
    const rest = message.slice(word.length);
    const colon = /^[:：]/.test(rest) ? rest.slice(1) : rest;
    return colon.replace(/^\s+/, "");
  }
  return message;
}

/** The fractional part a projected holding keeps out of automatic orders; 0 for a whole number. */
export function fractionalTail(quantity: number): number {
  const nearest = Math.round(quantity);
  if (Math.abs(quantity - nearest) <= wholeShareTolerance) return 0;
  return Math.abs(quantity - Math.trunc(quantity));
}

export function slicingIssueText(issue: Pick<SlicingIssue, "code"> & { symbol?: string | null }, locale: string): string {
  const prefix = issue.symbol ? `${issue.symbol}: ` : "";
  const text =
    issue.code === "non_integer_order_quantity"
      ? pick(locale, "Order quantity is not a whole number; automatic execution stopped", "订单数量非整数，已停止自动执行")
      : pick(locale, "One protected share exceeds the single-order limit", "单股保护价已超过单笔上限");
  return `${prefix}${text}`;
}

export interface GroupSummary {
  count: string;
  headline: string;
  detail: string;
}

/** The summary of a group: its strategy count, what it will do, and the line below. */
export function groupSummary(
  group: PreviewGroup,
  outcome: RunOutcome | null,
  copy: WorkspaceCopy,
  locale: string,
): GroupSummary {
  const zh = locale === "zh-CN";
  const n = group.rows.length;
  const count = zh ? `${n} 个策略` : `${n} ${n === 1 ? "strategy" : "strategies"}`;
  const orders = orderRows(group.plan);
  const awaitingQuotes = group.plan.rows.some((row) => row.reason === "missing_quote");
  const waitingSignal = group.rows.some((row) => !row.allocation.paused && !row.signal);
  let headline: string;
  let detail: string;
  if (waitingSignal) {
    headline = copy.waitingForSignal;
    detail = copy.waitingForSignalDetail;
  } else if (orders.length > 0) {
    const k = orders.length;
    headline = isUnsubmittedOutcome(outcome)
      ? zh
        ? `${k} 笔未提交预览`
        : `${k} ${k === 1 ? "unsubmitted preview" : "unsubmitted previews"}`
      : zh
        ? `${k} 笔预计净订单`
        : `${k} ${k === 1 ? "estimated net order" : "estimated net orders"}`;
    const gross = formatUsdWhole(group.plan.totalBuyNotional + group.plan.totalSellNotional);
    detail = `${gross} · ${group.plan.childOrders.length} ${copy.childOrders} · ${formatDuration(group.plan.estimatedPacingSeconds, locale)}`;
  } else if (awaitingQuotes) {
    headline = pick(locale, "Awaiting quotes", "待刷新行情");
    detail = pick(locale, "Estimated orders are calculated after the preflight quote refresh", "执行前获取行情后计算预计订单");
  } else {
    headline = copy.noChange;
    detail = copy.portfolioAtTarget;
  }
  return { count, headline, detail };
}

export interface OrderActionText {
  side: "buy" | "sell" | "hold" | "none";
  line: string;
  note: string;
  tail: string | null;
}

/** The "Estimated trade" line of a plan row. */
export function orderActionText(row: PlanRow, unsubmitted: boolean, riskLimits: RiskLimits, copy: WorkspaceCopy, locale: string, sideLabel: (side: string) => string): OrderActionText {
  const zh = locale === "zh-CN";
  if (!(row.quote > 0)) {
    return {
      side: "none",
      line: `${row.symbol} · ${pick(locale, "Awaiting quote", "等待行情")}`,
      note: pick(locale, "Calculated after the preflight quote refresh", "执行前刷新行情后计算买卖"),
      tail: null,
    };
  }
  const projected = expectedQuantityAfter(row);
  const tailValue = fractionalTail(projected);
  const tail =
    tailValue > 0
      ? pick(
          locale,
          `Projected holding ${formatQuantity(projected, locale)}; the ${formatQuantity(tailValue, locale)} fractional tail is excluded from automatic orders`,
          `预计执行后 ${formatQuantity(projected, locale)} 数量；${formatQuantity(tailValue, locale)} 小数尾仓不参与自动订单`,
        )
      : null;
  if (row.side !== "hold" && row.quantity > 0) {
    const prefix = unsubmitted ? pick(locale, "Not submitted · ", "未提交 · ") : "";
    const line = `${row.symbol} · ${prefix}${sideLabel(row.side)} ${formatQuantity(row.quantity, locale)} ${copy.qty}`;
    const notional = formatUsdWhole(row.notional);
    const market = row.orderType === "market";
    const note = market
      ? `${notional} · ${pick(locale, "Delayed-price estimate · Market order", "延迟行情估算 · 市价单")}`
      : `${notional} · ${pick(locale, "Limit", "限价")} ${formatUsd(row.limitPrice)}`;
    return { side: row.side, line, note, tail };
  }
  let note: string;
  if (row.reason === "whole_share_rounding") {
    note = pick(locale, "Difference is under one share; the fractional tail is excluded from automatic orders", "差额不足 1 股，小数尾仓不参与自动订单");
  } else if (row.reason === "below_minimum_rebalance_notional") {
    const amount = formatUsdWhole(row.suppressedNotional ?? 0);
    const minimum = formatUsdWhole(riskLimits.minimumRebalanceNotional);
    note = zh ? `预计调仓 ${amount}，低于 ${minimum} 最小调仓金额` : `Estimated rebalance ${amount} is below the ${minimum} minimum`;
  } else {
    const difference = formatQuantity(Math.abs(row.targetQuantity - row.currentQuantity), locale);
    const drift = riskLimits.driftPercent;
    note = zh ? `相差 ${difference} 数量 · 低于 ${drift}% 漂移阈值` : `Difference ${difference} · below the ${drift}% drift threshold`;
  }
  return { side: "hold", line: `${row.symbol} · ${copy.noChange}`, note, tail };
}

/** A notional's share of the account in percent; "--" without a quote (when one is needed) or an account value. */
export function accountShare(notional: number, netLiquidation: number | null | undefined, quote = 1): string {
  if (!(quote > 0) || typeof netLiquidation !== "number" || !(netLiquidation > 0)) return "--";
  return formatPercent((notional / netLiquidation) * 100);
}
