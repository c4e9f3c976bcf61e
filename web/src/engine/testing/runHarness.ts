// A signed-in page for tests of the automatic run: a workspace with strategies on IBKR, a service
// that answers every execution-context request with the signals a test sets (kill switch and
// execution authorization included), a host that reads a fresh paper account and executes a plan by
// filling every child, and records of what the host and the service were asked.

import { betaSignal, verifiedSignal } from "../coreFixtures";
import { createEngineHarness, demoPaperSnapshot, type EngineHarness, type HarnessOptions } from "./engineHarness";
import { MemoryStorage } from "./fakes";
import type { ExecutionSignal, LocalState } from "../model";
import type { BrokerSnapshot, ChildOrderResult, ExecutionProgress, ExecutionResult, IbkrExecutionRequest } from "../ports/host";
import type { DesktopStrategy, ExecutionContextAnswer, ExecutionContextItem, ExecutionContextOptions, ExecutionContextResult, KillSwitchState } from "../ports/page";

export interface ServiceCall {
  at: number;
  items: ExecutionContextItem[];
  options?: ExecutionContextOptions;
}

export interface ReadCall {
  at: number;
  quoteSymbols: string[];
}

export interface ExecuteCall {
  at: number;
  request: IbkrExecutionRequest;
  /** The stored intent of the run (from the page's storage) when the call arrived. */
  storedIntentStatus: string | null;
}

export type ServiceScript = (items: ExecutionContextItem[], options: ExecutionContextOptions | undefined) => ExecutionContextAnswer | Error | Promise<ExecutionContextAnswer | Error>;
export type ExecuteScript = (request: IbkrExecutionRequest, progress: (message: ExecutionProgress) => void) => ExecutionResult | Promise<ExecutionResult>;

export interface RunHarness extends EngineHarness {
  storage: MemoryStorage;
  serviceCalls: ServiceCall[];
  reads: ReadCall[];
  executes: ExecuteCall[];
  /** The signals the service returns, by strategy id (a strategy without one gets no result). */
  signals: Record<string, ExecutionSignal>;
  killSwitch: () => KillSwitchState;
  /** Replaces the service's answers. */
  scriptService(script: ServiceScript): void;
  /** Replaces the account the host reads. */
  scriptRead(read: (quoteSymbols: string[]) => BrokerSnapshot | null | Promise<BrokerSnapshot | null>): void;
  scriptExecute(execute: ExecuteScript): void;
  /** Signs the page in as "u1" with the strategies listed as executable. */
  signIn(strategies?: DesktopStrategy[]): void;
}

export const authorization = {
  payload: '{"account":"acct_paper"}',
  payloadHash: "auth_hash",
  signature: "auth_sig",
  signatureAlgorithm: "Ed25519",
  signatureKeyId: "signals-test-202601",
};

export function killSwitchNow(overrides: Partial<KillSwitchState> = {}): KillSwitchState {
  return { globalExecutionDisabled: false, disabledStrategyIds: [], revokedSignalIds: [], minClientVersion: "0.2.0", checkedAt: new Date().toISOString(), ...overrides };
}

/** The harness's paper account read now: cash and SPY 10, fresh quotes of SPY, TLT and QQQ, the regular session open. */
export function paperAccount(overrides: Partial<BrokerSnapshot> = {}): BrokerSnapshot {
  const now = new Date().toISOString();
  const quote = (symbol: string, price: number) => ({ symbol, price, bid: price - 0.1, ask: price + 0.1, last: price, marketDataType: "realtime" as const, asOf: now });
  return demoPaperSnapshot({
    totalCashValue: 94_000,
    quotes: [quote("SPY", 600), quote("TLT", 90), quote("QQQ", 500)],
    marketClock: { market: "US", isOpen: true, session: "regular" },
    fetchedAt: now,
    ...overrides,
  });
}

/** Fills every child of the request's run: one "Submitted" and one "Filled" message each, then the filled result. */
export function fillEverything(h: EngineHarness): ExecuteScript {
  return (request, progress) => {
    const intent = h.state().intents.find((candidate) => candidate.id === request.intentId);
    const children = intent?.children ?? [];
    const orders: ChildOrderResult[] = [];
    children.forEach((child, index) => {
      const orderId = 101 + index;
      const base = {
        intentId: request.intentId,
        childId: child.id,
        sequence: child.sequence,
        orderId,
        symbol: child.symbol,
        side: child.side,
        requestedQuantity: child.requestedQuantity,
        limitPrice: child.limitPrice,
        averageFillPrice: 0,
        filledQuantity: 0,
        message: null,
        executionSession: request.executionSession,
        route: "SMART",
        orderType: "LMT" as const,
      };
      progress({ ...base, status: "Submitted", at: new Date().toISOString() });
      progress({ ...base, status: "Filled", filledQuantity: child.requestedQuantity, averageFillPrice: child.limitPrice, at: new Date().toISOString() });
      orders.push({
        ...base,
        status: "Filled",
        filledQuantity: child.requestedQuantity,
        averageFillPrice: child.limitPrice,
        submittedAt: new Date().toISOString(),
        completedAt: new Date().toISOString(),
      });
    });
    const now = new Date().toISOString();
    return {
      intentId: request.intentId,
      localAccountHash: request.localAccountHash,
      accountEnvironment: "paper",
      status: "filled",
      message: `Filled ${orders.length} order(s)`,
      sellOrders: orders.filter((order) => order.side === "sell"),
      buyOrders: orders.filter((order) => order.side === "buy"),
      startedAt: now,
      completedAt: now,
      executionSession: request.executionSession,
    };
  };
}

/** Alpha's signal: SPY 60 %, TLT 35 %, cash 5 %. */
export function alphaSignal(overrides: Partial<ExecutionSignal> = {}): ExecutionSignal {
  return verifiedSignal({ payloadHash: "hash_alpha", ...overrides });
}

export function desktopStrategies(ids: readonly string[]): DesktopStrategy[] {
  return ids.map((id) => ({ id, name: `Strategy ${id}`, executionAvailable: true }));
}

/** The result of one strategy: its signal as adopted and latest, or no signal at all. */
function resultOf(item: ExecutionContextItem, signals: Record<string, ExecutionSignal>): ExecutionContextResult {
  const signal = signals[item.strategyId];
  if (!signal) return { strategyId: item.strategyId };
  return item.mode === "none" ? { strategyId: item.strategyId, latestSignal: signal } : { strategyId: item.strategyId, activeSignal: signal, latestSignal: signal };
}

export function createRunHarness(options: HarnessOptions & { state?: Partial<LocalState> } = {}): RunHarness {
  const storage = options.storage ?? new MemoryStorage();
  const base = createEngineHarness({ ...options, storage });
  const h = base as RunHarness;
  h.storage = storage;
  h.serviceCalls = [];
  h.reads = [];
  h.executes = [];
  h.signals = { alpha: alphaSignal(), beta: betaSignal({ payloadHash: "hash_beta" }) };
  h.killSwitch = () => killSwitchNow();
  let script: ServiceScript = (items) => ({ killSwitch: h.killSwitch(), executionAuthorization: authorization, results: items.map((item) => resultOf(item, h.signals)) });
  h.scriptService = (next) => {
    script = next;
  };
  h.service.executionContext = async (items, callOptions) => {
    h.serviceCalls.push({ at: Date.now(), items, options: callOptions });
    const answer = await script(items, callOptions);
    if (answer instanceof Error) throw answer;
    return answer;
  };
  h.service.killSwitch = async () => h.killSwitch();
  let read: (quoteSymbols: string[]) => BrokerSnapshot | null | Promise<BrokerSnapshot | null> = () => paperAccount();
  h.scriptRead = (next) => {
    read = next;
  };
  h.host.handle("ibkr_read_snapshot", async (args) => {
    h.reads.push({ at: Date.now(), quoteSymbols: [...args.quoteSymbols] });
    return (await read(args.quoteSymbols)) as BrokerSnapshot;
  });
  let execute: ExecuteScript = fillEverything(h);
  h.scriptExecute = (next) => {
    execute = next;
  };
  h.host.handle("ibkr_execute_plan", async (args) => {
    const stored = JSON.parse(storage.getItem("zrk.production.localState.v1") ?? "{}") as LocalState;
    const intent = (stored.intents ?? []).find((candidate) => candidate?.id === args.request.intentId);
    h.executes.push({ at: Date.now(), request: args.request, storedIntentStatus: intent ? intent.status : null });
    return execute(args.request, (message) => args.onProgress.onmessage(message));
  });
  h.signIn = (strategies = desktopStrategies(["alpha", "beta"])) => {
    h.engine.markRestored();
    h.engine.setStrategies(strategies);
    h.engine.setKillSwitch(h.killSwitch());
    h.engine.setUser("u1");
  };
  return h;
}
