// What the simulation view reads of the page shell.
import { brokerAllocations } from "../../engine";
import type { Shell } from "../../shell/ShellContext";
import type { SimulationViewProps } from "./SimulationView";

export function simulationViewProps({ workspace, catalog, portfolio }: Shell): SimulationViewProps {
  return {
    applyBusy: portfolio.applyBusy,
    applicationReadiness: portfolio.applicationReadiness,
    brokerChoiceRequired: portfolio.brokerChoiceRequired,
    brokerLabel: portfolio.brokerLabel,
    catalogBusy: catalog.busy,
    catalogMessage: catalog.message,
    loadResearch: (strategyId, force) => void catalog.loadStrategyResearch(strategyId, force),
    locale: workspace.locale,
    onApplyPortfolio: portfolio.onApplyPortfolio,
    researchBusyByStrategyId: catalog.research.busy,
    researchByStrategyId: catalog.research.research,
    researchIssuesByStrategyId: catalog.research.issues,
    strategies: catalog.strategies,
    workspaceAllocations: brokerAllocations(workspace.state.allocations, workspace.state.brokerType).map((allocation) => ({
      strategyId: allocation.strategyId,
      weightPercent: allocation.allocationPercent,
    })),
  };
}
