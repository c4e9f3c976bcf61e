// The orders tab: per schedule group, its countdown or run outcome, a summary, and a seven-column
// grid of strategies, targets, current and target holdings, estimated trades and pacing.
import type { ReactNode } from "react";
import { CircleCheck, Clock3, TriangleAlert } from "lucide-react";
import {
  formatPercent,
  formatUsdWhole,
  scheduleState,
  type Allocation,
  type BrokerSnapshot,
  type BrokerType,
  type ExecutionSignal,
  type RiskLimits,
  type RunOutcome,
} from "../../../engine";
import { orderSideLabel, pick } from "../../../i18n/copy";
import type { WorkspaceCopy } from "../../../i18n/workspaceCopy";
import { formatDuration, formatQuantity } from "../../shared/format";
import { scheduleCountdownText, sessionLabel, signalTargetSummary, type StrategyIssue, type WorkspaceStrategy } from "../workspaceModel";
import { quoteLine, quoteOf } from "./accountPanels";
import {
  accountShare,
  childCountsBySymbol,
  groupRunOutcome,
  groupSummary,
  isUnsubmittedOutcome,
  orderActionText,
  outcomeMessageBody,
  runOutcomeLabel,
  runOutcomeLine,
  schedulePreviewGroups,
  slicingIssueText,
  type PreviewGroup,
  type PreviewRow,
} from "./estimatedOrders";

export interface OrderPreviewProps {
  account: BrokerSnapshot | null;
  allocations: readonly Allocation[];
  automaticRunOutcomes: readonly RunOutcome[];
  brokerType: BrokerType;
  latestSignalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
  lastActivationBoundaryByStrategyId: Readonly<Record<string, string | undefined>>;
  locale: string;
  copy: WorkspaceCopy;
  nowMs: number;
  riskLimits: RiskLimits;
  selectedStrategies: readonly WorkspaceStrategy[];
  signalIssuesByStrategyId: Readonly<Record<string, StrategyIssue | undefined>>;
  signalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
}

export function OrderPreviewPanel(props: OrderPreviewProps) {
  return (
    <div className="order-preview-panel">
      <StrategyExecutionPlan {...props} />
    </div>
  );
}

export function StrategyExecutionPlan(props: OrderPreviewProps) {
  const groups = schedulePreviewGroups({
    account: props.account,
    allocations: props.allocations,
    brokerType: props.brokerType,
    latestSignalsByStrategyId: props.latestSignalsByStrategyId,
    signalsByStrategyId: props.signalsByStrategyId,
    signalIssuesByStrategyId: props.signalIssuesByStrategyId,
    selectedStrategies: props.selectedStrategies,
    riskLimits: props.riskLimits,
    copy: props.copy,
    nowMs: props.nowMs,
  });
  if (groups.length === 0) {
    return (
      <div className="strategy-execution-plan">
        <p className="empty-state compact">{props.copy.noStrategyAction}</p>
      </div>
    );
  }
  return (
    <div className="strategy-execution-plan">
      <div className="strategy-schedule-groups">
        {groups.map((group) => (
          <ScheduleGroup key={group.key} group={group} {...props} />
        ))}
      </div>
    </div>
  );
}

function ExecutionColumn(props: { label: string; className?: string; children: ReactNode }) {
  return (
    <div className={props.className ? `strategy-execution-column ${props.className}` : "strategy-execution-column"} role="group" aria-label={props.label}>
      <span className="strategy-execution-column-label">{props.label}</span>
      <div className="strategy-execution-list">{props.children}</div>
    </div>
  );
}

export function ExecutionMetric(props: { label: string; value: string }) {
  return (
    <div className="strategy-execution-metric">
      <span>{props.label}</span>
      <strong>{props.value}</strong>
    </div>
  );
}

function ScheduleGroup(props: OrderPreviewProps & { group: PreviewGroup }) {
  const { group, copy, locale, account } = props;
  const firstId = group.rows[0]?.strategy.id;
  const schedule = scheduleState(group.time, props.nowMs, group.session, firstId ? props.lastActivationBoundaryByStrategyId[firstId] : undefined);
  const outcome = groupRunOutcome(props.automaticRunOutcomes, group.rows, schedule);
  const unsubmitted = isUnsubmittedOutcome(outcome);
  const summary = groupSummary(group, outcome, copy, locale);
  const plan = group.plan;
  const awaitingQuotes = plan.rows.some((row) => row.reason === "missing_quote");
  const waitingSignal = group.rows.some((row) => !row.allocation.paused && !row.signal);
  const childCounts = childCountsBySymbol(plan);
  const net = account?.netLiquidation;
  const sideLabel = (side: string) => orderSideLabel(side, locale) ?? side;
  const emptyLine = (
    <div className="strategy-execution-item">
      <strong>--</strong>
      <small>{waitingSignal ? copy.waitingForSignal : copy.noChange}</small>
    </div>
  );
  return (
    <section className="strategy-schedule-group" aria-label={`${sessionLabel(group.session, copy)} ${group.time} ET`}>
      <header className="strategy-schedule-summary">
        <div>
          <h3>
            {sessionLabel(group.session, copy)} · {group.time} ET
          </h3>
          {outcome ? (
            <p className={`schedule-countdown inline run-${outcome.status}`}>{runOutcomeLine(outcome, schedule, locale)}</p>
          ) : (
            <p className={`schedule-countdown inline ${schedule.state}`}>{scheduleCountdownText(schedule, locale)}</p>
          )}
        </div>
        <div className="strategy-schedule-headline">
          <strong>
            {summary.count} · {summary.headline}
          </strong>
          <small>{summary.detail}</small>
        </div>
      </header>
      {outcome ? (
        <div className={`automatic-run-outcome ${outcome.status}`}>
          {outcome.status === "blocked" || outcome.status === "skipped" ? (
            <TriangleAlert size={15} aria-hidden="true" />
          ) : outcome.status === "preparing" ? (
            <Clock3 size={15} aria-hidden="true" />
          ) : (
            <CircleCheck size={15} aria-hidden="true" />
          )}
          <strong>{runOutcomeLabel(outcome.status, locale)}</strong>
          <span>{outcomeMessageBody(outcome.message)}</span>
        </div>
      ) : null}
      <div className="strategy-execution-scroll">
        <div className="strategy-execution-grid">
          <ExecutionColumn label={pick(locale, "Strategy / allocation", "策略 / 分配比例")}>
            {group.rows.map((row) => (
              <div key={row.strategy.id} className="strategy-execution-item strategy-execution-strategy-row">
                <span className={row.allocation.paused ? "running-indicator paused" : "running-indicator"} aria-hidden="true" />
                <strong>{row.strategy.name}</strong>
                <span>{formatPercent(row.allocation.allocationPercent)}</span>
                {row.state ? <small className={row.usesLatestPreview ? "strategy-plan-state preview" : "strategy-plan-state"}>{row.state}</small> : null}
              </div>
            ))}
          </ExecutionColumn>
          <ExecutionColumn label={copy.strategyTarget}>
            {group.rows.map((row) => (
              <div key={row.strategy.id} className="strategy-execution-item">
                <span>{signalTargetSummary(row.signal, copy)}</span>
                {row.usesLatestPreview ? <small>{copy.latestTargetPreview}</small> : null}
              </div>
            ))}
          </ExecutionColumn>
          <ExecutionColumn label={pick(locale, "Strategy target position", "策略目标持仓")}>
            {group.rows.map((row) => (
              <StrategyTargetEstimate key={row.strategy.id} row={row} snapshot={account} compact nowMs={props.nowMs} locale={locale} copy={copy} />
            ))}
          </ExecutionColumn>
          <ExecutionColumn label={pick(locale, "Current account holding", "账户当前持仓")} className="account-column">
            {plan.rows.length === 0
              ? emptyLine
              : plan.rows.map((row) => (
                  <div key={row.symbol} className="strategy-execution-item">
                    <strong>{row.symbol}</strong>
                    <ExecutionMetric label={copy.holdingQuantity} value={`${formatQuantity(row.currentQuantity, locale)} ${copy.qty}`} />
                    <ExecutionMetric label={copy.holdingMarketValue} value={row.quote > 0 ? formatUsdWhole(row.currentNotional) : "--"} />
                    <ExecutionMetric label={copy.accountWeight} value={accountShare(row.currentNotional, net, row.quote)} />
                    <small>{quoteLine(account, row.symbol, row.quote, props.nowMs, locale)}</small>
                  </div>
                ))}
          </ExecutionColumn>
          <ExecutionColumn label={pick(locale, "Combined account target", "账户组合目标")} className="target-column">
            {plan.rows.length === 0
              ? emptyLine
              : plan.rows.map((row) => {
                  const contributors = row.strategyContributions.length;
                  return (
                    <div key={row.symbol} className="strategy-execution-item">
                      <strong>{row.symbol}</strong>
                      <ExecutionMetric label={copy.targetQuantity} value={row.quote > 0 ? `${formatQuantity(row.targetQuantity, locale)} ${copy.qty}` : "--"} />
                      <ExecutionMetric label={copy.targetMarketValue} value={formatUsdWhole(row.targetNotional)} />
                      <ExecutionMetric label={copy.accountWeight} value={accountShare(row.targetNotional, net)} />
                      <small>
                        {contributors > 1 ? pick(locale, `${contributors} strategies combined`, `${contributors} 个策略合并目标`) : pick(locale, "Account-level target", "账户级目标")}
                      </small>
                    </div>
                  );
                })}
          </ExecutionColumn>
          <ExecutionColumn label={unsubmitted ? pick(locale, "Unsubmitted preview", "未提交预览") : pick(locale, "Estimated trade", "预计买卖")} className="action-column">
            {plan.rows.length === 0 ? (
              <div className="strategy-execution-item">
                <strong>{waitingSignal ? copy.waitingForSignal : copy.noChange}</strong>
                <small>{waitingSignal ? copy.waitingForSignalDetail : copy.portfolioAtTarget}</small>
              </div>
            ) : (
              plan.rows.map((row) => {
                const text = orderActionText(row, unsubmitted, props.riskLimits, copy, locale, sideLabel);
                return (
                  <div key={row.symbol} className={`strategy-execution-item order-action ${text.side}`}>
                    <strong>{text.line}</strong>
                    <small>{text.note}</small>
                    {text.tail ? <small>{text.tail}</small> : null}
                  </div>
                );
              })
            )}
          </ExecutionColumn>
          <ExecutionColumn label={pick(locale, "Orders / duration", "拆单 / 耗时")} className="pacing-column">
            <div className="strategy-execution-item">
              <strong>{awaitingQuotes || waitingSignal ? "--" : `${plan.childOrders.length} ${copy.childOrders}`}</strong>
              <small>
                {waitingSignal
                  ? copy.waitingForSignalDetail
                  : awaitingQuotes
                    ? pick(locale, "Calculated after quote refresh", "行情更新后计算")
                    : formatDuration(plan.estimatedPacingSeconds, locale)}
              </small>
              {plan.rows.length > 1 && plan.childOrders.length > 0 ? (
                <small>{plan.rows.map((row) => `${row.symbol} ${childCounts.get(row.symbol) ?? 0}`).join(" · ")}</small>
              ) : null}
            </div>
          </ExecutionColumn>
        </div>
      </div>
      {plan.slicingIssue ? (
        <p className="order-plan-warning inline-plan-warning" role="alert">
          <TriangleAlert size={15} aria-hidden="true" />
          {slicingIssueText(plan.slicingIssue, locale)}
        </p>
      ) : null}
    </section>
  );
}

export function StrategyTargetEstimate(props: { row: PreviewRow; snapshot: BrokerSnapshot | null; compact: boolean; nowMs: number; locale: string; copy: WorkspaceCopy }) {
  const { row, snapshot, copy, locale } = props;
  const className = props.compact ? "strategy-target-estimate compact" : "strategy-target-estimate";
  if (!row.signal) {
    return (
      <div className={className}>
        <strong>--</strong>
        <small>{copy.waitingForSignal}</small>
      </div>
    );
  }
  if (!row.signal.targetPositions?.length) {
    return (
      <div className={className}>
        {props.compact ? null : <span>{copy.strategyCapital}</span>}
        <strong>{snapshot ? formatUsdWhole(row.targetCapital) : "--"}</strong>
        <small>{`${copy.cashTarget} 100.0%`}</small>
      </div>
    );
  }
  return (
    <div className={className}>
      {props.compact ? null : <span>{pick(locale, "Amount and estimated shares", "目标金额与预计股数")}</span>}
      <div className="strategy-target-estimate-list">
        {row.signal.targetPositions.map((position) => {
          const amount = row.targetCapital * position.weight;
          const price = quoteOf(snapshot, position.symbol)?.price ?? 0;
          return (
            <div key={position.symbol}>
              <strong>{position.symbol}</strong>
              <ExecutionMetric label={copy.targetAmount} value={snapshot ? formatUsdWhole(amount) : "--"} />
              <ExecutionMetric label={copy.targetQuantity} value={price > 0 ? `${formatQuantity(Math.floor(amount / price), locale)} ${copy.qty}` : "--"} />
              <small>{quoteLine(snapshot, position.symbol, null, props.nowMs, locale)}</small>
            </div>
          );
        })}
      </div>
    </div>
  );
}
