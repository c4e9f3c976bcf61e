// Order reconciliation, the running side: whenever the snapshots, the active broker, the IBKR
// settings or the set of open children change, the open children of the active account are looked
// up at the broker and the latest pass's answer is folded into the ledger.

import { makeAuditEvent, withAuditEvent } from "./audit";
import { brokerDisplayName } from "./brokerAdapters";
import type { EngineContext, Watcher } from "./engineContext";
import type { BrokerSnapshot, BrokerType, OrderReconciliationTarget } from "./ports/host";
import {
  applyReconciliationEvidence,
  collectReconciliationOrders,
  markIntentResolved,
  reconciliationRunLogs,
  reconciliationTargetKey,
  settleUnsubmittedBatches,
} from "./reconciliation";
import { settledBatchMessage } from "./executionRun";
import { isUnresolvedIntent } from "./ledger";
import type { ExecutionIntent, LocalState } from "./model";
import { mergeRunLogs } from "./runLog";
import { groupKey } from "./scheduler";
import { isoInstant } from "./time";

/** The targets of the active broker's account; none without its snapshot. */
export function currentReconciliationTargets(ctx: EngineContext): OrderReconciliationTarget[] {
  const state = ctx.state();
  const snapshot = ctx.view().brokerSnapshots[state.brokerType];
  if (!snapshot) return [];
  return collectReconciliationOrders(state.intents, snapshot.localAccountHash, state.brokerType === "longbridge" ? "longbridge" : null);
}

function unsubmittedAudit(count: number, locale: string, name: string): string {
  return locale === "en"
    ? `${count} execution batch(es) never reached ${name}; they were closed as not submitted and no longer block automatic execution`
    : `${count} 个执行批次未到达 ${name}，已按未提交关闭，不再阻止自动执行`;
}

/**
 * The workspace with the outcome of every group whose batch this pass reconciled (it was unresolved
 * before) rewritten from "submitted" to the settled outcome, as the run's result would have written
 * it: a page loaded again during a run receives no result, and its decision card would keep saying
 * only that the orders were submitted.
 */
export function withSettledOutcomes(state: LocalState, before: readonly ExecutionIntent[], environment: BrokerSnapshot["accountEnvironment"]): LocalState {
  const wasOpen = new Set(before.filter((intent) => isUnresolvedIntent(intent)).map((intent) => intent?.id));
  const messages = new Map<string, { message: string; at: string }>();
  for (const intent of state.intents) {
    if (!wasOpen.has(intent?.id) || intent.status !== "reconciled" || typeof intent.scheduledAt !== "string") continue;
    const id = `${intent.brokerType}:${groupKey(intent.scheduledAt.split("|"))}`;
    messages.set(id, { message: settledBatchMessage(intent, environment ?? null, state.locale), at: intent.updatedAt });
  }
  if (messages.size === 0) return state;
  let changed = false;
  const outcomes = state.automaticRunOutcomes.map((outcome) => {
    const settled = messages.get(outcome?.id);
    if (!settled || outcome.status !== "submitted" || outcome.message === settled.message) return outcome;
    changed = true;
    return { ...outcome, message: settled.message, recordedAt: settled.at };
  });
  return changed ? { ...state, automaticRunOutcomes: outcomes } : state;
}

/**
 * One pass: looks the targets up through the active adapter and, unless a newer pass has started
 * meanwhile (`isLatest`), folds the answer into the ledger.
 */
export async function reconcileOpenBatches(
  ctx: EngineContext,
  snapshot: BrokerSnapshot,
  brokerType: BrokerType,
  targets: OrderReconciliationTarget[],
  isLatest: () => boolean,
): Promise<void> {
  const displayName = brokerDisplayName(brokerType);
  // The ledger's times are written on the engine's (service-corrected) clock; so is the pass judged.
  const startedAt = ctx.serverNow();
  let answer;
  try {
    answer = await ctx.adapters[brokerType].reconcileOrders({ settings: ctx.state().ibkrConnection, account: snapshot, orders: targets });
  } catch (error) {
    if (isLatest() && !ctx.disposed()) ctx.console.error(`Unable to reconcile ${displayName} order evidence`, error);
    return;
  }
  if (!isLatest() || ctx.disposed() || !Array.isArray(answer) || answer.length === 0) return;
  const sent = new Set(targets.map((target) => target.childId));
  const answeredAt = ctx.serverNow();
  ctx.updateState((state) => {
    const folded = applyReconciliationEvidence(state.intents, answer, snapshot.fetchedAt);
    const settled = settleUnsubmittedBatches(folded, answer, sent, answeredAt, isoInstant(answeredAt), startedAt);
    if (settled === state.intents) return state;
    const entries = folded === state.intents ? [] : reconciliationRunLogs(state.intents, folded, answer, { fetchedAt: snapshot.fetchedAt, brokerType, displayName });
    let next = { ...state, intents: settled, strategyRunLogs: entries.length > 0 ? mergeRunLogs(state.strategyRunLogs, entries) : state.strategyRunLogs };
    next = withSettledOutcomes(next, state.intents, snapshot.accountEnvironment);
    if (settled !== folded) {
      const count = settled.filter((intent, index) => intent !== folded[index]).length;
      next = withAuditEvent(next, makeAuditEvent(unsubmittedAudit(count, state.locale, displayName), "warn", ctx.now()));
    }
    return next;
  });
}

/** The watcher that starts a pass on every change of what reconciliation looks at; only the latest pass counts. */
export function reconciliationWatcher(ctx: EngineContext): Watcher {
  let generation = 0;
  return {
    name: "reconcileOpenBatches",
    key: () => {
      const state = ctx.state();
      return [ctx.memory.snapshotsVersion, state.brokerType, JSON.stringify(state.ibkrConnection), reconciliationTargetKey(currentReconciliationTargets(ctx))].join("#");
    },
    run: () => {
      generation += 1;
      const mine = generation;
      const state = ctx.state();
      const snapshot = ctx.view().brokerSnapshots[state.brokerType];
      const targets = currentReconciliationTargets(ctx);
      if (!snapshot || targets.length === 0) return undefined;
      void reconcileOpenBatches(ctx, snapshot, state.brokerType, targets, () => mine === generation);
      return () => {
        generation += 1;
      };
    },
  };
}

/** Why the user cannot mark a batch as resolved while its run is in progress, in the workspace's language. */
export function runningBatchRefusal(intentId: string, locale: string): string {
  return locale === "en"
    ? `Execution batch ${intentId} is still running; it can be marked as resolved once its run has ended`
    : `执行批次 ${intentId} 仍在执行中，执行结束后才能标记为已处理`;
}

/**
 * The support view's confirmed "mark as resolved" of an unresolved batch: it settles and no longer
 * blocks its account; the audit says who did it. Returns false when the id names no unresolved batch.
 * A batch whose run is in progress is refused (the error's message says why): its outcome is still
 * being written, and settling it would let its account run again while its orders are out.
 */
export function resolveIntentByUser(ctx: EngineContext, intentId: string, who: string): boolean {
  if (ctx.view().runningIntentId === intentId) throw new Error(runningBatchRefusal(intentId, ctx.state().locale));
  let resolved = false;
  ctx.updateState((state) => {
    const time = isoInstant(ctx.now());
    const intents = markIntentResolved(state.intents, intentId, time);
    if (intents === state.intents) return state;
    resolved = true;
    const message =
      state.locale === "en"
        ? `Execution batch ${intentId} was marked as resolved by ${who} at ${time}`
        : `执行批次 ${intentId} 已由 ${who} 于 ${time} 标记为已处理`;
    return withAuditEvent({ ...state, intents }, makeAuditEvent(message, "warn", ctx.now()));
  });
  return resolved;
}
