// The records of running a prepared execution, as pure functions: the texts of a blocked, no-trade,
// preparing, submitted and failed run in both languages, the strategies a run concerns, and the
// run-log entries of its plan, its progress, its result and its failure.

import { brokerDisplayName } from "./brokerAdapters";
import { formatUsdWhole, localizeGate, type PreflightGate } from "./gates";
import { hasBrokerOrderId, isNoSubmissionMessage } from "./ledger";
import type { ExecutionIntent, Locale, RiskLimits, RunLogKind, RunLogLevel, RunOutcomeStatus, StrategyRunLog } from "./model";
import { wholeShareTolerance, type ExecutionPlan } from "./planner";
import type { BrokerType, ChildOrderResult, ExecutionProgress, ExecutionResult } from "./ports/host";
import { makeRunLogEntry } from "./runLog";
import { isOrderStatusUpdate, orderLogDetails, orderLogId, orderLogLevel } from "./runLogHistory";
import { planSummary } from "./runLogTexts";
import { isoInstant, parseInstant } from "./time";
import { compareCodeUnits } from "./values";

/** "Not executed: " and the failing gates' details in gate order, in the page's language. */
export function blockedRunMessage(failing: readonly PreflightGate[], locale: Locale): string {
  const details = failing.map((gate) => localizeGate(gate, locale).detail);
  return locale === "zh-CN" ? `未执行：${details.join("；")}` : `Not executed: ${details.join("; ")}`;
}

/** True when some row of the plan trades. */
export function planHasOrders(plan: Pick<ExecutionPlan, "rows">): boolean {
  return plan.rows.some((row) => row.side !== "hold" && row.quantity > 0);
}

/** A limit written as a plain number (1, 0.5). */
function plainNumber(value: number): string {
  return String(value);
}

/** Why a plan of holds only does not trade. */
export function noTradeMessage(plan: Pick<ExecutionPlan, "rows">, limits: Pick<RiskLimits, "minimumRebalanceNotional" | "driftPercent">, locale: Locale): string {
  const zh = locale === "zh-CN";
  if (plan.rows.some((row) => row.reason === "below_minimum_rebalance_notional")) {
    const minimum = formatUsdWhole(limits.minimumRebalanceNotional);
    return zh ? `无需交易：预计调仓金额低于 ${minimum} 最小调仓金额` : `No trade: the estimated rebalance is below the ${minimum} minimum`;
  }
  const drift = plainNumber(limits.driftPercent);
  if (plan.rows.some((row) => Math.abs(row.currentQuantity - Math.round(row.currentQuantity)) > wholeShareTolerance)) {
    return zh
      ? `无需整数股交易：剩余差额不足 1 股或未超过 ${drift}% 漂移阈值；小数尾仓保持不变`
      : `No whole-share trade: the remaining difference is under one share or within the ${drift}% drift threshold; the fractional tail remains unchanged`;
  }
  return zh
    ? `无需交易：账户持仓已达到组合目标，或偏差未超过 ${drift}% 漂移阈值`
    : `No trade: account positions match the portfolio target or remain within the ${drift}% drift threshold`;
}

/** The outcome a run writes when it stores its intent, before anything is sent. */
export function preparingRunMessage(broker: BrokerType, locale: Locale): string {
  const name = brokerDisplayName(broker);
  return locale === "zh-CN" ? `准备执行：正在刷新 ${name} 账户状态，尚未提交订单` : `Preparing execution: refreshing the ${name} account; no order has been submitted`;
}

/** The outcome of the first progress message. */
export function submittedProgressMessage(broker: BrokerType, locale: Locale): string {
  const name = brokerDisplayName(broker);
  return locale === "zh-CN" ? `已提交券商执行：${name} 已返回订单号` : `Submitted for broker execution: ${name} returned an order ID`;
}

function reconciliationMessage(message: string, locale: Locale): string {
  return locale === "zh-CN" ? `券商结果待核对：${message}` : `Broker outcome requires reconciliation: ${message}`;
}

/** The outcome of a run that ended before any order reached the broker, naming that broker. */
export function notSubmittedMessage(message: string, broker: BrokerType, locale: Locale): string {
  const name = brokerDisplayName(broker);
  return locale === "zh-CN" ? `未执行：${message}；未提交任何 ${name} 订单` : `Not executed: ${message}; no order was submitted to ${name}`;
}

/**
 * Why a batch settles as never submitted when its page ended after storing it and before handing it
 * to the desktop host (the host, asked by the next page, never received it): the ledger's and the
 * run log's text, in English as the host's texts are.
 */
export const neverReceivedReason = "the page ended before it handed this batch to the desktop host, which never received it";
/** The run-log entry's `reason` of such a batch; the entry's text is made in the page's language. */
export const neverReceivedReasonCode = "page_ended_before_host_call";

/** The same reason in the page's language. */
export function neverReceivedReasonText(locale: Locale): string {
  return locale === "zh-CN" ? "页面在将本批次交给桌面主机之前已结束，主机从未收到该批次" : neverReceivedReason;
}

/** The audit line of such a batch. */
export function neverReceivedAudit(intentId: string, broker: BrokerType, locale: Locale): string {
  const name = brokerDisplayName(broker);
  return locale === "zh-CN"
    ? `执行批次 ${intentId} 未到达桌面主机：页面在交出该批次之前已结束；已按未提交关闭，未提交任何 ${name} 订单，不再阻止自动执行`
    : `Execution batch ${intentId} never reached the desktop host: the page ended before handing it over; it was closed as not submitted, no order was submitted to ${name}, and it no longer blocks automatic execution`;
}

export interface ResultRecord {
  /** Orders the result lists. */
  count: number;
  noSubmission: boolean;
  finalKind: RunLogKind;
  finalLevel: RunLogLevel;
  outcomeStatus: RunOutcomeStatus;
  outcomeMessage: string;
  outcomeAuditLevel: "info" | "error";
  auditLevel: "info" | "error";
}

/** The outcome of a run whose orders reached the broker: how many, and how the batch ended. */
function createdOrdersMessage(broker: BrokerType, count: number, message: string, locale: Locale): string {
  const name = brokerDisplayName(broker);
  return locale === "zh-CN" ? `已提交券商执行：${name} 已创建 ${count} 笔订单；${message}` : `Submitted for broker execution: ${name} created ${count} order(s); ${message}`;
}

/**
 * The outcome of a batch that reconciliation settled, as the run's own result would have written
 * it (a page loaded again during the run never receives that result): the orders the broker took
 * and, when every child filled, the broker's completion text for the account's environment; else
 * the batch's own settlement text.
 */
export function settledBatchMessage(
  intent: Pick<ExecutionIntent, "brokerType" | "children" | "message">,
  environment: "paper" | "live" | null,
  locale: Locale,
): string {
  const count = intent.children.filter(hasBrokerOrderId).length;
  const complete = intent.children.length > 0 && intent.children.every((child) => child.filledQuantity >= child.requestedQuantity);
  let ending = intent.message ?? "";
  if (complete && intent.brokerType === "longbridge") ending = "Live Longbridge rebalance completed";
  else if (complete && environment === "paper") ending = "Paper rebalance completed";
  else if (complete && environment === "live") ending = "Live rebalance completed";
  return createdOrdersMessage(intent.brokerType, count, ending, locale);
}

/** What the host's final result records. */
export function resultRecord(result: Pick<ExecutionResult, "status" | "message" | "sellOrders" | "buyOrders">, broker: BrokerType, locale: Locale): ResultRecord {
  const count = (result.sellOrders?.length ?? 0) + (result.buyOrders?.length ?? 0);
  const noSubmission = count === 0 && isNoSubmissionMessage(result.message);
  const filled = result.status === "filled";
  let finalKind: RunLogKind;
  if (filled) finalKind = "execution_completed";
  else if (noSubmission) finalKind = "execution_failed";
  else if (count === 0) finalKind = "execution_unresolved";
  else finalKind = "execution_failed";
  const finalLevel: RunLogLevel = filled ? "success" : finalKind === "execution_unresolved" ? "warn" : "error";
  const outcomeStatus: RunOutcomeStatus = noSubmission ? "blocked" : "submitted";
  let outcomeMessage: string;
  if (count > 0 || filled) {
    outcomeMessage = createdOrdersMessage(broker, count, result.message, locale);
  } else if (noSubmission) {
    outcomeMessage = notSubmittedMessage(result.message, broker, locale);
  } else {
    outcomeMessage = reconciliationMessage(result.message, locale);
  }
  return {
    count,
    noSubmission,
    finalKind,
    finalLevel,
    outcomeStatus,
    outcomeMessage,
    outcomeAuditLevel: outcomeStatus === "submitted" && filled ? "info" : "error",
    auditLevel: filled ? "info" : "error",
  };
}

/** The outcome of a failed persist or execute call: unresolved ("submitted") or not sent ("blocked"). */
export function failureOutcome(error: string, broker: BrokerType, unresolved: boolean, locale: Locale): { status: RunOutcomeStatus; message: string } {
  return unresolved ? { status: "submitted", message: reconciliationMessage(error, locale) } : { status: "blocked", message: notSubmittedMessage(error, broker, locale) };
}

/** The due strategies and every strategy that contributes to a row of the plan, sorted. */
export function intentStrategyIds(dueIds: readonly string[], plan: Pick<ExecutionPlan, "rows">): string[] {
  const ids = new Set(dueIds);
  for (const row of plan.rows) for (const contribution of row.strategyContributions ?? []) ids.add(contribution.strategyId);
  return [...ids].sort(compareCodeUnits);
}

export interface RunLogContext {
  intentId: string;
  brokerType: BrokerType;
  /** The strategies every entry of the run is written for, in the intent's order. */
  loggedStrategyIds: readonly string[];
  now: number;
  /** The service's time minus this machine's, to put the host's times on the engine's clock. */
  serverClockOffset: number;
}

/**
 * A time the host stamped, which is this machine's clock, moved onto the engine's server-corrected
 * clock, so that the host's entries and the page's own ones read in the order they happened. A text
 * that does not read as an instant is kept as it is.
 */
export function hostTimeOnEngineClock(at: string, serverClockOffset: number): string {
  const ms = parseInstant(at);
  return ms === null ? at : isoInstant(ms + serverClockOffset);
}

function merged(context: RunLogContext): boolean {
  return context.loggedStrategyIds.length > 1;
}

/** One "execution_plan_ready" entry per logged strategy. */
export function planEntries(context: RunLogContext, plan: ExecutionPlan, at: string): StrategyRunLog[] {
  return context.loggedStrategyIds.map((strategyId) =>
    makeRunLogEntry(
      {
        id: `strategy_log_${context.intentId}_${strategyId}_plan`,
        at,
        strategyId,
        brokerType: context.brokerType,
        type: "execution_plan_ready",
        level: "info",
        details: { orderCount: plan.childOrders.length, mergedPortfolio: merged(context), planSummary: planSummary(plan) },
        executionIntentId: context.intentId,
      },
      context.now,
    ),
  );
}

type OrderFields = Pick<
  ExecutionProgress,
  "childId" | "status" | "filledQuantity" | "orderId" | "symbol" | "side" | "requestedQuantity" | "averageFillPrice" | "limitPrice" | "message"
> & { orderType?: string };

/** The order entries of one report, at the host's time `hostAt` moved onto the engine's clock. */
function orderEntries(context: RunLogContext, order: OrderFields, hostAt: string, type: RunLogKind): StrategyRunLog[] {
  const at = hostTimeOnEngineClock(hostAt, context.serverClockOffset);
  return context.loggedStrategyIds.map((strategyId) =>
    makeRunLogEntry(
      {
        id: orderLogId(context.intentId, strategyId, order.childId, order.status, order.filledQuantity, order.orderId),
        at,
        strategyId,
        brokerType: context.brokerType,
        type,
        level: orderLogLevel(order.status),
        details: orderLogDetails({
          symbol: order.symbol,
          side: order.side,
          quantity: order.requestedQuantity,
          filledQuantity: order.filledQuantity,
          averageFillPrice: order.averageFillPrice,
          limitPrice: order.limitPrice,
          orderType: order.orderType ?? "LMT",
          orderId: order.orderId,
          status: order.status,
          mergedPortfolio: merged(context),
          message: order.message,
        }),
        executionIntentId: context.intentId,
      },
      context.now,
    ),
  );
}

/** The order entries of one progress message. */
export function progressEntries(context: RunLogContext, progress: ExecutionProgress): StrategyRunLog[] {
  return orderEntries(context, progress, progress.at, isOrderStatusUpdate(progress.status) ? "order_status" : "order_submitted");
}

/** The order entries of the result (sell children first) and the final entry of each logged strategy. */
export function resultEntries(context: RunLogContext, result: ExecutionResult, record: ResultRecord): StrategyRunLog[] {
  const children: ChildOrderResult[] = [...(result.sellOrders ?? []), ...(result.buyOrders ?? [])];
  const entries: StrategyRunLog[] = [];
  for (const child of children) entries.push(...orderEntries(context, child, child.completedAt || result.completedAt, "order_status"));
  for (const strategyId of context.loggedStrategyIds) {
    entries.push(
      makeRunLogEntry(
        {
          id: `strategy_log_${context.intentId}_${strategyId}_result_${result.status}`,
          at: hostTimeOnEngineClock(result.completedAt, context.serverClockOffset),
          strategyId,
          brokerType: context.brokerType,
          type: record.finalKind,
          level: record.finalLevel,
          details: { submittedOrderCount: record.count, accountEnvironment: result.accountEnvironment, message: result.message },
          executionIntentId: context.intentId,
        },
        context.now,
      ),
    );
  }
  return entries;
}

/**
 * The entries of a failed persist or execute call, or of a batch that never reached the host;
 * `reason` is a code by which the entry's text is made in the page's language (runLogText).
 */
export function failureEntries(context: RunLogContext, error: string, unresolved: boolean, at: string, reason?: string): StrategyRunLog[] {
  return context.loggedStrategyIds.map((strategyId) =>
    makeRunLogEntry(
      {
        id: `strategy_log_${context.intentId}_${strategyId}_exception_${unresolved ? "unresolved" : "failed"}`,
        at,
        strategyId,
        brokerType: context.brokerType,
        type: unresolved ? "execution_unresolved" : "execution_failed",
        level: unresolved ? "warn" : "error",
        details: reason === undefined ? { message: error } : { message: error, reason },
        executionIntentId: context.intentId,
      },
      context.now,
    ),
  );
}
