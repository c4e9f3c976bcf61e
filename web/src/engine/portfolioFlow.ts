// Applying a simulated portfolio to a broker workspace, the running side: the sign-in and busy
// refusals, the choice between two connected brokers, the portfolio that waits until its broker is
// connected with its account, and the application itself with the page state that follows it.

import { contextLocale, type EngineContext, type Watcher } from "./engineContext";
import type { BrokerType } from "./ports/host";
import {
  applySimulatedPortfolio,
  choosePortfolioTarget,
  portfolioApplication,
  portfolioAuditMessages,
  type ApplicationReadiness,
  type SimulatedPortfolioEntry,
} from "./portfolioApplication";
import { appendAuditEvent } from "./state";

function signedIn(ctx: EngineContext): boolean {
  return ctx.view().userId !== null;
}

/** A due group is being prepared or an execution runs. */
export function portfolioBusy(ctx: EngineContext): boolean {
  const view = ctx.view();
  return view.preparing || view.executing;
}

function accountReady(ctx: EngineContext): Record<BrokerType, boolean> {
  const snapshots = ctx.view().brokerSnapshots;
  return { ibkr: !!snapshots.ibkr, longbridge: !!snapshots.longbridge };
}

function audit(ctx: EngineContext, message: (zh: boolean) => string, level: "info" | "warn"): void {
  const zh = contextLocale(ctx) === "zh-CN";
  ctx.updateState((state) => appendAuditEvent(state, message(zh), level, ctx.now()));
}

export interface PortfolioReadiness {
  applicationReadiness: ApplicationReadiness;
  brokerChoiceRequired: boolean;
  brokerLabel: string;
  applyBusy: boolean;
  accountReady: Record<BrokerType, boolean>;
}

/** What the simulation view shows about applying a portfolio now. */
export function portfolioReadiness(ctx: EngineContext): PortfolioReadiness {
  const view = ctx.view();
  const ready = accountReady(ctx);
  const result = portfolioApplication({ signedIn: signedIn(ctx), accountReady: ready, activeBroker: ctx.state().brokerType, connectedBrokers: view.connectedBrokers });
  return {
    applicationReadiness: result.applicationReadiness,
    brokerChoiceRequired: result.brokerChoiceRequired,
    brokerLabel: result.brokerLabel,
    applyBusy: portfolioBusy(ctx),
    accountReady: ready,
  };
}

/**
 * Applies the portfolio to the broker's workspace now: true when applied, false when the portfolio
 * was invalid (only its audit line is written). The broker goes on show with its kept adopted
 * signals, and the workspace page is shown.
 */
export function applyPortfolioNow(ctx: EngineContext, portfolio: readonly SimulatedPortfolioEntry[], broker: BrokerType): boolean {
  const names = ctx.deps.publicStrategyNames?.() ?? {};
  let applied = false;
  ctx.batch(() => {
    ctx.updateState((state) => {
      const result = applySimulatedPortfolio(state, portfolio, broker, names, ctx.now());
      applied = result.applied;
      return result.state;
    });
    if (!applied) return;
    ctx.setView({
      signalsByStrategyId: { ...(ctx.state().activeSignalsByBroker?.[broker] ?? {}) },
      latestSignalsByStrategyId: {},
      signalIssuesByStrategyId: {},
    });
  });
  if (applied) ctx.deps.showView?.("workspace");
  return applied;
}

/** Applies the portfolio when its broker is connected with its account, else keeps it waiting for that broker. */
export function applyOrQueuePortfolio(ctx: EngineContext, portfolio: readonly SimulatedPortfolioEntry[], broker: BrokerType): void {
  const entries = portfolio.map((entry) => ({ ...entry }));
  ctx.setView({ portfolioChoice: null });
  if (!ctx.view().connectedBrokers[broker] || !accountReady(ctx)[broker]) {
    ctx.setView({ pendingPortfolioApplication: { brokerType: broker, portfolio: entries } });
    ctx.deps.showView?.("brokers");
    audit(ctx, (zh) => portfolioAuditMessages.queued(zh, broker), "info");
    return;
  }
  applyPortfolioNow(ctx, entries, broker);
}

/** The simulation view's apply button. */
export function onApplyPortfolio(ctx: EngineContext, portfolio: readonly SimulatedPortfolioEntry[]): void {
  if (!signedIn(ctx)) {
    audit(ctx, portfolioAuditMessages.notSignedIn, "warn");
    return;
  }
  if (portfolioBusy(ctx)) {
    audit(ctx, portfolioAuditMessages.busy, "warn");
    return;
  }
  const target = choosePortfolioTarget({ accountReady: accountReady(ctx), activeBroker: ctx.state().brokerType, connectedBrokers: ctx.view().connectedBrokers });
  if (target.kind === "choose") {
    ctx.setView({ portfolioChoice: portfolio.map((entry) => ({ ...entry })) });
    return;
  }
  applyOrQueuePortfolio(ctx, portfolio, target.brokerType);
}

/** The broker-choice dialog: a broker picked. */
export function choosePortfolioBroker(ctx: EngineContext, broker: BrokerType): void {
  const choice = ctx.view().portfolioChoice;
  if (choice) applyOrQueuePortfolio(ctx, choice, broker);
}

/** The broker-choice dialog closed: its portfolio is forgotten. */
export function closePortfolioChoice(ctx: EngineContext): void {
  if (ctx.view().portfolioChoice !== null) ctx.setView({ portfolioChoice: null });
}

/** The waiting portfolio: dropped at sign-out, applied once its broker is connected with its account and no run is busy. */
export function pendingPortfolioWatcher(ctx: EngineContext): Watcher {
  return {
    name: "pendingPortfolioApplication",
    key: () => {
      const view = ctx.view();
      const pending = view.pendingPortfolioApplication;
      if (!pending) return "";
      return JSON.stringify([signedIn(ctx), view.connectedBrokers, accountReady(ctx), portfolioBusy(ctx), pending.brokerType, pending.portfolio]);
    },
    run: () => {
      const pending = ctx.view().pendingPortfolioApplication;
      if (!pending) return;
      if (!signedIn(ctx)) {
        ctx.setView({ pendingPortfolioApplication: null });
        return;
      }
      if (portfolioBusy(ctx) || !ctx.view().connectedBrokers[pending.brokerType] || !accountReady(ctx)[pending.brokerType]) return;
      ctx.setView({ pendingPortfolioApplication: null });
      applyPortfolioNow(ctx, pending.portfolio, pending.brokerType);
    },
  };
}
