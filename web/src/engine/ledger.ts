// The execution intent ledger: the durable record of every batch of orders handed to a broker, the
// folds of the host's progress messages, results and errors into it, and the questions other parts
// of the engine ask of it (was this id submitted, is a batch of this account still open).

import { compareStrategyIds } from "./allocations";
import { expectedQuantityAfter, type ExecutionPlan } from "./planner";
import type { BrokerSnapshot, BrokerType, ChildOrderResult, ExecutionProgress, ExecutionResult } from "./ports/host";
import { signalFor } from "./signals";
import { isoInstant, parseInstant } from "./time";
import { makeAuditEvent, withAuditEvent } from "./audit";
import type {
  Allocation,
  ChildStatus,
  ExecutionIntent,
  ExecutionSignal,
  IntentChildOrder,
  IntentContribution,
  IntentStatus,
  LocalState,
  Locale,
  RiskLimits,
} from "./model";

export const currentIntentSchemaVersion = 4;

/**
 * Settled intents kept in the ledger, newest first. Unresolved intents are always kept; settled ones
 * beyond this count are pruned so that the stored workspace stays within the page's storage quota.
 */
export const settledIntentCap = 300;

export const unresolvedIntentStatuses: readonly string[] = ["planned", "risk_checked", "submitted", "partially_filled", "cancel_requested"];

export interface CreateIntentInput {
  account: Pick<BrokerSnapshot, "localAccountHash">;
  allocations: readonly Allocation[];
  brokerType: BrokerType;
  executionSession?: string | null;
  plan: ExecutionPlan;
  riskLimits: RiskLimits;
  signalsByStrategyId: Readonly<Record<string, ExecutionSignal | null | undefined>>;
  startedAt: string;
}

/** A new intent for a plan that passed the gates and has orders. */
export function createExecutionIntent(input: CreateIntentInput): ExecutionIntent {
  const { plan, riskLimits } = input;
  const contributions: IntentContribution[] = [];
  const active = input.allocations
    .filter((a) => a.enabled === true && a.allocationPercent > 0)
    .sort((a, b) => compareStrategyIds(a.strategyId, b.strategyId));
  for (const allocation of active) {
    const signal = signalFor(input.signalsByStrategyId, allocation.strategyId);
    if (!signal) continue;
    contributions.push({
      strategyId: allocation.strategyId,
      strategyName: allocation.strategyName ?? allocation.strategyId,
      signalId: signal.signalId,
      allocationPercent: allocation.allocationPercent,
      targetMode: signal.targetMode,
      targetPositions: (signal.targetPositions ?? []).map((position) => ({ ...position })),
      cashWeight: signal.cashWeight,
    });
  }
  return {
    schemaVersion: currentIntentSchemaVersion,
    id: plan.intentId,
    strategyId: contributions.map((c) => c.strategyId).join("+"),
    signalId: contributions.map((c) => c.signalId).join("+"),
    brokerType: input.brokerType,
    executionSession: input.executionSession || "regular",
    localAccountHash: input.account.localAccountHash,
    status: "planned",
    createdAt: input.startedAt,
    updatedAt: input.startedAt,
    startedAt: input.startedAt,
    scheduledAt: plan.scheduledAt,
    totalBuyNotional: plan.totalBuyNotional,
    totalSellNotional: plan.totalSellNotional,
    estimatedPacingSeconds: plan.estimatedPacingSeconds,
    strategyContributions: contributions,
    targetRows: plan.rows.map((row) => ({
      symbol: row.symbol,
      side: row.side,
      currentQuantity: row.currentQuantity,
      targetQuantity: row.targetQuantity,
      expectedQuantity: expectedQuantityAfter(row),
      requestedQuantity: row.quantity,
    })),
    riskSnapshot: {
      maxSingleOrderNotional: riskLimits.maxSingleOrderNotional,
      minimumRebalanceNotional: riskLimits.minimumRebalanceNotional,
      limitPriceBandPercent: riskLimits.limitPriceBandPercent,
      childOrderIntervalSeconds: riskLimits.childOrderIntervalSeconds,
    },
    children: plan.childOrders.map((child) => ({
      id: child.id,
      sequence: child.sequence,
      side: child.side,
      symbol: child.symbol,
      requestedQuantity: child.quantity,
      limitPrice: child.limitPrice,
      protectedNotional: child.notional,
      orderType: child.orderType,
      status: "planned",
      filledQuantity: 0,
      averageFillPrice: 0,
    })),
  };
}

/** True when the child carries a broker order id: the proof that the order reached the broker. */
export function hasBrokerOrderId(child: { brokerOrderId?: unknown }): boolean {
  const id = child.brokerOrderId;
  return id !== undefined && id !== null && id !== "";
}

/**
 * The child status of a broker's status text and quantities. An order the broker has given an id
 * is at the broker: when its status is unknown or still pending it counts as submitted, never as
 * failed, so that reconciliation settles it.
 */
export function normalizeChildStatus(input: {
  requestedQuantity: number;
  filledQuantity: number;
  status: string | null | undefined;
  brokerOrderId?: number | string | null;
}): ChildStatus {
  const text = typeof input.status === "string" ? input.status.trim().toLowerCase() : "";
  const requested = input.requestedQuantity;
  const filled = input.filledQuantity;
  if (filled >= requested && requested > 0) return "filled";
  if (text.includes("pendingcancel")) return "cancelling";
  if (text.includes("cancel")) return "cancelled";
  if (text.includes("reject") || text.includes("inactive")) return "rejected";
  if (filled > 0) return "partially_filled";
  if (text.includes("submit")) return "submitted";
  const orderId = input.brokerOrderId;
  if (orderId !== undefined && orderId !== null && orderId !== "" && orderId !== 0 && !text.includes("fail") && !text.includes("error")) {
    return "submitted";
  }
  return "failed";
}

function protectedNotionalOf(result: { orderType?: string; requestedQuantity: number; limitPrice: number }): number {
  return result.orderType === "MKT" ? 0 : result.requestedQuantity * result.limitPrice;
}

function withOptional<T extends object>(record: T, key: string, value: unknown): T {
  const copy = { ...record } as Record<string, unknown>;
  if (value === undefined) delete copy[key];
  else copy[key] = value;
  return copy as T;
}

/** A child updated from the host's final record of it. */
export function mergeChildResult(child: IntentChildOrder, result: ChildOrderResult): IntentChildOrder {
  let merged: IntentChildOrder = {
    ...child,
    id: child.id,
    sequence: child.sequence,
    side: child.side,
    symbol: child.symbol,
    brokerOrderId: result.orderId,
    requestedQuantity: result.requestedQuantity,
    limitPrice: result.limitPrice,
    protectedNotional: protectedNotionalOf(result),
    orderType: result.orderType,
    status: normalizeChildStatus({ ...result, brokerOrderId: result.orderId }),
    filledQuantity: result.filledQuantity,
    averageFillPrice: result.averageFillPrice,
    submittedAt: result.submittedAt,
    completedAt: result.completedAt,
    message: result.message,
    executionSession: result.executionSession,
    route: result.route,
  };
  merged = withOptional(merged, "primaryExchange", result.primaryExchange);
  merged = withOptional(merged, "contractId", result.contractId);
  return merged;
}

/** A child the plan did not know, from the host's record of it. */
export function childFromResult(result: ChildOrderResult): IntentChildOrder {
  return mergeChildResult(
    {
      id: result.childId,
      sequence: result.sequence,
      side: result.side,
      symbol: result.symbol,
      requestedQuantity: result.requestedQuantity,
      limitPrice: result.limitPrice,
      protectedNotional: protectedNotionalOf(result),
      orderType: result.orderType,
      status: "planned",
      filledQuantity: 0,
      averageFillPrice: 0,
    },
    result,
  );
}

function bySequence(children: IntentChildOrder[]): IntentChildOrder[] {
  return [...children].sort((a, b) => a.sequence - b.sequence);
}

const finalChildStatuses: ReadonlySet<ChildStatus> = new Set(["filled", "cancelled", "rejected", "failed"]);

/** Folds one progress message of the host into the intent. */
export function applyProgressEvent(intent: ExecutionIntent, progress: ExecutionProgress): ExecutionIntent {
  const status = normalizeChildStatus({ ...progress, brokerOrderId: progress.orderId });
  const existing = intent.children.find((child) => child.id === progress.childId);
  let update: IntentChildOrder = {
    id: progress.childId,
    sequence: progress.sequence,
    symbol: progress.symbol,
    side: progress.side,
    requestedQuantity: progress.requestedQuantity,
    filledQuantity: progress.filledQuantity,
    limitPrice: progress.limitPrice,
    orderType: progress.orderType ?? existing?.orderType ?? "LMT",
    averageFillPrice: progress.averageFillPrice,
    brokerOrderId: progress.orderId,
    protectedNotional: protectedNotionalOf(progress),
    status,
    submittedAt: existing?.submittedAt ?? progress.at,
    message: progress.message ?? null,
  };
  update = withOptional(update, "completedAt", finalChildStatuses.has(status) ? progress.at : undefined);
  let children: IntentChildOrder[];
  if (existing) {
    children = intent.children.map((child) => {
      if (child.id !== progress.childId) return child;
      let merged = { ...child, ...update };
      if (update.completedAt === undefined) merged = withOptional(merged, "completedAt", undefined);
      return merged;
    });
  } else {
    children = bySequence([...intent.children, update]);
  }
  const intentStatus: IntentStatus = status === "partially_filled" ? "partially_filled" : status === "cancelling" ? "cancel_requested" : "submitted";
  return { ...intent, children, status: intentStatus, updatedAt: progress.at };
}

/** True for the host's texts that prove no order was submitted. */
export function isNoSubmissionMessage(text: string | null | undefined): boolean {
  return typeof text === "string" && (text.includes("IBKR execution snapshot") || text.includes("Timed out waiting for IBKR Gateway response"));
}

/** Prefix of the message of an intent whose batch never reached the broker. */
export const noSubmissionPrefix = "No order was submitted to IBKR: ";
/** Its Longbridge twin, for a Longbridge batch that reconciliation found nowhere at the broker. */
export const longbridgeNoSubmissionPrefix = "No order was submitted to Longbridge: ";

/** The never-submitted prefix that names a batch's own broker. */
export function noSubmissionPrefixFor(brokerType: BrokerType): string {
  return brokerType === "longbridge" ? longbridgeNoSubmissionPrefix : noSubmissionPrefix;
}
export const unresolvedOutcomePrefix = "Broker outcome is unresolved: ";

/** True for the texts of an execute command whose worker ended abnormally: orders may exist. */
export function isWorkerFailureMessage(text: string | null | undefined): boolean {
  return typeof text === "string" && (text.startsWith("IBKR execution worker failed: ") || text.startsWith("Longbridge execution worker failed: "));
}

/** Folds the host's final result into the intent. */
export function applyExecutionResult(intent: ExecutionIntent, result: ExecutionResult): ExecutionIntent {
  const resultChildren = [...(result.sellOrders ?? []), ...(result.buyOrders ?? [])];
  const latestById = new Map<string, ChildOrderResult>();
  for (const child of resultChildren) latestById.set(child.childId, child);
  const known = new Set(intent.children.map((child) => child.id));
  let children = intent.children.map((child) => {
    const match = latestById.get(child.id);
    return match ? mergeChildResult(child, match) : child;
  });
  const added: IntentChildOrder[] = [];
  for (const [id, child] of latestById) if (!known.has(id)) added.push(childFromResult(child));
  children = bySequence([...children, ...added]);
  const unresolved = result.status !== "filled" && resultChildren.length === 0 && !isNoSubmissionMessage(result.message);
  let status: IntentStatus;
  if (result.status === "filled") status = "filled";
  else if (children.some((c) => c.status === "partially_filled")) status = "partially_filled";
  else if (children.some((c) => c.status === "submitted" || c.status === "cancelling")) status = "cancel_requested";
  else if (unresolved) status = "submitted";
  else status = "failed";
  let next: ExecutionIntent = {
    ...intent,
    children,
    status,
    updatedAt: result.completedAt,
    completedAt: result.completedAt,
    message: unresolved ? `${unresolvedOutcomePrefix}${result.message}` : result.message,
    brokerReceipt: result,
  };
  if (unresolved) next = withOptional(next, "completedAt", undefined);
  return next;
}

export interface ExecutionErrorOptions {
  /** The failure happened before the host's execute command was called (building the request). */
  beforeHostCall?: boolean;
}

/**
 * Folds a failed execute call into the intent. Nothing was sent when no child carries a broker order
 * id and either the call never reached the host, the host's text proves it, or the host refused the
 * call with its own text: before its first order id the host answers only with an error text. Only
 * an abnormal end of the host's worker leaves the outcome open for reconciliation.
 */
export function applyExecutionError(
  intent: ExecutionIntent,
  errorText: string,
  time: string = isoInstant(Date.now()),
  options: ExecutionErrorOptions = {},
): ExecutionIntent {
  const text = typeof errorText === "string" ? errorText : String(errorText);
  const anyAtBroker = intent.children.some(hasBrokerOrderId);
  const nothingSent = !anyAtBroker && (options.beforeHostCall === true || isNoSubmissionMessage(text) || !isWorkerFailureMessage(text));
  if (nothingSent) return { ...intent, status: "failed", completedAt: time, message: `${noSubmissionPrefixFor(intent.brokerType)}${text}`, updatedAt: time };
  return withOptional({ ...intent, status: "submitted", message: `${unresolvedOutcomePrefix}${text}`, updatedAt: time }, "completedAt", undefined);
}

type IntentLike = { status?: unknown; children?: unknown; message?: unknown; localAccountHash?: unknown; brokerType?: unknown };

/** An intent whose batch never reached the broker: history only. */
export function failedBeforeSubmission(intent: IntentLike): boolean {
  if (intent?.status !== "failed" || !Array.isArray(intent.children) || intent.children.length === 0) return false;
  const untouched = (intent.children as Record<string, unknown>[]).every(
    (child) => !!child && !hasBrokerOrderId(child as Pick<IntentChildOrder, "brokerOrderId">) && child.filledQuantity === 0,
  );
  const message = typeof intent.message === "string" ? intent.message : "";
  return untouched && (isNoSubmissionMessage(message) || message.startsWith(noSubmissionPrefix) || message.startsWith(longbridgeNoSubmissionPrefix));
}

export function isUnresolvedIntent(intent: IntentLike): boolean {
  return typeof intent?.status === "string" && unresolvedIntentStatuses.includes(intent.status);
}

export function hasUnresolvedAccountBatch(intents: readonly IntentLike[], localAccountHash: string): boolean {
  return intents.some((intent) => intent?.localAccountHash === localAccountHash && isUnresolvedIntent(intent));
}

export function hasUnresolvedBrokerBatch(intents: readonly IntentLike[], brokerType: BrokerType): boolean {
  return intents.some((intent) => intent?.brokerType === brokerType && isUnresolvedIntent(intent));
}

/** True for the stored layouts that receive folds. */
export function isCurrentIntentSchema(intent: unknown): intent is ExecutionIntent {
  if (typeof intent !== "object" || intent === null) return false;
  const record = intent as Record<string, unknown>;
  return (
    (record.schemaVersion === 2 || record.schemaVersion === 3 || record.schemaVersion === 4) &&
    typeof record.localAccountHash === "string" &&
    Array.isArray(record.children) &&
    Array.isArray(record.targetRows) &&
    Array.isArray(record.strategyContributions) &&
    record.riskSnapshot !== undefined &&
    record.riskSnapshot !== null
  );
}

/** Ids of the stored intents that block a duplicate run: all but those that failed before submission. */
export function existingIntentIds(intents: readonly (IntentLike & { id?: unknown })[]): string[] {
  return intents.filter((intent) => !failedBeforeSubmission(intent) && typeof intent?.id === "string").map((intent) => intent.id as string);
}

/** The ledger with every unresolved intent and the newest settled ones up to the cap, in order. */
export function pruneIntentLedger<T extends IntentLike>(intents: readonly T[], cap: number = settledIntentCap): T[] {
  let settled = 0;
  const kept: T[] = [];
  for (const intent of intents) {
    if (isUnresolvedIntent(intent)) kept.push(intent);
    else if (settled < cap) {
      settled += 1;
      kept.push(intent);
    }
  }
  return kept.length === intents.length ? (intents as T[]) : kept;
}

/**
 * The ledger with a new intent at its head. A stored record of the same id that failed before
 * submission gives way to it; settled records beyond the cap are pruned.
 */
export function insertExecutionIntent<T extends IntentLike & { id?: unknown }>(intents: readonly T[], intent: T): T[] {
  return pruneIntentLedger([intent, ...intents.filter((stored) => !(stored?.id === intent.id && failedBeforeSubmission(stored)))]);
}

export const clearedIntentsMessages: Readonly<Record<Locale, string>> = {
  en: "Cleared completed local execution records",
  "zh-CN": "已清除本地已完成执行记录",
};

/**
 * The intents that survive a clearing of the ledger: unresolved batches with an account fingerprint,
 * which keep blocking their account until reconciliation settles them.
 */
export function guardedIntents<T extends IntentLike>(intents: readonly T[]): T[] {
  return intents.filter((intent) => typeof intent?.localAccountHash === "string" && intent.localAccountHash !== "" && isUnresolvedIntent(intent));
}

/** The user's clear action: keep only unresolved intents with an account fingerprint, add an audit line. */
export function resetLocalRunState(state: LocalState, now: number = Date.now()): LocalState {
  const intents = guardedIntents(state.intents);
  const message = state.locale === "en" ? clearedIntentsMessages.en : clearedIntentsMessages["zh-CN"];
  return withAuditEvent({ ...state, intents }, makeAuditEvent(message, "warn", now));
}

/** Milliseconds of an intent's creation, or null. */
export function intentCreatedAtMs(intent: { createdAt?: unknown }): number | null {
  return parseInstant(intent?.createdAt);
}
