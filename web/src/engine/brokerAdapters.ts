// The broker adapters: the engine's five broker operations (connect, disconnect, read a snapshot,
// execute a plan, reconcile orders) turned into the host's named commands, one object per broker.
// Every IBKR command of the page goes through one queue, so two never reach the host at once. Also
// the delays of the account refresh and the reconnect, and the two quote functions.

import { buildExecutionRequest, type ExecutePlanInput } from "./executionRequest";
import type { ExecutionPlan } from "./planner";
import type {
  BrokerSnapshot,
  BrokerType,
  ChildOrderResult,
  ExecutionProgress,
  ExecutionResult,
  HostPort,
  OrderReconciliationTarget,
  ProgressChannel,
  QuoteIssue,
  ReconciliationEvidence,
} from "./ports/host";
import type { Clock } from "./ports/page";
import { isoInstant } from "./time";
import { isFiniteNumber } from "./values";

export interface BrokerConnectResult {
  connected: boolean;
  /** Present exactly when connected. */
  snapshot: BrokerSnapshot | null;
  /** For the audit log; English only. */
  message: string;
  /** The IBKR connection setting the page refused before asking the host; absent otherwise. */
  refusedSetting?: IbkrSettingsRefusal["setting"];
}

export interface ReconcileOrdersInput {
  settings: IbkrSettingsInput | null | undefined;
  /** The account being reconciled; only its fingerprint is read. */
  account: Pick<BrokerSnapshot, "localAccountHash">;
  orders: readonly OrderReconciliationTarget[];
}

export interface BrokerAdapter {
  readonly type: BrokerType;
  readonly label: string;
  /** What the last successful connect or read returned; none at creation and after a disconnect. */
  readonly snapshot: BrokerSnapshot | null;
  connect(settings?: IbkrSettingsInput | null, quoteSymbols?: readonly string[] | null): Promise<BrokerConnectResult>;
  disconnect(): Promise<void>;
  /** Longbridge outside the desktop app answers none. */
  readSnapshot(settings?: IbkrSettingsInput | null, quoteSymbols?: readonly string[] | null): Promise<BrokerSnapshot | null>;
  executePlan(input: ExecutePlanInput): Promise<ExecutionResult>;
  reconcileOrders(input: ReconcileOrdersInput): Promise<ReconciliationEvidence[]>;
  forgetAuthorization?(): Promise<void>;
}

/** The connection values the host receives for IBKR. */
export interface IbkrHostSettings {
  host: string;
  port: number;
  clientId: number;
  account: string | null;
}

export const defaultIbkrHost = "127.0.0.1";
export const defaultIbkrPort = 4002;
export const defaultIbkrClientId = 92;

/** The settings as sent to the host: trimmed host (default 127.0.0.1), port 4002 and client id 92 when none, a blank account as null. */
export function ibkrHostSettings(settings: IbkrSettingsInput | null | undefined): IbkrHostSettings {
  const host = typeof settings?.host === "string" ? settings.host.trim() : "";
  const account = typeof settings?.account === "string" ? settings.account.trim() : "";
  return {
    host: host || defaultIbkrHost,
    port: isFiniteNumber(settings?.port) ? settings.port : defaultIbkrPort,
    clientId: isFiniteNumber(settings?.clientId) ? settings.clientId : defaultIbkrClientId,
    account: account || null,
  };
}

/** The page's refusal of IBKR connection settings, before the host is asked; `setting` names the field. */
export class IbkrSettingsRefusal extends Error {
  constructor(
    readonly setting: "port",
    value: number,
  ) {
    super(`API port must be a whole number from 1 to 65535, not ${value}`);
    this.name = "IbkrSettingsRefusal";
  }
}

/** Why the host is not asked with these settings: a port that is no whole number from 1 to 65535; else null. */
export function ibkrSettingsProblem(settings: IbkrHostSettings): IbkrSettingsRefusal | null {
  const { port } = settings;
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? null : new IbkrSettingsRefusal("port", port);
}

/** Quote symbols as sent to the host: trimmed, upper-case, no empty ones, first occurrence kept, not sorted. */
export function normalizeQuoteSymbols(symbols: readonly unknown[] | null | undefined): string[] {
  const seen = new Set<string>();
  const result: string[] = [];
  for (const symbol of symbols ?? []) {
    const text = typeof symbol === "string" ? symbol.trim().toUpperCase() : "";
    if (!text || seen.has(text)) continue;
    seen.add(text);
    result.push(text);
  }
  return result;
}

/** The broker's name in texts: "Longbridge" for Longbridge, "IBKR" for IBKR and for records without a broker. */
export function brokerDisplayName(brokerType: unknown): string {
  return brokerType === "longbridge" ? "Longbridge" : "IBKR";
}

/** The text of a rejection: an error's message, the host's plain text unchanged, else the value as text. */
export function adapterErrorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return String(error);
  } catch {
    return "unknown error";
  }
}

/**
 * A serial queue of asynchronous calls: each starts only when the previous one has settled, and a
 * failure never stops the queue. The caller gets its own call's outcome.
 */
export class OperationQueue {
  private tail: Promise<void> = Promise.resolve();

  /** The completion of the last queued call, with its outcome discarded. */
  get completion(): Promise<void> {
    return this.tail;
  }

  run<T>(operation: () => Promise<T>): Promise<T> {
    const result = this.tail.then(operation);
    this.tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }
}

/** Connection settings as the workspace stores them, or partly given; a null account reads as none. */
export type IbkrSettingsInput = { host?: string | null; port?: number | null; clientId?: number | null; account?: string | null };

function progressChannel(host: HostPort, input: ExecutePlanInput): { channel: ProgressChannel<ExecutionProgress> } {
  const onProgress = input.onProgress;
  return { channel: host.createChannel<ExecutionProgress>((message) => onProgress?.(message)) };
}

/** The paper account of the browser preview and demo mode, fresh for an instant. */
export type DemoSnapshotSource = (now: number) => BrokerSnapshot;

export const simulatedConnectMessage = "Connected to local IBKR paper snapshot";
export const simulatedExecutionMessage = "Simulated paper rebalance completed";

/** The IBKR adapter outside the desktop app: a paper account that fills every order at its limit. */
export class SimulatedIbkrAdapter implements BrokerAdapter {
  readonly type = "ibkr" as const;
  readonly label = "IBKR Gateway/TWS";
  snapshot: BrokerSnapshot | null = null;

  constructor(
    private readonly demoSnapshot: DemoSnapshotSource,
    private readonly clock: Clock,
  ) {}

  async connect(): Promise<BrokerConnectResult> {
    this.snapshot = this.demoSnapshot(this.clock.now());
    return { connected: true, snapshot: this.snapshot, message: simulatedConnectMessage };
  }

  async disconnect(): Promise<void> {
    this.snapshot = null;
  }

  async readSnapshot(): Promise<BrokerSnapshot> {
    this.snapshot = this.demoSnapshot(this.clock.now());
    return this.snapshot;
  }

  async executePlan(input: ExecutePlanInput): Promise<ExecutionResult> {
    const at = isoInstant(this.clock.now());
    const children = (input.plan as Partial<Pick<ExecutionPlan, "childOrders">>).childOrders ?? [];
    const fill = (side: "sell" | "buy"): ChildOrderResult[] =>
      children
        .filter((child) => child.side === side)
        .map(
          (child, index) =>
            ({
              childId: child.id,
              sequence: child.sequence,
              orderId: index + 1,
              symbol: child.symbol,
              side: child.side,
              requestedQuantity: child.quantity,
              filledQuantity: child.quantity,
              limitPrice: child.limitPrice,
              averageFillPrice: child.limitPrice,
              orderType: child.orderType === "market" ? "MKT" : "LMT",
              status: "Filled",
              submittedAt: at,
              completedAt: at,
            }) as ChildOrderResult,
        );
    return {
      intentId: input.plan.intentId,
      localAccountHash: input.account.localAccountHash,
      accountEnvironment: "paper",
      status: "filled",
      message: simulatedExecutionMessage,
      sellOrders: fill("sell"),
      buyOrders: fill("buy"),
      startedAt: at,
      completedAt: at,
    } as ExecutionResult;
  }

  async reconcileOrders(): Promise<ReconciliationEvidence[]> {
    return [];
  }
}

/** IBKR through the host's commands; outside the desktop app its simulated paper account answers. */
export class IbkrAdapter implements BrokerAdapter {
  readonly type = "ibkr" as const;
  readonly label = "IBKR Gateway/TWS";
  snapshot: BrokerSnapshot | null = null;
  readonly fallback: SimulatedIbkrAdapter;
  private readonly queue = new OperationQueue();

  constructor(
    private readonly host: HostPort,
    demoSnapshot: DemoSnapshotSource,
    clock: Clock,
  ) {
    this.fallback = new SimulatedIbkrAdapter(demoSnapshot, clock);
  }

  /** The completion of the last IBKR host call queued here. */
  get gatewayOperationTail(): Promise<void> {
    return this.queue.completion;
  }

  readGatewaySnapshot(settings?: IbkrSettingsInput | null, quoteSymbols?: readonly string[] | null): Promise<BrokerSnapshot> {
    const args = { ...ibkrHostSettings(settings), quoteSymbols: normalizeQuoteSymbols(quoteSymbols) };
    const problem = ibkrSettingsProblem(args);
    if (problem !== null) return Promise.reject(problem);
    return this.queue.run(() => this.host.invoke("ibkr_read_snapshot", args));
  }

  async connect(settings?: IbkrSettingsInput | null, quoteSymbols?: readonly string[] | null): Promise<BrokerConnectResult> {
    if (!this.host.isNativeShell) return this.fallback.connect();
    try {
      const snapshot = await this.readGatewaySnapshot(settings, quoteSymbols);
      this.snapshot = snapshot;
      return { connected: true, snapshot, message: `Connected to ${snapshot.accountAlias}` };
    } catch (error) {
      this.snapshot = null;
      const refused = error instanceof IbkrSettingsRefusal ? { refusedSetting: error.setting } : {};
      return { connected: false, snapshot: null, message: `IBKR Gateway read failed: ${adapterErrorText(error)}`, ...refused };
    }
  }

  async disconnect(): Promise<void> {
    // The host holds no IBKR session between commands.
    this.snapshot = null;
  }

  async readSnapshot(settings?: IbkrSettingsInput | null, quoteSymbols?: readonly string[] | null): Promise<BrokerSnapshot> {
    if (!this.host.isNativeShell) return this.fallback.readSnapshot();
    const snapshot = await this.readGatewaySnapshot(settings, quoteSymbols);
    this.snapshot = snapshot;
    return snapshot;
  }

  executePlan(input: ExecutePlanInput): Promise<ExecutionResult> {
    if (!this.host.isNativeShell) return this.fallback.executePlan(input);
    const { channel } = progressChannel(this.host, input);
    return this.queue.run(() => {
      // Built when the call's turn comes; a builder failure is this call's outcome and sends nothing.
      const request = buildExecutionRequest({ ...input, settings: ibkrHostSettings(input.settings) });
      return this.host.invoke("ibkr_execute_plan", { onProgress: channel, request });
    });
  }

  async reconcileOrders(input: ReconcileOrdersInput): Promise<ReconciliationEvidence[]> {
    if (!this.host.isNativeShell || input.orders.length === 0) return [];
    const settings = ibkrHostSettings(input.settings);
    const request = {
      account: settings.account,
      clientId: settings.clientId,
      host: settings.host,
      localAccountHash: input.account.localAccountHash,
      orders: input.orders.map((order) => ({ ...order })),
      port: settings.port,
    };
    return this.queue.run(() => this.host.invoke("ibkr_reconcile_orders", { request }));
  }
}

export const longbridgeNeedsDesktopMessage = "Longbridge OAuth requires the native desktop app";
export const longbridgeTradingNeedsDesktopMessage = "Longbridge trading requires the native desktop app";

/** Longbridge through the host's commands; it neither connects nor trades outside the desktop app. */
export class LongbridgeAdapter implements BrokerAdapter {
  readonly type = "longbridge" as const;
  readonly label = "Longbridge";
  snapshot: BrokerSnapshot | null = null;
  private readonly queue = new OperationQueue();

  constructor(private readonly host: HostPort) {}

  /** The completion of the last Longbridge execution or reconciliation queued here. */
  get operationTail(): Promise<void> {
    return this.queue.completion;
  }

  async connect(_settings?: unknown, quoteSymbols?: readonly string[] | null): Promise<BrokerConnectResult> {
    if (!this.host.isNativeShell) return { connected: false, snapshot: null, message: longbridgeNeedsDesktopMessage };
    try {
      const snapshot = await this.host.invoke("longbridge_connect", { quoteSymbols: normalizeQuoteSymbols(quoteSymbols) });
      this.snapshot = snapshot;
      return { connected: true, snapshot, message: `Connected to ${snapshot.accountAlias} (trading enabled)` };
    } catch (error) {
      this.snapshot = null;
      return { connected: false, snapshot: null, message: `Longbridge OAuth failed: ${adapterErrorText(error)}` };
    }
  }

  async disconnect(): Promise<void> {
    if (this.host.isNativeShell) await this.host.invoke("longbridge_disconnect", {});
    this.snapshot = null;
  }

  async forgetAuthorization(): Promise<void> {
    if (this.host.isNativeShell) await this.host.invoke("longbridge_forget_authorization", {});
    this.snapshot = null;
  }

  async readSnapshot(_settings?: unknown, quoteSymbols?: readonly string[] | null): Promise<BrokerSnapshot | null> {
    if (!this.host.isNativeShell) return null;
    const snapshot = await this.host.invoke("longbridge_read_snapshot", { quoteSymbols: normalizeQuoteSymbols(quoteSymbols) });
    this.snapshot = snapshot;
    return snapshot;
  }

  executePlan(input: ExecutePlanInput): Promise<ExecutionResult> {
    if (!this.host.isNativeShell) return Promise.reject(new Error(longbridgeTradingNeedsDesktopMessage));
    const { channel } = progressChannel(this.host, input);
    return this.queue.run(() => {
      const request = buildExecutionRequest({ ...input, settings: ibkrHostSettings(input.settings) });
      return this.host.invoke("longbridge_execute_plan", { onProgress: channel, request });
    });
  }

  async reconcileOrders(input: ReconcileOrdersInput): Promise<ReconciliationEvidence[]> {
    if (!this.host.isNativeShell || input.orders.length === 0) return [];
    const orders = input.orders.map((order) => {
      const { orderId, ...rest } = order;
      return orderId === undefined || orderId === null ? rest : { ...rest, orderId: String(orderId) };
    });
    const request = { localAccountHash: input.account.localAccountHash, orders };
    return this.queue.run(() => this.host.invoke("longbridge_reconcile_orders", { request }));
  }
}

export interface BrokerAdapters {
  ibkr: IbkrAdapter;
  longbridge: LongbridgeAdapter;
}

/** The page's two adapters, made once when the page starts. */
export function createBrokerAdapters(host: HostPort, demoSnapshot: DemoSnapshotSource, clock: Clock): BrokerAdapters {
  return { ibkr: new IbkrAdapter(host, demoSnapshot, clock), longbridge: new LongbridgeAdapter(host) };
}

// ---- Delays ---------------------------------------------------------------------------------------

const quoteRetryDelays = [2_000, 5_000, 15_000, 30_000];
const reconnectDelays = [2_000, 5_000, 15_000, 30_000, 60_000];
export const accountRefreshInterval = 60_000;

function tableEntry(table: readonly number[], attempt: number): number {
  const n = Number.isFinite(attempt) ? Math.floor(attempt) : 0;
  return table[Math.min(Math.max(0, n - 1), table.length - 1)];
}

/** How long the background refresh waits before its first read. */
export function initialRefreshDelay(brokerType: BrokerType): number {
  return brokerType === "longbridge" ? accountRefreshInterval : 0;
}

/** Whether a failed read ends the broker's connection at the adapter as well. */
export function disconnectsOnReadFailure(brokerType: BrokerType): boolean {
  return brokerType !== "longbridge";
}

export function quoteRetryDelay(attempt: number): number {
  return tableEntry(quoteRetryDelays, attempt);
}

export function reconnectDelay(attempt: number): number {
  return tableEntry(reconnectDelays, attempt);
}

export function nextRefreshDelay(attempt: number, hasMissingQuotes: boolean, session: string | null | undefined): number {
  return !hasMissingQuotes || session === "closed" ? accountRefreshInterval : quoteRetryDelay(attempt);
}

// ---- Quotes ---------------------------------------------------------------------------------------

export interface MissingQuotes {
  missingSymbols: string[];
  issues: QuoteIssue[];
}

function upper(symbol: unknown): string {
  return typeof symbol === "string" ? symbol.trim().toUpperCase() : "";
}

/** The requested symbols without a usable quote (a finite price above 0), and their quote issues. */
export function findMissingQuotes(snapshot: Pick<BrokerSnapshot, "quotes" | "quoteIssues"> | null | undefined, symbols: readonly unknown[]): MissingQuotes {
  const requested = [...new Set(symbols.map(upper).filter((symbol) => symbol !== ""))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const priced = new Set(
    (snapshot?.quotes ?? [])
      .filter((quote) => typeof quote?.price === "number" && Number.isFinite(quote.price) && quote.price > 0)
      .map((quote) => upper(quote.symbol)),
  );
  const missingSymbols = requested.filter((symbol) => !priced.has(symbol));
  const missing = new Set(missingSymbols);
  const issues = (snapshot?.quoteIssues ?? []).filter((issue) => missing.has(upper(issue?.symbol)));
  return { missingSymbols, issues };
}

/**
 * A new snapshot of the same account keeps the quotes of symbols it lacks from the previous one;
 * everything else, quote issues and the market clock included, is the new snapshot's.
 */
export function mergeSnapshotQuotes(previous: BrokerSnapshot | null | undefined, next: BrokerSnapshot): BrokerSnapshot {
  if (!previous || previous.localAccountHash !== next.localAccountHash) return next;
  const merged = new Map<string, BrokerSnapshot["quotes"][number]>();
  for (const quote of previous.quotes ?? []) merged.set(upper(quote.symbol), quote);
  for (const quote of next.quotes ?? []) merged.set(upper(quote.symbol), quote);
  const quotes = [...merged.values()].sort((a, b) => String(a.symbol).localeCompare(String(b.symbol)));
  return { ...next, quotes };
}
