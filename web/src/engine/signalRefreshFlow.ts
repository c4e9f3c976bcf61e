// Signal refresh and adoption, the running side: one execution-context call of the service for a set
// of allocations, the adoption of the verified active signals, the boundaries handled, the run-log
// entries and audit lines, and the joining of identical refreshes in flight.

import { brokerAllocations } from "./allocations";
import { makeAuditEvent, withAuditEvent } from "./audit";
import { auditLine, contextLocale, type EngineContext } from "./engineContext";
import type { Allocation } from "./model";
import type { BrokerType } from "./ports/host";
import { auditMessages, errorMessage, isKestrovaApiError, isUnauthorized, type KillSwitchState, type SignalIssue } from "./ports/page";
import { makeRunLogEntry, mergeRunLogs } from "./runLog";
import { executionContextBatchStrategyId } from "./runLogHistory";
import { targetSummary } from "./runLogTexts";
import { activationDecision } from "./schedule";
import { nextServerClockOffset, serverClockOffsetRefusedMessage } from "./serverClock";
import {
  adoptSignals,
  allocationsById,
  batchFailure,
  executionContextItem,
  mergeAdoptedSignals,
  mergesByDefault,
  refreshStrategyIds,
  signalRefreshKey,
  signalRefreshTriggerKey,
  verifiedSignalsFor,
  type RefreshDecision,
  type SignalMap,
  type SignalRefreshPurpose,
  type SignalRefreshResult,
} from "./signalRefresh";
import type { ExecutionSignal, StrategyRunLog } from "./model";
import { appendRunLogs } from "./state";
import { refreshSymbolOwnership } from "./symbolOwnership";

export interface SignalRefreshOptions {
  announce?: boolean;
  purpose?: SignalRefreshPurpose;
  /** Instant text of the group deadline. */
  deadline?: string | null;
  merging?: boolean;
}

/** A result for a strategy that was not requested fails the refresh as a whole. */
export function unrequestedResultMessage(strategyId: string): string {
  return `The signal service returned a result for a strategy that was not requested: ${strategyId}`;
}


/** Takes the service's clock from a kill-switch answer; a refused offset is written to the audit. */
function takeServerClock(ctx: EngineContext, killSwitch: KillSwitchState): void {
  const update = nextServerClockOffset(killSwitch.checkedAt, ctx.now(), ctx.view().serverClockOffset);
  ctx.setView({ serverClockOffset: update.offset, killSwitch });
  if (update.refusedOffsetMs !== null) {
    const message = serverClockOffsetRefusedMessage(update.refusedOffsetMs, contextLocale(ctx));
    auditLine(ctx, message, "warn");
  }
}

/**
 * One refresh of the given allocations' signals. Returns the result, or nothing when the service
 * answered 401 and the session ended. Fails only when the kill-switch read of a refresh without
 * strategies fails.
 */
export async function refreshExecutionContext(
  ctx: EngineContext,
  allocations: readonly Allocation[],
  brokerType: BrokerType,
  options: SignalRefreshOptions & { reverifying?: boolean } = {},
): Promise<SignalRefreshResult | undefined> {
  const purpose = options.purpose ?? "automatic";
  const merging = options.merging ?? mergesByDefault(purpose);
  const announce = options.announce === true;
  const strategyIds = refreshStrategyIds(allocations);
  const byId = allocationsById(allocations);

  if (strategyIds.length === 0) {
    ctx.setView({ signalsByStrategyId: {}, signalIssuesByStrategyId: {} });
    const killSwitch = await ctx.deps.service().killSwitch();
    takeServerClock(ctx, killSwitch);
    return { failedStrategyIds: [], failureReasonsByStrategyId: {}, killSwitch, signalsByStrategyId: {} };
  }

  const startedAt = ctx.now();
  ctx.updateState((state) =>
    appendRunLogs(
      state,
      strategyIds.map((strategyId) =>
        makeRunLogEntry({ strategyId, brokerType, type: "signal_refresh_started", level: "info", details: { purpose } }, startedAt),
      ),
    ),
  );

  const viewAtStart = ctx.view();
  const adoptedAtStart = viewAtStart.signalsByStrategyId;
  const recorded = ctx.state().lastActivationBoundaryByBroker?.[brokerType] ?? {};
  const serverNow = ctx.serverNow();
  const decisions = new Map<string, RefreshDecision>();
  for (const id of strategyIds) {
    const boundary = Object.prototype.hasOwnProperty.call(recorded, id) ? recorded[id] : undefined;
    if (options.reverifying && adoptedAtStart[id] && boundary) decisions.set(id, { action: "reverify", asOf: boundary, boundaryId: boundary });
    else decisions.set(id, activationDecision(byId.get(id), boundary, serverNow));
  }
  const items = strategyIds.map((id) => executionContextItem(id, decisions.get(id) as RefreshDecision, byId.get(id)));
  const snapshot = viewAtStart.brokerSnapshots[brokerType];
  const callOptions: { accountHash?: string; deadlineAt?: string } = {};
  if (snapshot?.localAccountHash) callOptions.accountHash = snapshot.localAccountHash;
  if (options.deadline) callOptions.deadlineAt = options.deadline;

  try {
    const answer = await ctx.deps.service().executionContext(items, callOptions);
    const requested = new Set(strategyIds);
    for (const result of answer.results ?? []) {
      if (!requested.has(result.strategyId)) throw new Error(unrequestedResultMessage(result.strategyId));
    }
    return adoptAnswer(ctx, { answer, brokerType, strategyIds, decisions, merging, announce, allocations, adoptedAtStart });
  } catch (error) {
    if (isUnauthorized(error)) {
      ctx.deps.signOutExpiredSession();
      return undefined;
    }
    return failRefresh(ctx, error, brokerType, strategyIds, announce);
  }
}

interface AdoptInput {
  answer: Awaited<ReturnType<ReturnType<EngineContext["deps"]["service"]>["executionContext"]>>;
  brokerType: BrokerType;
  strategyIds: string[];
  decisions: Map<string, RefreshDecision>;
  merging: boolean;
  announce: boolean;
  allocations: readonly Allocation[];
  adoptedAtStart: SignalMap;
}

function adoptAnswer(ctx: EngineContext, input: AdoptInput): SignalRefreshResult {
  const { answer, brokerType, strategyIds, merging } = input;
  const boundaryUpdates: Record<string, string> = {};
  let skipped = 0;
  const newLatest: SignalMap = {};
  const newAdopted: SignalMap = {};
  const newIssues: Record<string, SignalIssue> = {};
  const at = ctx.now();
  const entries: StrategyRunLog[] = [];
  for (const result of answer.results ?? []) {
    const decision = input.decisions.get(result.strategyId);
    if (decision && decision.boundaryId) {
      const noted = decision.action === "baseline" || decision.action === "skip" || (decision.action === "activate" && !!result.activeSignal);
      if (noted) {
        boundaryUpdates[result.strategyId] = decision.boundaryId;
        if (decision.action === "skip") skipped += 1;
      }
    }
    if (result.latestSignal) newLatest[result.strategyId] = result.latestSignal;
    if (result.activeSignal) newAdopted[result.strategyId] = result.activeSignal;
    if (result.issue) newIssues[result.strategyId] = result.issue;
    const chosen: ExecutionSignal | undefined = result.activeSignal ?? result.latestSignal;
    if (chosen) {
      entries.push(
        makeRunLogEntry(
          {
            strategyId: result.strategyId,
            brokerType,
            type: "signal_received",
            level: "success",
            details: { adopted: !!result.activeSignal, targetSummary: targetSummary(chosen), effectiveAt: chosen.effectiveAt },
          },
          at,
        ),
      );
    } else {
      const message = result.issue
        ? `${result.issue.message}${result.issue.status !== undefined ? ` (HTTP ${result.issue.status})` : ""}`
        : "No verifiable execution signal was returned";
      entries.push(makeRunLogEntry({ strategyId: result.strategyId, brokerType, type: "signal_failed", level: "error", details: { message } }, at));
    }
  }

  ctx.batch(() => {
    ctx.setView({ signalBatchIssue: null });
    takeServerClock(ctx, answer.killSwitch);
    ctx.setView((view) => {
      const issues = merging ? { ...view.signalIssuesByStrategyId } : newIssues;
      if (merging) {
        for (const id of strategyIds) {
          if (newIssues[id]) issues[id] = newIssues[id];
          else delete issues[id];
        }
      }
      return {
        latestSignalsByStrategyId: merging ? { ...view.latestSignalsByStrategyId, ...newLatest } : newLatest,
        signalsByStrategyId: mergeAdoptedSignals(view.signalsByStrategyId, newAdopted, strategyIds, merging),
        signalIssuesByStrategyId: issues,
      };
    });
    const account = ctx.view().brokerSnapshots[brokerType] ?? null;
    ctx.updateState((state) => {
      let next = refreshSymbolOwnership({
        state,
        brokerType,
        account,
        allocations: input.allocations,
        newSignals: { ...newLatest, ...newAdopted },
        now: ctx.now(),
      });
      next = adoptSignals(next, brokerType, newAdopted, strategyIds, boundaryUpdates, merging);
      return entries.length === 0 ? next : { ...next, strategyRunLogs: mergeRunLogs(next.strategyRunLogs, entries) };
    });
    const locale = contextLocale(ctx);
    const audits: { message: string; level: "info" | "warn" }[] = [];
    if (skipped > 0) {
      audits.push({
        message: locale === "zh-CN" ? `${skipped} 个策略已错过本次执行窗口，未补单` : `${skipped} strategy window(s) were missed; no backfill was submitted`,
        level: "warn",
      });
    }
    if (input.announce) {
      const done = strategyIds.filter((id) => newLatest[id]).length;
      audits.push({ message: auditMessages[locale].fetchedSignals(done, strategyIds.length), level: done === strategyIds.length ? "info" : "warn" });
      for (const result of answer.results ?? []) {
        if (!result.issue) continue;
        const status = result.issue.status !== undefined ? ` (HTTP ${result.issue.status})` : "";
        audits.push({ message: `${result.strategyId}: ${result.issue.message}${status}`, level: "warn" });
      }
    }
    if (audits.length > 0) {
      ctx.updateState((state) => audits.reduce((current, audit) => withAuditEvent(current, makeAuditEvent(audit.message, audit.level, ctx.now())), state));
    }
  });

  const failedStrategyIds = Object.keys(newIssues).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const failureReasonsByStrategyId: Record<string, string> = {};
  for (const id of failedStrategyIds) failureReasonsByStrategyId[id] = newIssues[id].message;
  const result: SignalRefreshResult = {
    failedStrategyIds,
    failureReasonsByStrategyId,
    killSwitch: answer.killSwitch,
    signalsByStrategyId: verifiedSignalsFor(strategyIds, newAdopted, input.adoptedAtStart),
  };
  if (answer.executionAuthorization) result.executionAuthorization = answer.executionAuthorization;
  return result;
}

function failRefresh(ctx: EngineContext, error: unknown, brokerType: BrokerType, strategyIds: string[], announce: boolean): SignalRefreshResult {
  const message = errorMessage(error);
  const status = isKestrovaApiError(error) ? error.responseStatus : null;
  const failure = batchFailure(message, status, strategyIds);
  ctx.batch(() => {
    ctx.setView({ signalBatchIssue: failure.issue });
    const entry = makeRunLogEntry(
      {
        strategyId: executionContextBatchStrategyId,
        brokerType,
        type: "signal_batch_failed",
        level: "error",
        details: { affectedStrategyCount: strategyIds.length, affectedStrategyIds: strategyIds.join(","), message },
      },
      ctx.now(),
    );
    ctx.updateState((state) => {
      const next = appendRunLogs(state, [entry]);
      return announce ? withAuditEvent(next, makeAuditEvent(message, "warn", ctx.now())) : next;
    });
  });
  return {
    failedStrategyIds: failure.failedStrategyIds,
    failureReasonsByStrategyId: failure.failureReasonsByStrategyId,
    killSwitch: ctx.view().killSwitch,
    signalsByStrategyId: {},
  };
}

/**
 * Every refresh goes through here: a refresh with the same key already in flight is joined (its
 * caller receives that refresh's result), otherwise a new one starts.
 */
export function refreshSignalsOnce(
  ctx: EngineContext,
  allocations: readonly Allocation[],
  brokerType: BrokerType,
  options: SignalRefreshOptions = {},
): Promise<SignalRefreshResult | undefined> {
  const purpose = options.purpose ?? "automatic";
  const key = signalRefreshKey(purpose, brokerType, options.deadline, allocations);
  const inFlight = ctx.memory.refreshesInFlight;
  const joined = inFlight.get(key);
  if (joined) return joined;
  const run = refreshExecutionContext(ctx, allocations, brokerType, { ...options, purpose, reverifying: purpose === "scheduled_reverification" });
  inFlight.set(key, run);
  const release = () => {
    if (inFlight.get(key) === run) inFlight.delete(key);
  };
  run.then(release, release);
  return run;
}

/** The user's refresh command: every allocation of the active broker, announced. */
export function refreshSignals(ctx: EngineContext): Promise<SignalRefreshResult | undefined> {
  const state = ctx.state();
  return refreshSignalsOnce(ctx, brokerAllocations(state.allocations, state.brokerType), state.brokerType, { purpose: "manual", announce: true });
}

/** The watcher that refreshes whenever the signed-in user, the active broker or the schedules change. */
export function signalRefreshTrigger(ctx: EngineContext) {
  return {
    name: "signalRefreshTrigger",
    key: () => {
      const userId = ctx.view().userId;
      if (userId === null) return "";
      const state = ctx.state();
      return signalRefreshTriggerKey(userId, state.brokerType, brokerAllocations(state.allocations, state.brokerType));
    },
    run: () => {
      if (ctx.view().userId === null) return;
      const state = ctx.state();
      refreshSignalsOnce(ctx, brokerAllocations(state.allocations, state.brokerType), state.brokerType).catch((error: unknown) =>
        ctx.console.error("Unable to refresh execution signals", error),
      );
    },
  };
}
