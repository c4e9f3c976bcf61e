// The execution engine bound to the page: the workspace store over the page's storage, host bridge
// and build channel, and the engine itself over that store, the host, the service client of the
// current session and the demo paper account (which the simulated IBKR adapter shows outside the
// desktop app).
import { demoIbkrSnapshot } from "../api/demo";
import { buildChannel, liveExecutionEnabled } from "../config";
import {
  type ExecutionEngine,
  type KeyValueStore,
  type LocalStateStore,
  type ServiceClientPort,
  createExecutionEngine,
  createLocalStateStore,
  systemClock,
} from "../engine";
import { createHostPort } from "../host/hostPort";

/** The page's local storage, or null where there is none (or it cannot be reached). */
export function pageStorage(): KeyValueStore | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

/** The page's one workspace store: every change is written in order once the store is restored. */
export function createPageStore(): LocalStateStore {
  return createLocalStateStore({ storage: pageStorage(), host: createHostPort(), clock: systemClock, buildChannel });
}

export interface PageEngineHooks {
  /** The service client of the current session. */
  service(): ServiceClientPort;
  /** The service answered 401: the session ends as expired. */
  sessionExpired(): void;
  /** Loads a strategy's research again (a due group's first start does, forced). */
  loadStrategyResearch(strategyId: string, force: boolean): unknown;
  /** Shows a page of the shell. */
  showView(view: "workspace" | "brokers"): void;
  /** The public catalog's strategy names. */
  publicStrategyNames(): Readonly<Record<string, string>>;
}

/** The page's one execution engine over its workspace store. */
export function createPageEngine(store: LocalStateStore, hooks: PageEngineHooks): ExecutionEngine {
  return createExecutionEngine({
    host: createHostPort(),
    store,
    service: () => hooks.service(),
    clock: systemClock,
    demoSnapshot: (now) => demoIbkrSnapshot(now),
    signOutExpiredSession: () => hooks.sessionExpired(),
    windowEvents: typeof window === "undefined" ? null : window,
    liveExecutionEnabled,
    loadStrategyResearch: (strategyId, force) => hooks.loadStrategyResearch(strategyId, force),
    showView: (view) => hooks.showView(view),
    publicStrategyNames: () => hooks.publicStrategyNames(),
  });
}
