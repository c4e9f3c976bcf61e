// Account snapshot refresh and quote recovery, the running side: storing each broker's snapshot (and
// what follows it in the ledger and the symbol ownership), the background refresh of the active
// broker with its quote-recovery rhythm, the manual refresh, the reaction to a failed read and the
// quote-recovery log lines.

import { makeAuditEvent, withAuditEvent } from "./audit";
import {
  disconnectsOnReadFailure,
  findMissingQuotes,
  initialRefreshDelay,
  mergeSnapshotQuotes,
  nextRefreshDelay,
  type MissingQuotes,
} from "./brokerAdapters";
import { auditLine, contextLocale, type EngineContext, type Watcher } from "./engineContext";
import type { BrokerSnapshot, BrokerType } from "./ports/host";
import { errorMessage } from "./ports/page";
import {
  brokerFailureAudit,
  manualRefreshAudit,
  nextQuoteRecovery,
  quoteRecoveryLog,
  quoteRecoveryLogKey,
  resetQuoteRecovery,
  workspaceQuoteSymbols,
} from "./quoteRecovery";
import { brokerAllocations } from "./allocations";
import { reconcileByPositions } from "./reconciliation";
import { withSettledOutcomes } from "./reconciliationFlow";
import { makeRunLogEntry } from "./runLog";
import { appendRunLogs } from "./state";
import { jsonEqual, updateSymbolOwnership } from "./symbolOwnership";



/** The quote symbols the workspace needs now: preview signals of the active broker and its stored snapshot. */
export function currentQuoteSymbols(ctx: EngineContext): string[] {
  const state = ctx.state();
  const view = ctx.view();
  return workspaceQuoteSymbols(state.allocations, state.brokerType, view.signalsByStrategyId, view.latestSignalsByStrategyId, view.brokerSnapshots[state.brokerType]);
}

/** Stores a broker's snapshot; the ledger is reconciled by positions and the symbol ownership follows it. */
export function applyBrokerSnapshot(ctx: EngineContext, brokerType: BrokerType, snapshot: BrokerSnapshot): void {
  ctx.batch(() => {
    ctx.setView((view) => ({ brokerSnapshots: { ...view.brokerSnapshots, [brokerType]: mergeSnapshotQuotes(view.brokerSnapshots[brokerType], snapshot) } }));
    ctx.updateState((state) => {
      const intents = reconcileByPositions(state.intents, snapshot);
      const stored = state.symbolOwnershipByBroker?.[brokerType] ?? [];
      const ownership = updateSymbolOwnership({
        account: snapshot,
        allocations: state.allocations,
        brokerType,
        existing: stored,
        newSignals: state.activeSignalsByBroker?.[brokerType] ?? {},
        now: ctx.now(),
      });
      const ownershipChanged = !jsonEqual(ownership, stored);
      if (intents === state.intents && !ownershipChanged) return state;
      const next = {
        ...state,
        intents,
        symbolOwnershipByBroker: ownershipChanged ? { ...state.symbolOwnershipByBroker, [brokerType]: ownership } : state.symbolOwnershipByBroker,
      };
      return intents === state.intents ? next : withSettledOutcomes(next, state.intents, snapshot.accountEnvironment);
    });
  });
}

/**
 * Applies a snapshot read from a broker to that broker, whichever broker is active by the time it
 * comes back. While the broker is still the active one the quote recovery moves with it and the
 * snapshot's missing quotes are returned; otherwise the snapshot is only stored for its broker (the
 * quote recovery follows the active broker's reads) and the result is null.
 */
export function applyQuoteRecovery(ctx: EngineContext, brokerType: BrokerType, snapshot: BrokerSnapshot, attempt = 1): MissingQuotes | null {
  if (ctx.state().brokerType !== brokerType) {
    applyBrokerSnapshot(ctx, brokerType, snapshot);
    return null;
  }
  const symbols = currentQuoteSymbols(ctx);
  return ctx.batch(() => {
    const step = nextQuoteRecovery(ctx.view().quoteRecovery, snapshot, symbols, attempt, ctx.now());
    applyBrokerSnapshot(ctx, brokerType, snapshot);
    ctx.setView({ quoteRecovery: step.state });
    return step.missing;
  });
}

/**
 * A failed read of a broker, whichever broker is active by the time it fails: that broker counts as
 * disconnected and its automatic execution pauses. The quote recovery is reset only when it is the
 * active broker's.
 */
export function handleBrokerFailure(ctx: EngineContext, brokerType: BrokerType, error: unknown): void {
  if (disconnectsOnReadFailure(brokerType)) {
    ctx.adapters[brokerType].disconnect().catch(() => undefined);
  }
  ctx.batch(() => {
    const active = ctx.state().brokerType === brokerType;
    ctx.setView((view) => {
      const brokerSnapshots = { ...view.brokerSnapshots };
      delete brokerSnapshots[brokerType];
      return {
        connectedBrokers: { ...view.connectedBrokers, [brokerType]: false },
        brokerSnapshots,
        ...(active ? { quoteRecovery: resetQuoteRecovery() } : {}),
      };
    });
    auditLine(ctx, brokerFailureAudit(brokerType, errorMessage(error), contextLocale(ctx)), "warn");
  });
}

/** The manual refresh behind the workspace's refresh button and the quote banner's retry. */
export async function refreshAccount(ctx: EngineContext): Promise<void> {
  const brokerType = ctx.state().brokerType;
  const view = ctx.view();
  if (!view.connectedBrokers[brokerType] || view.accountRefreshBusy) return;
  ctx.setView({ accountRefreshBusy: true });
  try {
    const symbols = currentQuoteSymbols(ctx);
    let snapshot: BrokerSnapshot | null;
    try {
      snapshot = await ctx.adapters[brokerType].readSnapshot(ctx.state().ibkrConnection, symbols);
    } catch (error) {
      handleBrokerFailure(ctx, brokerType, error);
      return;
    }
    if (!snapshot) return;
    ctx.batch(() => {
      // The user may have chosen the other broker meanwhile: the read is still this broker's.
      const missing = applyQuoteRecovery(ctx, brokerType, snapshot, Math.max(1, ctx.view().quoteRecovery.attempt + 1)) ?? findMissingQuotes(snapshot, symbols);
      const line = manualRefreshAudit(brokerType, missing, contextLocale(ctx));
      auditLine(ctx, line.message, line.level);
    });
  } finally {
    ctx.setView({ accountRefreshBusy: false });
  }
}

/** The background refresh may run: the active broker is connected and nothing else is reading it. */
function backgroundRefreshAllowed(ctx: EngineContext): boolean {
  const view = ctx.view();
  return (
    !ctx.disposed() &&
    view.connectedBrokers[ctx.state().brokerType] &&
    !view.brokerBusy &&
    !view.accountRefreshBusy &&
    !view.preparing &&
    !view.executing
  );
}

/**
 * One run of the background refresh of the active broker: a read after the broker's initial delay,
 * then every 60 s, or after 2, 5, 15 and then every 30 s while quotes are missing in an open
 * session. Returns the stop of the run.
 */
export function runBackgroundRefresh(ctx: EngineContext): () => void {
  const brokerType = ctx.state().brokerType;
  const symbols = currentQuoteSymbols(ctx);
  let stopped = false;
  let timer: unknown = null;
  let count = 0;

  const wait = (ms: number) => {
    timer = ctx.timers.setTimeout(() => {
      timer = null;
      void read();
    }, ms);
  };

  const read = async () => {
    let snapshot: BrokerSnapshot | null;
    try {
      snapshot = await ctx.adapters[brokerType].readSnapshot(ctx.state().ibkrConnection, symbols);
    } catch (error) {
      if (stopped) return;
      handleBrokerFailure(ctx, brokerType, error);
      return;
    }
    if (stopped) return;
    if (!snapshot) {
      wait(60_000);
      return;
    }
    const session = snapshot.marketClock?.session;
    let delay = 0;
    ctx.batch(() => {
      const missing = applyQuoteRecovery(ctx, brokerType, snapshot, count + 1);
      const hasMissing = (missing?.missingSymbols.length ?? 0) > 0;
      count = hasMissing && session !== "closed" ? count + 1 : 0;
      delay = nextRefreshDelay(count, hasMissing, session);
    });
    // Applying the snapshot may have changed what the loop reads (its quote symbols): then a new
    // run has taken over.
    if (stopped) return;
    wait(delay);
  };

  wait(initialRefreshDelay(brokerType));
  return () => {
    stopped = true;
    if (timer !== null) ctx.timers.clearTimeout(timer);
    timer = null;
  };
}

/** The watcher that keeps the background refresh running while it is allowed. */
export function backgroundRefreshWatcher(ctx: EngineContext): Watcher {
  return {
    name: "backgroundRefresh",
    key: () => {
      if (!backgroundRefreshAllowed(ctx)) return "stopped";
      const state = ctx.state();
      return ["running", state.brokerType, JSON.stringify(state.ibkrConnection), currentQuoteSymbols(ctx).join(",")].join("|");
    },
    run: () => (backgroundRefreshAllowed(ctx) ? runBackgroundRefresh(ctx) : undefined),
  };
}

/** Writes the run-log entries and the audit line of a quote-recovery state, once per distinct state. */
export function logQuoteRecovery(ctx: EngineContext): void {
  const key = quoteRecoveryLogKey(ctx.view().quoteRecovery);
  if (key === ctx.memory.quoteRecoveryLogKey) return;
  const previous = ctx.memory.quoteRecoveryLogKey;
  ctx.memory.quoteRecoveryLogKey = key;
  const state = ctx.state();
  const log = quoteRecoveryLog(key, previous, state.brokerType, contextLocale(ctx));
  if (!log) return;
  const now = ctx.now();
  const entries = brokerAllocations(state.allocations, state.brokerType).map((allocation) =>
    makeRunLogEntry({ strategyId: allocation.strategyId, brokerType: state.brokerType, type: log.type, level: log.level, details: log.details }, now),
  );
  ctx.updateState((current) => withAuditEvent(appendRunLogs(current, entries), makeAuditEvent(log.audit.message, log.audit.level, now)));
}

export function quoteRecoveryLogWatcher(ctx: EngineContext): Watcher {
  return {
    name: "quoteRecoveryLog",
    key: () => quoteRecoveryLogKey(ctx.view().quoteRecovery),
    run: () => logQuoteRecovery(ctx),
  };
}
