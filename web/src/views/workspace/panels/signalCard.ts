// The signal workflow card of the strategy card, as plain data: the state pill, the execution
// decision, the badges, the facts row and the comparison of the current and the next holding.
import type { StrategyHolding } from "../../../api/records";
import {
  allocationSession,
  formatPercent,
  isPreCloseAllocation,
  scheduleState,
  signalWorkflowLabel,
  signalWorkflowState,
  type Allocation,
  type ExecutionSignal,
  type RunOutcome,
  type SignalWorkflowKind,
} from "../../../engine";
import { holdingLabel, sameHolding } from "../../../host/bridge";
import { pick } from "../../../i18n/copy";
import type { WorkspaceCopy } from "../../../i18n/workspaceCopy";
import { formatEasternDateTime, formatEasternTime, formatShortDate } from "../../shared/format";
import { sessionLabel } from "../workspaceModel";

export interface WorkflowCardInput {
  activeSignal: ExecutionSignal | null;
  latestSignal: ExecutionSignal | null;
  allocation: Allocation;
  automaticRunOutcome: RunOutcome | null;
  currentHolding: StrategyHolding | null;
  nextHolding: StrategyHolding | null;
  loading: boolean;
  locale: string;
  copy: WorkspaceCopy;
  nowMs: number;
}

export interface WorkflowCard {
  /** The card's state word: the outcome's status, else the workflow kind. */
  state: string;
  pill: string;
  decision: string;
  badges: { text: string; test: boolean }[];
  facts: { label: string; value: string }[];
  current: { caption: string; label: string; weight: string };
  next: { caption: string; label: string; weight: string };
  change: { text: string; stable: boolean };
  loadingText: string | null;
}

const outcomePills: Record<string, [string, string]> = {
  blocked: ["Blocked", "未执行"],
  no_trade: ["No trade", "无需交易"],
  preparing: ["Checking", "正在检查"],
  skipped: ["Skipped", "未执行"],
  submitted: ["Submitted", "已提交"],
};

/** The name of a signal as the card says it: its date and phase. */
export function signalDisplayName(signal: ExecutionSignal | null, locale: string): string {
  if (!signal) return pick(locale, "a valid signal", "有效信号");
  const date = signal.marketSessionDate ? formatShortDate(signal.marketSessionDate, locale) : signal.dataCutoffAt ? formatShortDate(signal.dataCutoffAt, locale) : "--";
  if (signal.signalPhase === "pre_close") {
    const time = formatEasternTime(signal.dataCutoffAt);
    return pick(locale, `${date} tail signal (${time} data)`, `${date}尾盘信号（${time} 数据）`);
  }
  if (signal.signalPhase === "reconciled") return pick(locale, `${date} reconciled close signal`, `${date}收盘确认信号`);
  return pick(locale, `${date} close signal`, `${date}收盘信号`);
}

function nextRunText(allocation: Allocation, time: string, nowMs: number, locale: string): string {
  try {
    return formatEasternDateTime(scheduleState(time, nowMs, allocationSession(allocation)).nextScheduledAt, locale);
  } catch {
    return "--";
  }
}

function holdingWeight(holding: StrategyHolding | null): string {
  return holding && Number.isFinite(holding.targetWeight) ? formatPercent(holding.targetWeight * 100) : "--";
}

export function workflowCard(input: WorkflowCardInput): WorkflowCard {
  const { allocation, automaticRunOutcome: outcome, locale, copy, nowMs } = input;
  const workflow = signalWorkflowState({ allocation, activeSignal: input.activeSignal, latestSignal: input.latestSignal, nowMs });
  const kind: SignalWorkflowKind = workflow.kind;
  const display = workflow.displaySignal;
  const preClose = isPreCloseAllocation(allocation);
  const zh = locale === "zh-CN";

  const pill = outcome ? (outcomePills[outcome.status]?.[zh ? 1 : 0] ?? outcome.status) : signalWorkflowLabel(kind, locale);
  const time = allocation.scheduledTime ?? "--:--";
  const next = nextRunText(allocation, time, nowMs, locale);
  const z = signalDisplayName(display, locale);
  const pending = !outcome && (kind === "scheduled_refresh_pending" || kind === "scheduled_refreshing");

  let rule: string;
  if (outcome) rule = pick(locale, "Current run outcome", "本次执行结果");
  else if (pending) rule = pick(locale, "Refresh and verify at execution time", "到时刷新并验签");
  else if (kind === "unavailable") rule = pick(locale, "This execution window was missed", "本次执行窗口已错过");
  else if (preClose) rule = pick(locale, "Same-day tail signal", "当日尾盘信号");
  else rule = pick(locale, "Latest close signal", "最近收盘信号");

  let decision: string;
  if (outcome) decision = outcome.message;
  else if (kind === "scheduled_refresh_pending") decision = pick(locale, `${next} will refresh and adopt the latest executable signal`, `${next} 将刷新并采用最新可执行信号`);
  else if (kind === "scheduled_refreshing") decision = pick(locale, `Refreshing the executable ${time} ET signal`, `正在刷新并采用 ${time} ET 可执行信号`);
  else if (kind === "unavailable") decision = pick(locale, "No executable signal was obtained; this run stopped", "本次没有取得可执行信号，已停止执行");
  else if (kind === "tail_expired") decision = pick(locale, `${z} expired and will not execute`, `${z}已过期，不会执行`);
  else if (kind === "tail_ready") decision = pick(locale, `Use ${z} at ${time} ET`, `${time} ET 使用 ${z}`);
  else if (kind === "tail_waiting")
    decision = display
      ? pick(locale, `Keeping ${z}; awaiting today's tail signal`, `当前保留 ${z}，等待今日尾盘信号`)
      : pick(locale, "Awaiting today's tail signal", "等待今日尾盘信号");
  else if (preClose) decision = pick(locale, `Keeping ${z}; recalculating next tail`, `当前保留 ${z}，下次尾盘重新计算`);
  else decision = pick(locale, `${next} will use ${z}`, `${next} 将使用 ${z}`);

  const badges: { text: string; test: boolean }[] = [];
  const latest = input.latestSignal;
  const unusedTail = latest !== null && latest.signalPhase === "pre_close" && latest.signalId !== display?.signalId;
  if (unusedTail && latest.executionProfile?.startsWith("test_")) {
    badges.push({
      text: zh ? (pending ? "尾盘模拟仅预览，不作为本次执行依据" : "尾盘模拟仅预览，不替换当前信号") : "Tail simulation is preview-only",
      test: true,
    });
  } else if (unusedTail) {
    badges.push({ text: pick(locale, "Tail signal is not used by this plan", "尾盘信号不用于当前计划"), test: false });
  } else if (workflow.isTestPreview) {
    badges.push({ text: pick(locale, "Simulation · no orders", "模拟信号 · 不可下单"), test: true });
  }

  const facts = [
    { label: pick(locale, "Now", "当前"), value: formatEasternTime(nowMs) },
    { label: pick(locale, "Selected", "用户选择"), value: `${sessionLabel(allocation.executionSession, copy)} · ${time} ET` },
    { label: pick(locale, "Rule", "规则"), value: rule },
  ];
  if (display) facts.push({ label: "v", value: String(display.signalVersion) });

  const adopted = display !== null && !pending && kind !== "tail_waiting" && kind !== "tail_expired" && kind !== "unavailable";
  let nextCaption: string;
  if (adopted) nextCaption = pick(locale, "Target holding", "目标持仓");
  else if (kind === "tail_waiting") nextCaption = pick(locale, "Prediction (pending tail adoption)", "预测目标（待尾盘采用）");
  else if (pending) nextCaption = pick(locale, "Prediction (pending adoption)", "预测目标（待采用）");
  else nextCaption = pick(locale, "Prediction (not adopted)", "预测目标（未采用）");

  let change: { text: string; stable: boolean };
  if (adopted && sameHolding(input.currentHolding, input.nextHolding)) change = { text: pick(locale, "No rebalance", "无需调仓"), stable: true };
  else if (adopted) change = { text: copy.rebalanceRequired, stable: false };
  else if (kind === "tail_waiting") change = { text: pick(locale, "Adopt at the tail window", "待尾盘采用"), stable: false };
  else if (pending) change = { text: pick(locale, "Adopt at execution time", "待到点采用"), stable: false };
  else change = { text: pick(locale, "Not adopted", "未采用"), stable: false };

  return {
    state: outcome ? outcome.status : kind,
    pill,
    decision,
    badges,
    facts,
    current: {
      caption: copy.currentHolding,
      label: input.currentHolding ? holdingLabel(input.currentHolding) : "--",
      weight: holdingWeight(input.currentHolding),
    },
    next: { caption: nextCaption, label: input.nextHolding ? holdingLabel(input.nextHolding) : "--", weight: holdingWeight(input.nextHolding) },
    change,
    loadingText: input.loading ? copy.holdingLoading : null,
  };
}
