// Running a prepared execution: the approval checked once more, the sixteen gates on the prepared
// plan, then a blocked or no-trade outcome, or a run: the intent stored and persisted before
// anything reaches the broker, the broker's execute command with its progress channel, and every
// progress message, the result or the failure folded into the intent, the run outcome, the run logs
// and the audit. One run at a time.

import { applyQuoteRecovery, currentQuoteSymbols } from "./accountRefreshFlow";
import { brokerAllocations } from "./allocations";
import { makeAuditEvent, withAuditEvent } from "./audit";
import { contextLocale, identityKey, recordOutcome, type EngineContext, type Watcher } from "./engineContext";
import {
  blockedRunMessage,
  failureEntries,
  failureOutcome,
  hostTimeOnEngineClock,
  intentStrategyIds,
  noTradeMessage,
  planEntries,
  planHasOrders,
  preparingRunMessage,
  progressEntries,
  resultEntries,
  resultRecord,
  submittedProgressMessage,
  type RunLogContext,
} from "./executionRun";
import { evaluatePreflightGates, executionModeOf, gateFingerprint, type GateStrategy } from "./gates";
import {
  applyExecutionError,
  applyExecutionResult,
  applyProgressEvent,
  createExecutionIntent,
  existingIntentIds,
  failedBeforeSubmission,
  hasUnresolvedAccountBatch,
  hasUnresolvedBrokerBatch,
  isCurrentIntentSchema,
} from "./ledger";
import type { ExecutionIntent, LocalState } from "./model";
import { makeRunOutcome, recordRunOutcome, upsertRecent } from "./outcomes";
import { approvalMaxAge, isApprovalValid, type PreparedExecution } from "./preparation";
import type { BrokerType, ExecutionProgress, ExecutionResult } from "./ports/host";
import { errorMessage } from "./ports/page";
import { selectedStrategiesOf } from "./preview";
import { mergeRunLogs } from "./runLog";
import { clearApproval } from "./schedulerFlow";
import { isoInstant } from "./time";
import { codeUnitSorted } from "./values";

/** True when the build lets a prepared run trade this account: a paper account always, a live or unknown one only when live execution is enabled. */
export function environmentAllowed(account: Pick<PreparedExecution["account"], "accountEnvironment">, liveExecutionEnabled: boolean): boolean {
  return account.accountEnvironment === "paper" || liveExecutionEnabled;
}

/** The prepared execution, when every condition to start it holds now; otherwise null (nothing recorded). */
function startable(ctx: EngineContext): PreparedExecution | null {
  const view = ctx.view();
  const prepared = view.preparedExecution;
  if (!prepared || !view.restored || view.executing || view.preparing) return null;
  const state = ctx.state();
  // A run prepared for another broker than the active one, or on another broker's account, never runs.
  if (prepared.brokerType !== state.brokerType || prepared.account.brokerType !== prepared.brokerType) {
    clearApproval(ctx);
    return null;
  }
  if (executionModeOf(state.allocations, state.brokerType) !== "scheduled_automatic") return null;
  if (!environmentAllowed(prepared.account, ctx.deps.liveExecutionEnabled === true)) return null;
  const valid = isApprovalValid({
    approval: prepared.approval,
    accountHash: prepared.account.localAccountHash,
    boundaryIds: prepared.approval.boundaryIds,
    gateFingerprint: gateFingerprint(view.killSwitch),
    intentId: prepared.plan.intentId,
    maxAgeMs: approvalMaxAge,
    now: ctx.now(),
    signalPayloadHashes: Object.values(prepared.signalsByStrategyId).map((signal) => signal.payloadHash),
  });
  return valid ? prepared : null;
}

/** Takes up the prepared execution when it may start. */
export function executePreparedGroup(ctx: EngineContext): void {
  if (ctx.disposed()) return;
  const prepared = startable(ctx);
  if (!prepared) return;
  const state = ctx.state();
  const view = ctx.view();
  const broker = prepared.brokerType;
  const locale = contextLocale(ctx);
  const keys = codeUnitSorted(prepared.approval.boundaryIds);
  const dueIds = prepared.executionAllocations.map((allocation) => allocation.strategyId);
  const now = ctx.serverNow();
  const snapshot = prepared.account;

  const gates = evaluatePreflightGates({
    now,
    authenticated: view.userId !== null,
    brokerConnected: view.connectedBrokers[broker],
    selectedStrategies: selectedStrategiesOf(brokerAllocations(state.allocations, broker), view.strategies) as GateStrategy[],
    signalsByStrategyId: prepared.signalsByStrategyId,
    account: snapshot,
    allocations: prepared.allocations,
    executionAllocations: prepared.executionAllocations,
    executionSession: prepared.executionSession,
    plan: prepared.plan,
    killSwitch: view.killSwitch,
    riskLimits: state.riskLimits,
    existingIntentIds: existingIntentIds(state.intents.filter((intent) => !failedBeforeSubmission(intent))),
    unresolvedAccountBatch:
      broker === "longbridge" ? hasUnresolvedBrokerBatch(state.intents, "longbridge") : hasUnresolvedAccountBatch(state.intents, snapshot.localAccountHash),
    executionMode: executionModeOf(state.allocations, broker),
    liveExecutionEnabled: ctx.deps.liveExecutionEnabled === true,
  });
  const failing = gates.filter((gate) => gate.status === "fail");
  const outcomeFields = { brokerType: broker, boundaryIds: keys, strategyIds: dueIds };
  if (failing.length > 0) {
    ctx.batch(() => {
      recordOutcome(ctx, { ...outcomeFields, status: "blocked", gateIds: failing.map((gate) => gate.id), message: blockedRunMessage(failing, locale) });
      clearApproval(ctx);
    });
    return;
  }
  if (!planHasOrders(prepared.plan)) {
    ctx.batch(() => {
      recordOutcome(ctx, { ...outcomeFields, status: "no_trade", message: noTradeMessage(prepared.plan, state.riskLimits, locale) }, "info");
      clearApproval(ctx);
    });
    return;
  }
  void run(ctx, prepared, { broker, keys, dueIds, locale, now });
}

interface RunValues {
  broker: BrokerType;
  keys: string[];
  dueIds: string[];
  locale: ReturnType<typeof contextLocale>;
  now: number;
}

/** The intent of the run in the latest workspace, folded when it has the current layout. */
function foldIntent(state: LocalState, intentId: string, fold: (intent: ExecutionIntent) => ExecutionIntent): ExecutionIntent[] {
  return state.intents.map((intent) => (intent?.id === intentId && isCurrentIntentSchema(intent) ? fold(intent) : intent));
}

async function run(ctx: EngineContext, prepared: PreparedExecution, values: RunValues): Promise<void> {
  const { broker, keys, dueIds, locale, now } = values;
  const state = ctx.state();
  const startedAt = isoInstant(now);
  const intentIds = new Set(intentStrategyIds(dueIds, prepared.plan));
  const created = createExecutionIntent({
    account: prepared.account,
    allocations: prepared.allocations.filter((allocation) => intentIds.has(allocation.strategyId)),
    brokerType: broker,
    executionSession: prepared.executionSession,
    plan: prepared.plan,
    riskLimits: state.riskLimits,
    signalsByStrategyId: prepared.signalsByStrategyId,
    startedAt,
  });
  // The host process the batch is stored under, when the page knows it: should the page end before it
  // calls the host, the next page can learn from that same process that it never received the batch.
  const hostInstance = ctx.memory.hostInstance;
  const intent: ExecutionIntent = hostInstance === null ? created : { ...created, hostInstance };
  const logContext: RunLogContext = {
    intentId: intent.id,
    brokerType: broker,
    loggedStrategyIds: intent.strategyContributions.map((contribution) => contribution.strategyId),
    now: ctx.now(),
    serverClockOffset: ctx.view().serverClockOffset,
  };
  const outcomeFields = { brokerType: broker, boundaryIds: keys, strategyIds: dueIds };
  const outcomeId = makeRunOutcome({ ...outcomeFields, status: "preparing", message: "" }).id;

  // Store before sending: the intent, the run's "preparing" outcome and its plan entries.
  let persisted: Promise<void>;
  ctx.batch(() => {
    persisted = ctx.commitState((current) => ({
      ...current,
      intents: [intent, ...current.intents.filter((stored) => !(stored?.id === intent.id && failedBeforeSubmission(stored)))],
      automaticRunOutcomes: upsertRecent(
        current.automaticRunOutcomes,
        makeRunOutcome({ ...outcomeFields, status: "preparing", recordedAt: startedAt, message: preparingRunMessage(broker, locale) }),
      ),
      strategyRunLogs: mergeRunLogs(current.strategyRunLogs, planEntries(logContext, prepared.plan, startedAt)),
    }));
    ctx.setView({ currentApproval: null, preparedExecution: null, executing: true, runningIntentId: intent.id });
  });

  // Until the intent is stored, nothing can have reached the host.
  let stored = false;
  try {
    await persisted!;
    stored = true;
    const settings = ctx.state().ibkrConnection;
    const result = await ctx.adapters[broker].executePlan({
      allocations: prepared.allocations,
      executionAuthorizations: prepared.executionAuthorizations,
      executionSymbols: prepared.executionSymbols,
      account: prepared.account,
      executionSession: prepared.executionSession,
      plan: prepared.plan,
      signalsByStrategyId: prepared.signalsByStrategyId,
      executionStrategyIds: dueIds,
      settings,
      riskLimits: ctx.state().riskLimits,
      onProgress: (progress) => foldProgress(ctx, progress, logContext, outcomeFields, locale),
    });
    foldResult(ctx, result, logContext, outcomeFields, locale);
    await refreshAfterRun(ctx, broker);
  } catch (error) {
    foldFailure(ctx, errorMessage(error), !stored, logContext, outcomeId, outcomeFields, locale);
  } finally {
    ctx.setView({ executing: false, runningIntentId: null });
  }
}

type OutcomeFields = { brokerType: BrokerType; boundaryIds: string[]; strategyIds: string[] };

/**
 * The run's log context at this moment: the host stamps its records with this machine's clock, and
 * they are recorded on the engine's server-corrected clock like the run's own entries.
 */
function engineClock(ctx: EngineContext, log: RunLogContext): RunLogContext {
  return { ...log, now: ctx.now(), serverClockOffset: ctx.view().serverClockOffset };
}

function foldProgress(ctx: EngineContext, progress: ExecutionProgress, log: RunLogContext, fields: OutcomeFields, locale: RunValues["locale"]): void {
  if (ctx.disposed()) return;
  const clock = engineClock(ctx, log);
  const entries = progressEntries(clock, progress);
  // One write of the workspace per message: the outcome, the intent and the order entries together.
  ctx.updateState((current) => {
    const recordedAt = hostTimeOnEngineClock(progress.at, clock.serverClockOffset);
    const state = recordRunOutcome(current, { ...fields, status: "submitted", recordedAt, message: submittedProgressMessage(fields.brokerType, locale) }, "info", ctx.serverNow()).state;
    return {
      ...state,
      intents: foldIntent(state, log.intentId, (intent) => applyProgressEvent(intent, progress)),
      strategyRunLogs: mergeRunLogs(state.strategyRunLogs, entries),
    };
  });
}

function foldResult(ctx: EngineContext, result: ExecutionResult, log: RunLogContext, fields: OutcomeFields, locale: RunValues["locale"]): void {
  const record = resultRecord(result, fields.brokerType, locale);
  const clock = engineClock(ctx, log);
  const entries = resultEntries(clock, result, record);
  ctx.updateState((current) => {
    let state: LocalState = {
      ...current,
      intents: foldIntent(current, log.intentId, (intent) => applyExecutionResult(intent, result)),
      strategyRunLogs: mergeRunLogs(current.strategyRunLogs, entries),
    };
    state = recordRunOutcome(state, { ...fields, status: record.outcomeStatus, recordedAt: hostTimeOnEngineClock(result.completedAt, clock.serverClockOffset), message: record.outcomeMessage }, record.outcomeAuditLevel, ctx.serverNow()).state;
    return withAuditEvent(state, makeAuditEvent(result.message, record.auditLevel, ctx.now()));
  });
}

/** The account read after a result; not part of the run: its failure changes nothing the run recorded. */
async function refreshAfterRun(ctx: EngineContext, broker: BrokerType): Promise<void> {
  try {
    const snapshot = await ctx.adapters[broker].readSnapshot(ctx.state().ibkrConnection, currentQuoteSymbols(ctx));
    if (snapshot && !ctx.disposed()) applyQuoteRecovery(ctx, broker, snapshot, 1);
  } catch {
    // The background refresh reads the account again once the run has ended.
  }
}

function foldFailure(
  ctx: EngineContext,
  error: string,
  beforeHostCall: boolean,
  log: RunLogContext,
  outcomeId: string,
  fields: OutcomeFields,
  locale: RunValues["locale"],
): void {
  if (ctx.disposed()) return;
  const at = ctx.serverNow();
  const time = isoInstant(at);
  ctx.updateState((state) => {
    const intents = foldIntent(state, log.intentId, (intent) => applyExecutionError(intent, error, time, { beforeHostCall }));
    const folded = intents.find((intent) => intent?.id === log.intentId);
    const stored = state.automaticRunOutcomes.find((outcome) => outcome?.id === outcomeId);
    const unresolved = folded?.status === "submitted" || stored?.status === "submitted";
    const outcome = failureOutcome(error, fields.brokerType, unresolved, locale);
    const next: LocalState = {
      ...state,
      intents,
      strategyRunLogs: mergeRunLogs(state.strategyRunLogs, failureEntries(engineClock(ctx, log), error, unresolved, time)),
      automaticRunOutcomes: upsertRecent(state.automaticRunOutcomes, makeRunOutcome({ ...fields, status: outcome.status, recordedAt: time, message: outcome.message })),
    };
    return withAuditEvent(next, makeAuditEvent(error, "error", ctx.now()));
  });
}

/** The behaviour that takes up a prepared execution whenever it, or what it reads, changes. */
export function executionWatcher(ctx: EngineContext): Watcher {
  return {
    name: "executePreparedGroup",
    key: () => {
      const view = ctx.view();
      const state = ctx.state();
      if (!view.preparedExecution) return "";
      return JSON.stringify([
        identityKey(view.preparedExecution),
        view.userId,
        state.brokerType,
        view.connectedBrokers,
        view.executing,
        view.preparing,
        view.restored,
        identityKey(view.killSwitch),
        identityKey(view.strategies),
        identityKey(state.ibkrConnection),
        identityKey(state.intents),
        identityKey(state.riskLimits),
        identityKey(state.allocations),
      ]);
    },
    run: () => executePreparedGroup(ctx),
  };
}
