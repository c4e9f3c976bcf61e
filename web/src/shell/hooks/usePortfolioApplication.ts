// Applying a simulated portfolio to a broker workspace: the readiness the simulation view shows,
// the refusals, the broker choice when both brokers are connected, and the portfolio that waits
// for its broker to connect and load its account. The state change itself is the engine's.
import { useEffect, useState } from "react";
import {
  applySimulatedPortfolio,
  type BrokerType,
  type PendingPortfolioApplication,
  portfolioAuditMessages,
  type SimulatedPortfolioEntry,
} from "../../engine";
import { type ApplicationReadiness, portfolioApplication } from "../../host/bridge";
import type { ViewId } from "../../i18n/copy";
import type { Catalog } from "./useCatalog";
import type { EngineState } from "./useEngineState";
import type { Session } from "./useSession";
import type { Workspace } from "./useWorkspace";

export interface PortfolioApplication {
  applicationReadiness: ApplicationReadiness;
  brokerChoiceRequired: boolean;
  brokerLabel: string;
  /** A due group is being prepared or an execution runs. */
  applyBusy: boolean;
  accountReady: Record<BrokerType, boolean>;
  onApplyPortfolio(portfolio: SimulatedPortfolioEntry[]): void;
  /** The portfolio waiting in the broker-choice dialog, or null when the dialog is closed. */
  choice: SimulatedPortfolioEntry[] | null;
  chooseBroker(broker: BrokerType): void;
  closeChoice(): void;
  pending: PendingPortfolioApplication | null;
}

export function usePortfolioApplication(
  workspace: Workspace,
  engine: EngineState,
  session: Session,
  catalog: Catalog,
  setView: (view: ViewId) => void,
  busy: boolean,
): PortfolioApplication {
  const [choice, setChoice] = useState<SimulatedPortfolioEntry[] | null>(null);
  const [pending, setPending] = useState<PendingPortfolioApplication | null>(null);
  // The demo build has no token: its demo user, once the demo bootstrap is loaded, counts as signed in.
  const signedIn = session.bootstrap !== null && (session.token !== null || session.api.mode === "mock");
  const accountReady: Record<BrokerType, boolean> = { ibkr: !!engine.snapshots.ibkr, longbridge: !!engine.snapshots.longbridge };
  const readiness = portfolioApplication({ signedIn, accountReady, activeBroker: workspace.state.brokerType, connectedBrokers: engine.connected });
  const zh = workspace.locale === "zh-CN";

  const applyNow = (portfolio: readonly SimulatedPortfolioEntry[], broker: BrokerType) => {
    const now = Date.now();
    const names = Object.fromEntries(catalog.strategies.map((strategy) => [strategy.id, strategy.name]));
    // One update of the latest workspace.
    let applied = false;
    workspace.store.update((current) => {
      const result = applySimulatedPortfolio(current, portfolio, broker, names, now);
      applied = result.applied;
      return result.state;
    });
    if (!applied) return;
    // The broker on show again: its kept adopted signals, the latest signals and issues emptied.
    engine.selectBroker(broker);
    setView("workspace");
  };

  const applyOrQueue = (portfolio: SimulatedPortfolioEntry[], broker: BrokerType) => {
    setChoice(null);
    if (!engine.connected[broker] || !accountReady[broker]) {
      setPending({ brokerType: broker, portfolio });
      setView("brokers");
      workspace.appendAuditEvent(portfolioAuditMessages.queued(zh, broker), "info");
      return;
    }
    applyNow(portfolio, broker);
  };

  const onApplyPortfolio = (portfolio: SimulatedPortfolioEntry[]) => {
    if (!signedIn) {
      workspace.appendAuditEvent(portfolioAuditMessages.notSignedIn(zh), "warn");
      return;
    }
    if (busy) {
      workspace.appendAuditEvent(portfolioAuditMessages.busy(zh), "warn");
      return;
    }
    const target = readiness.target;
    if (target.kind === "choose") {
      setChoice(portfolio);
      return;
    }
    applyOrQueue(portfolio, target.brokerType);
  };

  // The waiting portfolio: dropped at sign-out, applied once its broker is connected with an account.
  const pendingReady = pending !== null && engine.connected[pending.brokerType] && accountReady[pending.brokerType];
  useEffect(() => {
    if (pending === null) return;
    if (!signedIn) {
      setPending(null);
      return;
    }
    if (busy || !pendingReady) return;
    setPending(null);
    applyNow(pending.portfolio, pending.brokerType);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pending, signedIn, busy, pendingReady]);

  return {
    applicationReadiness: readiness.applicationReadiness,
    brokerChoiceRequired: readiness.brokerChoiceRequired,
    brokerLabel: readiness.brokerLabel,
    applyBusy: busy,
    accountReady,
    onApplyPortfolio,
    choice,
    chooseBroker: (broker) => {
      if (choice) applyOrQueue(choice, broker);
    },
    closeChoice: () => setChoice(null),
    pending,
  };
}
