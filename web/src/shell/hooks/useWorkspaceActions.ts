// The workspace actions the shell hands the views: the engine's allocation edits, broker, signal and
// account operations, and the clearing of the local run records.
import { useMemo } from "react";
import {
  brokerAllocations,
  resetLocalRunState,
  type BrokerType,
  type DeployInput,
  type IbkrConnectionField,
  type RiskLimits,
  type ScheduleChange,
} from "../../engine";
import type { Catalog } from "./useCatalog";
import type { EngineState } from "./useEngineState";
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

export function useWorkspaceActions(workspace: Workspace, engine: EngineState, catalog: Pick<Catalog, "loadStrategyResearch">): WorkspaceActions {
  const { store } = workspace;
  const core = engine.engine;
  const { loadStrategyResearch } = catalog;

  return useMemo<WorkspaceActions>(
    () => ({
      deployStrategy: (input) => core.deployStrategy(input),
      setStrategyAllocation: (strategyId, percent) => core.setStrategyAllocation(strategyId, percent),
      updateStrategySchedule: (strategyId, change) => core.updateStrategySchedule(strategyId, change),
      toggleStrategyPause: (strategyId, paused) => core.toggleStrategyPause(strategyId, paused),
      removeStrategy: (strategyId) => core.removeStrategy(strategyId),
      selectBroker: (broker) => core.selectBroker(broker),
      updateIbkrConnection: (field, value) => core.updateIbkrConnection(field, value),
      updateRiskLimit: (key, value) => core.updateRiskLimit(key, value),
      restoreAllocationLimit: () => core.restoreAllocationLimit(),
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
    [store, core, loadStrategyResearch],
  );
}
