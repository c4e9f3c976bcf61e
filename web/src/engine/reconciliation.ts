// Order reconciliation, the record side: which children of the open batches are looked up at the
// broker, how the broker's evidence folds into them, when matching positions settle a batch, what a
// pass writes to the run log, and the two ways a batch that never reached the broker stops blocking
// its account.

import { brokerDisplayName } from "./brokerAdapters";
import { easternDateKey } from "./calendar";
import type { BrokerSnapshot, BrokerType, OrderReconciliationTarget, ReconciliationEvidence } from "./ports/host";
import {
  hasBrokerOrderId,
  isCurrentIntentSchema,
  isUnresolvedIntent,
  noSubmissionPrefixFor,
  normalizeChildStatus,
} from "./ledger";
import type { ExecutionIntent, IntentChildOrder, IntentStatus, StrategyRunLog } from "./model";
import { makeRunLogEntry } from "./runLog";
import { isOrderStatusUpdate, orderLogDetails, orderLogId, orderLogLevel } from "./runLogHistory";
import { parseInstant } from "./time";

/** Child statuses sent for lookup. */
export const activeChildStatuses: readonly string[] = ["planned", "submitted", "partially_filled", "cancelling"];

/** How long after an intent's last update matching positions may settle it. */
export const positionReconcileDelay = 30_000;

/**
 * How long after its last update a batch of which the broker knows no order (every child looked up,
 * none found, none with a broker order id) is settled as never submitted.
 */
export const unsubmittedBatchGrace = 10 * 60_000;

export const positionsReconciledMessage = "Broker positions match the frozen targets; interrupted local state was reconciled";

/**
 * The children to look up: those in an active status of every unresolved current-schema intent of
 * the account (or, with the filter "longbridge", of every Longbridge intent), in ledger and child order.
 */
export function collectReconciliationOrders(
  intents: readonly unknown[],
  fingerprint: string,
  brokerFilter: BrokerType | null | undefined,
): OrderReconciliationTarget[] {
  const targets: OrderReconciliationTarget[] = [];
  for (const intent of intents) {
    if (!isCurrentIntentSchema(intent)) continue;
    if (!(intent.localAccountHash === fingerprint || (brokerFilter !== null && brokerFilter !== undefined && intent.brokerType === brokerFilter))) continue;
    if (!isUnresolvedIntent(intent)) continue;
    for (const child of intent.children) {
      if (!activeChildStatuses.includes(child.status)) continue;
      const target: OrderReconciliationTarget = { childId: child.id, requestedQuantity: child.requestedQuantity };
      if (hasBrokerOrderId(child)) {
        const orderId = child.brokerOrderId as number | string;
        target.orderId = intent.brokerType === "longbridge" ? String(orderId) : orderId;
      }
      targets.push(target);
    }
  }
  return targets;
}

/** The key whose change starts a new pass: child id and order id of every target. */
export function reconciliationTargetKey(targets: readonly OrderReconciliationTarget[]): string {
  return targets.map((target) => `${target.childId}:${target.orderId ?? ""}`).join("|");
}

/** Evidence that tells something: kinds found and a known status. */
export function isUsableEvidence(entry: ReconciliationEvidence | null | undefined): entry is ReconciliationEvidence {
  return !!entry && typeof entry.childId === "string" && entry.evidence !== "none" && entry.status !== "Unknown";
}

function intentStatusOf(children: readonly IntentChildOrder[]): IntentStatus {
  if (children.some((child) => child.status === "cancelling")) return "cancel_requested";
  if (children.some((child) => child.status === "partially_filled")) return "partially_filled";
  if (children.some((child) => child.status === "submitted")) return "submitted";
  return "reconciled";
}

/** The ledger with usable evidence folded into its children; the same list when nothing was usable or matched. */
export function applyReconciliationEvidence<T>(intents: readonly T[], evidence: readonly ReconciliationEvidence[], time: string): T[] {
  const byChild = new Map<string, ReconciliationEvidence>();
  for (const entry of evidence ?? []) if (isUsableEvidence(entry)) byChild.set(entry.childId, entry);
  if (byChild.size === 0) return intents as T[];
  let changed = false;
  const next = intents.map((stored) => {
    if (!isCurrentIntentSchema(stored)) return stored;
    const intent = stored as ExecutionIntent;
    if (!intent.children.some((child) => byChild.has(child.id))) return stored;
    changed = true;
    const name = brokerDisplayName(intent.brokerType);
    const children = intent.children.map((child) => {
      const entry = byChild.get(child.id);
      if (!entry) return child;
      const brokerOrderId = entry.orderId !== null && entry.orderId !== undefined ? entry.orderId : child.brokerOrderId;
      const rebuilt: IntentChildOrder = {
        ...child,
        status: normalizeChildStatus({
          requestedQuantity: child.requestedQuantity,
          filledQuantity: entry.filledQuantity,
          status: entry.status,
          brokerOrderId,
        }),
        filledQuantity: entry.filledQuantity,
        averageFillPrice: entry.averageFillPrice > 0 ? entry.averageFillPrice : child.averageFillPrice,
        message: `${name} reconciliation evidence: ${entry.evidence}`,
      };
      if (brokerOrderId !== undefined) rebuilt.brokerOrderId = brokerOrderId;
      if (entry.completedAt !== null && entry.completedAt !== undefined) rebuilt.completedAt = entry.completedAt;
      return rebuilt;
    });
    const status = intentStatusOf(children);
    const rebuilt: ExecutionIntent = { ...intent, children, status, updatedAt: time };
    if (status === "reconciled") {
      rebuilt.completedAt = time;
      rebuilt.message = `${name} completed-order and execution evidence was reconciled`;
    } else {
      delete rebuilt.completedAt;
      rebuilt.message = `${name} order evidence was refreshed; at least one child remains active or unresolved`;
    }
    return rebuilt as T;
  });
  return changed ? next : (intents as T[]);
}

function expectedQuantity(row: ExecutionIntent["targetRows"][number]): number {
  if (row.expectedQuantity !== undefined && row.expectedQuantity !== null) return row.expectedQuantity;
  return row.targetQuantity + (row.preservedQuantity ?? 0);
}

/**
 * The ledger with every unresolved batch of the snapshot's account settled whose frozen targets all
 * match the positions, with nothing open, at least 30 s after its last update.
 */
export function reconcileByPositions<T>(intents: readonly T[], snapshot: BrokerSnapshot): T[] {
  if (snapshot.openOrdersUnknown === true) return intents as T[];
  const fetchedAt = parseInstant(snapshot.fetchedAt);
  const openSymbols = new Set((snapshot.openOrders ?? []).map((order) => order?.symbol));
  const held = new Map<string, number>();
  for (const position of snapshot.positions ?? []) held.set(position.symbol, position.quantity);
  let changed = false;
  const next = intents.map((stored) => {
    const intent = stored as unknown as ExecutionIntent;
    if (intent?.localAccountHash !== snapshot.localAccountHash || !isUnresolvedIntent(intent)) return stored;
    const rows = Array.isArray(intent.targetRows) ? intent.targetRows : [];
    if (rows.length === 0) return stored;
    const updatedAt = parseInstant(intent.updatedAt);
    if (updatedAt === null || fetchedAt === null || fetchedAt - updatedAt < positionReconcileDelay) return stored;
    if (rows.some((row) => openSymbols.has(row.symbol))) return stored;
    const children = Array.isArray(intent.children) ? intent.children : [];
    if (children.some((child) => hasBrokerOrderId(child) && ["submitted", "partially_filled", "cancelling"].includes(child.status))) return stored;
    if (!rows.every((row) => Math.abs(expectedQuantity(row) - (held.get(row.symbol) ?? 0)) < 0.000001)) return stored;
    changed = true;
    return { ...intent, status: "reconciled", updatedAt: snapshot.fetchedAt, completedAt: snapshot.fetchedAt, message: positionsReconciledMessage } as T;
  });
  return changed ? next : (intents as T[]);
}

export interface ReconciliationPassContext {
  /** The captured snapshot's `fetchedAt`. */
  fetchedAt: string;
  brokerType: BrokerType;
  displayName: string;
}

/** The run-log entries of a fold: order entries for usable evidence, and the completion of a batch it settled. */
export function reconciliationRunLogs(
  before: readonly unknown[],
  after: readonly unknown[],
  evidence: readonly ReconciliationEvidence[],
  context: ReconciliationPassContext,
): StrategyRunLog[] {
  const byChild = new Map<string, ReconciliationEvidence>();
  for (const entry of evidence) if (isUsableEvidence(entry)) byChild.set(entry.childId, entry);
  const previous = new Map<unknown, unknown>();
  for (const intent of before) if (isCurrentIntentSchema(intent)) previous.set(intent.id, intent);
  const entries: StrategyRunLog[] = [];
  for (const intent of after) {
    if (!isCurrentIntentSchema(intent)) continue;
    const old = previous.get(intent.id) as ExecutionIntent | undefined;
    if (old === undefined || old === intent) continue;
    const strategyIds = intent.strategyContributions.map((contribution) => contribution.strategyId);
    const mergedPortfolio = strategyIds.length > 1;
    for (const child of intent.children) {
      const entry = byChild.get(child.id);
      if (!entry) continue;
      const orderId = entry.orderId ?? child.brokerOrderId ?? 0;
      for (const strategyId of strategyIds) {
        entries.push(
          makeRunLogEntry({
            id: orderLogId(intent.id, strategyId, child.id, entry.status, entry.filledQuantity, orderId),
            at: entry.completedAt ?? context.fetchedAt,
            strategyId,
            brokerType: context.brokerType,
            type: isOrderStatusUpdate(entry.status) ? "order_status" : "order_submitted",
            level: orderLogLevel(entry.status),
            details: orderLogDetails({
              symbol: child.symbol,
              side: child.side,
              quantity: child.requestedQuantity,
              filledQuantity: entry.filledQuantity,
              averageFillPrice: entry.averageFillPrice,
              limitPrice: child.limitPrice,
              orderType: child.orderType,
              orderId,
              status: entry.status,
              mergedPortfolio,
              message: `${context.displayName} reconciliation evidence: ${entry.evidence}`,
            }),
            executionIntentId: intent.id,
          }),
        );
      }
    }
    if (intent.status === "reconciled" && old.status !== "reconciled") {
      const complete = intent.children.every((child) => child.filledQuantity >= child.requestedQuantity);
      for (const strategyId of strategyIds) {
        entries.push(
          makeRunLogEntry({
            id: `strategy_log_${intent.id}_${strategyId}_reconciled`,
            at: context.fetchedAt,
            strategyId,
            brokerType: context.brokerType,
            type: complete ? "execution_completed" : "execution_failed",
            level: complete ? "success" : "error",
            details: { submittedOrderCount: intent.children.filter(hasBrokerOrderId).length, message: intent.message ?? "" },
            executionIntentId: intent.id,
          }),
        );
      }
    }
  }
  return entries;
}

export const unsubmittedBatchMessage = "reconciliation found no order of this batch at the broker";

/**
 * Whether a lookup that ran from `startedAt` to `answeredAt` (engine clock) covers the day of a
 * batch. Neither broker's lookup reaches back past the current day: Longbridge searches a child
 * without an order id among the day's orders of the U.S. market only, and IBKR's reads the executions
 * of the last day, the completed orders of the gateway's session and the open orders, so a day order
 * filled before a restart of the gateway or the day before shows in none of them. Finding nothing
 * therefore proves nothing about a batch made or last touched on another New York day than the one
 * the whole lookup ran on (a batch left open across midnight or a weekend, the program killed after
 * an order was placed but before its id was stored).
 */
export function lookupCoversBatchDay(intent: Pick<ExecutionIntent, "createdAt" | "updatedAt">, startedAt: number, answeredAt: number): boolean {
  const day = easternDateKey(startedAt);
  return day !== null && easternDateKey(answeredAt) === day && easternDateKey(intent.createdAt) === day && easternDateKey(intent.updatedAt) === day;
}

/**
 * Batches that never reached the broker: a successful pass found no order of any of their looked-up
 * children, none of their children carries a broker order id, the lookup covers the batch's day, and
 * the grace time since their last update has passed. They settle as failed before submission, so they
 * stop blocking the account. `now` is the engine's (service-corrected) clock, on which the intents'
 * times are written, when the answer came; `startedAt` when the pass started.
 */
export function settleUnsubmittedBatches<T>(
  intents: readonly T[],
  evidence: readonly ReconciliationEvidence[],
  sentChildIds: ReadonlySet<string>,
  now: number,
  time: string,
  startedAt: number = now,
): T[] {
  const answered = new Map<string, ReconciliationEvidence>();
  for (const entry of evidence ?? []) if (entry && typeof entry.childId === "string") answered.set(entry.childId, entry);
  let changed = false;
  const next = intents.map((stored) => {
    if (!isCurrentIntentSchema(stored)) return stored;
    const intent = stored as ExecutionIntent;
    if (!isUnresolvedIntent(intent) || intent.children.length === 0) return stored;
    if (intent.children.some(hasBrokerOrderId) || intent.children.some((child) => child.filledQuantity > 0)) return stored;
    const looked = intent.children.filter((child) => sentChildIds.has(child.id));
    if (looked.length !== intent.children.length) return stored;
    if (!looked.every((child) => answered.get(child.id)?.evidence === "none")) return stored;
    const updatedAt = parseInstant(intent.updatedAt);
    if (updatedAt === null || now - updatedAt < unsubmittedBatchGrace) return stored;
    if (!lookupCoversBatchDay(intent, startedAt, now)) return stored;
    changed = true;
    const name = brokerDisplayName(intent.brokerType);
    const settled: ExecutionIntent = {
      ...intent,
      status: "failed",
      updatedAt: time,
      completedAt: time,
      message: `${noSubmissionPrefixFor(intent.brokerType)}${name} ${unsubmittedBatchMessage}`,
    };
    return settled as T;
  });
  return changed ? next : (intents as T[]);
}

export const resolvedByUserMessage = "Marked as resolved by the user after checking the broker account";

/**
 * The user's confirmed "mark as resolved" of an unresolved batch: it settles as reconciled and no
 * longer blocks its account. Returns the same list when the id names no unresolved batch.
 */
export function markIntentResolved<T>(intents: readonly T[], intentId: string, time: string): T[] {
  let changed = false;
  const next = intents.map((stored) => {
    const intent = stored as unknown as ExecutionIntent;
    if (intent?.id !== intentId || !isUnresolvedIntent(intent)) return stored;
    changed = true;
    return { ...intent, status: "reconciled", updatedAt: time, completedAt: time, message: resolvedByUserMessage } as T;
  });
  return changed ? next : (intents as T[]);
}
