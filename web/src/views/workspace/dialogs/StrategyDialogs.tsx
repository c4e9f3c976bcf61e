// The workspace's four strategy dialogs: the run log, deploying a strategy, and the confirmations of
// removing and pausing one. Each only shows its data and calls its two callbacks.
import { type KeyboardEvent, type ReactNode, useEffect, useMemo, useRef, useState } from "react";
import type { LucideIcon } from "lucide-react";
import {
  Activity,
  Cable,
  Check,
  ChevronRight,
  CirclePause,
  CirclePlay,
  Clock3,
  FileClock,
  Plus,
  RadioTower,
  ScrollText,
  Search,
  Send,
  Settings2,
  Trash2,
  TriangleAlert,
  X,
} from "lucide-react";
import {
  formatPercent,
  runLogText,
  type Allocation,
  type BrokerType,
  type ExecutionIntent,
  type ExecutionSession,
  type ExecutionTiming,
  type StrategyRunLog,
} from "../../../engine";
import { accessSourceLabel, intentStatusLabel, marketLabel, pick } from "../../../i18n/copy";
import type { WorkspaceCopy } from "../../../i18n/workspaceCopy";
import { ModalFrame } from "../../shared/ModalFrame";
import { formatEasternClock, formatLocalDateTime } from "../../shared/format";
import { ListMore, useIncrementalList } from "../../shared/useIncrementalList";
import { scheduleChoiceLabel, scheduleChoiceText, scheduleChoices, sessionChoiceToSchedule, sessionChoiceValue, type ScheduleChoice, type WorkspaceStrategy } from "../workspaceModel";
import {
  allocationForCapacity,
  brokerCapacity,
  canConfirmDeploy,
  deployedStrategyIds,
  isPickable,
  isValidDeployAllocation,
  pickedStrategy,
  runLogDayLabel,
  runLogDays,
  runLogExecutions,
  runLogFilters,
  visibleDeployStrategies,
  type RunLogFilter,
} from "./dialogModel";

function DialogHeader(props: { icon: LucideIcon; iconClass?: string; titleId: string; title: string; subtitle: string; copy: WorkspaceCopy; onClose: () => void }) {
  const Icon = props.icon;
  return (
    <header className="dialog-header">
      <div className={props.iconClass ? `dialog-icon ${props.iconClass}` : "dialog-icon"}>
        <Icon size={20} aria-hidden="true" />
      </div>
      <div>
        <h2 id={props.titleId}>{props.title}</h2>
        <small>{props.subtitle}</small>
      </div>
      <button type="button" className="close-button" aria-label={props.copy.cancel} title={props.copy.cancel} onClick={props.onClose}>
        <X size={16} aria-hidden="true" />
      </button>
    </header>
  );
}

// ---- Run log ------------------------------------------------------------------------------------

function runLogMarker(type: string): LucideIcon {
  if (type.startsWith("signal_")) return RadioTower;
  if (type === "order_submitted" || type === "order_status") return Send;
  if (type.startsWith("execution_")) return Activity;
  if (type === "app_started") return CirclePlay;
  return Settings2;
}

const filterKeys: Record<RunLogFilter, keyof WorkspaceCopy> = {
  all: "runLogAll",
  configuration: "runLogConfiguration",
  signals: "runLogSignals",
  trading: "runLogTrading",
};

export interface RunLogDialogProps {
  events: readonly StrategyRunLog[];
  intents: readonly ExecutionIntent[];
  locale: string;
  copy: WorkspaceCopy;
  onClose: () => void;
  strategyId: string;
  strategyName: string;
}

export function RunLogDialog(props: RunLogDialogProps) {
  const { copy, locale } = props;
  const [filter, setFilter] = useState<RunLogFilter>("all");
  const days = useMemo(() => runLogDays(props.events, filter), [props.events, filter]);
  const executions = useMemo(() => runLogExecutions(props.intents, props.strategyId, filter), [props.intents, props.strategyId, filter]);
  const entryCount = days.reduce((sum, day) => sum + day.entries.length, 0);
  const list = useIncrementalList(entryCount, 120, filter);
  let budget = list.count;
  const shownDays = days.flatMap((day) => {
    if (budget <= 0) return [];
    const entries = day.entries.slice(0, budget);
    budget -= entries.length;
    return [{ ...day, shown: entries }];
  });
  const tabs = useRef<HTMLDivElement>(null);
  const moveTab = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    event.preventDefault();
    const next = runLogFilters[(index + step + runLogFilters.length) % runLogFilters.length];
    setFilter(next);
    tabs.current?.querySelectorAll<HTMLButtonElement>("[role=tab]")[runLogFilters.indexOf(next)]?.focus();
  };
  return (
    <ModalFrame role="dialog" className="strategy-run-log-dialog" labelledBy="strategy-run-log-title" onClose={props.onClose}>
      <DialogHeader
        icon={ScrollText}
        iconClass="run-log"
        titleId="strategy-run-log-title"
        title={copy.runLogTitle}
        subtitle={`${props.strategyName} · ${copy.runLogSubtitle}`}
        copy={copy}
        onClose={props.onClose}
      />
      <div className="strategy-run-log-toolbar">
        <div role="tablist" aria-label={copy.runLog} ref={tabs}>
          {runLogFilters.map((key, index) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={filter === key}
              tabIndex={filter === key ? 0 : -1}
              className={filter === key ? "active" : ""}
              onClick={() => setFilter(key)}
              onKeyDown={(event) => moveTab(event, index)}
            >
              {copy[filterKeys[key]] as string}
            </button>
          ))}
        </div>
        <span className="count-badge" aria-label={pick(locale, "Entries shown", "显示条数")}>
          {entryCount + executions.length}
        </span>
      </div>
      <div className="strategy-run-log-body" role="tabpanel">
        {executions.length > 0 ? (
          <section className="strategy-run-log-executions">
            <h3>
              {copy.runLogExecutions} <span className="count-badge">{executions.length}</span>
            </h3>
            <div className="strategy-run-log-intents">
              {executions.map((intent) => {
                const contribution = intent.strategyContributions?.find((c) => c.strategyId === props.strategyId);
                const children = intent.children ?? [];
                return (
                  <article key={intent.id}>
                    <FileClock size={16} aria-hidden="true" />
                    <div>
                      <strong>{intentStatusLabel(intent.status, locale) ?? intent.status}</strong>
                      <span>
                        {formatLocalDateTime(intent.updatedAt, locale)} · {contribution?.signalId ?? intent.signalId}
                      </span>
                      <small>
                        {formatPercent(contribution?.allocationPercent ?? 0)} · {copy.combinedExecution} · {children.filter((c) => c.status === "filled").length}/{children.length}{" "}
                        {copy.childOrders}
                      </small>
                    </div>
                  </article>
                );
              })}
            </div>
          </section>
        ) : null}
        {entryCount === 0 && executions.length === 0 ? (
          <div className="strategy-run-log-empty">
            <ScrollText size={22} aria-hidden="true" />
            <p>{copy.runLogEmpty}</p>
          </div>
        ) : (
          shownDays.map((day) => (
            <section key={day.key} className="strategy-run-log-day" data-day={day.key} aria-label={runLogDayLabel(day.key, locale)}>
              <header>
                <strong>{runLogDayLabel(day.key, locale)}</strong>
                <span className="count-badge">{day.entries.length}</span>
              </header>
              <div className="strategy-run-log-timeline">
                {day.shown.map((entry) => {
                  const Marker = runLogMarker(entry.type);
                  const text = runLogText(entry, locale);
                  return (
                    <article key={entry.id} className={`strategy-run-log-row ${entry.level}`}>
                      <time dateTime={entry.at}>{formatEasternClock(entry.at)}</time>
                      <span className="strategy-run-log-marker" aria-hidden="true">
                        <Marker size={14} />
                      </span>
                      <div>
                        <strong>{text.title}</strong>
                        {text.detail ? <p>{text.detail}</p> : null}
                      </div>
                    </article>
                  );
                })}
              </div>
            </section>
          ))
        )}
        <ListMore list={list} label={pick(locale, "Show earlier entries", "显示更早的记录")} />
      </div>
    </ModalFrame>
  );
}

// ---- Deploy -------------------------------------------------------------------------------------

export interface DeployConfirmation {
  strategyId: string;
  brokerType: BrokerType;
  allocationPercent: number;
  executionSession: ExecutionSession;
  scheduledTime: string;
  executionTiming: ExecutionTiming;
}

export interface DeployDialogProps {
  allocations: readonly Allocation[];
  connectedBrokers: Readonly<Record<BrokerType, boolean>>;
  locale: string;
  copy: WorkspaceCopy;
  onClose: () => void;
  onConfirm: (deploy: DeployConfirmation) => void;
  openBrokerSettings: () => void;
  strategies: readonly WorkspaceStrategy[];
}

const brokerChoices: readonly { type: BrokerType; name: string; detail: string }[] = [
  { type: "ibkr", name: "IBKR", detail: "Gateway / TWS" },
  { type: "longbridge", name: "Longbridge", detail: "OAuth" },
];

export function DeployDialog(props: DeployDialogProps) {
  const { copy, locale } = props;
  const [search, setSearch] = useState("");
  const [broker, setBroker] = useState<BrokerType>("ibkr");
  const [session, setSession] = useState<ExecutionSession>("regular");
  const [timing, setTiming] = useState<ExecutionTiming>("fixed");
  const [time, setTime] = useState("11:00");
  const [explicitId, setExplicitId] = useState<string | null>(null);
  const { used, remaining } = brokerCapacity(props.allocations, broker);
  const [allocation, setAllocation] = useState(() => Math.min(1, Math.max(0, remaining)));
  const lastRemaining = useRef(remaining);
  useEffect(() => {
    if (lastRemaining.current === remaining) return;
    lastRemaining.current = remaining;
    setAllocation((current) => allocationForCapacity(current, remaining));
  }, [remaining]);

  const deployed = deployedStrategyIds(props.allocations, broker);
  const visible = visibleDeployStrategies(props.strategies, search);
  const picked = pickedStrategy(visible, explicitId, deployed);
  const connected = props.connectedBrokers[broker] === true;
  const allowed = canConfirmDeploy({ picked, deployed, brokerConnected: connected, allocation, remaining, session, time });
  const confirm = () => {
    if (!allowed || !picked) return;
    props.onConfirm({ strategyId: picked.id, brokerType: broker, allocationPercent: allocation, executionSession: session, scheduledTime: time, executionTiming: timing });
  };
  const choice = sessionChoiceValue(session, timing);
  const setChoice = (value: ScheduleChoice) => {
    const schedule = sessionChoiceToSchedule(value);
    setSession(schedule.executionSession);
    setTiming(schedule.executionTiming);
    setTime(schedule.scheduledTime);
  };
  const typed = (text: string) => setAllocation(text.trim() === "" ? 0 : Math.max(0, Number(text) || 0));
  // Arrow keys move the pick between the rows that can be picked, as in a radio group.
  const pickerKeys = (event: KeyboardEvent<HTMLButtonElement>) => {
    const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
    if (!step) return;
    event.preventDefault();
    const enabled = Array.from(event.currentTarget.parentElement?.querySelectorAll<HTMLButtonElement>("[role=radio]:not([disabled])") ?? []);
    const next = enabled[(enabled.indexOf(event.currentTarget) + step + enabled.length) % enabled.length];
    next?.focus();
    next?.click();
  };

  return (
    <ModalFrame role="dialog" className="deploy-dialog" labelledBy="deploy-dialog-title" onClose={props.onClose} onEnter={allowed ? confirm : undefined}>
      <DialogHeader icon={Plus} titleId="deploy-dialog-title" title={copy.addTitle} subtitle={copy.addSubtitle} copy={copy} onClose={props.onClose} />
      <div className="dialog-body">
        <div className="dialog-strategy-column">
          <h3 className="dialog-section-heading">
            {copy.strategyLibrary} <span className="count-badge">{props.strategies.length}</span>
          </h3>
          <label className="search-field">
            <Search size={15} aria-hidden="true" />
            <input type="search" autoFocus value={search} placeholder={copy.search} aria-label={copy.search} onChange={(event) => setSearch(event.target.value)} />
          </label>
          <div className="strategy-picker" role="radiogroup" aria-label={copy.strategyLibrary}>
            {visible.map((strategy, index) => {
              const isDeployed = deployed.has(strategy.id);
              const disabled = !isPickable(strategy, deployed);
              const selected = picked?.id === strategy.id;
              const status = isDeployed ? copy.alreadyDeployed : !strategy.executionAvailable ? copy.unavailable : "";
              return (
                <button
                  key={strategy.id}
                  type="button"
                  role="radio"
                  aria-checked={selected}
                  disabled={disabled}
                  tabIndex={selected || (!picked && index === 0) ? 0 : -1}
                  className={["strategy-picker-row", selected ? "selected" : "", disabled ? "disabled" : ""].filter(Boolean).join(" ")}
                  onClick={() => setExplicitId(strategy.id)}
                  onKeyDown={pickerKeys}
                >
                  <span className="radio-control" aria-hidden="true">
                    {selected ? <Check size={13} /> : null}
                  </span>
                  <span className="picker-copy">
                    <strong>{strategy.name}</strong>
                    <small>
                      {strategy.id} · {marketLabel(strategy.market, locale)} · {accessSourceLabel(strategy.accessSource, locale) ?? ""}
                    </small>
                  </span>
                  {status ? <span className="picker-status">{status}</span> : null}
                </button>
              );
            })}
            {visible.length === 0 ? <p className="empty-state compact">{copy.noSearchResults}</p> : null}
          </div>
        </div>
        <div className="dialog-config-column">
          <fieldset className="dialog-fieldset">
            <legend className="dialog-label">{copy.broker}</legend>
            <div className="broker-choice-grid">
              {brokerChoices.map((choiceItem) => (
                <button
                  key={choiceItem.type}
                  type="button"
                  aria-pressed={broker === choiceItem.type}
                  className={broker === choiceItem.type ? "selected" : ""}
                  onClick={() => setBroker(choiceItem.type)}
                >
                  <strong>{choiceItem.name}</strong>
                  <small>{choiceItem.detail}</small>
                </button>
              ))}
            </div>
            {!connected ? (
              <button type="button" className="inline-link" onClick={props.openBrokerSettings}>
                <Cable size={15} aria-hidden="true" />
                <span>{copy.brokerRequired}</span>
                <ChevronRight size={15} aria-hidden="true" />
              </button>
            ) : null}
          </fieldset>
          <div className="allocation-editor">
            <h3 className="dialog-section-heading">
              {copy.allocationPercent} <strong>{formatPercent(allocation)}</strong>
            </h3>
            <div className={isValidDeployAllocation(allocation, remaining) ? "allocation-input-row" : "allocation-input-row invalid"}>
              <input
                type="number"
                inputMode="decimal"
                min={0.01}
                max={remaining}
                step={0.01}
                value={Number.isFinite(allocation) ? allocation : 0}
                aria-label={copy.allocationPercent}
                onChange={(event) => typed(event.target.value)}
              />
              <span>%</span>
            </div>
            <input
              type="range"
              min={0.01}
              max={Math.max(remaining, 0.01)}
              step={0.01}
              value={allocation}
              disabled={remaining <= 0}
              aria-label={copy.allocationPercent}
              onChange={(event) => typed(event.target.value)}
            />
            <p className="form-hint">{copy.percentOfEquity}</p>
          </div>
          <div className="deploy-automation-row">
            <div className="deploy-automation-heading">
              <Clock3 size={16} aria-hidden="true" />
              <strong>{copy.deployAutomation}</strong>
              <small>{copy.easternTime}</small>
            </div>
            <select value={choice} aria-label={copy.executionSession} onChange={(event) => setChoice(event.target.value as ScheduleChoice)}>
              {scheduleChoices.map((value) => (
                <option key={value} value={value}>
                  {scheduleChoiceText(value, copy)}
                </option>
              ))}
            </select>
            <input type="time" value={time} aria-label={copy.executionTime} disabled={timing === "pre_close"} onChange={(event) => setTime(event.target.value)} />
          </div>
          <div className="allocation-preview">
            <div className="summary-metric">
              <span>{copy.remainingBefore}</span>
              <strong>{formatPercent(remaining)}</strong>
            </div>
            <div className="summary-metric accent">
              <span>{copy.deployedAfter}</span>
              <strong>{formatPercent(used + allocation)}</strong>
            </div>
            <div className="summary-metric">
              <span>{copy.remainingAfter}</span>
              <strong>{formatPercent(Math.max(0, remaining - allocation))}</strong>
            </div>
          </div>
          <div className="deployment-impact">
            <strong>{copy.deploymentImpact}</strong>
            <span>
              {picked?.name ?? "--"} · {formatPercent(allocation)}
            </span>
            <small>
              {scheduleChoiceLabel(session, timing, copy)} · {time} ET
            </small>
            <p>{copy.firstRunPreview}</p>
          </div>
        </div>
      </div>
      <footer className="dialog-footer">
        <button type="button" className="secondary-button" onClick={props.onClose}>
          {copy.cancel}
        </button>
        <button type="button" className="primary-action" disabled={!allowed} onClick={confirm}>
          <Plus size={16} aria-hidden="true" />
          {copy.confirmDeploy}
        </button>
      </footer>
    </ModalFrame>
  );
}

// ---- Remove and pause ---------------------------------------------------------------------------

export interface ConfirmDialogProps {
  allocationPercent: number;
  locale: string;
  copy: WorkspaceCopy;
  onClose: () => void;
  onConfirm: () => void;
  strategyName: string;
}

/** The frame both confirmations share: header, body, and Cancel (focused at opening) beside the action. */
function ConfirmFrame(props: ConfirmDialogProps & {
  className: string;
  titleId: string;
  title: string;
  icon: LucideIcon;
  iconClass: string;
  action: ReactNode;
  children: ReactNode;
}) {
  const { copy } = props;
  return (
    <ModalFrame role="alertdialog" className={props.className} labelledBy={props.titleId} onClose={props.onClose} onEnter={props.onConfirm}>
      <DialogHeader icon={props.icon} iconClass={props.iconClass} titleId={props.titleId} title={props.title} subtitle={props.strategyName} copy={copy} onClose={props.onClose} />
      <div className="confirm-dialog-body dialog-body">{props.children}</div>
      <footer className="dialog-footer">
        <button type="button" className="secondary-button" autoFocus onClick={props.onClose}>
          {copy.cancel}
        </button>
        {props.action}
      </footer>
    </ModalFrame>
  );
}

export function RemoveStrategyDialog(props: ConfirmDialogProps) {
  const { copy } = props;
  return (
    <ConfirmFrame
      {...props}
      className="confirm-dialog"
      titleId="remove-dialog-title"
      title={copy.removeTitle}
      icon={TriangleAlert}
      iconClass="danger"
      action={
        <button type="button" className="destructive-action" onClick={props.onConfirm}>
          <Trash2 size={16} aria-hidden="true" />
          {copy.confirmRemove}
        </button>
      }
    >
      <p>{copy.removeDetail(props.strategyName)}</p>
      <div className="removal-summary">
        <span>{copy.removeAllocation}</span>
        <strong>{formatPercent(props.allocationPercent)}</strong>
      </div>
    </ConfirmFrame>
  );
}

export function PauseStrategyDialog(props: ConfirmDialogProps) {
  const { copy } = props;
  return (
    <ConfirmFrame
      {...props}
      className="confirm-dialog pause-dialog"
      titleId="pause-dialog-title"
      title={copy.pauseTitle}
      icon={CirclePause}
      iconClass="pause"
      action={
        <button type="button" className="primary-action" onClick={props.onConfirm}>
          <CirclePause size={16} aria-hidden="true" />
          {copy.confirmPause}
        </button>
      }
    >
      <p>{copy.pauseDetail(props.strategyName)}</p>
      <ul className="pause-confirm-list">
        {[copy.pauseLocalOnly, copy.pauseFrozenTarget, copy.pauseResumeRule].map((line) => (
          <li key={line}>
            <Check size={14} aria-hidden="true" />
            <span>{line}</span>
          </li>
        ))}
      </ul>
      <div className="removal-summary pause-summary">
        <span>{copy.pauseAllocation}</span>
        <strong>{formatPercent(props.allocationPercent)}</strong>
      </div>
    </ConfirmFrame>
  );
}
