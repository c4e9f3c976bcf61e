// The strategy card's signal panel: a research failure above the workflow card.
import { Activity, ArrowRight, CircleCheck, TriangleAlert } from "lucide-react";
import type { StrategyResearch } from "../../../api/records";
import type { Allocation, ExecutionSignal, RunOutcome } from "../../../engine";
import type { WorkspaceCopy } from "../../../i18n/workspaceCopy";
import { pick } from "../../../i18n/copy";
import { workflowCard } from "./signalCard";

export interface SignalPanelProps {
  activeSignal: ExecutionSignal | null;
  latestSignal: ExecutionSignal | null;
  allocation: Allocation;
  automaticRunOutcome: RunOutcome | null;
  research: StrategyResearch | null;
  researchBusy: boolean;
  researchIssue: string | null;
  locale: string;
  copy: WorkspaceCopy;
  nowMs: number;
}

export function StrategySignalPanel(props: SignalPanelProps) {
  return (
    <div className="strategy-signal-panel">
      {props.researchIssue ? (
        <p className="tab-warning" role="status">
          <TriangleAlert size={14} aria-hidden="true" />
          <span>
            {props.copy.holdingLoadFailed}: {props.researchIssue}
          </span>
        </p>
      ) : null}
      <SignalWorkflowCard
        activeSignal={props.activeSignal}
        latestSignal={props.latestSignal}
        allocation={props.allocation}
        automaticRunOutcome={props.automaticRunOutcome}
        currentHolding={props.research?.currentHolding ?? null}
        nextHolding={props.research?.prediction ?? null}
        loading={props.researchBusy}
        locale={props.locale}
        copy={props.copy}
        nowMs={props.nowMs}
      />
    </div>
  );
}

export function SignalWorkflowCard(props: Parameters<typeof workflowCard>[0]) {
  const card = workflowCard(props);
  return (
    <article className={`signal-workflow-card state-${card.state}`} aria-label={pick(props.locale, "Signal workflow", "信号流程")}>
      <header className="signal-workflow-header">
        <div className="signal-workflow-answer">
          <span className="signal-state-pill">
            <span className="dot" aria-hidden="true" />
            {card.pill}
          </span>
          <div>
            <small>{pick(props.locale, "Execution decision", "执行结论")}</small>
            <strong>{card.decision}</strong>
          </div>
        </div>
        {card.badges.length ? (
          <div className="signal-workflow-badges">
            {card.badges.map((badge) => (
              <span key={badge.text} className={badge.test ? "test" : undefined}>
                {badge.text}
              </span>
            ))}
          </div>
        ) : null}
      </header>
      <dl className="signal-workflow-facts">
        {card.facts.map((fact) => (
          <div key={fact.label}>
            <dt>{fact.label}</dt>
            <dd>{fact.value}</dd>
          </div>
        ))}
      </dl>
      <hr className="signal-holding-divider" />
      <div className="signal-holding-compact">
        <div>
          <small>{card.current.caption}</small>
          <strong>{card.current.label}</strong>
          <span>{card.current.weight}</span>
        </div>
        <ArrowRight className="holding-flow-arrow" size={16} aria-hidden="true" />
        <div>
          <small>{card.next.caption}</small>
          <strong>{card.next.label}</strong>
          <span>{card.next.weight}</span>
        </div>
        <span className={card.change.stable ? "holding-change-status stable" : "holding-change-status"}>
          {card.change.stable ? <CircleCheck size={14} aria-hidden="true" /> : <Activity size={14} aria-hidden="true" />}
          {card.change.text}
        </span>
      </div>
      {card.loadingText ? <p className="signal-holding-loading">{card.loadingText}</p> : null}
    </article>
  );
}
