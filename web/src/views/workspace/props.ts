// What the workspace view reads of the page shell: the active broker's account, strategies, signals,
// plan and gates, the engine's flags, the research cache, and the workspace actions.
import { isStagingBuild } from "../../config";
import type { Shell } from "../../shell/ShellContext";
import type { WorkspaceViewProps } from "./WorkspaceView";
import type { WorkspaceStrategy } from "./workspaceModel";

export function workspaceViewProps({ workspace, engine, session, actions, preview, catalog, setView }: Shell): WorkspaceViewProps {
  const { state } = workspace;
  const { view } = engine;
  const broker = state.brokerType;
  return {
    locale: workspace.locale,
    brokerType: broker,
    account: view.brokerSnapshots[broker] ?? null,
    brokerConnected: view.connectedBrokers[broker],
    brokerBusy: view.brokerBusy,
    connectedBrokers: view.connectedBrokers,
    allocations: state.allocations,
    // The preview's strategies are the service's records (or placeholders with the same fields).
    selectedStrategies: preview.selectedStrategies as WorkspaceStrategy[],
    strategies: session.executableStrategies,
    totalAllocationPercent: preview.totalAllocationPercent,
    signalsByStrategyId: view.signalsByStrategyId,
    latestSignalsByStrategyId: view.latestSignalsByStrategyId,
    signalIssuesByStrategyId: view.signalIssuesByStrategyId,
    signalBatchIssue: view.signalBatchIssue,
    lastActivationBoundaryByStrategyId: state.lastActivationBoundaryByBroker[broker] ?? {},
    automaticRunOutcomes: state.automaticRunOutcomes.filter((outcome) => outcome.brokerType === broker),
    riskGates: preview.previewGates,
    riskLimits: state.riskLimits,
    plan: preview.previewPlan,
    intents: state.intents,
    strategyRunLogs: state.strategyRunLogs.filter((entry) => (entry.brokerType ?? "ibkr") === broker),
    quoteRecovery: view.quoteRecovery,
    accountRefreshBusy: view.accountRefreshBusy,
    researchByStrategyId: catalog.research.research,
    researchBusyByStrategyId: catalog.research.busy,
    researchIssuesByStrategyId: catalog.research.issues,
    staging: isStagingBuild,
    setStrategyAllocation: actions.setStrategyAllocation,
    updateStrategySchedule: actions.updateStrategySchedule,
    toggleStrategyPause: actions.toggleStrategyPause,
    removeStrategy: actions.removeStrategy,
    deployStrategy: (deploy) => actions.deployStrategy(deploy),
    refreshSignals: () => void actions.refreshSignals(),
    refreshAccount: () => void actions.refreshAccount(),
    reconnectBroker: () => void actions.reconnectBroker(),
    loadResearch: catalog.loadStrategyResearch,
    openBrokerSettings: () => setView("brokers"),
    openRiskSettings: () => setView("risk"),
  };
}
