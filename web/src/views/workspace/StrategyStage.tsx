// The workspace's strategy stage: the strategy switcher, the batch issue banner, and either the empty
// state or the active strategy's card with its status, allocation, schedule and signal panel.
import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { CirclePause, CirclePlay, Plus, RefreshCw, ScrollText, Trash2, TriangleAlert } from "lucide-react";
import type { StrategyResearch } from "../../api/records";
import {
  effectiveSchedule,
  formatPercent,
  isValidSessionTime,
  parseAllocationInput,
  scheduleState,
  type Allocation,
  type ExecutionSignal,
  type RunOutcome,
  type SignalBatchIssue,
} from "../../engine";
import { pick } from "../../i18n/copy";
import type { WorkspaceCopy } from "../../i18n/workspaceCopy";
import { StrategySignalPanel } from "./panels/SignalPanel";
import {
  allocationFieldMax,
  headerBadge,
  latestRunOutcomeFor,
  runningIndicatorClass,
  scheduleChoiceText,
  scheduleChoices,
  scheduleCountdownText,
  sessionChoiceToSchedule,
  sessionChoiceValue,
  strategyStatusLine,
  type ScheduleChoice,
  type StrategyIssue,
  type WorkspaceStrategy,
} from "./workspaceModel";

export type EditFeedback = "saved" | "invalid";

export interface StrategyStageProps {
  strategies: readonly WorkspaceStrategy[];
  selected: WorkspaceStrategy | null;
  allocations: ReadonlyMap<string, Allocation>;
  totalAllocationPercent: number;
  adopted: Readonly<Record<string, ExecutionSignal | undefined>>;
  latest: Readonly<Record<string, ExecutionSignal | undefined>>;
  issues: Readonly<Record<string, StrategyIssue | undefined>>;
  batchIssue: SignalBatchIssue | null;
  boundaries: Readonly<Record<string, string | undefined>>;
  outcomes: readonly RunOutcome[];
  research: Readonly<Record<string, StrategyResearch | undefined>>;
  researchBusy: Readonly<Record<string, boolean | undefined>>;
  researchIssues: Readonly<Record<string, string | undefined>>;
  pendingAllocation: Readonly<Record<string, string | undefined>>;
  pendingTime: Readonly<Record<string, string | undefined>>;
  feedback: Readonly<Record<string, EditFeedback | undefined>>;
  nowMs: number;
  locale: string;
  copy: WorkspaceCopy;
  onSelect(strategyId: string): void;
  onRefreshSignals(): void;
  onAdd(): void;
  onRunLog(strategyId: string): void;
  onPause(strategyId: string): void;
  onResume(strategyId: string): void;
  onRemove(strategyId: string): void;
  setPendingAllocation(strategyId: string, text: string | undefined): void;
  setPendingTime(strategyId: string, text: string | undefined): void;
  setFeedback(strategyId: string, feedback: EditFeedback | undefined): void;
  setStrategyAllocation(strategyId: string, percent: number): void;
  updateStrategySchedule(strategyId: string, change: { executionSession?: Allocation["executionSession"]; executionTiming?: Allocation["executionTiming"]; scheduledTime: string }): void;
  /** The operations panel, the stage's last row. */
  children?: ReactNode;
}

export function SignalBatchIssueBanner(props: { issue: SignalBatchIssue; locale: string }) {
  const { issue, locale } = props;
  const count = issue.affectedStrategyIds.length;
  const status = typeof issue.status === "number" ? ` (HTTP ${issue.status})` : "";
  return (
    <div className="signal-batch-issue" role="status">
      <TriangleAlert size={16} aria-hidden="true" />
      <div>
        <strong>{pick(locale, "Signal batch connection failed", "策略信号批次连接失败")}</strong>
        <p>
          {pick(
            locale,
            `The shared request for ${count} strategies did not complete; cached signals will not be used for an order.`,
            `${count} 个策略共用的请求未完整返回；本次不会使用缓存信号下单。`,
          )}
        </p>
        <small>
          {issue.message}
          {status}
        </small>
      </div>
    </div>
  );
}

function countdownOf(allocation: Allocation, latest: ExecutionSignal | undefined, nowMs: number, boundary: string | undefined, locale: string) {
  try {
    const schedule = effectiveSchedule(allocation, latest);
    const state = scheduleState(schedule.scheduledTime ?? "15:55", nowMs, schedule.executionSession ?? "regular", boundary);
    return { state, text: scheduleCountdownText(state, locale) };
  } catch {
    return null;
  }
}

export function StrategyStage(props: StrategyStageProps) {
  const { copy, locale, selected } = props;
  const tablist = useRef<HTMLDivElement>(null);
  const switcherKeys = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (!step || props.strategies.length === 0) return;
    event.preventDefault();
    const next = props.strategies[(index + step + props.strategies.length) % props.strategies.length];
    props.onSelect(next.id);
    tablist.current?.querySelectorAll<HTMLButtonElement>("[role=tab]")[props.strategies.indexOf(next)]?.focus();
  };
  return (
    <section className="strategy-stage" aria-label={copy.strategies}>
      <div className="strategy-switcher-bar">
        <div className="strategy-switcher" role="tablist" aria-label={copy.strategies} ref={tablist}>
          {props.strategies.map((strategy, index) => {
            const allocation = props.allocations.get(strategy.id);
            const signal = props.latest[strategy.id] ?? props.adopted[strategy.id];
            const dot = runningIndicatorClass(strategy, allocation, signal, props.issues[strategy.id]);
            const active = selected?.id === strategy.id;
            return (
              <button
                key={strategy.id}
                type="button"
                role="tab"
                aria-selected={active}
                tabIndex={active ? 0 : -1}
                className={active ? "active" : ""}
                onClick={() => props.onSelect(strategy.id)}
                onKeyDown={(event) => switcherKeys(event, index)}
              >
                <span className={dot ? `running-indicator ${dot}` : "running-indicator"} aria-hidden="true" />
                <span className="strategy-tab-name">{strategy.name}</span>
                <span className="count-badge">{formatPercent(allocation?.allocationPercent ?? 0)}</span>
              </button>
            );
          })}
        </div>
        <div className="strategy-switcher-actions">
          <button
            type="button"
            className="icon-button secondary"
            aria-label={copy.refresh}
            title={copy.refresh}
            disabled={props.strategies.length === 0}
            onClick={props.onRefreshSignals}
          >
            <RefreshCw size={15} aria-hidden="true" />
          </button>
          <button type="button" className="primary-action add-strategy-button" onClick={props.onAdd}>
            <Plus size={15} aria-hidden="true" />
            {copy.addStrategy}
          </button>
        </div>
      </div>
      {props.batchIssue ? <SignalBatchIssueBanner issue={props.batchIssue} locale={locale} /> : null}
      {selected ? (
        <StrategyCard {...props} selected={selected} />
      ) : (
        <div className="strategy-empty-state">
          <h2>{copy.emptyTitle}</h2>
          <p>{copy.emptyDetail}</p>
          <button type="button" className="primary-action add-strategy-button" onClick={props.onAdd}>
            <Plus size={15} aria-hidden="true" />
            {copy.addStrategy}
          </button>
        </div>
      )}
      {props.children}
    </section>
  );
}

function StrategyCard(props: StrategyStageProps & { selected: WorkspaceStrategy }) {
  const { copy, locale, selected, nowMs } = props;
  const id = selected.id;
  const allocation = props.allocations.get(id);
  const adopted = props.adopted[id];
  const latest = props.latest[id];
  const issue = props.issues[id];
  const dot = runningIndicatorClass(selected, allocation, latest ?? adopted, issue);
  const badge = headerBadge(selected, allocation, copy);
  const line = strategyStatusLine(selected, allocation, adopted, latest, issue, copy, nowMs);
  const paused = allocation?.paused === true;
  const preClose = allocation?.executionTiming === "pre_close";
  const session = allocation?.executionSession ?? "regular";
  const timeDisabled = paused || !selected.executionAvailable || preClose;
  const sessionDisabled = paused || !selected.executionAvailable;
  const storedPercent = allocation?.allocationPercent ?? 0;
  const storedTime = allocation?.scheduledTime ?? "";
  const countdown = allocation ? countdownOf(allocation, latest, nowMs, props.boundaries[id], locale) : null;
  const outcome = countdown ? latestRunOutcomeFor(props.outcomes, id, countdown.state.currentBoundaryId) : null;
  const feedback = props.feedback[id];
  // Escape puts the stored percent back: the blur it causes commits nothing.
  const escaping = useRef(false);

  const commitAllocation = (text: string) => {
    props.setPendingAllocation(id, undefined);
    const value = parseAllocationInput(text);
    if (value === null) return;
    props.setStrategyAllocation(id, value);
  };
  const commitTime = (text: string) => {
    props.setPendingTime(id, undefined);
    if (!isValidSessionTime(text, session)) {
      props.setFeedback(id, "invalid");
      return;
    }
    props.updateStrategySchedule(id, { executionTiming: "fixed", scheduledTime: text });
    props.setFeedback(id, "saved");
  };
  const changeChoice = (choice: ScheduleChoice) => {
    props.setPendingTime(id, undefined);
    props.updateStrategySchedule(id, sessionChoiceToSchedule(choice));
    props.setFeedback(id, "saved");
  };

  return (
    <article className="active-strategy-card strategy-card" role="tabpanel" aria-label={selected.name}>
      <header className="strategy-card-header">
        <div className="strategy-status-summary">
          <div className="strategy-title-line">
            <span className={dot ? `running-indicator ${dot}` : "running-indicator"} aria-hidden="true" />
            <h2>{selected.name}</h2>
          </div>
          <div>
            <small>{copy.status}</small> <span className={badge.className}>{badge.label}</span>
          </div>
          <p className="strategy-status-line">
            <strong>{line.label}</strong> · {line.detail}
          </p>
        </div>
        <div className="strategy-overview">
          <label className="inline-allocation">
            <span>{copy.allocation}</span>
            <input
              type="number"
              inputMode="decimal"
              min={0.01}
              step={0.01}
              max={allocationFieldMax(props.totalAllocationPercent, storedPercent)}
              value={props.pendingAllocation[id] ?? String(storedPercent)}
              aria-label={`${copy.allocation} ${selected.name}`}
              onChange={(event) => props.setPendingAllocation(id, event.target.value)}
              onBlur={(event) => {
                if (escaping.current) {
                  escaping.current = false;
                  return;
                }
                commitAllocation(event.target.value);
              }}
              onKeyDown={(event) => {
                if (event.key === "Enter") event.currentTarget.blur();
                if (event.key === "Escape") {
                  escaping.current = true;
                  props.setPendingAllocation(id, undefined);
                  event.currentTarget.blur();
                }
              }}
            />
            <span>%</span>
          </label>
        </div>
        <div className="strategy-card-actions">
          <button type="button" className="icon-button secondary strategy-log-button" aria-label={`${copy.runLog} ${selected.name}`} title={copy.runLog} onClick={() => props.onRunLog(id)}>
            <ScrollText size={15} aria-hidden="true" />
          </button>
          {paused ? (
            <button type="button" className="secondary-action pause-strategy-button" aria-label={`${copy.resume} ${selected.name}`} onClick={() => props.onResume(id)}>
              <CirclePlay size={15} aria-hidden="true" />
              {copy.resume}
            </button>
          ) : (
            <button type="button" className="secondary-action pause-strategy-button" aria-label={`${copy.pause} ${selected.name}`} onClick={() => props.onPause(id)}>
              <CirclePause size={15} aria-hidden="true" />
              {copy.pause}
            </button>
          )}
          <button type="button" className="danger-icon-button" aria-label={`${copy.remove} ${selected.name}`} title={copy.remove} onClick={() => props.onRemove(id)}>
            <Trash2 size={15} aria-hidden="true" />
          </button>
        </div>
      </header>
      <div className="strategy-automation-control">
        <h3 className="strategy-automation-heading">{copy.executionPlan}</h3>
        <div className="strategy-schedule-fields">
          <label className="strategy-schedule-field">
            <span>{copy.executionTime}</span>
            <input
              className={timeDisabled ? "strategy-time-input disabled" : "strategy-time-input"}
              type="text"
              inputMode="numeric"
              maxLength={5}
              pattern="[0-9]{2}:[0-9]{2}"
              placeholder="11:00"
              disabled={timeDisabled}
              value={props.pendingTime[id] ?? storedTime}
              aria-label={`${copy.executionTime} ${selected.name}`}
              onFocus={() => {
                props.setPendingTime(id, props.pendingTime[id] ?? storedTime);
                props.setFeedback(id, undefined);
              }}
              onChange={(event) => props.setPendingTime(id, event.target.value)}
              onBlur={(event) => commitTime(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") event.currentTarget.blur();
              }}
            />
          </label>
          <label className="strategy-schedule-field">
            <span>{copy.executionSession}</span>
            <select
              value={sessionChoiceValue(allocation?.executionSession, allocation?.executionTiming)}
              disabled={sessionDisabled}
              aria-label={`${copy.executionSession} ${selected.name}`}
              onChange={(event) => changeChoice(event.target.value as ScheduleChoice)}
            >
              {scheduleChoices.map((choice) => (
                <option key={choice} value={choice}>
                  {scheduleChoiceText(choice, copy)}
                </option>
              ))}
            </select>
          </label>
        </div>
        <p className={feedback ? `schedule-edit-feedback ${feedback}` : "schedule-edit-feedback"} role="status">
          {feedback === "saved" ? copy.scheduleSaved : feedback === "invalid" ? copy.scheduleInvalid : ""}
        </p>
        {countdown ? <p className={`schedule-countdown ${countdown.state.state}`}>{countdown.text}</p> : null}
      </div>
      {allocation ? (
        <div className="strategy-tab-panel">
          <StrategySignalPanel
            activeSignal={adopted ?? null}
            latestSignal={latest ?? null}
            allocation={allocation}
            automaticRunOutcome={outcome}
            research={props.research[id] ?? null}
            researchBusy={props.researchBusy[id] === true}
            researchIssue={props.researchIssues[id] ?? null}
            locale={locale}
            copy={copy}
            nowMs={nowMs}
          />
        </div>
      ) : null}
    </article>
  );
}
