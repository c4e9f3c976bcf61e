// The workspace actions the shell hands the views: the engine's pure edits of the workspace applied
// to the store (with the page-state sides they have), and the engine's broker and signal operations.
import { useMemo } from "react";
import {
  brokerAllocations,
  deployStrategy,
  removeStrategy,
  resetLocalRunState,
  restoreAllocationLimit,
  setStrategyAllocation,
  toggleStrategyPause,
  updateRiskLimit,
  updateStrategySchedule,
  type BrokerType,
  type DeployInput,
  type IbkrConnectionField,
  type RiskLimits,
  type ScheduleChange,
} from "../../engine";
import type { Catalog } from "./useCatalog";
import type { EngineState } from "./useEngineState";
import type { Session } from "./useSession";
import type { Workspace } from "./useWorkspace";

export interface WorkspaceActions {
  deployStrategy(input: Omit<DeployInput, "strategyName">): void;
  setStrategyAllocation(strategyId: string, percent: number): void;
  updateStrategySchedule(strategyId: string, change: ScheduleChange): void;
  toggleStrategyPause(strategyId: string, paused: boolean): void;
  removeStrategy(strategyId: string): void;
  selectBroker(broker: BrokerType): void;
  updateIbkrConnection(field: IbkrConnectionField, value: string | number): void;
  updateRiskLimit(key: keyof RiskLimits, value: number): void;
  restoreAllocationLimit(): void;
  resetLocalRunState(): void;
  /** A manual refresh of the active broker's signals, together with a forced reload of their research. */
  refreshSignals(): Promise<void>;
  refreshAccount(): Promise<void>;
  reconnectBroker(): Promise<boolean>;
  toggleBrokerConnection(): Promise<boolean>;
  toggleLongbridgeConnection(): Promise<boolean>;
  forgetLongbridgeAuthorization(): Promise<void>;
}

function without<T>(map: Readonly<Record<string, T>>, key: string): Record<string, T> {
  const copy = { ...map };
  delete copy[key];
  return copy;
}

export function useWorkspaceActions(
  workspace: Workspace,
  engine: EngineState,
  session: Pick<Session, "executableStrategies">,
  catalog: Pick<Catalog, "loadStrategyResearch">,
): WorkspaceActions {
  const { store } = workspace;
  const core = engine.engine;
  const nameOf = useMemo(() => {
    const names = new Map(session.executableStrategies.map((strategy) => [strategy.id, strategy.name]));
    return (strategyId: string) => names.get(strategyId);
  }, [session.executableStrategies]);
  const { loadStrategyResearch } = catalog;

  return useMemo<WorkspaceActions>(
    () => ({
      deployStrategy: (input) => store.update((state) => deployStrategy(state, { ...input, strategyName: nameOf(input.strategyId) }, Date.now())),
      setStrategyAllocation: (strategyId, percent) => store.update((state) => setStrategyAllocation(state, strategyId, percent, Date.now(), nameOf(strategyId))),
      updateStrategySchedule: (strategyId, change) =>
        store.update((state) => updateStrategySchedule(state, strategyId, change, Date.now() + core.getView().serverClockOffset)),
      toggleStrategyPause: (strategyId, paused) => store.update((state) => toggleStrategyPause(state, strategyId, paused, Date.now())),
      removeStrategy: (strategyId) => {
        core.context.batch(() => {
          store.update((state) => removeStrategy(state, strategyId, Date.now()));
          core.context.setView((view) => ({
            signalsByStrategyId: without(view.signalsByStrategyId, strategyId),
            signalIssuesByStrategyId: without(view.signalIssuesByStrategyId, strategyId),
          }));
        });
      },
      selectBroker: (broker) => core.selectBroker(broker),
      updateIbkrConnection: (field, value) => core.updateIbkrConnection(field, value),
      updateRiskLimit: (key, value) => store.update((state) => updateRiskLimit(state, key, value)),
      restoreAllocationLimit: () => store.update((state) => restoreAllocationLimit(state)),
      resetLocalRunState: () => store.update((state) => resetLocalRunState(state)),
      refreshSignals: async () => {
        const state = store.get();
        const strategies = brokerAllocations(state.allocations, state.brokerType).map((allocation) => allocation.strategyId);
        await Promise.all([core.refreshSignals(), ...strategies.map((id) => loadStrategyResearch(id, true))]);
      },
      refreshAccount: () => core.refreshAccount(),
      reconnectBroker: () => core.reconnectBroker(),
      toggleBrokerConnection: () => core.toggleBrokerConnection(),
      toggleLongbridgeConnection: () => core.toggleLongbridgeConnection(),
      forgetLongbridgeAuthorization: () => core.forgetLongbridgeAuthorization(),
    }),
    [store, core, nameOf, loadStrategyResearch],
  );
}
