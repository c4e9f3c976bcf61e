// The broker connection lifecycle: which broker is active, connecting and disconnecting either one,
// the new-account wipe, the IBKR connection settings, the automatic IBKR connect and reconnect, and
// the managed IB Gateway's start and stop. A connection in the page is a flag and a snapshot: to
// connect is to read a first account snapshot through the broker's adapter.

import { applyBrokerSnapshot, applyQuoteRecovery } from "./accountRefreshFlow";
import { reconnectDelay } from "./brokerAdapters";
import { auditLine, contextLocale, type EngineContext, type Watcher } from "./engineContext";
import type { IbkrConnection, LocalState } from "./model";
import type { BrokerType } from "./ports/host";
import { resetQuoteRecovery } from "./quoteRecovery";
import type { SignalMap } from "./signalRefresh";
import { selectBroker, updateIbkrConnection } from "./workspaceActions";

export const managedGatewayStartedEvent = "zrk-managed-gateway-started";
export const managedGatewayStoppedEvent = "zrk-managed-gateway-stopped";



function withoutBroker<T>(map: Partial<Record<BrokerType, T>> | undefined, brokerType: BrokerType): Partial<Record<BrokerType, T>> {
  const copy = { ...(map ?? {}) };
  delete copy[brokerType];
  return copy;
}

/** The state without a broker's adopted signals, boundaries and symbol ownership. */
function withoutBrokerSignals(state: LocalState, brokerType: BrokerType): LocalState {
  return {
    ...state,
    activeSignalsByBroker: withoutBroker(state.activeSignalsByBroker, brokerType),
    lastActivationBoundaryByBroker: withoutBroker(state.lastActivationBoundaryByBroker, brokerType),
    symbolOwnershipByBroker: withoutBroker(state.symbolOwnershipByBroker, brokerType),
  };
}

function removeSnapshot(ctx: EngineContext, brokerType: BrokerType): void {
  ctx.setView((view) => ({ brokerSnapshots: withoutBroker(view.brokerSnapshots, brokerType) }));
}

/** Distinct target symbols of adopted signals, in their order. */
function targetSymbols(signals: SignalMap): string[] {
  const symbols: string[] = [];
  for (const signal of Object.values(signals)) {
    for (const target of signal?.targetPositions ?? []) if (target?.symbol && !symbols.includes(target.symbol)) symbols.push(target.symbol);
  }
  return symbols;
}

/** Makes a broker the active one and shows its stored adopted signals; connections are not touched. */
export function switchActiveBroker(ctx: EngineContext, brokerType: BrokerType): void {
  ctx.batch(() => {
    ctx.updateState((state) => selectBroker(state, brokerType));
    ctx.setView({
      signalsByStrategyId: { ...(ctx.state().activeSignalsByBroker?.[brokerType] ?? {}) },
      latestSignalsByStrategyId: {},
      signalIssuesByStrategyId: {},
    });
  });
}

export interface ConnectOptions {
  automatic?: boolean;
  /**
   * The page state the action started from: a toggle that selects its broker first still connects
   * with the previously active broker and signals on show.
   */
  startedFrom?: { activeBroker: BrokerType; signalsOnShow: SignalMap };
}

/** Disconnects a connected broker (result false), else connects it (result: connected or not). */
export async function connectOrDisconnectBroker(ctx: EngineContext, broker?: BrokerType, options: ConnectOptions = {}): Promise<boolean> {
  const brokerType = broker ?? ctx.state().brokerType;
  const automatic = options.automatic === true;
  const adapter = ctx.adapters[brokerType];
  const label = brokerType.toUpperCase();

  if (ctx.view().connectedBrokers[brokerType]) {
    if (brokerType === "ibkr") ctx.setView({ ibkrReconnectBlocked: true });
    await adapter.disconnect();
    ctx.batch(() => {
      ctx.setView((view) => ({
        connectedBrokers: { ...view.connectedBrokers, [brokerType]: false },
        brokerSnapshots: withoutBroker(view.brokerSnapshots, brokerType),
        ...(brokerType === "ibkr" ? { quoteRecovery: resetQuoteRecovery() } : {}),
      }));
      auditLine(ctx, contextLocale(ctx) === "zh-CN" ? `已断开 ${label}` : `Disconnected ${label}`, "warn");
    });
    return false;
  }

  if (ctx.view().connectInFlight) return false;
  const activeBroker = options.startedFrom?.activeBroker ?? ctx.state().brokerType;
  const signalsOnShow = options.startedFrom?.signalsOnShow ?? ctx.view().signalsByStrategyId;
  const wasActive = activeBroker === brokerType;
  ctx.setView({ connectInFlight: true, brokerBusy: true, ...(brokerType === "ibkr" && !automatic ? { ibkrReconnectBlocked: false } : {}) });
  try {
    const settings = brokerType === "ibkr" ? ctx.state().ibkrConnection : null;
    const result = await adapter.connect(settings, targetSymbols(signalsOnShow));
    const snapshot = result.snapshot;
    const newAccount = !!snapshot && snapshot.localAccountHash !== ctx.state().accountHashByBroker?.[brokerType];
    ctx.batch(() => {
      ctx.setView((view) => ({
        connectedBrokers: { ...view.connectedBrokers, [brokerType]: result.connected },
        ...(brokerType === "longbridge" && result.connected ? { longbridgeAuthorized: true } : {}),
      }));
      if (snapshot) {
        // The snapshot is this broker's even when the user chose the other broker while the connect
        // ran (a sign-in can take minutes): it moves the quote recovery, and a new account empties
        // the signals on show, only while this broker is still the active one.
        const stillActive = wasActive && ctx.state().brokerType === brokerType;
        if (wasActive) applyQuoteRecovery(ctx, brokerType, snapshot, 1);
        else applyBrokerSnapshot(ctx, brokerType, snapshot);
        ctx.updateState((state) => {
          const next = { ...state, accountHashByBroker: { ...state.accountHashByBroker, [brokerType]: snapshot.localAccountHash } };
          return newAccount ? withoutBrokerSignals(next, brokerType) : next;
        });
        if (newAccount && stillActive) ctx.setView({ signalsByStrategyId: {}, signalIssuesByStrategyId: {} });
      } else {
        removeSnapshot(ctx, brokerType);
      }
      if (result.connected || !automatic) {
        auditLine(ctx, result.message, result.connected ? "info" : "warn");
        if (brokerType === "ibkr") ctx.setView({ ibkrRefusedSetting: result.refusedSetting ?? null });
      }
    });
    return result.connected;
  } finally {
    ctx.setView({ connectInFlight: false, brokerBusy: false });
  }
}

function pageStateNow(ctx: EngineContext): ConnectOptions["startedFrom"] {
  return { activeBroker: ctx.state().brokerType, signalsOnShow: ctx.view().signalsByStrategyId };
}

/** The broker settings view's IBKR button: selects IBKR first, then connects or disconnects it. */
export function toggleBrokerConnection(ctx: EngineContext): Promise<boolean> {
  const startedFrom = pageStateNow(ctx);
  if (ctx.state().brokerType !== "ibkr") switchActiveBroker(ctx, "ibkr");
  return connectOrDisconnectBroker(ctx, "ibkr", { startedFrom });
}

/** The broker settings view's Longbridge button: selects Longbridge first, then connects or disconnects it. */
export function toggleLongbridgeConnection(ctx: EngineContext): Promise<boolean> {
  const startedFrom = pageStateNow(ctx);
  if (ctx.state().brokerType !== "longbridge") switchActiveBroker(ctx, "longbridge");
  return connectOrDisconnectBroker(ctx, "longbridge", { startedFrom });
}

/** The workspace panel's button while IBKR is active, disconnected and without a snapshot. */
export function reconnectBroker(ctx: EngineContext): Promise<boolean> {
  return connectOrDisconnectBroker(ctx, "ibkr");
}

/** Ends the Longbridge authorization: the host clears its in-memory session. */
export async function forgetLongbridgeAuthorization(ctx: EngineContext): Promise<void> {
  ctx.setView({ brokerBusy: true });
  try {
    await ctx.adapters.longbridge.forgetAuthorization();
    ctx.batch(() => {
      ctx.setView((view) => ({
        connectedBrokers: { ...view.connectedBrokers, longbridge: false },
        brokerSnapshots: withoutBroker(view.brokerSnapshots, "longbridge"),
        longbridgeAuthorized: false,
      }));
      auditLine(
        ctx,
        contextLocale(ctx) === "zh-CN" ? "已退出长桥授权；本次运行的 OAuth 会话已清除" : "Longbridge authorization ended; the in-memory OAuth session was cleared",
        "warn",
      );
    });
  } finally {
    ctx.setView({ brokerBusy: false });
  }
}

/**
 * Edits one field of the IBKR connection settings, kept as typed (an emptied port is 0 until the user
 * types one; connecting refuses it, and the refusal shown is dropped by the next edit). A changed
 * account removes IBKR's account hash, adopted signals, boundaries and ownership, and the signals on show.
 */
export function editIbkrConnection(ctx: EngineContext, field: keyof IbkrConnection, value: string | number): void {
  ctx.batch(() => {
    ctx.setView({ ibkrRefusedSetting: null });
    let accountChanged = false;
    ctx.updateState((state) => {
      const edit = updateIbkrConnection(state, field, value);
      accountChanged = edit.accountChanged;
      return edit.state;
    });
    if (accountChanged) ctx.setView({ signalsByStrategyId: {}, signalIssuesByStrategyId: {} });
  });
}

/** Connects IBKR by itself once for each new user and settings key. */
export function autoConnectIbkrWatcher(ctx: EngineContext): Watcher {
  return {
    name: "autoConnectIbkr",
    key: () => {
      const view = ctx.view();
      const state = ctx.state();
      return JSON.stringify([view.userId, view.restored, state.brokerType, view.connectedBrokers.ibkr, view.brokerBusy, state.ibkrConnection]);
    },
    run: () => autoConnectIbkr(ctx),
  };
}

export function autoConnectIbkr(ctx: EngineContext): void {
  const view = ctx.view();
  const state = ctx.state();
  if (view.userId === null) {
    ctx.memory.ibkrAutoConnectKey = "";
    return;
  }
  if (!view.restored || state.brokerType !== "ibkr" || view.connectedBrokers.ibkr || view.brokerBusy) return;
  const { host, port, clientId, account } = state.ibkrConnection;
  const key = [view.userId, host, port, clientId, account].join("|");
  if (key === ctx.memory.ibkrAutoConnectKey) return;
  ctx.memory.ibkrAutoConnectKey = key;
  connectOrDisconnectBroker(ctx, "ibkr").catch((error: unknown) => ctx.console.error("Unable to connect IBKR", error));
}

/**
 * Reconnects a lost IBKR after 2, 5, 15 and 30 s and then every 60 s, silently, until it is
 * connected, blocked, no longer active, or the user signs out. Each run cancels the attempt the
 * previous run scheduled.
 */
export function autoReconnectIbkrWatcher(ctx: EngineContext): Watcher {
  return {
    name: "autoReconnectIbkr",
    key: () => {
      const view = ctx.view();
      return JSON.stringify([view.userId, view.restored, ctx.state().brokerType, view.connectedBrokers.ibkr, view.brokerBusy]);
    },
    run: () => autoReconnectIbkr(ctx),
  };
}

export function autoReconnectIbkr(ctx: EngineContext): (() => void) | undefined {
  const view = ctx.view();
  if (view.userId === null || !view.restored || ctx.state().brokerType !== "ibkr") return undefined;
  if (view.connectedBrokers.ibkr) {
    ctx.memory.ibkrReconnectAttempt = 0;
    return undefined;
  }
  if (view.ibkrReconnectBlocked || view.brokerBusy) return undefined;
  const attempt = ctx.memory.ibkrReconnectAttempt + 1;
  ctx.memory.ibkrReconnectAttempt = attempt;
  let cancelled = false;
  const timer = ctx.timers.setTimeout(() => {
    if (cancelled || ctx.view().ibkrReconnectBlocked) return;
    connectOrDisconnectBroker(ctx, "ibkr", { automatic: true }).then(
      (connected) => {
        if (connected) ctx.memory.ibkrReconnectAttempt = 0;
      },
      (error: unknown) => ctx.console.error("Unable to reconnect IBKR", error),
    );
  }, reconnectDelay(attempt));
  return () => {
    cancelled = true;
    ctx.timers.clearTimeout(timer);
  };
}

/** The managed IB Gateway's start lifts the reconnect block; its stop disconnects IBKR and blocks it. */
export function managedGatewayStarted(ctx: EngineContext): void {
  ctx.setView({ ibkrReconnectBlocked: false });
}

export function managedGatewayStopped(ctx: EngineContext): void {
  ctx.adapters.ibkr.disconnect().catch(() => undefined);
  ctx.setView((view) => ({
    ibkrReconnectBlocked: true,
    connectedBrokers: { ...view.connectedBrokers, ibkr: false },
    brokerSnapshots: withoutBroker(view.brokerSnapshots, "ibkr"),
    quoteRecovery: resetQuoteRecovery(),
  }));
}

/** Hears the managed-gateway panel's window events for the life of the page; returns the stop. */
export function watchManagedGatewayEvents(ctx: EngineContext, target: EventTarget): () => void {
  const started = () => managedGatewayStarted(ctx);
  const stopped = () => managedGatewayStopped(ctx);
  target.addEventListener(managedGatewayStartedEvent, started);
  target.addEventListener(managedGatewayStoppedEvent, stopped);
  return () => {
    target.removeEventListener(managedGatewayStartedEvent, started);
    target.removeEventListener(managedGatewayStoppedEvent, stopped);
  };
}
