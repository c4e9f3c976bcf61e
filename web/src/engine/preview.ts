// The preview of the next run, derived from the page's state whenever it changes (never on a
// timer): the broker's allocations and strategies, the execution mode, the gate plan (adopted
// signals only) and the preview plan (adopted, else latest), the preview gates that the workspace
// and the risk page show, and the quote symbols that the account reads ask for.

import { allocationSession, brokerAllocations, planExecutionSession } from "./allocations";
import { evaluatePreflightGates, executionModeOf, type ExecutionMode, type GateKillSwitch, type GateStrategy, type PreflightGate } from "./gates";
import { existingIntentIds, hasUnresolvedAccountBatch, hasUnresolvedBrokerBatch } from "./ledger";
import type { Allocation, ExecutionSignal, LocalState } from "./model";
import { buildRebalancePlan, selectPreviewSignals, type ExecutionPlan } from "./planner";
import type { BrokerSnapshot, TradingSession } from "./ports/host";
import { scheduleFingerprint } from "./schedule";
import { workspaceQuoteSymbols } from "./quoteRecovery";
import { signalScheduleKey } from "./signalRefresh";

/** A strategy of the service's list, as far as the preview reads it. */
export interface PreviewStrategy {
  id: string;
  executionAvailable: boolean;
}

/** The placeholder of a strategy the service does not list: it fails the strategy gate. */
export interface PlaceholderStrategy extends PreviewStrategy {
  id: string;
  name: string;
  market: "US_ETF";
  accessSource: "strategy_access";
  executionAvailable: false;
  reasonCode: "missing_from_current_entitlements";
}

export interface PreviewInput {
  state: LocalState;
  /** The signed-in user's id; null without a bootstrap. */
  userId: string | null;
  /** The service's strategy list of the signed-in user. */
  strategies: readonly PreviewStrategy[];
  killSwitch: GateKillSwitch | null;
  adoptedSignals: Readonly<Record<string, ExecutionSignal | null | undefined>>;
  latestSignals: Readonly<Record<string, ExecutionSignal | null | undefined>>;
  snapshot: BrokerSnapshot | null | undefined;
  brokerConnected: boolean;
  liveExecutionEnabled: boolean;
  /** The local clock plus the server clock offset. */
  now: number;
}

export interface Preview {
  brokerAllocations: Allocation[];
  selectedStrategies: PreviewStrategy[];
  totalAllocationPercent: number;
  executionMode: ExecutionMode;
  scheduleText: string;
  snapshot: BrokerSnapshot | null;
  brokerConnected: boolean;
  planSession: TradingSession;
  gatePlan: ExecutionPlan;
  previewSignals: Record<string, ExecutionSignal>;
  previewPlan: ExecutionPlan;
  previewGates: PreflightGate[];
  quoteSymbols: string[];
  /** The schedule fields of the broker's allocations; the signal refresh follows its changes. */
  scheduleFieldText: string;
}

/** The selected strategies of a broker: the service's entry of each allocation, else a placeholder. */
export function selectedStrategiesOf(allocations: readonly Allocation[], strategies: readonly PreviewStrategy[]): PreviewStrategy[] {
  return allocations.map((allocation) => {
    const listed = strategies.find((strategy) => strategy.id === allocation.strategyId);
    if (listed) return listed;
    const placeholder: PlaceholderStrategy = {
      id: allocation.strategyId,
      name: allocation.strategyName || allocation.strategyId,
      market: "US_ETF",
      accessSource: "strategy_access",
      executionAvailable: false,
      reasonCode: "missing_from_current_entitlements",
    };
    return placeholder;
  });
}

/** Derives the preview of the active broker's next run. Pure; never fails. */
export function derivePreview(input: PreviewInput): Preview {
  const { state } = input;
  const broker = state.brokerType;
  const allocations = brokerAllocations(state.allocations, broker);
  const selectedStrategies = selectedStrategiesOf(allocations, input.strategies);
  const totalAllocationPercent = allocations.reduce((sum, allocation) => sum + allocation.allocationPercent, 0);
  const executionMode = executionModeOf(state.allocations, broker);
  const scheduleText = scheduleFingerprint(allocations, state.lastActivationBoundaryByBroker?.[broker] ?? {});
  const snapshot = input.snapshot ?? null;
  const planSession = planExecutionSession(allocations, snapshot);
  const adopted: Record<string, ExecutionSignal> = {};
  for (const [id, signal] of Object.entries(input.adoptedSignals)) if (signal) adopted[id] = signal;
  const planInput = {
    userId: input.userId ?? "anonymous",
    brokerType: broker,
    account: snapshot,
    allocations,
    executionSymbols: null,
    riskLimits: state.riskLimits,
    scheduledAt: scheduleText,
  };
  const gatePlan = buildRebalancePlan({ ...planInput, signalsByStrategyId: adopted });
  const previewSignals = selectPreviewSignals(allocations, input.adoptedSignals, input.latestSignals);
  const previewPlan = buildRebalancePlan({ ...planInput, signalsByStrategyId: previewSignals });
  let unresolvedAccountBatch = false;
  if (snapshot) {
    unresolvedAccountBatch =
      snapshot.brokerType === "longbridge" ? hasUnresolvedBrokerBatch(state.intents, "longbridge") : hasUnresolvedAccountBatch(state.intents, snapshot.localAccountHash);
  }
  const previewGates = evaluatePreflightGates({
    now: input.now,
    authenticated: input.userId !== null,
    brokerConnected: input.brokerConnected,
    selectedStrategies: selectedStrategies as GateStrategy[],
    signalsByStrategyId: previewSignals,
    killSwitch: input.killSwitch,
    account: snapshot,
    allocations,
    executionAllocations: allocations.filter((allocation) => allocationSession(allocation) === planSession),
    executionSession: planSession,
    riskLimits: state.riskLimits,
    plan: gatePlan,
    existingIntentIds: existingIntentIds(state.intents),
    unresolvedAccountBatch,
    executionMode,
    liveExecutionEnabled: input.liveExecutionEnabled,
  });
  return {
    brokerAllocations: allocations,
    selectedStrategies,
    totalAllocationPercent,
    executionMode,
    scheduleText,
    snapshot,
    brokerConnected: input.brokerConnected,
    planSession,
    gatePlan,
    previewSignals,
    previewPlan,
    previewGates,
    quoteSymbols: workspaceQuoteSymbols(state.allocations, broker, input.adoptedSignals, input.latestSignals, snapshot),
    scheduleFieldText: signalScheduleKey(allocations),
  };
}
