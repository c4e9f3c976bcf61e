// What the page takes from the desktop host once, when it is restored and listens to the host's
// events: whether the host ever received the execution of each batch that a page before this one
// stored and left without a word from the host, a quit the user asked for while no page listened, and
// where a report was saved meanwhile.
//
// A run stores its intent before it calls the host, so a page that ended in between leaves a batch
// that no host holds. Asked, the host says which of them it never received; such a batch is settled
// at once as never submitted, as any batch that failed before submission: the run log and the card say
// so, and it no longer blocks its account. The host's word holds only for its own process (a host
// started again knows nothing of what the one before it received), so a batch is settled only when it
// was stored under the very host process that answers (the intent's `hostInstance`). Every other
// batch, and every batch the host received or may have, is left to the reconciliation with the
// broker's evidence, as before.

import { makeAuditEvent, withAuditEvent } from "./audit";
import { contextLocale, type EngineContext } from "./engineContext";
import { failureEntries, neverReceivedAudit, neverReceivedReason, neverReceivedReasonCode, neverReceivedReasonText, notSubmittedMessage, type RunLogContext } from "./executionRun";
import { applyExecutionError, hasBrokerOrderId, isCurrentIntentSchema } from "./ledger";
import type { ExecutionIntent, Locale, LocalState } from "./model";
import { makeRunOutcome, upsertRecent } from "./outcomes";
import type { DownloadOutcome, PageHandover } from "./ports/host";
import { mergeRunLogs } from "./runLog";
import { isoInstant, parseInstant } from "./time";
import { codeUnitSorted, isRecord } from "./values";

/** The batches the host is asked about at most in one call. */
export const maxAskedIntents = 1000;

/**
 * A batch the host may be asked about: stored under a known host process, still "planned" (the host
 * sent no word of it: no progress, no result, no error), no child with a broker order id or a fill,
 * and not the run of this page in progress.
 */
export function isUnsentCandidate(intent: unknown, runningIntentId: string | null): intent is ExecutionIntent {
  if (!isCurrentIntentSchema(intent)) return false;
  if (intent.status !== "planned" || intent.id === runningIntentId) return false;
  if (typeof intent.hostInstance !== "string" || intent.hostInstance === "") return false;
  return (
    intent.children.length > 0 &&
    intent.children.every((child) => !!child && child.status === "planned" && !hasBrokerOrderId(child) && child.filledQuantity === 0)
  );
}

/** The batches to ask the host about, in ledger order, at most `maxAskedIntents`. */
export function unsentBatchCandidates(intents: readonly unknown[], runningIntentId: string | null): ExecutionIntent[] {
  return intents.filter((intent): intent is ExecutionIntent => isUnsentCandidate(intent, runningIntentId)).slice(0, maxAskedIntents);
}

function isDownloadOutcome(value: unknown): value is DownloadOutcome {
  return (
    isRecord(value) &&
    typeof value.saved === "boolean" &&
    (value.path === null || typeof value.path === "string") &&
    (value.error === null || typeof value.error === "string") &&
    (value.reason === null || typeof value.reason === "string") &&
    (value.folder === null || typeof value.folder === "string")
  );
}

function isTextList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === "string");
}

/** The host's answer when it has the expected shape; otherwise null (nothing is taken from it). */
export function readPageHandover(value: unknown): PageHandover | null {
  if (!isRecord(value)) return null;
  if (typeof value.hostInstance !== "string" || value.hostInstance === "") return null;
  if (!isTextList(value.receivedIntentIds) || !isTextList(value.notReceivedIntentIds)) return null;
  if (typeof value.quitRequested !== "boolean") return null;
  if (value.download !== null && !isDownloadOutcome(value.download)) return null;
  return {
    hostInstance: value.hostInstance,
    receivedIntentIds: [...value.receivedIntentIds],
    notReceivedIntentIds: [...value.notReceivedIntentIds],
    quitRequested: value.quitRequested,
    download: value.download === null ? null : { ...(value.download as DownloadOutcome) },
  };
}

export interface SettleTimes {
  /** The engine's (service-corrected) time of the settlement. */
  at: number;
  /** This machine's time, which run-log entries and audit lines note besides. */
  now: number;
  /** The service's time minus this machine's. */
  serverClockOffset: number;
}

/**
 * The workspace with every asked batch settled as never submitted of which the answering host
 * process says that it never received it. On the latest workspace, each must still be the very record
 * asked about (same creation time), stored under that same host process, an unsent candidate, and
 * not the run in progress; anything else is left as it is. Its run log gets a failure entry, its
 * group's stored outcome (the "preparing" one of its run) says that nothing was submitted, and the
 * audit one line per batch.
 */
export function settleNeverReceived(
  state: LocalState,
  asked: readonly ExecutionIntent[],
  handover: Pick<PageHandover, "hostInstance" | "notReceivedIntentIds">,
  runningIntentId: string | null,
  times: SettleTimes,
  locale: Locale,
): LocalState {
  const askedAt = new Map(asked.map((intent) => [intent.id, intent.createdAt]));
  const notReceived = new Set(handover.notReceivedIntentIds);
  let next = state;
  for (const stored of state.intents) {
    if (!isUnsentCandidate(stored, runningIntentId)) continue;
    const intent = stored;
    if (!notReceived.has(intent.id) || askedAt.get(intent.id) !== intent.createdAt || intent.hostInstance !== handover.hostInstance) continue;
    // A page that was just loaded again may not know the service's clock yet: its records of the batch
    // never come before the batch's own (the run log reads in order).
    const time = isoInstant(Math.max(times.at, (parseInstant(intent.updatedAt) ?? Number.NEGATIVE_INFINITY) + 1));
    const settled = applyExecutionError(intent, neverReceivedReason, time, { beforeHostCall: true });
    const log: RunLogContext = {
      intentId: intent.id,
      brokerType: intent.brokerType,
      loggedStrategyIds: intent.strategyContributions.map((contribution) => contribution.strategyId),
      now: times.now,
      serverClockOffset: times.serverClockOffset,
    };
    const boundaryIds = codeUnitSorted(String(intent.scheduledAt ?? "").split("|").filter((key) => key !== ""));
    const outcomeId = `${intent.brokerType}:${boundaryIds.join("|")}`;
    const outcome = next.automaticRunOutcomes.find((candidate) => candidate?.id === outcomeId);
    next = {
      ...next,
      intents: next.intents.map((candidate) => (candidate === stored ? settled : candidate)),
      strategyRunLogs: mergeRunLogs(next.strategyRunLogs, failureEntries(log, neverReceivedReason, false, time, neverReceivedReasonCode)),
      automaticRunOutcomes: outcome
        ? upsertRecent(
            next.automaticRunOutcomes,
            makeRunOutcome({
              brokerType: intent.brokerType,
              boundaryIds: outcome.boundaryIds,
              strategyIds: outcome.strategyIds,
              status: "blocked",
              recordedAt: time,
              message: notSubmittedMessage(neverReceivedReasonText(locale), intent.brokerType, locale),
            }),
          )
        : next.automaticRunOutcomes,
    };
    next = withAuditEvent(next, makeAuditEvent(neverReceivedAudit(intent.id, intent.brokerType, locale), "warn", times.now));
  }
  return next;
}

/**
 * Takes the page's handover from the host: asks about the unsent batches, notes the host process
 * this page runs under (each run's intent records it from now on), and settles at once every batch
 * that process never received. The answer, for the shell's quit and export; null outside the desktop
 * window, when the host refuses or gives no readable answer, or once the page is gone.
 */
export async function takePageHandover(ctx: EngineContext): Promise<PageHandover | null> {
  if (!ctx.deps.host.isNativeShell || ctx.disposed()) return null;
  const asked = unsentBatchCandidates(ctx.state().intents, ctx.view().runningIntentId);
  let answer: unknown;
  try {
    answer = await ctx.deps.host.invoke("take_page_handover", { intentIds: asked.map((intent) => intent.id) });
  } catch (error) {
    if (!ctx.disposed()) ctx.console.error("The desktop host gave no page handover", error);
    return null;
  }
  const handover = readPageHandover(answer);
  if (ctx.disposed()) return null;
  if (!handover) {
    ctx.console.error("The desktop host's page handover is unreadable", answer);
    return null;
  }
  ctx.memory.hostInstance = handover.hostInstance;
  if (asked.length > 0 && handover.notReceivedIntentIds.length > 0) {
    ctx.updateState((state) =>
      settleNeverReceived(
        state,
        asked,
        handover,
        ctx.view().runningIntentId,
        { at: ctx.serverNow(), now: ctx.now(), serverClockOffset: ctx.view().serverClockOffset },
        contextLocale(ctx),
      ),
    );
  }
  return handover;
}
