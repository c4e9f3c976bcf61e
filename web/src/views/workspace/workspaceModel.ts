// What the portfolio-execution workspace shows, as plain functions of its inputs: the strategies of
// the active broker, the running dot, the status badge and line, the allocation ledger, the schedule
// choices and time rule, the countdown line, the preflight grouping and the newest run outcome.
import {
  allocationBrokerType,
  defaultSessionTime,
  formatPercent,
  isRuntimeCheckedGate,
  parseInstant,
  type Allocation,
  type BrokerType,
  type ExecutionSession,
  type ExecutionSignal,
  type ExecutionTiming,
  type PreflightGate,
  type RunOutcome,
  type ScheduleState,
} from "../../engine";
import type { WorkspaceCopy } from "../../i18n/workspaceCopy";
import { formatCountdown, formatEasternDateTime } from "../shared/format";

/** The service's desktop strategy record as the workspace reads it. */
export interface WorkspaceStrategy {
  id: string;
  name: string;
  market: string;
  accessSource: string;
  executionAvailable: boolean;
  reasonCode?: string | null;
}

export interface StrategyIssue {
  message: string;
  status?: number | null;
}

/** The allocations of a broker by strategy id. */
export function allocationsByStrategy(allocations: readonly Allocation[], brokerType: BrokerType): Map<string, Allocation> {
  return new Map(allocations.filter((a) => allocationBrokerType(a) === brokerType).map((a) => [a.strategyId, a]));
}

/** The strategy of the local selection, else the first one, else none. */
export function selectedStrategy<T extends { id: string }>(strategies: readonly T[], selectedId: string): T | null {
  return strategies.find((strategy) => strategy.id === selectedId) ?? strategies[0] ?? null;
}

/** The modifier of the running dot: "" (running), "paused", "failed" or "waiting". */
export function runningIndicatorClass(
  strategy: Pick<WorkspaceStrategy, "executionAvailable">,
  allocation: Pick<Allocation, "paused"> | null | undefined,
  signal: Pick<ExecutionSignal, "revoked"> | null | undefined,
  issue: StrategyIssue | null | undefined,
): "" | "paused" | "failed" | "waiting" {
  if (allocation?.paused) return "paused";
  if (!strategy.executionAvailable || signal?.revoked || (issue && typeof issue.status === "number" && issue.status < 500)) return "failed";
  if (issue || !signal) return "waiting";
  return "";
}

/** Each target as symbol and weight, then the cash part when above 0, joined by " · "; "--" when empty. */
export function signalTargetSummary(signal: Pick<ExecutionSignal, "targetPositions" | "cashWeight"> | null | undefined, copy: WorkspaceCopy): string {
  if (!signal) return "--";
  const parts = (signal.targetPositions ?? []).map((position) => `${position.symbol} ${formatPercent(position.weight * 100)}`);
  if (signal.cashWeight > 0) parts.push(`${copy.cashTarget} ${formatPercent(signal.cashWeight * 100)}`);
  return parts.length ? parts.join(" · ") : "--";
}

export type Tone = "pass" | "warn" | "fail";

export interface StatusBadge {
  label: string;
  detail: string;
  tone: Tone;
}

/** The signal state of a strategy, from its adopted signal and its last refresh failure. */
export function strategyStatusBadge(
  strategy: Pick<WorkspaceStrategy, "executionAvailable" | "accessSource" | "reasonCode">,
  signal: ExecutionSignal | null | undefined,
  issue: StrategyIssue | null | undefined,
  copy: WorkspaceCopy,
  nowMs: number,
): StatusBadge {
  if (!strategy.executionAvailable) {
    if (strategy.accessSource === "public_research" || strategy.reasonCode === "missing_from_current_entitlements") {
      return { label: copy.signalAccessDenied, detail: copy.signalAccessDeniedDetail, tone: "fail" };
    }
    return { label: copy.signalPaused, detail: copy.disabledDetail, tone: "fail" };
  }
  if (signal?.revoked) return { label: copy.signalRevoked, detail: copy.signalRevokedDetail, tone: "fail" };
  if (signal) {
    const expires = parseInstant(signal.expiresAt);
    if (expires !== null && expires <= nowMs) return { label: copy.signalExpired, detail: copy.signalExpiredDetail, tone: "warn" };
    return { label: copy.signalReady, detail: copy.signalReadyDetail(signalTargetSummary(signal, copy)), tone: "pass" };
  }
  if (issue) {
    const status = issue.status;
    if (status === 404 || status === 409) return { label: copy.noPublishedSignal, detail: copy.noPublishedSignalDetail, tone: "warn" };
    if (status === 403) return { label: copy.signalAccessDenied, detail: copy.signalAccessDeniedDetail, tone: "fail" };
    if (status === 410) return { label: copy.signalUnavailable, detail: copy.signalUnavailableDetail, tone: "fail" };
    if (status === 423) return { label: copy.signalPaused, detail: copy.signalPausedDetail, tone: "warn" };
    if (status === 422) return { label: copy.signalInvalidTarget, detail: copy.signalInvalidTargetDetail, tone: "fail" };
    if (typeof status === "number" && status >= 500) {
      return { label: copy.signalServiceDown, detail: `${copy.signalServiceDownDetail} ${issue.message}`, tone: "warn" };
    }
    return { label: copy.signalLoadFailed, detail: copy.signalLoadFailedDetail, tone: "fail" };
  }
  return { label: copy.signalLoading, detail: copy.loadingDetail, tone: "warn" };
}

/** The card's status line: label and detail. */
export function strategyStatusLine(
  strategy: WorkspaceStrategy,
  allocation: Allocation | null | undefined,
  adopted: ExecutionSignal | null | undefined,
  latest: ExecutionSignal | null | undefined,
  issue: StrategyIssue | null | undefined,
  copy: WorkspaceCopy,
  nowMs: number,
): { label: string; detail: string } {
  if (allocation?.paused) return { label: copy.paused, detail: copy.pausedLocalDetail };
  if (allocation?.automationEnabled && strategy.executionAvailable && !issue && !adopted?.revoked && !latest?.revoked) {
    return { label: copy.strategyRunning, detail: copy.strategyRunningDetail(allocation.scheduledTime ?? defaultSessionTime(allocation.executionSession)) };
  }
  const badge = strategyStatusBadge(strategy, adopted, issue, copy, nowMs);
  return { label: badge.label, detail: badge.detail };
}

/** The badge in the card header. */
export function headerBadge(
  strategy: Pick<WorkspaceStrategy, "executionAvailable">,
  allocation: Pick<Allocation, "paused"> | null | undefined,
  copy: WorkspaceCopy,
): { className: string; label: string } {
  if (allocation?.paused) return { className: "running-badge paused", label: copy.paused };
  if (strategy.executionAvailable) return { className: "running-badge", label: copy.running };
  return { className: "running-badge failed", label: copy.signalAccessDenied };
}

/** Day trades left: "--" when empty, "Unlimited" for "Unlimited" or "-1", else as given. */
export function dayTradesText(value: unknown, locale: string): string {
  const text = value === null || value === undefined ? "" : String(value).trim();
  if (!text) return "--";
  if (text === "Unlimited" || text === "-1") return locale === "zh-CN" ? "不限" : "Unlimited";
  return text;
}

export interface LedgerRow {
  strategyId: string;
  name: string;
  paused: boolean;
  percent: number;
  /** netLiquidation × percent / 100, or null without an account. */
  capital: number | null;
}

export interface Ledger {
  rows: LedgerRow[];
  totalPercent: number;
  /** Filled width of the meter, 0..100. */
  meterPercent: number;
  strategyCashPercent: number;
  strategyCash: number | null;
  unallocatedPercent: number;
  unallocated: number | null;
}

/** The allocation ledger of the account rail. */
export function allocationLedger(
  strategies: readonly WorkspaceStrategy[],
  allocations: ReadonlyMap<string, Allocation>,
  adopted: Readonly<Record<string, ExecutionSignal | undefined>>,
  netLiquidation: number | null | undefined,
  totalPercent: number,
): Ledger {
  const net = typeof netLiquidation === "number" && Number.isFinite(netLiquidation) ? netLiquidation : null;
  const capital = (percent: number) => (net === null ? null : (net * percent) / 100);
  const rows = strategies.map((strategy) => {
    const allocation = allocations.get(strategy.id);
    const percent = allocation?.allocationPercent ?? 0;
    return { strategyId: strategy.id, name: strategy.name, paused: allocation?.paused === true, percent, capital: capital(percent) };
  });
  const strategyCashPercent = rows.reduce((sum, row) => sum + row.percent * (adopted[row.strategyId]?.cashWeight ?? 0), 0);
  const unallocatedPercent = Math.max(0, 100 - totalPercent);
  return {
    rows,
    totalPercent,
    meterPercent: Math.min(100, Math.max(0, totalPercent)),
    strategyCashPercent,
    strategyCash: capital(strategyCashPercent),
    unallocatedPercent,
    unallocated: capital(unallocatedPercent),
  };
}

/** The highest percent the allocation field offers: what the other strategies leave, at least 0.01. */
export function allocationFieldMax(totalPercent: number, ownPercent: number): number {
  return Math.max(0.01, 100 - totalPercent + ownPercent);
}

// ---- Schedule choices ---------------------------------------------------------------------------

export type ScheduleChoice = "regular" | "regular_pre_close" | "pre_market" | "after_hours" | "overnight";

export const scheduleChoices: readonly ScheduleChoice[] = ["regular", "regular_pre_close", "pre_market", "after_hours", "overnight"];

export function scheduleChoiceText(choice: ScheduleChoice, copy: WorkspaceCopy): string {
  switch (choice) {
    case "regular_pre_close":
      return copy.sessionRegularPreClose;
    case "pre_market":
      return copy.sessionPreMarket;
    case "after_hours":
      return copy.sessionAfterHours;
    case "overnight":
      return copy.sessionOvernight;
    default:
      return copy.sessionRegular;
  }
}

/** The choice of a stored schedule: pre-close timing, else the session, else regular. */
export function sessionChoiceValue(session: ExecutionSession | string | null | undefined, timing: ExecutionTiming | string | null | undefined): ScheduleChoice {
  if (timing === "pre_close") return "regular_pre_close";
  return scheduleChoices.includes(session as ScheduleChoice) && session !== "regular_pre_close" ? (session as ScheduleChoice) : "regular";
}

export interface ScheduleFields {
  executionSession: ExecutionSession;
  executionTiming: ExecutionTiming;
  scheduledTime: string;
}

/** What a choice sets: pre-close runs in the regular session at 15:55; the others at their default time. */
export function sessionChoiceToSchedule(choice: ScheduleChoice): ScheduleFields {
  if (choice === "regular_pre_close") return { executionSession: "regular", executionTiming: "pre_close", scheduledTime: "15:55" };
  const session = choice as ExecutionSession;
  return { executionSession: session, executionTiming: "fixed", scheduledTime: defaultSessionTime(session) };
}

export function scheduleChoiceLabel(session: string | null | undefined, timing: string | null | undefined, copy: WorkspaceCopy): string {
  return scheduleChoiceText(sessionChoiceValue(session, timing), copy);
}

/** The label of a session word; a missing one counts as regular, an unknown one reads Regular. */
export function sessionLabel(session: string | null | undefined, copy: WorkspaceCopy): string {
  switch (session) {
    case "closed":
      return copy.sessionClosed;
    case "pre_market":
      return copy.sessionPreMarket;
    case "after_hours":
      return copy.sessionAfterHours;
    case "overnight":
      return copy.sessionOvernight;
    default:
      return copy.sessionRegular;
  }
}

// ---- Countdown ----------------------------------------------------------------------------------

/** The countdown line of a schedule state. */
export function scheduleCountdownText(state: ScheduleState, locale: string): string {
  const zh = locale === "zh-CN";
  const next = formatEasternDateTime(state.nextScheduledAt, locale);
  const today = formatEasternDateTime(state.todayScheduledAt ?? state.currentBoundaryId, locale);
  const wait = formatCountdown(state.secondsUntilNext, locale);
  switch (state.state) {
    case "active_window": {
      const graceEnd = formatEasternDateTime(state.graceEndsAt, locale);
      return zh ? `等待执行前检查 · 自动检查窗口开放至 ${graceEnd}` : `Awaiting preflight · Automatic check window open until ${graceEnd}`;
    }
    case "completed_today":
      return zh ? `当前配置尚未到首次执行 · 下次 ${next}` : `Current settings have not reached their first run · Next ${next}`;
    case "missed_today":
      return zh ? `今日 ${today} 已错过，不补单 · 下次 ${next}` : `Missed today's ${today} window; no backfill · Next ${next}`;
    case "scheduled_today":
      return zh ? `今日可交易 · 距离 ${next} 开始还有 ${wait}` : `Tradable today · Starts at ${next} in ${wait}`;
    default:
      return zh ? `今日无可用执行窗口 · 下次 ${next}，还有 ${wait}` : `No remaining window today · Next ${next} in ${wait}`;
  }
}

// ---- Preflight ----------------------------------------------------------------------------------

export interface GateGroups {
  attention: PreflightGate[];
  automatic: PreflightGate[];
  passed: PreflightGate[];
}

function isCashWarning(gate: PreflightGate): boolean {
  return gate.id === "cash" && gate.status === "warn";
}

/** Needs attention, checked automatically, passed; each in the gates' own order. */
export function splitPreflightGates(gates: readonly PreflightGate[]): GateGroups {
  const groups: GateGroups = { attention: [], automatic: [], passed: [] };
  for (const gate of gates) {
    if (gate.status === "pass") groups.passed.push(gate);
    else if (isRuntimeCheckedGate(gate.id) || isCashWarning(gate)) groups.automatic.push(gate);
    else groups.attention.push(gate);
  }
  return groups;
}

export type GateActionTarget = "risk_settings" | "broker_settings" | "checks";

export function gateActionTarget(id: string): GateActionTarget {
  if (id === "allocation" || id === "notional") return "risk_settings";
  if (id === "broker") return "broker_settings";
  return "checks";
}

/** The signal gate's detail while selected strategies have refresh failures; null when none has. */
export function signalRefreshFailureText(
  strategies: readonly Pick<WorkspaceStrategy, "id" | "name">[],
  issues: Readonly<Record<string, StrategyIssue | undefined>>,
  locale: string,
): string | null {
  const zh = locale === "zh-CN";
  const parts = strategies.flatMap((strategy) => {
    const issue = issues[strategy.id];
    if (!issue) return [];
    const status = typeof issue.status === "number" ? ` (HTTP ${issue.status})` : "";
    return [`${strategy.name}: ${issue.message}${status}`];
  });
  if (parts.length === 0) return null;
  return zh
    ? `当前信号刷新失败：${parts.join("；")}。到点前会自动重试；仍失败则跳过，不会补单。`
    : `Signal refresh failed: ${parts.join("; ")}. The app retries before the scheduled time; if it still fails, the run is skipped without a catch-up order.`;
}

// ---- Run outcomes -------------------------------------------------------------------------------

/** The newest outcome that covers the strategy at the boundary; none without a boundary. */
export function latestRunOutcomeFor(outcomes: readonly RunOutcome[], strategyId: string, boundaryId: string | null | undefined): RunOutcome | null {
  if (!boundaryId) return null;
  const key = `${strategyId}@${boundaryId}`;
  let best: RunOutcome | null = null;
  let bestAt = Number.NEGATIVE_INFINITY;
  for (const outcome of outcomes) {
    if (!outcome.boundaryIds?.includes(key)) continue;
    const at = parseInstant(outcome.recordedAt) ?? Number.NEGATIVE_INFINITY;
    if (best === null || at > bestAt) {
      best = outcome;
      bestAt = at;
    }
  }
  return best;
}
