// The page's one declaration of the desktop host: its named commands with their argument and result
// types, the one host event the engine hears, and the records those commands return. Every call of
// the page reaches the host through a HostPort: the page wires the real one over the window shell's
// bridge (host/hostPort.ts); tests use the fake in ../testing/fakes.

export type BrokerType = "ibkr" | "longbridge";

export type TradingSession = "pre_market" | "regular" | "after_hours" | "overnight" | "closed";

export interface MarketClock {
  market?: string;
  /** True only in the regular session. */
  isOpen: boolean;
  session: TradingSession;
  tradingDate?: string;
  serverTime?: string;
  sessionOpen?: string;
  sessionClose?: string;
  nextOpen?: string;
  nextClose?: string;
}

export interface BrokerPosition {
  symbol: string;
  /** Negative for a short position; may be fractional. */
  quantity: number;
  averageCost?: number | null;
  availableQuantity?: number | null;
  /** IBKR only: the portfolio valuation, null when none arrived. */
  marketPrice?: number | null;
  marketValue?: number | null;
  marketValueAsOf?: string | null;
  marketValueSource?: string | null;
  /** IBKR only: the contract's security type ("STK", "OPT", …); only STK positions in USD count as shares when a plan runs. */
  securityType?: string;
}

export interface BrokerOpenOrder {
  symbol: string;
  /** IBKR: an integer; Longbridge: a text. */
  orderId?: number | string | null;
  side?: string;
  quantity?: number;
  limitPrice?: number;
  status?: string;
  /** IBKR only. */
  orderRef?: string;
}

export interface BrokerQuote {
  symbol: string;
  /** A usable quote has a finite price above 0. */
  price: number | null;
  bid?: number | null;
  ask?: number | null;
  last?: number | null;
  marketDataType: "realtime" | "delayed" | "frozen" | "delayed_frozen" | "unknown";
  /** IBKR only: "SMART", or "OVERNIGHT" in the overnight session. */
  route?: string;
  primaryExchange?: string;
  contractId?: number;
  /** IBKR only: the session the quote belongs to. */
  session?: TradingSession;
  asOf: string;
}

export interface QuoteIssue {
  symbol: string;
  message: string;
}

/** One account snapshot of either broker. */
export interface BrokerSnapshot {
  brokerType: BrokerType;
  accountAlias: string;
  localAccountHash: string;
  accountEnvironment: "paper" | "live" | null;
  currency?: string;
  accountType?: string;
  netLiquidation: number | null;
  totalCashValue: number | null;
  availableCash?: number | null;
  accruedCash?: number | null;
  grossPositionValue?: number | null;
  buyingPower?: number | null;
  initialMarginRequirement?: number | null;
  maintenanceMarginRequirement?: number | null;
  excessLiquidity?: number | null;
  cushion?: number | null;
  dayTradesRemaining?: string | number | null;
  positions: BrokerPosition[];
  openOrders: BrokerOpenOrder[];
  openOrdersUnknown: boolean;
  quotes: BrokerQuote[];
  /** May be absent; absent reads as empty. */
  quoteIssues?: QuoteIssue[];
  marketClock: MarketClock;
  fetchedAt: string;
}

export interface ChildOrderResult {
  childId: string;
  sequence: number;
  /** A number at IBKR, a text at Longbridge. */
  orderId: number | string;
  symbol: string;
  side: "buy" | "sell";
  requestedQuantity: number;
  filledQuantity: number;
  limitPrice: number;
  averageFillPrice: number;
  orderType: "MKT" | "LMT";
  status: string;
  submittedAt: string;
  completedAt: string;
  message: string | null;
  executionSession: TradingSession;
  route: string;
  primaryExchange?: string;
  contractId?: number;
}

export interface ExecutionResult {
  intentId: string;
  localAccountHash: string;
  accountEnvironment: "paper" | "live" | null;
  status: "filled" | "failed";
  message: string;
  sellOrders: ChildOrderResult[];
  buyOrders: ChildOrderResult[];
  startedAt: string;
  completedAt: string;
  executionSession: TradingSession;
}

/** One message of an execute command's progress channel. */
export type ExecutionProgress = Omit<ChildOrderResult, "submittedAt" | "completedAt" | "orderType"> & {
  orderType?: "MKT" | "LMT";
  intentId: string;
  /** Instant of the event. */
  at: string;
};

export interface ReconciliationEvidence {
  childId: string;
  orderId: number | string | null;
  status: string;
  filledQuantity: number;
  averageFillPrice: number;
  completedAt: string | null;
  evidence: string;
}

export interface SignedStrategyExecutionInput {
  allocationPercent: number;
  executionSession: TradingSession;
  payload: string;
  payloadHash: string;
  signature: string;
  signatureAlgorithm: string;
  signatureKeyId: string;
}

export interface SignedExecutionAuthorizationInput {
  payload: string;
  payloadHash: string;
  signature: string;
  signatureAlgorithm: string;
  signatureKeyId: string;
}

export interface ExecutionTargetRequest {
  symbol: string;
  targetQuantity: number;
}

/** The execution request of both brokers. */
export interface IbkrExecutionRequest {
  host: string;
  port: number;
  clientId: number;
  account: string | null;
  localAccountHash: string;
  intentId: string;
  executionSession: TradingSession;
  executionStrategyIds: string[];
  executionSymbols: string[];
  signedAuthorizations: SignedExecutionAuthorizationInput[];
  signedStrategies: SignedStrategyExecutionInput[];
  targets: ExecutionTargetRequest[];
  cashBufferPercent: number;
  driftPercent: number;
  maxSingleOrderNotional: number;
  minimumRebalanceNotional: number;
  limitPriceBandPercent: number;
  childOrderIntervalSeconds: number;
  fillTimeoutSeconds: number | null;
  sessionSafetyBufferSeconds: number;
}

export interface OrderReconciliationTarget {
  childId: string;
  orderId?: number | string | null;
  requestedQuantity: number;
}

export interface OrderReconciliationRequest {
  localAccountHash: string;
  orders: OrderReconciliationTarget[];
  [key: string]: unknown;
}

/** The counts-only summary of the workspace that the host keeps on disk. Keys in this order. */
export interface ExecutionAuditSnapshot {
  schemaVersion: 1;
  writtenAt: string;
  allocationCount: number;
  enabledAllocationCount: number;
  automationEnabledCount: number;
  pendingIntentCount: number;
  activeSignalCount: number;
  brokerHost: string;
  brokerPort: number;
}

export interface NativeScheduleTick {
  emittedAt: string;
  sequence: number;
}

/** An ordered channel of host messages; it travels inside a command's argument object. */
export interface ProgressChannel<T> {
  onmessage: (message: T) => void;
}

/** The managed gateway's settings as the page sends and the host reports them. */
export interface GatewayConfig {
  gatewayPath: string;
  /** "paper" or "live". */
  mode: string;
  enabled: boolean;
  desiredRunning: boolean;
  credentialsSaved: boolean;
  acceptPaperNotice: boolean;
}

/** The managed gateway's login; `totp` is the authenticator secret. */
export interface GatewayCredentials {
  username: string;
  password: string;
  totp: string;
}

/** The managed gateway's published status. */
export interface GatewayStatus {
  phase: string;
  mode: string;
  port: number;
  readonlyVerified: boolean;
  apiSessionReady: boolean;
  /** Unix seconds. */
  checkedAt: number;
  accountSuffix: string | null;
}

/** The answer of every managed-gateway command. */
export interface ManagedGatewayReport {
  config: GatewayConfig;
  status: GatewayStatus;
  detectedPaths: string[];
}

/** Why the host could not save a file (each names the folder concerned, except "folder_unknown"). */
export type SaveProblemCode =
  | "folder_unknown"
  | "folder_cannot_be_made"
  | "not_a_folder"
  | "no_permission"
  | "read_only"
  | "no_space"
  | "no_free_name"
  | "failed";

/** Where a file the page saved went: the path when saved, else why it was not (`reason`, the folder
 * concerned, and the host's own words in English in `error`). */
export interface DownloadOutcome {
  saved: boolean;
  path: string | null;
  error: string | null;
  reason: SaveProblemCode | null;
  folder: string | null;
}

/**
 * What the host kept for a page that is restored and listens, about the page before it, which is
 * gone. The host records every execution when it arrives, before anything of it reaches a broker;
 * its answers hold for the host process named by `hostInstance` only (a host started again knows
 * nothing of what the one before it received).
 */
export interface PageHandover {
  /** The host process that answers. */
  hostInstance: string;
  /** Of the intent ids asked about: those whose execution this host process received. */
  receivedIntentIds: string[];
  /** Of the intent ids asked about: those whose execution this host process never received. */
  notReceivedIntentIds: string[];
  /** The user asked to quit while no page listened. */
  quitRequested: boolean;
  /** The outcome of a file the gone page saved that finished while no page listened. */
  download: DownloadOutcome | null;
}

/** The argument object of a command that takes none. */
export type NoArguments = Record<string, never>;

/** Argument and result of every host command, in the order of the host's command table. */
export interface HostCommands {
  update_background_status: { args: { status: string }; result: null };
  confirm_explicit_quit: { args: NoArguments; result: null };
  write_execution_audit_snapshot: { args: { snapshot: ExecutionAuditSnapshot }; result: null };
  /** The session as JSON text. */
  save_desktop_session: { args: { session: string }; result: null };
  /** The stored session's JSON text, or null when none is stored. */
  load_desktop_session: { args: NoArguments; result: string | null };
  clear_desktop_session: { args: NoArguments; result: null };
  managed_gateway_save: { args: { settings: GatewayConfig; credentials: GatewayCredentials | null }; result: ManagedGatewayReport };
  managed_gateway_start: { args: NoArguments; result: ManagedGatewayReport };
  managed_gateway_stop: { args: NoArguments; result: ManagedGatewayReport };
  managed_gateway_status: { args: NoArguments; result: ManagedGatewayReport };
  open_ibkr_gateway_download: { args: NoArguments; result: null };
  open_desktop_auth_url: { args: { url: string }; result: null };
  ibkr_read_snapshot: {
    args: { host: string; port: number; clientId: number; account: string | null; quoteSymbols: string[] };
    result: BrokerSnapshot;
  };
  ibkr_execute_plan: {
    args: { onProgress: ProgressChannel<ExecutionProgress>; request: IbkrExecutionRequest };
    result: ExecutionResult;
  };
  ibkr_reconcile_orders: { args: { request: OrderReconciliationRequest }; result: ReconciliationEvidence[] };
  longbridge_connect: { args: { quoteSymbols: string[] }; result: BrokerSnapshot };
  longbridge_disconnect: { args: NoArguments; result: null };
  longbridge_read_snapshot: { args: { quoteSymbols: string[] }; result: BrokerSnapshot };
  longbridge_execute_plan: {
    args: { onProgress: ProgressChannel<ExecutionProgress>; request: IbkrExecutionRequest };
    result: ExecutionResult;
  };
  longbridge_reconcile_orders: { args: { request: OrderReconciliationRequest }; result: ReconciliationEvidence[] };
  longbridge_forget_authorization: { args: NoArguments; result: null };
  /** True when a notification server took it; false when none answers. */
  show_desktop_notification: { args: { title: string; body: string }; result: boolean };
  /** Once per page, when it is restored and listens: what the host kept for it (at most 1,000 ids). */
  take_page_handover: { args: { intentIds: string[] }; result: PageHandover };
}

export type HostCommand = keyof HostCommands;

/** A command's argument list: the argument object, which a command that takes none may leave out. */
export type HostCommandArgs<C extends HostCommand> = {} extends HostCommands[C]["args"]
  ? [args?: HostCommands[C]["args"]]
  : [args: HostCommands[C]["args"]];

export interface HostEvents {
  "zrk://native-schedule-tick": NativeScheduleTick;
}

/**
 * The engine's way to the host. Outside the desktop window `isNativeShell` is false and nothing
 * else may be called.
 */
export interface HostPort {
  readonly isNativeShell: boolean;
  /** Resolves with the command's result or rejects with the host's one plain error text. */
  invoke<C extends HostCommand>(command: C, ...args: HostCommandArgs<C>): Promise<HostCommands[C]["result"]>;
  /** An ordered channel whose messages reach the handler once each, in the host's order. */
  createChannel<T>(onMessage: (message: T) => void): ProgressChannel<T>;
  /** Subscribes to a host event; resolves with the operation that ends the subscription. */
  listen<E extends keyof HostEvents>(event: E, handler: (payload: HostEvents[E]) => void): Promise<() => void | Promise<void>>;
}
