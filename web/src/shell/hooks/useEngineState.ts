// The execution engine as the page shell holds it: one engine for the page's life over the
// workspace store, its view state (signals, broker connections and snapshots, quote recovery, busy
// flags, the prepared execution) rendered through a subscription, and the generation of loaded
// strategy research. The engine decides and calls the host and the service; the views only render
// its state and forward the user's actions to it.
import { useCallback, useRef, useState, useSyncExternalStore } from "react";
import type { BrokerSnapshot, BrokerType, EngineViewState, ExecutionEngine, ExecutionSignal, ServiceClientPort, SignalIssue } from "../../engine";
import { createPageEngine, type PageEngineHooks } from "../engineBindings";
import type { Workspace } from "./useWorkspace";

export type SignalMap = Record<string, ExecutionSignal>;
export type IssueMap = Record<string, SignalIssue>;
export type BrokerFlags = Record<BrokerType, boolean>;

export interface EngineState {
  engine: ExecutionEngine;
  view: EngineViewState;
  /** The adopted signals of the active broker on show. */
  adoptedSignals: SignalMap;
  latestSignals: SignalMap;
  signalIssues: IssueMap;
  connected: BrokerFlags;
  snapshots: Partial<Record<BrokerType, BrokerSnapshot>>;
  /** Forgets every loaded strategy research (the catalog's cache follows it). */
  resetResearchCache(): void;
  /** Makes a broker the active one: its kept signals on show, the latest signals and issues cleared. */
  selectBroker(broker: BrokerType): void;
  /** The service client the engine's refreshes use from now on. */
  setServiceClient(client: ServiceClientPort): void;
  /** What ends the session when the service answers 401 during a refresh. */
  onSessionExpired(handler: () => void): void;
  /** The page's parts the engine calls: the research loader, the shown page, the catalog's names. */
  bindPage(page: Partial<Pick<PageEngineHooks, "loadStrategyResearch" | "showView" | "publicStrategyNames">>): void;
}

const signedOutService: ServiceClientPort = {
  executionContext: () => Promise.reject(new Error("Sign in to load execution signals.")),
  killSwitch: () => Promise.reject(new Error("Sign in to load execution signals.")),
};

export function useEngineState(workspace: Workspace): EngineState {
  const service = useRef<ServiceClientPort>(signedOutService);
  const expired = useRef<() => void>(() => undefined);
  const page = useRef<Pick<PageEngineHooks, "loadStrategyResearch" | "showView" | "publicStrategyNames">>({
    loadStrategyResearch: () => undefined,
    showView: () => undefined,
    publicStrategyNames: () => ({}),
  });
  const engineRef = useRef<ExecutionEngine | null>(null);
  if (engineRef.current === null) {
    // The engine lives as long as the page; it is never disposed while the shell is mounted.
    engineRef.current = createPageEngine(workspace.store, {
      service: () => service.current,
      sessionExpired: () => expired.current(),
      loadStrategyResearch: (strategyId, force) => page.current.loadStrategyResearch(strategyId, force),
      showView: (shown) => page.current.showView(shown),
      publicStrategyNames: () => page.current.publicStrategyNames(),
    });
  }
  const engine = engineRef.current;
  const view = useSyncExternalStore(engine.subscribe, engine.getView);
  const [, setResearchGeneration] = useState(0);

  const resetResearchCache = useCallback(() => setResearchGeneration((generation) => generation + 1), []);
  const selectBroker = useCallback((broker: BrokerType) => engine.selectBroker(broker), [engine]);
  const setServiceClient = useCallback((client: ServiceClientPort) => {
    service.current = client;
  }, []);
  const onSessionExpired = useCallback((handler: () => void) => {
    expired.current = handler;
  }, []);
  const bindPage = useCallback((parts: Partial<Pick<PageEngineHooks, "loadStrategyResearch" | "showView" | "publicStrategyNames">>) => {
    page.current = { ...page.current, ...parts };
  }, []);

  return {
    engine,
    view,
    adoptedSignals: view.signalsByStrategyId,
    latestSignals: view.latestSignalsByStrategyId,
    signalIssues: view.signalIssuesByStrategyId,
    connected: view.connectedBrokers,
    snapshots: view.brokerSnapshots,
    resetResearchCache,
    selectBroker,
    setServiceClient,
    onSessionExpired,
    bindPage,
  };
}
