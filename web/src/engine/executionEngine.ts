// The execution engine of one page life: the view state beside the workspace store, the broker
// adapters, and the watchers that refresh signals, keep the active broker's account fresh, connect
// and reconnect IBKR, and reconcile open batches. The page renders `getView()` and the store's
// workspace and forwards the user's actions to the operations here.

import { refreshAccount as refreshAccountFlow, backgroundRefreshWatcher, quoteRecoveryLogWatcher } from "./accountRefreshFlow";
import { createBrokerAdapters, type BrokerAdapters } from "./brokerAdapters";
import {
  autoConnectIbkrWatcher,
  autoReconnectIbkrWatcher,
  connectOrDisconnectBroker as connectOrDisconnectFlow,
  forgetLongbridgeAuthorization as forgetLongbridgeFlow,
  reconnectBroker as reconnectBrokerFlow,
  switchActiveBroker,
  toggleBrokerConnection as toggleBrokerFlow,
  toggleLongbridgeConnection as toggleLongbridgeFlow,
  editIbkrConnection,
  watchManagedGatewayEvents,
  type ConnectOptions,
} from "./brokerConnectionFlow";
import {
  createReactor,
  initialViewState,
  pageTimers,
  type EngineContext,
  type EngineMemory,
  type EngineViewState,
  type ExecutionEngineDeps,
  type Watcher,
} from "./engineContext";
import * as editing from "./editingFlow";
import { executionWatcher } from "./executionFlow";
import type { Allocation, IbkrConnection, RiskLimits } from "./model";
import { takePageHandover as takePageHandoverFlow } from "./pageHandover";
import type { BrokerType, PageHandover } from "./ports/host";
import { browserConsole, type DesktopStrategy, type KillSwitchState } from "./ports/page";
import type { SimulatedPortfolioEntry } from "./portfolioApplication";
import {
  applyOrQueuePortfolio,
  choosePortfolioBroker,
  closePortfolioChoice,
  onApplyPortfolio,
  pendingPortfolioWatcher,
  portfolioReadiness,
  type PortfolioReadiness,
} from "./portfolioFlow";
import { clearApprovalOnDisconnect, preClosePollWatcher, schedulerTick, schedulerWatcher } from "./schedulerFlow";
import type { DeployInput, ScheduleChange } from "./workspaceActions";
import { resetQuoteRecovery } from "./quoteRecovery";
import { reconciliationWatcher, resolveIntentByUser } from "./reconciliationFlow";
import type { SignalRefreshResult } from "./signalRefresh";
import { refreshSignals as refreshSignalsFlow, refreshSignalsOnce as refreshOnceFlow, signalRefreshTrigger, type SignalRefreshOptions } from "./signalRefreshFlow";

export interface ExecutionEngine {
  readonly adapters: BrokerAdapters;
  /** The context the orchestration modules work on. */
  readonly context: EngineContext;
  getView(): EngineViewState;
  /** Calls the listener after every change of the view state. */
  subscribe(listener: (view: EngineViewState) => void): () => void;

  // Session and page life, told by the page shell.
  /** The page's restore finished: the active broker's stored adopted signals go on show. */
  markRestored(): void;
  /** The signed-in user whose bootstrap the page holds, or null. */
  setUser(userId: string | null): void;
  /** The kill switch the bootstrap brought, with the service's clock. */
  setKillSwitch(killSwitch: KillSwitchState | null): void;
  /** The service's strategy list of the signed-in user (empty when signed out). */
  setStrategies(strategies: DesktopStrategy[]): void;
  setServerClockOffset(offsetMs: number): void;
  /**
   * Empties signal maps on show: "adopted_and_issues" (a failed bootstrap), "signals" (adopted, latest
   * and issues: another user's workspace), "all" (also the batch issue and the kill switch: sign-out).
   */
  clearSignalView(scope: "adopted_and_issues" | "signals" | "all"): void;
  /** Sign-out: both adapters disconnected (failures ignored), both brokers off, snapshots and signal maps emptied. */
  signOutBrokers(): Promise<void>;
  /** The due-group run's flags; the background refresh pauses while either is set. */
  setRunFlags(flags: Partial<Pick<EngineViewState, "preparing" | "executing">>): void;

  // Signals.
  refreshSignalsOnce(allocations: readonly Allocation[], brokerType: BrokerType, options?: SignalRefreshOptions): Promise<SignalRefreshResult | undefined>;
  refreshSignals(): Promise<SignalRefreshResult | undefined>;

  // Account.
  refreshAccount(): Promise<void>;

  // Brokers.
  selectBroker(brokerType: BrokerType): void;
  connectOrDisconnectBroker(brokerType?: BrokerType, options?: ConnectOptions): Promise<boolean>;
  toggleBrokerConnection(): Promise<boolean>;
  toggleLongbridgeConnection(): Promise<boolean>;
  reconnectBroker(): Promise<boolean>;
  forgetLongbridgeAuthorization(): Promise<void>;
  updateIbkrConnection(field: keyof IbkrConnection, value: string | number): void;

  // Ledger.
  /**
   * The support view's confirmed "mark as resolved"; false when the id names no unresolved batch.
   * Throws, with the reason as its message, while that batch's run is in progress.
   */
  markIntentResolved(intentId: string, who: string): boolean;

  // The user's allocation edits: each one update of the latest workspace.
  setStrategyAllocation(strategyId: string, percent: number): void;
  deployStrategy(input: Omit<DeployInput, "strategyName">): void;
  updateStrategySchedule(strategyId: string, change: ScheduleChange): void;
  toggleStrategyPause(strategyId: string, paused: boolean): void;
  removeStrategy(strategyId: string): void;
  updateRiskLimit(key: keyof RiskLimits, value: number): void;
  restoreAllocationLimit(): void;

  // Simulated portfolios.
  onApplyPortfolio(portfolio: readonly SimulatedPortfolioEntry[]): void;
  applyOrQueuePortfolio(portfolio: readonly SimulatedPortfolioEntry[], brokerType: BrokerType): void;
  choosePortfolioBroker(brokerType: BrokerType): void;
  closePortfolioChoice(): void;
  portfolioReadiness(): PortfolioReadiness;

  /** One scheduler tick now (the timers and the host's native ticks call it too). */
  schedulerTick(): void;

  /** Adds a watcher that runs, after the engine's own, whenever its key changes. */
  addWatcher(watcher: Watcher): void;

  /**
   * Once the page is restored and listens to the host: takes what the host kept for it, settling at
   * once every batch that a page before it stored and the host never received. The answer (its quit
   * and export for the shell), or null outside the desktop window or when there is none.
   */
  takePageHandover(): Promise<PageHandover | null>;

  /** The page is gone: watchers stop, timers are cleared, late answers are dropped. */
  dispose(): void;
}

export function createExecutionEngine(deps: ExecutionEngineDeps): ExecutionEngine {
  const log = deps.console ?? browserConsole;
  const timers = deps.timers ?? pageTimers;
  const adapters = deps.adapters ?? createBrokerAdapters(deps.host, deps.demoSnapshot, deps.clock);
  const reactor = createReactor(log);
  const listeners = new Set<(view: EngineViewState) => void>();
  const memory: EngineMemory = {
    refreshesInFlight: new Map(),
    ibkrAutoConnectKey: "",
    ibkrReconnectAttempt: 0,
    quoteRecoveryLogKey: "",
    snapshotsVersion: 0,
    groupStartTimes: new Map(),
    hostInstance: null,
  };
  let view = initialViewState();
  let batchDepth = 0;
  let disposed = false;

  const sync = () => {
    if (batchDepth === 0 && !disposed) reactor.sync();
  };

  const publish = () => {
    for (const listener of listeners) {
      try {
        listener(view);
      } catch (error) {
        log.error("An engine view listener failed", error);
      }
    }
  };

  const context: EngineContext = {
    deps,
    adapters,
    timers,
    console: log,
    memory,
    view: () => view,
    setView(change) {
      if (disposed) return;
      const patch = typeof change === "function" ? change(view) : change;
      const next = { ...view, ...patch };
      if (patch.brokerSnapshots !== undefined && patch.brokerSnapshots !== view.brokerSnapshots) memory.snapshotsVersion += 1;
      view = next;
      publish();
      sync();
    },
    state: () => deps.store.get(),
    updateState: (change) => deps.store.update(change),
    commitState: (change) => deps.store.commit(change),
    batch(run) {
      batchDepth += 1;
      try {
        return run();
      } finally {
        batchDepth -= 1;
        sync();
      }
    },
    now: () => deps.clock.now(),
    serverNow: () => deps.clock.now() + view.serverClockOffset,
    disposed: () => disposed,
  };

  // The watchers, in the order they run after a change: the automatic IBKR connect comes before the
  // reconnect so that a first connect makes the reconnect wait for it.
  reactor.add(signalRefreshTrigger(context));
  reactor.add(autoConnectIbkrWatcher(context));
  reactor.add(autoReconnectIbkrWatcher(context));
  reactor.add(backgroundRefreshWatcher(context));
  reactor.add(reconciliationWatcher(context));
  reactor.add(quoteRecoveryLogWatcher(context));
  // The automatic run: an approval of a connection that has gone is dropped first; the prepared
  // execution is taken up before the scheduler's next tick looks at the group.
  reactor.add(clearApprovalOnDisconnect(context));
  reactor.add(executionWatcher(context));
  reactor.add(schedulerWatcher(context));
  reactor.add(preClosePollWatcher(context));
  reactor.add(pendingPortfolioWatcher(context));

  const stopStore = deps.store.subscribe(() => sync());
  const stopGatewayEvents = deps.windowEvents ? watchManagedGatewayEvents(context, deps.windowEvents) : () => undefined;
  sync();

  return {
    adapters,
    context,
    getView: () => view,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    markRestored() {
      const state = deps.store.get();
      context.setView({ restored: true, signalsByStrategyId: { ...(state.activeSignalsByBroker?.[state.brokerType] ?? {}) } });
    },
    setUser(userId) {
      if (userId === null) context.setView({ userId: null, killSwitch: null, signalsByStrategyId: {}, signalIssuesByStrategyId: {} });
      else context.setView({ userId });
    },
    setKillSwitch: (killSwitch) => context.setView({ killSwitch }),
    setStrategies: (strategies) => context.setView({ strategies: [...strategies] }),
    setServerClockOffset: (serverClockOffset) => context.setView({ serverClockOffset }),
    clearSignalView(scope) {
      const cleared: Partial<EngineViewState> = { signalsByStrategyId: {}, signalIssuesByStrategyId: {} };
      if (scope !== "adopted_and_issues") cleared.latestSignalsByStrategyId = {};
      if (scope === "all") Object.assign(cleared, { signalBatchIssue: null, killSwitch: null });
      context.setView(cleared);
    },
    async signOutBrokers() {
      await Promise.allSettled([adapters.ibkr.disconnect(), adapters.longbridge.disconnect()]);
      context.setView({
        connectedBrokers: { ibkr: false, longbridge: false },
        brokerSnapshots: {},
        ibkrRefusedSetting: null,
        quoteRecovery: resetQuoteRecovery(),
        signalsByStrategyId: {},
        latestSignalsByStrategyId: {},
        signalIssuesByStrategyId: {},
        signalBatchIssue: null,
        killSwitch: null,
      });
    },
    setRunFlags: (flags) => context.setView(flags),
    refreshSignalsOnce: (allocations, brokerType, options) => refreshOnceFlow(context, allocations, brokerType, options),
    refreshSignals: () => refreshSignalsFlow(context),
    refreshAccount: () => refreshAccountFlow(context),
    selectBroker: (brokerType) => switchActiveBroker(context, brokerType),
    connectOrDisconnectBroker: (brokerType, options) => connectOrDisconnectFlow(context, brokerType, options),
    toggleBrokerConnection: () => toggleBrokerFlow(context),
    toggleLongbridgeConnection: () => toggleLongbridgeFlow(context),
    reconnectBroker: () => reconnectBrokerFlow(context),
    forgetLongbridgeAuthorization: () => forgetLongbridgeFlow(context),
    updateIbkrConnection: (field, value) => editIbkrConnection(context, field, value),
    markIntentResolved: (intentId, who) => resolveIntentByUser(context, intentId, who),
    setStrategyAllocation: (strategyId, percent) => editing.setStrategyAllocation(context, strategyId, percent),
    deployStrategy: (input) => editing.deployStrategy(context, input),
    updateStrategySchedule: (strategyId, change) => editing.updateStrategySchedule(context, strategyId, change),
    toggleStrategyPause: (strategyId, paused) => editing.toggleStrategyPause(context, strategyId, paused),
    removeStrategy: (strategyId) => editing.removeStrategy(context, strategyId),
    updateRiskLimit: (key, value) => editing.updateRiskLimit(context, key, value),
    restoreAllocationLimit: () => editing.restoreAllocationLimit(context),
    onApplyPortfolio: (portfolio) => onApplyPortfolio(context, portfolio),
    applyOrQueuePortfolio: (portfolio, brokerType) => applyOrQueuePortfolio(context, portfolio, brokerType),
    choosePortfolioBroker: (brokerType) => choosePortfolioBroker(context, brokerType),
    closePortfolioChoice: () => closePortfolioChoice(context),
    portfolioReadiness: () => portfolioReadiness(context),
    schedulerTick: () => schedulerTick(context),
    takePageHandover: () => takePageHandoverFlow(context),
    addWatcher(watcher) {
      reactor.add(watcher);
      sync();
    },
    dispose() {
      if (disposed) return;
      reactor.dispose();
      disposed = true;
      stopStore();
      stopGatewayEvents();
      listeners.clear();
    },
  };
}
