// Applying a simulated portfolio to a broker workspace, as the shell hands it to the views: the
// readiness the simulation view shows, its apply button, the broker-choice dialog and the portfolio
// waiting for its broker. The rules (refusals, choice, queue, the watcher that applies a waiting
// portfolio) are the engine's; this hook renders its state.
import type { ApplicationReadiness, BrokerType, PendingPortfolioApplication, SimulatedPortfolioEntry } from "../../engine";
import type { EngineState } from "./useEngineState";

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

export function usePortfolioApplication(engine: EngineState): PortfolioApplication {
  const core = engine.engine;
  // Derived from the engine's view state and workspace on every render (the view state is rendered through a subscription).
  const readiness = core.portfolioReadiness();
  return {
    ...readiness,
    onApplyPortfolio: (portfolio) => core.onApplyPortfolio(portfolio),
    choice: engine.view.portfolioChoice,
    chooseBroker: (broker) => core.choosePortfolioBroker(broker),
    closeChoice: () => core.closePortfolioChoice(),
    pending: engine.view.pendingPortfolioApplication,
  };
}
