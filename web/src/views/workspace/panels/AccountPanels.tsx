// The holdings and history tabs and the quote-recovery banner of the workspace.
import { ChevronRight, Clock3, FileClock, RefreshCw, ShieldCheck } from "lucide-react";
import { formatPercent, formatUsdWhole, hasBrokerOrderId, type BrokerSnapshot, type ExecutionIntent, type ExecutionPlan, type ExecutionSignal } from "../../../engine";
import { formatUsd } from "../../../host/bridge";
import { intentStatusLabel, orderSideLabel, pick, reconciliationOutcomeText } from "../../../i18n/copy";
import type { WorkspaceCopy } from "../../../i18n/workspaceCopy";
import { formatLocalDateTime, formatQuantity } from "../../shared/format";
import { ListMore, useIncrementalList } from "../../shared/useIncrementalList";
import { sessionLabel } from "../workspaceModel";
import { SummaryMetric } from "../widgets";
import {
  accountBatches,
  batchSummary,
  childDisplayStatus,
  childStatusLabel,
  externalOrders,
  ownershipRows,
  secondsToRetry,
  type QuoteRecoveryView,
} from "./accountPanels";

function sideText(side: string | undefined, locale: string): string {
  return side ? (orderSideLabel(side, locale) ?? side) : "--";
}

export function OwnershipTable(props: {
  account: BrokerSnapshot | null;
  latestSignalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
  signalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
  plan: Pick<ExecutionPlan, "rows"> | null;
  locale: string;
  copy: WorkspaceCopy;
}) {
  const { copy, locale } = props;
  const rows = ownershipRows(props.account, props.latestSignalsByStrategyId, props.signalsByStrategyId, props.plan, locale);
  if (rows.length === 0) return <p className="empty-state compact">{copy.noPositions}</p>;
  return (
    <div className="table-wrap ownership-table-wrap">
      <table className="ownership-table">
        <thead>
          <tr>
            <th className="ownership-symbol-column">{copy.symbol}</th>
            <th className="ownership-quantity-column">{copy.qty}</th>
            <th className="ownership-cost-column">{copy.avgCost}</th>
            <th className="ownership-value-column">{copy.currentMarketValue}</th>
            <th className="ownership-scope-column">{copy.ownership}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr key={row.symbol}>
              <td className="ownership-symbol-column">
                <strong>{row.symbol}</strong>
              </td>
              <td className="ownership-quantity-column">{formatQuantity(row.quantity, locale)}</td>
              <td className="ownership-cost-column">{row.averageCost === null ? "--" : formatUsdWhole(row.averageCost)}</td>
              <td className="ownership-value-column">
                <div className="position-value-cell">
                  <strong>{row.value === null ? "--" : formatUsdWhole(row.value)}</strong>
                  <small>
                    {row.weight === null ? "--" : formatPercent(row.weight)} {copy.accountWeight}
                  </small>
                  {row.source ? <small>{row.source}</small> : null}
                </div>
              </td>
              <td className="ownership-scope-column">
                <span className={row.managed ? "managed-scope" : "outside-scope"}>{row.managed ? copy.managedSymbol : copy.outsideStrategyUniverse}</span>
                {row.target?.kind === "combined" ? (
                  <small className="position-plan-summary">
                    {copy.combinedTarget} {formatQuantity(row.target.targetQuantity, locale)} {copy.qty} ·{" "}
                    {row.target.side ? `${sideText(row.target.side, locale)} ${formatQuantity(row.target.quantity, locale)}` : copy.noChange}
                  </small>
                ) : row.target?.kind === "waiting" ? (
                  <small className="position-plan-summary">{copy.waitingExecutableSignal}</small>
                ) : null}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function ExecutionBatch(props: { intent: ExecutionIntent; locale: string; copy: WorkspaceCopy }) {
  const { intent, locale, copy } = props;
  const summary = batchSummary(intent);
  const children = intent.children ?? [];
  const reconciliation =
    intent.status === "reconciled"
      ? reconciliationOutcomeText(
          {
            children: children.map((child) => ({ requestedQuantity: child.requestedQuantity, filledQuantity: child.filledQuantity, submitted: hasBrokerOrderId(child) })),
            targetsReached: (intent.message ?? "").startsWith("Broker positions match the frozen targets"),
          },
          locale,
        )
      : null;
  return (
    <details className="execution-batch">
      <summary>
        <span className="batch-time">
          <FileClock size={15} aria-hidden="true" />
          {formatLocalDateTime(intent.startedAt || intent.createdAt, locale)}
        </span>
        <span className="batch-strategies">{summary.strategies}</span>
        <span className="batch-submitted">
          {copy.submittedChildren} {summary.submitted} / {children.length}
        </span>
        <span className={`batch-status ${intent.status}`}>{intentStatusLabel(intent.status, locale) ?? intent.status}</span>
        <ChevronRight className="batch-chevron" size={16} aria-hidden="true" />
      </summary>
      <div className="batch-detail">
        {reconciliation ? (
          <div className={`reconciliation-result ${reconciliation.tone}`}>
            <ShieldCheck size={16} aria-hidden="true" />
            <div>
              <strong>{reconciliation.label}</strong>
              <p>{reconciliation.detail}</p>
            </div>
          </div>
        ) : null}
        <div className="batch-metrics">
          <SummaryMetric label={copy.plannedSellChildren} value={summary.sells} />
          <SummaryMetric label={copy.plannedBuyChildren} value={summary.buys} />
          <SummaryMetric label={copy.submittedChildren} value={summary.submitted} />
          <SummaryMetric label={copy.notSubmittedChildren} value={summary.notSubmitted} />
          <SummaryMetric label={copy.plannedGrossNotional} value={summary.gross} />
          <SummaryMetric label={copy.childInterval} value={`${summary.intervalSeconds}s`} />
          <SummaryMetric label={copy.executionSession} value={sessionLabel(intent.executionSession, copy)} />
        </div>
        {summary.notSubmitted > 0 ? <p className="unsubmitted-child-note">{copy.notSubmittedChildrenDetail}</p> : null}
        {children.length === 0 ? (
          <p className="empty-state compact">{copy.noChildren}</p>
        ) : (
          <div className="table-wrap">
            <table className="child-order-table">
              <thead>
                <tr>
                  <th>#</th>
                  <th>{copy.symbol}</th>
                  <th>{pick(locale, "Side", "方向")}</th>
                  <th>{copy.qty}</th>
                  <th>{pick(locale, "Filled", "成交")}</th>
                  <th>{pick(locale, "Type", "类型")}</th>
                  <th>{pick(locale, "Limit", "限价")}</th>
                  <th>{pick(locale, "Average", "均价")}</th>
                  <th>{copy.route}</th>
                  <th>{copy.contract}</th>
                  <th>{copy.status}</th>
                  <th>IBKR ID</th>
                </tr>
              </thead>
              <tbody>
                {children.map((child) => {
                  const market = child.orderType === "market" || child.orderType === "MKT";
                  const status = childDisplayStatus(intent.status, child);
                  return (
                    <tr key={child.id}>
                      <td>{child.sequence}</td>
                      <td>{child.symbol}</td>
                      <td>
                        <span className={`side-pill ${child.side}`}>{sideText(child.side, locale)}</span>
                      </td>
                      <td>{formatQuantity(child.requestedQuantity, locale)}</td>
                      <td>{formatQuantity(child.filledQuantity, locale)}</td>
                      <td>{market ? pick(locale, "Market", "市价") : pick(locale, "Limit", "限价")}</td>
                      <td>{market ? "--" : formatUsd(child.limitPrice)}</td>
                      <td>{child.averageFillPrice > 0 ? formatUsd(child.averageFillPrice) : "--"}</td>
                      <td>{child.route ? `${child.route}${child.primaryExchange ? ` / ${child.primaryExchange}` : ""}` : "--"}</td>
                      <td>{child.contractId ?? "--"}</td>
                      <td className={status === "not_submitted" ? "not-submitted-status" : undefined}>{childStatusLabel(status, locale)}</td>
                      <td>{hasBrokerOrderId(child) ? String(child.brokerOrderId) : "--"}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
        {intent.message && !reconciliation ? <p className="batch-message">{intent.message}</p> : null}
      </div>
    </details>
  );
}

export function OrderHistoryPanel(props: { account: BrokerSnapshot | null; brokerType: string; intents: readonly ExecutionIntent[]; locale: string; copy: WorkspaceCopy }) {
  const { copy, locale } = props;
  const batches = accountBatches(props.intents, props.brokerType, props.account);
  const external = externalOrders(props.account, batches);
  const list = useIncrementalList(batches.length, 40, `${props.brokerType}|${props.account?.localAccountHash ?? ""}`);
  return (
    <div className="order-history-panel">
      <p className="panel-description">{copy.localHistoryNote}</p>
      {batches.length === 0 ? (
        <p className="empty-state compact">{copy.noOrderHistory}</p>
      ) : (
        <div className="execution-batch-list">
          {batches.slice(0, list.count).map((intent) => (
            <ExecutionBatch key={intent.id} intent={intent} locale={locale} copy={copy} />
          ))}
          <ListMore list={list} label={pick(locale, "Show more", "显示更多")} />
        </div>
      )}
      {external.length > 0 ? (
        <section className="external-orders">
          <h4>{copy.externalOrders}</h4>
          <div className="table-wrap">
            <table>
              <thead>
                <tr>
                  <th>IBKR ID</th>
                  <th>{copy.symbol}</th>
                  <th>{pick(locale, "Side", "方向")}</th>
                  <th>{copy.qty}</th>
                  <th>{pick(locale, "Limit", "限价")}</th>
                  <th>{copy.status}</th>
                </tr>
              </thead>
              <tbody>
                {external.map((order, index) => (
                  <tr key={`${order.orderId ?? "none"}-${index}`}>
                    <td>{order.orderId ?? "--"}</td>
                    <td>{order.symbol}</td>
                    <td>{sideText(order.side, locale)}</td>
                    <td>{formatQuantity(order.quantity, locale)}</td>
                    <td>{typeof order.limitPrice === "number" ? formatUsd(order.limitPrice) : "--"}</td>
                    <td>{order.status || "--"}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </section>
      ) : null}
    </div>
  );
}

export function QuoteRecoveryBanner(props: {
  state: QuoteRecoveryView;
  session: string | null | undefined;
  busy: boolean;
  onRetry: () => void;
  nowMs: number;
  locale: string;
  copy: WorkspaceCopy;
}) {
  const { state, copy, busy } = props;
  const closed = props.session === "closed";
  const title = closed ? copy.marketClosedTitle : state.status === "degraded" ? copy.quoteDegradedTitle : copy.quoteRecoveringTitle;
  const detail = closed ? copy.marketClosedDetail : copy.quoteRecoveringDetail;
  const note = closed ? copy.marketClosedNoOrder : copy.quoteNoOrder;
  const seconds = closed ? null : secondsToRetry(state, props.nowMs);
  const button = closed ? (busy ? copy.marketClosedRetrying : copy.marketClosedRetryNow) : busy ? copy.quoteRetrying : copy.quoteRetryNow;
  const classes = ["quote-recovery-banner", state.status, closed ? "market-closed" : ""].filter(Boolean).join(" ");
  return (
    <section className={classes} role="status">
      <span className="quote-recovery-icon" aria-hidden="true">
        {closed ? <Clock3 size={18} /> : <RefreshCw size={18} className="refresh-spinning" />}
      </span>
      <div className="quote-recovery-copy">
        <small>{state.missingSymbols.join(" · ")}</small>
        <strong>{title}</strong>
        <p>{detail}</p>
        {state.issues[0]?.message ? <p className="quote-recovery-diagnostic">{state.issues[0].message}</p> : null}
        <p className="quote-recovery-meta">
          <ShieldCheck size={13} aria-hidden="true" />
          <span>{note}</span>
          {closed ? <span>{copy.marketClosedNextCheck}</span> : seconds !== null ? <span>{`${copy.quoteNextRetry} ${seconds}s`}</span> : null}
        </p>
      </div>
      <button type="button" className="secondary-action quote-retry-button" disabled={busy} onClick={() => props.onRetry()}>
        <RefreshCw size={15} className={busy ? "refresh-spinning" : undefined} aria-hidden="true" />
        {button}
      </button>
    </section>
  );
}

