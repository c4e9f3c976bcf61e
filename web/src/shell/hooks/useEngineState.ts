// The brokers and the engine's working state that the page shell holds: one adapter per broker for
// the page's life, the adopted and latest signals of the active broker, signal issues, the
// connection and snapshot of each broker, the prepared execution, and the generation of loaded
// strategy research. The engine's own modules compute; this hook only keeps what they hand back.
import { type Dispatch, type SetStateAction, useCallback, useRef, useState } from "react";
import type { BrokerType, ExecutionSignal, LocalState } from "../../engine";
import { type BrokerAdapterLike, createIbkrAdapter, createLongbridgeAdapter } from "../engineBindings";
import type { Workspace } from "./useWorkspace";

export type SignalMap = Record<string, ExecutionSignal>;
export type IssueMap = Record<string, { message: string; status?: number }>;
export type BrokerFlags = Record<BrokerType, boolean>;

export interface EngineState {
  adapters: Record<BrokerType, BrokerAdapterLike>;
  adoptedSignals: SignalMap;
  setAdoptedSignals: Dispatch<SetStateAction<SignalMap>>;
  latestSignals: SignalMap;
  setLatestSignals: Dispatch<SetStateAction<SignalMap>>;
  signalIssues: IssueMap;
  setSignalIssues: Dispatch<SetStateAction<IssueMap>>;
  connected: BrokerFlags;
  setConnected: Dispatch<SetStateAction<BrokerFlags>>;
  snapshots: Partial<Record<BrokerType, unknown>>;
  setSnapshots: Dispatch<SetStateAction<Partial<Record<BrokerType, unknown>>>>;
  setPreparedExecution: Dispatch<SetStateAction<unknown>>;
  /** Forgets every loaded strategy research (the catalog's cache follows it). */
  resetResearchCache(): void;
  /** Adopts the kept signals of a workspace's active broker. */
  adoptSignalsOf(workspace: LocalState): void;
  /** Makes a broker the active one: its kept signals adopted, the latest signals and issues cleared. */
  selectBroker(broker: BrokerType): void;
}

const adoptedOf = (workspace: LocalState, broker: BrokerType = workspace.brokerType) =>
  (workspace.activeSignalsByBroker[broker] ?? {}) as SignalMap;

export function useEngineState(workspace: Workspace): EngineState {
  const adapters = useRef<Record<BrokerType, BrokerAdapterLike> | null>(null);
  if (adapters.current === null) {
    adapters.current = { ibkr: createIbkrAdapter(), longbridge: createLongbridgeAdapter() };
  }
  const [adoptedSignals, setAdoptedSignals] = useState<SignalMap>(() => adoptedOf(workspace.state));
  const [latestSignals, setLatestSignals] = useState<SignalMap>({});
  const [signalIssues, setSignalIssues] = useState<IssueMap>({});
  const [connected, setConnected] = useState<BrokerFlags>({ ibkr: false, longbridge: false });
  const [snapshots, setSnapshots] = useState<Partial<Record<BrokerType, unknown>>>({});
  const [, setPreparedExecution] = useState<unknown>(null);
  const [, setResearchGeneration] = useState(0);

  const resetResearchCache = useCallback(() => setResearchGeneration((generation) => generation + 1), []);
  const adoptSignalsOf = useCallback((loaded: LocalState) => setAdoptedSignals(adoptedOf(loaded)), []);

  const { state, setState } = workspace;
  const selectBroker = (broker: BrokerType) => {
    setState((current) => ({ ...current, brokerType: broker }));
    setAdoptedSignals(adoptedOf(state, broker));
    setLatestSignals({});
    setSignalIssues({});
  };

  return {
    adapters: adapters.current,
    adoptedSignals,
    setAdoptedSignals,
    latestSignals,
    setLatestSignals,
    signalIssues,
    setSignalIssues,
    connected,
    setConnected,
    snapshots,
    setSnapshots,
    setPreparedExecution,
    resetResearchCache,
    adoptSignalsOf,
    selectBroker,
  };
}
