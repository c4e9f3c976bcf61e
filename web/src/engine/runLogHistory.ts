// Run-log entries of orders and executions: the classification of broker statuses, the derived ids
// that let a repeated report replace its earlier entry, which entries concern a strategy, and the
// rebuild of a run log from the intent ledger when none is stored.

import { hasBrokerOrderId } from "./ledger";
import type { BrokerType } from "./ports/host";
import { makeRunLogEntry } from "./runLog";
import { orderSummary } from "./runLogTexts";
import { isoInstant, parseInstant } from "./time";
import { isFiniteNumber, isRecord } from "./values";
import type { RunLogKind, RunLogLevel, StrategyRunLog } from "./model";

/** Pseudo strategy id of a failed batch of signal requests. */
export const executionContextBatchStrategyId = "__execution_context_batch__";

/** True when the entry belongs in the run log of the strategy. */
export function runLogConcernsStrategy(entry: StrategyRunLog, strategyId: string): boolean {
  if (entry.strategyId === strategyId) return true;
  if (entry.type !== "signal_batch_failed") return false;
  const affected = entry.details?.affectedStrategyIds;
  return typeof affected === "string" && affected.split(",").includes(strategyId);
}

/** False for a submission status (order_submitted), true for every other status (order_status). */
export function isOrderStatusUpdate(status: string | null | undefined): boolean {
  const letters = String(status ?? "")
    .trim()
    .toLowerCase()
    .replace(/[^a-z]/g, "");
  return !(letters === "pendingsubmit" || letters === "presubmitted" || letters === "submitted");
}

/** Level of a live order entry from the broker's status text. */
export function orderLogLevel(status: string | null | undefined): RunLogLevel {
  const text = String(status ?? "").toLowerCase();
  if (text.includes("fill") && !text.includes("partial")) return "success";
  if (text.includes("reject") || text.includes("inactive") || text.includes("error") || text.includes("fail")) return "error";
  if (text.includes("cancel")) return "warn";
  return "info";
}

/** Level of a rebuilt order entry from the ledger's child status. */
export function orderStatusLevel(status: string | null | undefined): RunLogLevel {
  const text = String(status ?? "").toLowerCase();
  if (text === "filled") return "success";
  if (text === "rejected" || text === "failed") return "error";
  if (text.includes("cancel")) return "warn";
  return "info";
}

/** Id of an order entry: the same child in the same state with the same fill gives the same id. */
export function orderLogId(
  intentId: string,
  strategyId: string,
  childId: string,
  status: string,
  filledQuantity: number,
  orderId: number | string,
): string {
  const state = String(status ?? "")
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]/g, "_");
  return `strategy_log_${intentId}_${strategyId}_${childId}_${String(orderId)}_${state}_${String(filledQuantity)}`;
}

/** The short order type of a run-log entry: "MKT" for a market order, else "LMT". */
export function logOrderType(orderType: unknown): "MKT" | "LMT" {
  return orderType === "market" || orderType === "MKT" ? "MKT" : "LMT";
}

export interface OrderDetailsInput {
  symbol: string;
  side: string;
  quantity: number;
  filledQuantity: number;
  averageFillPrice: number;
  limitPrice: number;
  orderType: unknown;
  orderId: number | string | null | undefined;
  status: string;
  mergedPortfolio: boolean;
  message?: string | null;
}

/** The details map of an order entry. */
export function orderLogDetails(input: OrderDetailsInput): Record<string, string | number | boolean> {
  const details: Record<string, string | number | boolean> = {
    symbol: input.symbol,
    side: input.side,
    quantity: input.quantity,
    filledQuantity: input.filledQuantity,
    averageFillPrice: input.averageFillPrice,
    limitPrice: input.limitPrice,
    orderType: logOrderType(input.orderType),
    orderId: input.orderId === undefined || input.orderId === null || input.orderId === "" ? 0 : input.orderId,
    status: input.status,
    mergedPortfolio: input.mergedPortfolio,
  };
  if (typeof input.message === "string" && input.message !== "") details.message = input.message;
  return details;
}

/** The canonical text of the first candidate that reads as an instant. */
function firstInstant(...candidates: unknown[]): string | null {
  for (const candidate of candidates) {
    const ms = typeof candidate === "string" ? parseInstant(candidate) : null;
    if (ms !== null) return isoInstant(ms);
  }
  return null;
}

export const migratedHistoryMessage = "Local IBKR execution history migrated";

/**
 * Entries derived from the intent ledger, in no particular order; their ids are stable. Each entry
 * is timed by the first of its candidate times that reads as an instant, so that the run log keeps
 * it when it is stored and read back.
 */
export function rebuildRunLogsFromIntents(intents: unknown): StrategyRunLog[] {
  if (!Array.isArray(intents)) return [];
  const entries: StrategyRunLog[] = [];
  for (const intent of intents) {
    if (!isRecord(intent)) continue;
    const version = intent.schemaVersion;
    if (version !== 2 && version !== 3 && version !== 4) continue;
    if (!Array.isArray(intent.strategyContributions) || intent.strategyContributions.length === 0) continue;
    if (!Array.isArray(intent.children)) continue;
    const createdAt = firstInstant(intent.createdAt);
    const updatedAt = firstInstant(intent.updatedAt);
    if (createdAt === null || updatedAt === null) continue;
    const strategyIds = intent.strategyContributions
      .map((c) => (isRecord(c) ? c.strategyId : undefined))
      .filter((id): id is string => typeof id === "string" && id !== "");
    if (strategyIds.length === 0) continue;
    const children = intent.children.filter(
      (child): child is Record<string, unknown> =>
        isRecord(child) &&
        typeof child.id === "string" &&
        typeof child.symbol === "string" &&
        (child.side === "buy" || child.side === "sell") &&
        isFiniteNumber(child.requestedQuantity) &&
        isFiniteNumber(child.limitPrice) &&
        isFiniteNumber(child.filledQuantity) &&
        isFiniteNumber(child.averageFillPrice),
    );
    const intentId = String(intent.id ?? "");
    const brokerType: BrokerType = intent.brokerType === "longbridge" ? "longbridge" : "ibkr";
    const merged = strategyIds.length > 1;
    const summary = children
      .map((child) =>
        orderSummary(child.side as string, child.requestedQuantity as number, child.symbol as string, logOrderType(child.orderType) === "MKT", child.limitPrice as number),
      )
      .join("; ");
    const status = intent.status;
    const allFilled = children.length > 0 && children.every((child) => (child.filledQuantity as number) >= (child.requestedQuantity as number));
    let finalKind: RunLogKind | null = null;
    let finalLevel: RunLogLevel = "info";
    if (allFilled || status === "filled") {
      finalKind = "execution_completed";
      finalLevel = "success";
    } else if (status === "failed" || status === "reconciled") {
      finalKind = "execution_failed";
      finalLevel = "error";
    } else if (status === "submitted" || status === "partially_filled" || status === "cancel_requested") {
      finalKind = "execution_unresolved";
      finalLevel = "warn";
    }
    const textOf = (value: unknown) => (typeof value === "string" && value !== "" ? value : undefined);
    const submittedCount = children.filter(hasBrokerOrderId).length;
    for (const strategyId of strategyIds) {
      entries.push(
        makeRunLogEntry({
          id: `strategy_log_${intentId}_${strategyId}_plan`,
          at: firstInstant(intent.startedAt) ?? createdAt,
          strategyId,
          brokerType,
          type: "execution_plan_ready",
          level: "info",
          details: { orderCount: children.length, mergedPortfolio: merged, planSummary: summary },
          executionIntentId: intentId,
        }),
      );
      for (const child of children) {
        if (!hasBrokerOrderId(child)) continue;
        const childStatus = typeof child.status === "string" ? child.status : "";
        const orderId = child.brokerOrderId as number | string;
        entries.push(
          makeRunLogEntry({
            id: orderLogId(intentId, strategyId, child.id as string, childStatus, child.filledQuantity as number, orderId),
            at: firstInstant(child.completedAt, child.submittedAt) ?? updatedAt,
            strategyId,
            brokerType,
            type: childStatus === "submitted" ? "order_submitted" : "order_status",
            level: orderStatusLevel(childStatus),
            details: orderLogDetails({
              symbol: child.symbol as string,
              side: child.side as string,
              quantity: child.requestedQuantity as number,
              filledQuantity: child.filledQuantity as number,
              averageFillPrice: child.averageFillPrice as number,
              limitPrice: child.limitPrice as number,
              orderType: child.orderType,
              orderId,
              status: childStatus,
              mergedPortfolio: merged,
              message: typeof child.message === "string" ? child.message : null,
            }),
            executionIntentId: intentId,
          }),
        );
      }
      if (finalKind) {
        entries.push(
          makeRunLogEntry({
            id: `strategy_log_${intentId}_${strategyId}_history_${finalKind}`,
            at: firstInstant(intent.completedAt) ?? updatedAt,
            strategyId,
            brokerType,
            type: finalKind,
            level: finalLevel,
            details: { submittedOrderCount: submittedCount, message: textOf(intent.message) ?? migratedHistoryMessage },
            executionIntentId: intentId,
          }),
        );
      }
    }
  }
  return entries;
}

/** Kinds of entries that raise a desktop notification when they are new. */
export const notifiedRunLogKinds: readonly RunLogKind[] = [
  "signal_failed",
  "quote_recovery_degraded",
  "execution_blocked",
  "order_submitted",
  "execution_completed",
  "execution_failed",
  "execution_unresolved",
];

/** Remembered entry ids beyond which the memory is replaced by the ids of the current list. */
export const runLogMemoryCap = 4000;

export interface NewRunLogs {
  /** Entries not seen before, oldest first; those of a notified kind become notifications. */
  fresh: StrategyRunLog[];
  memory: Set<string>;
}

/** The entries of the list whose ids are not remembered, and the memory that includes them. */
export function takeNewRunLogs(memory: ReadonlySet<string>, entries: readonly StrategyRunLog[]): NewRunLogs {
  const fresh = entries
    .filter((entry) => !memory.has(entry.id))
    .map((entry, index) => ({ entry, index, at: parseInstant(entry.at) ?? Number.NEGATIVE_INFINITY }))
    .sort((a, b) => a.at - b.at || b.index - a.index)
    .map((item) => item.entry);
  let next = new Set(memory);
  for (const entry of fresh) next.add(entry.id);
  if (next.size > runLogMemoryCap) next = new Set(entries.map((entry) => entry.id));
  return { fresh, memory: next };
}
