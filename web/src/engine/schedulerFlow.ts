// The scheduler, the running side: the tick that records missed windows, picks the earliest unsettled
// due group, applies the start guards and hands the group to its preparation; the ticker that runs it
// every 5 s and on every native tick while a user is signed in; the pre-close signal poll; and the
// dropping of an approval whose broker connection has gone or whose broker is no longer the active one.

import { brokerAllocations } from "./allocations";
import { contextLocale, identityKey, recordOutcome, type EngineContext, type Watcher } from "./engineContext";
import { gateFingerprint } from "./gates";
import { failedBeforeSubmission, hasUnresolvedAccountBatch, hasUnresolvedBrokerBatch } from "./ledger";
import type { Allocation, RunOutcomeStatus } from "./model";
import { prepareDueGroup } from "./preparationFlow";
import { approvalMaxAge, isApprovalValid } from "./preparation";
import type { BrokerType } from "./ports/host";
import { recordActivationBoundaries, signalFingerprint, signalScheduleKey } from "./signalRefresh";
import { activeWindowKeys, dueActivations, effectiveSchedule, inPreClosePollWindow, strategyOfBoundaryKey } from "./schedule";
import {
  boundaryKey,
  groupKey,
  groupRestartBlock,
  groupStartMaxAge,
  preClosePollInterval,
  schedulerOutcomeText,
  schedulerTickInterval,
  selectDueGroup,
  startScheduleTicker,
  subscribeNativeTicks,
} from "./scheduler";
import { refreshSignalsOnce } from "./signalRefreshFlow";
import { signalFor } from "./signals";
import { codeUnitSorted, compareCodeUnits } from "./values";

/** The broker's allocations in the schedule the scheduler judges (pre-close ones at the signal's time). */
export function effectiveAllocations(ctx: EngineContext): Allocation[] {
  const state = ctx.state();
  const latest = ctx.view().latestSignalsByStrategyId;
  return brokerAllocations(state.allocations, state.brokerType).map((allocation) => effectiveSchedule(allocation, signalFor(latest, allocation.strategyId)));
}

/** The unresolved-batch flag of the active broker's account; false without a snapshot. */
export function unresolvedBatchFlag(ctx: EngineContext, brokerType: BrokerType): boolean {
  const snapshot = ctx.view().brokerSnapshots[brokerType];
  if (!snapshot) return false;
  const intents = ctx.state().intents;
  return brokerType === "longbridge" ? hasUnresolvedBrokerBatch(intents, "longbridge") : hasUnresolvedAccountBatch(intents, snapshot.localAccountHash);
}

/** One scheduler tick. Runs to its end without waiting; the preparation it starts is not awaited. */
export function schedulerTick(ctx: EngineContext): void {
  if (ctx.disposed() || ctx.view().userId === null) return;
  // Changes made by the tick reach the watchers once, after it.
  ctx.batch(() => runTick(ctx));
}

function runTick(ctx: EngineContext): void {
  const now = ctx.serverNow();
  const broker = ctx.state().brokerType;
  const locale = contextLocale(ctx);
  const effective = effectiveAllocations(ctx);
  const decisions = dueActivations(effective, ctx.state().lastActivationBoundaryByBroker?.[broker] ?? {}, now);

  // Missed windows: recorded as handled, and as a skipped outcome each; never run later.
  const skips = decisions.filter((decision) => decision.action === "skip");
  if (skips.length > 0) {
    const updates = Object.fromEntries(skips.map((skip) => [skip.strategyId, skip.boundaryId]));
    ctx.updateState((state) => recordActivationBoundaries(state, broker, updates));
    for (const skip of skips) {
      recordOutcome(ctx, {
        brokerType: broker,
        boundaryIds: [boundaryKey(skip.strategyId, skip.boundaryId)],
        strategyIds: [skip.strategyId],
        status: "skipped",
        gateIds: ["schedule"],
        message: schedulerOutcomeText("missed", locale),
      });
    }
  }

  const state = ctx.state();
  const view = ctx.view();
  const executable = new Set(view.strategies.filter((strategy) => strategy.executionAvailable === true).map((strategy) => strategy.id));
  const candidates = new Set(activeWindowKeys(effective, state.lastActivationBoundaryByBroker?.[broker] ?? {}, executable, now));
  for (const decision of decisions) if (decision.action === "activate") candidates.add(boundaryKey(decision.strategyId, decision.boundaryId));
  const snapshot = view.brokerSnapshots[broker];
  const group = selectDueGroup({
    boundaryIds: [...candidates].sort(compareCodeUnits),
    intents: state.intents.filter((intent) => !failedBeforeSubmission(intent)),
    localAccountHash: snapshot?.localAccountHash,
    settledScheduleKeys: state.automaticRunOutcomes
      .filter((outcome) => outcome.brokerType === broker && outcome.status !== "blocked" && outcome.status !== "preparing")
      .map((outcome) => groupKey(outcome.boundaryIds)),
  });
  if (group.length === 0) return;

  const groupIds = codeUnitSorted([...new Set(group.map(strategyOfBoundaryKey))]);
  const record = (status: RunOutcomeStatus, message: string, gateIds?: string[], level: "warn" | "info" = "warn") =>
    recordOutcome(ctx, { brokerType: broker, boundaryIds: group, strategyIds: groupIds, status, message, gateIds }, level);

  const unavailable = groupIds.filter((id) => !executable.has(id));
  if (unavailable.length > 0) return record("blocked", schedulerOutcomeText("not_executable", locale, { ids: unavailable }), ["strategy"]);
  if (unresolvedBatchFlag(ctx, broker)) return record("blocked", schedulerOutcomeText("unresolved", locale), ["execution"]);
  if (!view.connectedBrokers[broker]) return record("blocked", schedulerOutcomeText("not_connected", locale, { broker }), ["broker"]);
  if (view.preparing) return record("preparing", schedulerOutcomeText("preparing", locale), undefined, "info");
  const dueAllocations = effective.filter((allocation) => groupIds.includes(allocation.strategyId));
  if (dueAllocations.length !== groupIds.length) return record("blocked", schedulerOutcomeText("mismatch", locale), ["schedule"]);

  // A valid approval of this group: its run is on its way.
  const approval = view.currentApproval;
  if (
    isApprovalValid({
      approval,
      accountHash: snapshot?.localAccountHash,
      boundaryIds: group,
      gateFingerprint: gateFingerprint(view.killSwitch),
      intentId: approval?.intentId ?? "",
      maxAgeMs: approvalMaxAge,
      now: ctx.now(),
      signalPayloadHashes: signalFingerprint(view.signalsByStrategyId),
    })
  ) {
    return;
  }

  const key = groupKey(group);
  const starts = ctx.memory.groupStartTimes;
  const previous = starts.get(key) ?? 0;
  if (now - previous < groupRestartBlock) return;
  starts.set(key, now);
  for (const [other, at] of starts) if (at < now - groupStartMaxAge) starts.delete(other);
  record("preparing", schedulerOutcomeText("preparing", locale), undefined, "info");
  prepareDueGroup(ctx, dueAllocations, broker, group, previous === 0).catch((error: unknown) => ctx.console.error("Unable to prepare a due group", error));
}

/**
 * What the tick reads. The outcomes count by their content, not their recording time: a tick that
 * records an unchanged outcome again must not set off another tick at once.
 */
function schedulerInputsKey(ctx: EngineContext): string {
  const view = ctx.view();
  if (view.userId === null) return "";
  const state = ctx.state();
  const outcomes = state.automaticRunOutcomes.map((outcome) => [outcome.id, outcome.status, outcome.message, (outcome.gateIds ?? []).join(",")].join("~"));
  return JSON.stringify([
    view.userId,
    state.brokerType,
    state.locale,
    identityKey(state.allocations),
    identityKey(state.intents),
    identityKey(state.lastActivationBoundaryByBroker),
    identityKey(state.riskLimits),
    identityKey(state.symbolOwnershipByBroker),
    identityKey(view.brokerSnapshots),
    view.connectedBrokers,
    identityKey(view.strategies),
    identityKey(view.killSwitch),
    identityKey(view.latestSignalsByStrategyId),
    identityKey(view.signalsByStrategyId),
    identityKey(view.currentApproval),
    outcomes,
  ]);
}

/** Keeps one 5 s ticker (native ticks too) while a user is signed in; restarted, with a tick at once, when what it reads changes. */
export function schedulerWatcher(ctx: EngineContext): Watcher {
  return {
    name: "scheduler",
    key: () => schedulerInputsKey(ctx),
    run: () => {
      if (ctx.view().userId === null) return undefined;
      return startScheduleTicker({
        intervalMs: schedulerTickInterval,
        onTick: () => schedulerTick(ctx),
        setInterval: (run, ms) => ctx.timers.setInterval(run, ms),
        clearInterval: (handle) => ctx.timers.clearInterval(handle),
        subscribeNativeTicks: (handler) => subscribeNativeTicks(ctx.deps.host, handler),
      });
    },
  };
}

function preCloseAllocations(ctx: EngineContext): Allocation[] {
  const state = ctx.state();
  return brokerAllocations(state.allocations, state.brokerType).filter((allocation) => allocation.executionTiming === "pre_close");
}

/** One check of the pre-close poll: inside a pre-close window, the pre-close strategies' signals are refreshed. */
export function pollPreCloseSignals(ctx: EngineContext): void {
  if (ctx.disposed() || ctx.view().userId === null || !inPreClosePollWindow(ctx.serverNow())) return;
  const allocations = preCloseAllocations(ctx);
  if (allocations.length === 0) return;
  refreshSignalsOnce(ctx, allocations, ctx.state().brokerType, { purpose: "automatic", merging: true }).catch((error: unknown) =>
    ctx.console.error("Unable to refresh pre-close signals", error),
  );
}

/** Keeps the 15 s pre-close poll while a user is signed in and the active broker has a pre-close allocation. */
export function preClosePollWatcher(ctx: EngineContext): Watcher {
  return {
    name: "preClosePoll",
    key: () => {
      const userId = ctx.view().userId;
      const allocations = preCloseAllocations(ctx);
      if (userId === null || allocations.length === 0) return "";
      return JSON.stringify([userId, ctx.state().brokerType, signalScheduleKey(allocations)]);
    },
    run: () => {
      if (ctx.view().userId === null || preCloseAllocations(ctx).length === 0) return undefined;
      return startScheduleTicker({
        intervalMs: preClosePollInterval,
        onTick: () => pollPreCloseSignals(ctx),
        setInterval: (run, ms) => ctx.timers.setInterval(run, ms),
        clearInterval: (handle) => ctx.timers.clearInterval(handle),
        subscribeNativeTicks: (handler) => subscribeNativeTicks(ctx.deps.host, handler),
      });
    },
  };
}

/** Drops the current approval and the prepared execution. */
export function clearApproval(ctx: EngineContext): void {
  const view = ctx.view();
  if (view.currentApproval !== null || view.preparedExecution !== null) ctx.setView({ currentApproval: null, preparedExecution: null });
}

/**
 * Nothing prepared for a connection that has gone, or for another broker, is executed: the approval
 * and the prepared execution are dropped whenever the active broker is not connected and whenever
 * the active broker changes.
 */
export function clearApprovalOnDisconnect(ctx: EngineContext): Watcher {
  let lastBroker: BrokerType | null = null;
  return {
    name: "clearApprovalOnDisconnect",
    key: () => {
      const broker = ctx.state().brokerType;
      return `${broker}|${ctx.view().connectedBrokers[broker]}`;
    },
    run: () => {
      const broker = ctx.state().brokerType;
      const switched = lastBroker !== null && lastBroker !== broker;
      lastBroker = broker;
      if (switched || !ctx.view().connectedBrokers[broker]) clearApproval(ctx);
    },
  };
}
