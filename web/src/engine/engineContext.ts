// The engine's running state beside the persisted workspace: the view state the page shows (broker
// connections and snapshots, the signal maps, quote recovery, busy flags), the ports it works
// through, and a small reactor that runs the engine's watchers whenever what they watch changes.
// The orchestration modules (signal refresh, account refresh, broker connection, reconciliation)
// work on one context; the page renders the view state and forwards the user's actions.

import { makeAuditEvent, withAuditEvent } from "./audit";
import { recordRunOutcome, type RunOutcomeFields } from "./outcomes";
import type { BrokerAdapters, DemoSnapshotSource, IbkrSettingsRefusal } from "./brokerAdapters";
import type { AuditLevel, BrokerMap, LocalState, Locale } from "./model";
import type { BrokerSnapshot, BrokerType, HostPort } from "./ports/host";
import type { Clock, DesktopStrategy, DeveloperConsole, KillSwitchState, ServiceClientPort, SignalIssue } from "./ports/page";
import type { PendingPortfolioApplication, SimulatedPortfolioEntry } from "./portfolioApplication";
import type { ExecutionApproval, PreparedExecution } from "./preparation";
import { resetQuoteRecovery, type QuoteRecoveryState } from "./quoteRecovery";
import type { SignalBatchIssue, SignalMap, SignalRefreshResult } from "./signalRefresh";

export interface EngineViewState {
  /** The signed-in user whose bootstrap the page holds; null while nobody is signed in. */
  userId: string | null;
  /** The page's restore of the stored workspace has finished. */
  restored: boolean;
  killSwitch: KillSwitchState | null;
  /** The service's clock minus the local clock, in milliseconds. */
  serverClockOffset: number;
  /** Adopted signals of the active broker on show. */
  signalsByStrategyId: SignalMap;
  latestSignalsByStrategyId: SignalMap;
  signalIssuesByStrategyId: Record<string, SignalIssue>;
  signalBatchIssue: SignalBatchIssue | null;
  connectedBrokers: Record<BrokerType, boolean>;
  brokerSnapshots: BrokerMap<BrokerSnapshot>;
  quoteRecovery: QuoteRecoveryState;
  accountRefreshBusy: boolean;
  /** A connect or a forgetting of the Longbridge authorization runs. */
  brokerBusy: boolean;
  longbridgeAuthorized: boolean;
  ibkrReconnectBlocked: boolean;
  /**
   * The IBKR setting the page refused, before asking the host, at the last connect that was not
   * automatic (the settings view shows why beside its connect button); null after a connect the host
   * was asked with or that succeeded, and after any edit of the settings.
   */
  ibkrRefusedSetting: IbkrSettingsRefusal["setting"] | null;
  connectInFlight: boolean;
  /** A due group is being prepared. */
  preparing: boolean;
  /** A prepared group is being executed. */
  executing: boolean;
  /** The intent of the run in progress, from the moment it is stored until the run has ended. */
  runningIntentId: string | null;
  /** The service's strategy list of the signed-in user (the executable set and the names). */
  strategies: DesktopStrategy[];
  /** The last approval a preparation made, until something clears it. */
  currentApproval: ExecutionApproval | null;
  /** The run the last preparation made, until it runs or something clears it. */
  preparedExecution: PreparedExecution | null;
  /** A simulated portfolio waiting until its broker is connected and has its account. */
  pendingPortfolioApplication: PendingPortfolioApplication | null;
  /** The portfolio waiting in the broker-choice dialog (both brokers connected), or null. */
  portfolioChoice: SimulatedPortfolioEntry[] | null;
}

export function initialViewState(): EngineViewState {
  return {
    userId: null,
    restored: false,
    killSwitch: null,
    serverClockOffset: 0,
    signalsByStrategyId: {},
    latestSignalsByStrategyId: {},
    signalIssuesByStrategyId: {},
    signalBatchIssue: null,
    connectedBrokers: { ibkr: false, longbridge: false },
    brokerSnapshots: {},
    quoteRecovery: resetQuoteRecovery(),
    accountRefreshBusy: false,
    brokerBusy: false,
    longbridgeAuthorized: false,
    ibkrReconnectBlocked: false,
    ibkrRefusedSetting: null,
    connectInFlight: false,
    preparing: false,
    executing: false,
    runningIntentId: null,
    strategies: [],
    currentApproval: null,
    preparedExecution: null,
    pendingPortfolioApplication: null,
    portfolioChoice: null,
  };
}

/** Timers of the engine; by default the page's own, looked up at each call. */
export interface EngineTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const pageTimers: EngineTimers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

/** The workspace store as the engine uses it. */
export interface EngineStore {
  get(): LocalState;
  update(change: (current: LocalState) => LocalState): LocalState;
  /** Like `update`; resolves once exactly the new state is persisted, fails when that persist fails. */
  commit(change: (current: LocalState) => LocalState): Promise<void>;
  subscribe(listener: (state: LocalState) => void): () => void;
}

export interface ExecutionEngineDeps {
  host: HostPort;
  store: EngineStore;
  /** The service client of the current session. */
  service: () => ServiceClientPort;
  clock: Clock;
  /** The paper account that the simulated IBKR adapter shows outside the desktop app. */
  demoSnapshot: DemoSnapshotSource;
  /** Ends the session as expired (the service answered 401). */
  signOutExpiredSession: () => void;
  /** Where the page-level window events of the managed-gateway panel arrive. */
  windowEvents?: EventTarget | null;
  timers?: EngineTimers;
  console?: DeveloperConsole;
  /** Adapters made elsewhere (tests); by default the engine makes its own. */
  adapters?: BrokerAdapters;
  /** The build lets automatic runs trade a live account; without it only a paper account runs. */
  liveExecutionEnabled?: boolean;
  /** Loads a strategy's research again (forced) on a group's first start; its result is not awaited. */
  loadStrategyResearch?: (strategyId: string, force: boolean) => unknown;
  /** Shows a page of the shell ("workspace" after a portfolio is applied, "brokers" when it waits). */
  showView?: (view: "workspace" | "brokers") => void;
  /** The public catalog's strategy names, for the allocations a simulated portfolio writes. */
  publicStrategyNames?: () => Readonly<Record<string, string>>;
}

/** What the engine remembers between steps, beyond the view state. */
export interface EngineMemory {
  refreshesInFlight: Map<string, Promise<SignalRefreshResult | undefined>>;
  ibkrAutoConnectKey: string;
  ibkrReconnectAttempt: number;
  quoteRecoveryLogKey: string;
  /** Raised on every change of `brokerSnapshots`. */
  snapshotsVersion: number;
  /** Group key to the server-corrected time at which the scheduler last started that group. */
  groupStartTimes: Map<string, number>;
  /** The desktop host process this page runs under, once the host told it (its page handover). */
  hostInstance: string | null;
}

export interface EngineContext {
  readonly deps: ExecutionEngineDeps;
  readonly adapters: BrokerAdapters;
  readonly timers: EngineTimers;
  readonly console: DeveloperConsole;
  readonly memory: EngineMemory;
  view(): EngineViewState;
  /** Lays a change over the view state (computed from the latest one) and runs the watchers. */
  setView(change: Partial<EngineViewState> | ((view: EngineViewState) => Partial<EngineViewState>)): void;
  state(): LocalState;
  /** Derives a new workspace from the latest one; the store persists it. */
  updateState(change: (state: LocalState) => LocalState): LocalState;
  /** Like `updateState`; resolves once exactly the new workspace is persisted. */
  commitState(change: (state: LocalState) => LocalState): Promise<void>;
  /** Runs several changes and the watchers once after them. */
  batch<T>(run: () => T): T;
  /** The local clock. */
  now(): number;
  /** The local clock plus the server clock offset. */
  serverNow(): number;
  /** True once the page is gone. */
  disposed(): boolean;
}

/** The language of the workspace: English for "en", Chinese otherwise. */
export function contextLocale(ctx: EngineContext): Locale {
  return ctx.state().locale === "en" ? "en" : "zh-CN";
}

/**
 * Records a due group's run outcome on the latest workspace, at the server-corrected time unless the
 * fields give one: the audit line and the run-log entries follow when it changed.
 */
export function recordOutcome(ctx: EngineContext, fields: RunOutcomeFields, auditLevel: AuditLevel = "warn"): void {
  ctx.updateState((state) => recordRunOutcome(state, fields, auditLevel, ctx.serverNow()).state);
}

const objectIds = new WeakMap<object, number>();
let nextObjectId = 1;

/**
 * A short text that stays the same for one object and differs between objects (primitives stand for
 * themselves), so a watcher's key can follow a record's identity the way a render's dependencies do.
 */
export function identityKey(value: unknown): string {
  if (value === null || typeof value !== "object") return String(value);
  let id = objectIds.get(value);
  if (id === undefined) {
    id = nextObjectId++;
    objectIds.set(value, id);
  }
  return `#${id}`;
}

/** Appends an audit line to the workspace, timed by the engine's clock. */
export function auditLine(ctx: EngineContext, message: string, level: AuditLevel): void {
  ctx.updateState((state) => withAuditEvent(state, makeAuditEvent(message, level, ctx.now())));
}

/** A watcher: runs whenever its key changes; the cleanup of the previous run goes first. */
export interface Watcher {
  name: string;
  key: () => string;
  run: () => void | (() => void);
}

export interface Reactor {
  add(watcher: Watcher): void;
  /** Runs every watcher whose key changed, again until nothing changes. */
  sync(): void;
  dispose(): void;
}

/** Passes in one sync before the reactor reports a watcher that keeps changing what it watches. */
const maxSyncPasses = 100;

export function createReactor(log: DeveloperConsole): Reactor {
  const watchers: { watcher: Watcher; last: string | null; cleanup: (() => void) | null }[] = [];
  let syncing = false;
  let dirty = false;
  let disposed = false;

  const runCleanup = (entry: (typeof watchers)[number]) => {
    const cleanup = entry.cleanup;
    entry.cleanup = null;
    if (!cleanup) return;
    try {
      cleanup();
    } catch (error) {
      log.error(`Engine watcher ${entry.watcher.name} failed to stop`, error);
    }
  };

  const sync = () => {
    if (disposed) return;
    if (syncing) {
      dirty = true;
      return;
    }
    syncing = true;
    try {
      let passes = 0;
      do {
        dirty = false;
        passes += 1;
        if (passes > maxSyncPasses) {
          log.error("Engine watchers keep changing what they watch; stopped for this change");
          break;
        }
        for (const entry of watchers) {
          if (disposed) return;
          const key = entry.watcher.key();
          if (key === entry.last) continue;
          entry.last = key;
          runCleanup(entry);
          try {
            entry.cleanup = entry.watcher.run() ?? null;
          } catch (error) {
            log.error(`Engine watcher ${entry.watcher.name} failed`, error);
          }
        }
      } while (dirty);
    } finally {
      syncing = false;
    }
  };

  return {
    add(watcher) {
      watchers.push({ watcher, last: null, cleanup: null });
    },
    sync,
    dispose() {
      disposed = true;
      for (const entry of watchers) runCleanup(entry);
    },
  };
}
