// The workspace's operations panel: the quote-recovery banner over four tabs (estimated orders, order
// history, preflight checks, account positions).
import { useRef, type KeyboardEvent } from "react";
import { Briefcase, ChevronRight, History, ListChecks, RefreshCw, ShieldCheck } from "lucide-react";
import { localizeGate, type BrokerSnapshot, type ExecutionIntent, type ExecutionPlan, type PreflightGate } from "../../engine";
import type { WorkspaceCopy } from "../../i18n/workspaceCopy";
import { formatLocalDateTime } from "../shared/format";
import { OrderHistoryPanel, OwnershipTable, QuoteRecoveryBanner } from "./panels/AccountPanels";
import { OrderPreviewPanel, type OrderPreviewProps } from "./panels/EstimatedOrders";
import type { QuoteRecoveryView } from "./panels/accountPanels";
import { OperationsTab } from "./widgets";
import { gateActionTarget, signalRefreshFailureText, splitPreflightGates, type StrategyIssue, type WorkspaceStrategy } from "./workspaceModel";

export type OperationsTabId = "orders" | "history" | "risk" | "holdings";

const tabOrder: readonly OperationsTabId[] = ["orders", "history", "risk", "holdings"];

export interface OperationsPanelProps {
  tab: OperationsTabId;
  setTab(tab: OperationsTabId): void;
  preview: OrderPreviewProps;
  account: BrokerSnapshot | null;
  brokerType: string;
  brokerConnected: boolean;
  intents: readonly ExecutionIntent[];
  gates: readonly PreflightGate[];
  plan: ExecutionPlan;
  quoteRecovery: QuoteRecoveryView;
  accountRefreshBusy: boolean;
  selectedStrategies: readonly WorkspaceStrategy[];
  signalIssues: Readonly<Record<string, StrategyIssue | undefined>>;
  locale: string;
  copy: WorkspaceCopy;
  nowMs: number;
  refreshAccount(): void;
  openRiskSettings(): void;
  openBrokerSettings(): void;
}

export function OperationsPanel(props: OperationsPanelProps) {
  const { copy, locale, account } = props;
  const groups = splitPreflightGates(props.gates);
  const positions = account?.positions?.length ?? 0;
  const tabs = useRef<HTMLDivElement>(null);
  const tabDefs = {
    orders: { icon: ListChecks, label: copy.orderPreview, count: props.selectedStrategies.length },
    history: { icon: History, label: copy.orderHistory, count: props.intents.length > 0 ? props.intents.length : undefined },
    risk: { icon: ShieldCheck, label: copy.riskChecks, count: groups.attention.length > 0 ? groups.attention.length : undefined },
    holdings: { icon: Briefcase, label: copy.holdings, count: positions },
  } as const;
  const moveTab = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    event.preventDefault();
    const next = tabOrder[(tabOrder.indexOf(props.tab) + step + tabOrder.length) % tabOrder.length];
    props.setTab(next);
    tabs.current?.querySelector<HTMLButtonElement>(`#operations-tab-${next}`)?.focus();
  };
  return (
    <section className="operations-panel" aria-label={copy.orderPreview}>
      <div className="operations-tabs" role="tablist" aria-label={copy.orderPreview} ref={tabs} onKeyDown={moveTab}>
        {tabOrder.map((id) => (
          <OperationsTab
            key={id}
            id={`operations-tab-${id}`}
            controls="operations-content"
            active={props.tab === id}
            icon={tabDefs[id].icon}
            label={tabDefs[id].label}
            count={tabDefs[id].count}
            onClick={() => props.setTab(id)}
          />
        ))}
      </div>
      <div className="operations-content" id="operations-content" role="tabpanel" aria-labelledby={`operations-tab-${props.tab}`}>
        {props.quoteRecovery.missingSymbols.length > 0 ? (
          <QuoteRecoveryBanner
            state={props.quoteRecovery}
            session={account?.marketClock?.session}
            busy={props.accountRefreshBusy}
            onRetry={props.refreshAccount}
            nowMs={props.nowMs}
            locale={locale}
            copy={copy}
          />
        ) : null}
        {props.tab === "orders" ? <OrderPreviewPanel {...props.preview} /> : null}
        {props.tab === "history" ? <OrderHistoryPanel account={account} brokerType={props.brokerType} intents={props.intents} locale={locale} copy={copy} /> : null}
        {props.tab === "risk" ? <PreflightPanel {...props} groups={groups} /> : null}
        {props.tab === "holdings" ? (
          <div className="positions-panel">
            <div className="positions-panel-toolbar">
              <div>
                <strong>{copy.holdingsDetail}</strong>
                <small>{copy.positionsAutoRefresh}</small>
              </div>
              <div className="positions-refresh-actions">
                <small>
                  {copy.positionsUpdatedAt} {formatLocalDateTime(account?.fetchedAt, locale)}
                </small>
                <button
                  type="button"
                  className="secondary-action positions-refresh-button"
                  disabled={!props.brokerConnected || props.accountRefreshBusy}
                  onClick={props.refreshAccount}
                >
                  <RefreshCw size={15} className={props.accountRefreshBusy ? "refresh-spinning" : undefined} aria-hidden="true" />
                  {props.accountRefreshBusy ? copy.refreshingPositions : copy.refreshPositions}
                </button>
              </div>
            </div>
            <OwnershipTable
              account={account}
              latestSignalsByStrategyId={props.preview.latestSignalsByStrategyId}
              signalsByStrategyId={props.preview.signalsByStrategyId}
              plan={props.plan}
              locale={locale}
              copy={copy}
            />
          </div>
        ) : null}
      </div>
    </section>
  );
}

function PreflightPanel(props: OperationsPanelProps & { groups: ReturnType<typeof splitPreflightGates> }) {
  const { copy, locale, groups } = props;
  const refreshFailure = signalRefreshFailureText(props.selectedStrategies, props.signalIssues, locale);
  const shown = (gate: PreflightGate) => {
    const local = localizeGate(gate, locale);
    if (gate.id === "signal" && gate.status !== "pass" && refreshFailure) return { ...local, detail: refreshFailure };
    return local;
  };
  const row = (gate: PreflightGate, kind: "attention" | "automatic" | "passed") => {
    const automatic = kind === "automatic";
    const text = shown(gate);
    const target = gateActionTarget(gate.id);
    const dot = <span className={automatic ? "gate-dot automatic" : `gate-dot ${gate.status}`} aria-hidden="true" />;
    const body = (
      <span className="compact-gate-text">
        <strong>{text.label}</strong>
        <small>{text.detail}</small>
      </span>
    );
    if (kind === "attention" && target !== "checks") {
      return (
        <button
          key={`${gate.id}-${gate.status}`}
          type="button"
          className={`compact-gate actionable ${gate.status}`}
          onClick={target === "risk_settings" ? props.openRiskSettings : props.openBrokerSettings}
        >
          {dot}
          {body}
          <ChevronRight size={15} aria-hidden="true" />
        </button>
      );
    }
    return (
      <div key={`${gate.id}-${gate.status}`} className={`compact-gate ${gate.status}`}>
        {dot}
        {body}
      </div>
    );
  };
  return (
    <div className="preflight-panel operations-gates">
      <section className="preflight-section attention">
        {groups.attention.length === 0 ? (
          <div className="preflight-ready">
            <strong>{copy.setupReady}</strong>
            <small>{copy.setupReadyDetail}</small>
          </div>
        ) : (
          <>
            <h3 className="preflight-heading">{copy.attentionChecks}</h3>
            <div className="compact-gates">{groups.attention.map((gate) => row(gate, "attention"))}</div>
          </>
        )}
      </section>
      <section className="preflight-section automatic">
        <h3 className="preflight-heading">{copy.automaticChecks}</h3>
        <p className="panel-description">{copy.automaticChecksDetail}</p>
        <div className="compact-gates">{groups.automatic.map((gate) => row(gate, "automatic"))}</div>
      </section>
      {groups.passed.length > 0 ? (
        <details className="preflight-passed-details">
          <summary>
            {copy.passedChecks} · {groups.passed.length}
          </summary>
          <div className="compact-gates">{groups.passed.map((gate) => row(gate, "passed"))}</div>
        </details>
      ) : null}
    </div>
  );
}
