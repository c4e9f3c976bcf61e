// The preparation of a due group: the due strategies' signals fetched again within the group's
// window, the other enabled strategies' adopted signals verified again, one signal per enabled
// strategy, a fresh account snapshot with quotes of the symbols the run may touch, the merged plan
// on it, and an approval with the prepared execution. Whatever stops it is recorded as the group's
// run outcome.

import { applyQuoteRecovery } from "./accountRefreshFlow";
import { brokerAllocations, planExecutionSession } from "./allocations";
import { contextLocale, recordOutcome, type EngineContext } from "./engineContext";
import { gateFingerprint } from "./gates";
import type { Allocation, ExecutionSignal } from "./model";
import { buildRebalancePlan, collectExecutionSymbols } from "./planner";
import type { BrokerSnapshot, BrokerType } from "./ports/host";
import { errorMessage, type ExecutionAuthorization } from "./ports/page";
import {
  assembleGroupSignals,
  missingTargetRefusal,
  preflightRefreshBlock,
  preparationFailureRefusal,
  preparationRefusal,
  refreshMissingRefusal,
  type ExecutionApproval,
  type PreparationRefusal,
  type PreparedExecution,
} from "./preparation";
import { groupDeadline } from "./schedule";
import { signalFingerprint, type SignalRefreshResult } from "./signalRefresh";
import { refreshSignalsOnce } from "./signalRefreshFlow";
import { signalFor } from "./signals";

/** Ends a preparation with a refusal. */
class Refused {
  constructor(readonly refusal: PreparationRefusal) {}
}

function strategyNames(ctx: EngineContext): Record<string, string> {
  const names: Record<string, string> = {};
  for (const strategy of ctx.view().strategies) if (strategy.name) names[strategy.id] = strategy.name;
  return names;
}

/**
 * Prepares a due group: returns when it ended in one recorded refusal, or with a new current
 * approval and prepared execution (which the run takes up). A second call while one runs returns at
 * once and records nothing.
 */
export async function prepareDueGroup(
  ctx: EngineContext,
  dueAllocations: readonly Allocation[],
  broker: BrokerType,
  boundaryIds: readonly string[],
  firstStart: boolean,
): Promise<void> {
  if (ctx.view().preparing) return;
  // What the preparation works with throughout: the values found at its start.
  const stateAtStart = ctx.state();
  const viewAtStart = ctx.view();
  const locale = contextLocale(ctx);
  const names = strategyNames(ctx);
  const dueIds = dueAllocations.map((allocation) => allocation.strategyId);
  const keys = [...boundaryIds];
  const record = (refusal: PreparationRefusal) =>
    recordOutcome(ctx, { brokerType: broker, boundaryIds: keys, strategyIds: dueIds, status: refusal.status, gateIds: refusal.gateIds, message: refusal.message });

  const deadline = groupDeadline(keys);
  if (deadline === null) return record(preparationRefusal("R1", locale, broker));
  if (!viewAtStart.connectedBrokers[broker]) return record(preparationRefusal("R2", locale, broker));

  ctx.setView({ preparing: true, currentApproval: null, preparedExecution: null });
  let prepared: { approval: ExecutionApproval; execution: PreparedExecution } | null = null;
  let refusal: PreparationRefusal | null = null;
  try {
    if (firstStart && ctx.deps.loadStrategyResearch) {
      for (const id of dueIds) {
        try {
          Promise.resolve(ctx.deps.loadStrategyResearch(id, true)).catch(() => undefined);
        } catch {
          // The research reload is not part of the run.
        }
      }
    }
    prepared = await prepare(ctx, { dueAllocations, dueIds, broker, keys, deadline, stateAtStart, adoptedAtStart: viewAtStart.signalsByStrategyId, locale, names });
  } catch (error) {
    refusal = error instanceof Refused ? error.refusal : preparationFailureRefusal(errorMessage(error), locale);
  }
  // The refusal and the end of the preparation reach the scheduler together: a tick in between
  // would still see the preparation running and record "preparing" over the refusal.
  ctx.batch(() => {
    if (refusal) record(refusal);
    if (prepared) ctx.setView({ preparing: false, currentApproval: prepared.approval, preparedExecution: prepared.execution });
    else ctx.setView({ preparing: false });
  });
}

interface PrepareInput {
  dueAllocations: readonly Allocation[];
  dueIds: string[];
  broker: BrokerType;
  keys: string[];
  deadline: string;
  stateAtStart: ReturnType<EngineContext["state"]>;
  adoptedAtStart: Readonly<Record<string, ExecutionSignal>>;
  locale: ReturnType<typeof contextLocale>;
  names: Record<string, string>;
}

async function prepare(ctx: EngineContext, input: PrepareInput): Promise<{ approval: ExecutionApproval; execution: PreparedExecution }> {
  const { broker, dueIds, deadline, locale, names, adoptedAtStart, stateAtStart } = input;
  const checkRefresh = (result: SignalRefreshResult, requested: readonly string[], operation?: "adopted_reverification") => {
    const refusal = preflightRefreshBlock({
      brokerConnected: ctx.view().connectedBrokers[broker],
      executionAuthorizationPresent: !!result.executionAuthorization,
      failedStrategyIds: result.failedStrategyIds,
      failureReasonsByStrategyId: result.failureReasonsByStrategyId,
      killSwitchPresent: !!result.killSwitch,
      locale,
      operation,
      requestedStrategyIds: requested,
      returnedStrategyIds: Object.keys(result.signalsByStrategyId),
      strategyNamesById: names,
    });
    if (refusal) throw new Refused(refusal);
  };

  const due = await refreshSignalsOnce(ctx, input.dueAllocations, broker, { purpose: "scheduled_preflight", deadline });
  if (!due) throw new Refused(refreshMissingRefusal("due_refresh", dueIds, names, locale));
  checkRefresh(due, dueIds);

  const active = brokerAllocations(stateAtStart.allocations, broker);
  const dueSet = new Set(dueIds);
  const others = active.filter((allocation) => !dueSet.has(allocation.strategyId) && !!signalFor(adoptedAtStart, allocation.strategyId));
  let reverified: SignalRefreshResult | undefined;
  if (others.length > 0) {
    const otherIds = others.map((allocation) => allocation.strategyId);
    reverified = await refreshSignalsOnce(ctx, others, broker, { purpose: "scheduled_reverification", deadline });
    if (!reverified) throw new Refused(refreshMissingRefusal("adopted_reverification", otherIds, names, locale));
    checkRefresh(reverified, otherIds, "adopted_reverification");
  }

  const assembled = assembleGroupSignals({
    activeStrategyIds: active.map((allocation) => allocation.strategyId),
    adoptedSignalsByStrategyId: { ...adoptedAtStart, ...(reverified?.signalsByStrategyId ?? {}) },
    dueStrategyIds: dueIds,
    refreshedSignalsByStrategyId: due.signalsByStrategyId,
  });
  if (assembled.missingStrategyIds.length > 0) throw new Refused(missingTargetRefusal(assembled.missingStrategyIds, locale));

  const executionSymbols = collectExecutionSymbols(dueIds, adoptedAtStart, due.signalsByStrategyId);
  const snapshot: BrokerSnapshot | null = await ctx.adapters[broker].readSnapshot(stateAtStart.ibkrConnection, executionSymbols);
  if (!snapshot) {
    ctx.setView((view) => {
      const brokerSnapshots = { ...view.brokerSnapshots };
      delete brokerSnapshots[broker];
      return { connectedBrokers: { ...view.connectedBrokers, [broker]: false }, brokerSnapshots };
    });
    throw new Refused(preparationRefusal("R11", locale, broker));
  }
  // The fresh snapshot becomes the broker's account on show (the active broker's moves its quote recovery).
  applyQuoteRecovery(ctx, broker, snapshot, Math.max(1, ctx.view().quoteRecovery.attempt + 1));

  const plan = buildRebalancePlan({
    userId: ctx.view().userId ?? "anonymous",
    brokerType: broker,
    account: snapshot,
    signalsByStrategyId: assembled.signalsByStrategyId,
    allocations: active,
    executionSymbols,
    riskLimits: stateAtStart.riskLimits,
    scheduledAt: input.keys.join("|"),
  });
  const killSwitch = (reverified ?? due).killSwitch;
  const approval: ExecutionApproval = {
    accountHash: snapshot.localAccountHash,
    boundaryIds: input.keys,
    gateFingerprint: gateFingerprint(killSwitch),
    intentId: plan.intentId,
    signalPayloadHashes: signalFingerprint(assembled.signalsByStrategyId),
    verifiedAt: ctx.now(),
  };
  const executionAuthorizations: ExecutionAuthorization[] = [];
  if (due.executionAuthorization) executionAuthorizations.push(due.executionAuthorization);
  if (reverified?.executionAuthorization) executionAuthorizations.push(reverified.executionAuthorization);
  return {
    approval,
    execution: {
      brokerType: broker,
      account: snapshot,
      allocations: active,
      executionAllocations: [...input.dueAllocations],
      executionAuthorizations,
      executionSymbols,
      approval,
      executionSession: planExecutionSession(input.dueAllocations, snapshot),
      plan,
      signalsByStrategyId: assembled.signalsByStrategyId,
    },
  };
}
