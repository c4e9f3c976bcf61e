// An execution engine over fakes for tests: a scripted host, an in-memory workspace store, a
// scripted service client, the demo paper account, and the test's (fake) timers and clock.

import { createExecutionEngine, type ExecutionEngine } from "../executionEngine";
import type { ExecutionEngineDeps } from "../engineContext";
import type { LocalState } from "../model";
import type { BrokerSnapshot } from "../ports/host";
import type { Clock, KillSwitchState } from "../ports/page";
import { createLocalStateStore, defaultLocalState, type LocalStateStore } from "../state";
import { FakeHost, FakeServiceClient, MemoryStorage, RecordingConsole } from "./fakes";

export interface EngineHarness {
  engine: ExecutionEngine;
  host: FakeHost;
  service: FakeServiceClient;
  store: LocalStateStore;
  console: RecordingConsole;
  windowEvents: EventTarget;
  expiredSignOuts: number;
  state(): LocalState;
}

export interface HarnessOptions {
  inShell?: boolean;
  state?: Partial<LocalState>;
  demoSnapshot?: (now: number) => BrokerSnapshot;
  clock?: Clock;
  /** The page storage under the workspace store (memory by default). */
  storage?: MemoryStorage;
  /** Further dependencies of the engine. */
  deps?: Partial<Pick<ExecutionEngineDeps, "liveExecutionEnabled" | "loadStrategyResearch" | "showView" | "publicStrategyNames">>;
}

/** A clock that follows the test's (fake) `Date.now`. */
export const dateClock: Clock = { now: () => Date.now() };

export function killSwitchAt(checkedAt: string, overrides: Partial<KillSwitchState> = {}): KillSwitchState {
  return { globalExecutionDisabled: false, disabledStrategyIds: [], revokedSignalIds: [], minClientVersion: "0.2.0", checkedAt, ...overrides };
}

/** A restored workspace store over memory storage, starting from the default state with the given fields. */
export function memoryStore(host: FakeHost, clock: Clock, fields: Partial<LocalState> = {}, storage: MemoryStorage = new MemoryStorage()): LocalStateStore {
  const store = createLocalStateStore({ storage, host, clock, buildChannel: "production", console: new RecordingConsole() });
  store.restore();
  store.update(() => ({ ...defaultLocalState(clock.now()), ...fields }));
  return store;
}

export function createEngineHarness(options: HarnessOptions = {}): EngineHarness {
  const clock = options.clock ?? dateClock;
  const host = new FakeHost(options.inShell ?? true);
  const service = new FakeServiceClient();
  const store = memoryStore(host, clock, options.state, options.storage);
  const log = new RecordingConsole();
  const windowEvents = new EventTarget();
  const harness: EngineHarness = {
    host,
    service,
    store,
    console: log,
    windowEvents,
    expiredSignOuts: 0,
    state: () => store.get(),
    engine: null as unknown as ExecutionEngine,
  };
  harness.engine = createExecutionEngine({
    host,
    store,
    service: () => service,
    clock,
    demoSnapshot: options.demoSnapshot ?? ((now) => ({ ...demoPaperSnapshot(), fetchedAt: new Date(now).toISOString() })),
    signOutExpiredSession: () => {
      harness.expiredSignOuts += 1;
    },
    windowEvents,
    console: log,
    ...options.deps,
  });
  return harness;
}

/** A small paper account: SPY 10 and cash, quotes of SPY and TLT, the regular session open. */
export function demoPaperSnapshot(overrides: Partial<BrokerSnapshot> = {}): BrokerSnapshot {
  return {
    brokerType: "ibkr",
    accountAlias: "IBKR Gateway Paper",
    localAccountHash: "acct_paper",
    accountEnvironment: "paper",
    netLiquidation: 100_000,
    totalCashValue: 40_000,
    positions: [{ symbol: "SPY", quantity: 10, averageCost: 500 }],
    openOrders: [],
    openOrdersUnknown: false,
    quotes: [
      { symbol: "SPY", price: 600, marketDataType: "realtime", asOf: "2026-03-02T15:00:00.000Z" },
      { symbol: "TLT", price: 90, marketDataType: "realtime", asOf: "2026-03-02T15:00:00.000Z" },
    ],
    quoteIssues: [],
    marketClock: { isOpen: true, session: "regular" },
    fetchedAt: "2026-03-02T15:00:00.000Z",
    ...overrides,
  };
}

/** Lets every pending promise callback run (without moving fake timers). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
