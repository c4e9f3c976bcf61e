// The portfolio-execution workspace (view "workspace"): the account rail, the strategy stage with the
// active strategy's card, the operations panel, and the four strategy dialogs. It computes only
// display values; every change goes through the workspace actions it is given.
import { useEffect, useMemo, useState } from "react";
import type { StrategyResearch } from "../../api/records";
import {
  runLogConcernsStrategy,
  type Allocation,
  type BrokerSnapshot,
  type BrokerType,
  type ExecutionIntent,
  type ExecutionPlan,
  type ExecutionSignal,
  type Locale,
  type PreflightGate,
  type RiskLimits,
  type RunOutcome,
  type SignalBatchIssue,
  type StrategyRunLog,
} from "../../engine";
import { workspaceCopyFor } from "../../i18n/workspaceCopy";
import { DeployDialog, PauseStrategyDialog, RemoveStrategyDialog, RunLogDialog, type DeployConfirmation } from "./dialogs/StrategyDialogs";
import type { QuoteRecoveryView } from "./panels/accountPanels";
import { AccountRail } from "./AccountRail";
import { OperationsPanel, type OperationsTabId } from "./OperationsPanel";
import { StrategyStage, type EditFeedback } from "./StrategyStage";
import { allocationLedger, allocationsByStrategy, selectedStrategy, type StrategyIssue, type WorkspaceStrategy } from "./workspaceModel";
import { useVisibleClock } from "../shared/visibleClock";
import "./workspace.css";

export interface WorkspaceViewProps {
  locale: Locale;
  brokerType: BrokerType;
  account: BrokerSnapshot | null;
  brokerConnected: boolean;
  brokerBusy: boolean;
  connectedBrokers: Readonly<Record<BrokerType, boolean>>;
  allocations: readonly Allocation[];
  selectedStrategies: readonly WorkspaceStrategy[];
  strategies: readonly WorkspaceStrategy[];
  totalAllocationPercent: number;
  signalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
  latestSignalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
  signalIssuesByStrategyId: Readonly<Record<string, StrategyIssue | undefined>>;
  signalBatchIssue: SignalBatchIssue | null;
  lastActivationBoundaryByStrategyId: Readonly<Record<string, string | undefined>>;
  automaticRunOutcomes: readonly RunOutcome[];
  riskGates: readonly PreflightGate[];
  riskLimits: RiskLimits;
  plan: ExecutionPlan;
  intents: readonly ExecutionIntent[];
  strategyRunLogs: readonly StrategyRunLog[];
  quoteRecovery: QuoteRecoveryView;
  accountRefreshBusy: boolean;
  researchByStrategyId: Readonly<Record<string, StrategyResearch | undefined>>;
  researchBusyByStrategyId: Readonly<Record<string, boolean | undefined>>;
  researchIssuesByStrategyId: Readonly<Record<string, string | undefined>>;
  /** A staging build shows the paper-validation section of the account. */
  staging: boolean;
  setStrategyAllocation(strategyId: string, percent: number): void;
  updateStrategySchedule(strategyId: string, change: { executionSession?: Allocation["executionSession"]; executionTiming?: Allocation["executionTiming"]; scheduledTime: string }): void;
  toggleStrategyPause(strategyId: string, paused: boolean): void;
  removeStrategy(strategyId: string): void;
  deployStrategy(deploy: DeployConfirmation): void;
  refreshSignals(): void;
  refreshAccount(): void;
  reconnectBroker(): void;
  loadResearch(strategyId: string): void;
  openBrokerSettings(): void;
  openRiskSettings(): void;
}

type Dialog = { kind: "deploy" } | { kind: "pause" | "remove" | "runLog"; strategyId: string } | null;

function withEntry<T>(map: Readonly<Record<string, T | undefined>>, key: string, value: T | undefined): Record<string, T | undefined> {
  const copy = { ...map };
  if (value === undefined) delete copy[key];
  else copy[key] = value;
  return copy;
}

export function WorkspaceView(props: WorkspaceViewProps) {
  const { locale } = props;
  const copy = workspaceCopyFor(locale);
  const [selectedId, setSelectedId] = useState("");
  const [pendingAllocation, setPendingAllocation] = useState<Record<string, string | undefined>>({});
  const [pendingTime, setPendingTime] = useState<Record<string, string | undefined>>({});
  const [feedback, setFeedback] = useState<Record<string, EditFeedback | undefined>>({});
  const [fundsVisible, setFundsVisible] = useState(false);
  const nowMs = useVisibleClock(1000);
  const [tab, setTab] = useState<OperationsTabId>("orders");
  const [dialog, setDialog] = useState<Dialog>(null);

  const selected = selectedStrategy(props.selectedStrategies, selectedId);
  const { loadResearch } = props;
  useEffect(() => {
    if (selected) loadResearch(selected.id);
  }, [selected?.id, loadResearch]); // eslint-disable-line react-hooks/exhaustive-deps

  const allocations = useMemo(() => allocationsByStrategy(props.allocations, props.brokerType), [props.allocations, props.brokerType]);
  const ledger = allocationLedger(props.selectedStrategies, allocations, props.signalsByStrategyId, props.account?.netLiquidation, props.totalAllocationPercent);
  const nameOf = (strategyId: string) => props.selectedStrategies.find((s) => s.id === strategyId)?.name ?? strategyId;
  const percentOf = (strategyId: string) => allocations.get(strategyId)?.allocationPercent ?? 0;
  const closeDialog = () => setDialog(null);
  const ConfirmDialog = dialog?.kind === "pause" ? PauseStrategyDialog : RemoveStrategyDialog;

  return (
    <section className="portfolio-workspace" data-view="workspace">
      <div className="portfolio-layout">
        <AccountRail
          account={props.account}
          brokerType={props.brokerType}
          brokerConnected={props.brokerConnected}
          brokerBusy={props.brokerBusy}
          ledger={ledger}
          selectedId={selected?.id ?? null}
          fundsVisible={fundsVisible}
          staging={props.staging}
          locale={locale}
          copy={copy}
          onToggleFunds={() => setFundsVisible((visible) => !visible)}
          onSelect={setSelectedId}
          onReconnect={props.reconnectBroker}
          onOpenBrokerSettings={props.openBrokerSettings}
        />
        <StrategyStage
            strategies={props.selectedStrategies}
            selected={selected}
            allocations={allocations}
            totalAllocationPercent={props.totalAllocationPercent}
            adopted={props.signalsByStrategyId}
            latest={props.latestSignalsByStrategyId}
            issues={props.signalIssuesByStrategyId}
            batchIssue={props.signalBatchIssue}
            boundaries={props.lastActivationBoundaryByStrategyId}
            outcomes={props.automaticRunOutcomes}
            research={props.researchByStrategyId}
            researchBusy={props.researchBusyByStrategyId}
            researchIssues={props.researchIssuesByStrategyId}
            pendingAllocation={pendingAllocation}
            pendingTime={pendingTime}
            feedback={feedback}
            nowMs={nowMs}
            locale={locale}
            copy={copy}
            onSelect={setSelectedId}
            onRefreshSignals={props.refreshSignals}
            onAdd={() => setDialog({ kind: "deploy" })}
            onRunLog={(strategyId) => setDialog({ kind: "runLog", strategyId })}
            onPause={(strategyId) => setDialog({ kind: "pause", strategyId })}
            onResume={(strategyId) => props.toggleStrategyPause(strategyId, false)}
            onRemove={(strategyId) => setDialog({ kind: "remove", strategyId })}
            setPendingAllocation={(strategyId, text) => setPendingAllocation((current) => withEntry(current, strategyId, text))}
            setPendingTime={(strategyId, text) => setPendingTime((current) => withEntry(current, strategyId, text))}
            setFeedback={(strategyId, value) => setFeedback((current) => withEntry(current, strategyId, value))}
            setStrategyAllocation={props.setStrategyAllocation}
            updateStrategySchedule={props.updateStrategySchedule}
          >
          <OperationsPanel
            tab={tab}
            setTab={setTab}
            preview={{
              account: props.account,
              allocations: props.allocations,
              automaticRunOutcomes: props.automaticRunOutcomes,
              brokerType: props.brokerType,
              latestSignalsByStrategyId: props.latestSignalsByStrategyId,
              lastActivationBoundaryByStrategyId: props.lastActivationBoundaryByStrategyId,
              locale,
              copy,
              nowMs,
              riskLimits: props.riskLimits,
              selectedStrategies: props.selectedStrategies,
              signalIssuesByStrategyId: props.signalIssuesByStrategyId,
              signalsByStrategyId: props.signalsByStrategyId,
            }}
            account={props.account}
            brokerType={props.brokerType}
            brokerConnected={props.brokerConnected}
            intents={props.intents}
            gates={props.riskGates}
            plan={props.plan}
            quoteRecovery={props.quoteRecovery}
            accountRefreshBusy={props.accountRefreshBusy}
            selectedStrategies={props.selectedStrategies}
            signalIssues={props.signalIssuesByStrategyId}
            locale={locale}
            copy={copy}
            nowMs={nowMs}
            refreshAccount={props.refreshAccount}
            openRiskSettings={props.openRiskSettings}
            openBrokerSettings={props.openBrokerSettings}
          />
        </StrategyStage>
      </div>
      {dialog?.kind === "deploy" ? (
        <DeployDialog
          allocations={props.allocations}
          connectedBrokers={props.connectedBrokers}
          locale={locale}
          copy={copy}
          strategies={props.strategies}
          onClose={closeDialog}
          onConfirm={(deploy) => {
            props.deployStrategy(deploy);
            closeDialog();
          }}
          openBrokerSettings={() => {
            closeDialog();
            props.openBrokerSettings();
          }}
        />
      ) : null}
      {dialog?.kind === "pause" || dialog?.kind === "remove" ? (
        <ConfirmDialog
          key={dialog.kind}
          allocationPercent={percentOf(dialog.strategyId)}
          strategyName={nameOf(dialog.strategyId)}
          locale={locale}
          copy={copy}
          onClose={closeDialog}
          onConfirm={() => {
            if (dialog.kind === "pause") props.toggleStrategyPause(dialog.strategyId, true);
            else props.removeStrategy(dialog.strategyId);
            closeDialog();
          }}
        />
      ) : null}
      {dialog?.kind === "runLog" ? (
        <RunLogDialog
          events={props.strategyRunLogs.filter((entry) => runLogConcernsStrategy(entry, dialog.strategyId))}
          intents={props.intents}
          locale={locale}
          copy={copy}
          strategyId={dialog.strategyId}
          strategyName={nameOf(dialog.strategyId)}
          onClose={closeDialog}
        />
      ) : null}
    </section>
  );
}

