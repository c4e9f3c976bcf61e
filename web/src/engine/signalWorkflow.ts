// The display state of a strategy's signal in the day's workflow: waiting, refreshing, done for the
// day, or for a pre-close strategy, waiting for, ready to use, or past its same-day tail signal.

import { allocationSession } from "./allocations";
import { easternDateKey } from "./calendar";
import { defaultScheduledTime, scheduleState } from "./schedule";
import { parseInstant } from "./time";
import type { Allocation, ExecutionSignal } from "./model";

export type SignalWorkflowKind =
  | "scheduled_refreshing"
  | "scheduled_refresh_pending"
  | "unavailable"
  | "scheduled_waiting"
  | "scheduled_complete"
  | "reconciled_active"
  | "final_active"
  | "tail_expired"
  | "tail_ready"
  | "tail_waiting";

export interface SignalWorkflowState {
  kind: SignalWorkflowKind;
  displaySignal: ExecutionSignal | null;
  isTestPreview: boolean;
  tailExecutionSelected: boolean;
}

export interface SignalWorkflowInput {
  allocation: Allocation;
  activeSignal?: ExecutionSignal | null;
  latestSignal?: ExecutionSignal | null;
  nowMs?: number;
}

export const signalWorkflowLabels: Readonly<Record<SignalWorkflowKind, { en: string; "zh-CN": string }>> = {
  scheduled_refreshing: { en: "Refreshing signal", "zh-CN": "正在刷新信号" },
  scheduled_refresh_pending: { en: "Waiting to refresh", "zh-CN": "等待到点刷新" },
  unavailable: { en: "No signal", "zh-CN": "无可用信号" },
  scheduled_waiting: { en: "Waiting", "zh-CN": "等待执行" },
  scheduled_complete: { en: "Awaiting next run", "zh-CN": "等待下次执行" },
  reconciled_active: { en: "Awaiting next tail", "zh-CN": "等待下次尾盘" },
  final_active: { en: "Awaiting next tail", "zh-CN": "等待下次尾盘" },
  tail_expired: { en: "Unavailable", "zh-CN": "不可执行" },
  tail_ready: { en: "Ready", "zh-CN": "可执行" },
  tail_waiting: { en: "Waiting for tail", "zh-CN": "等待尾盘" },
};

/** The label of a workflow kind in the page's language. */
export function signalWorkflowLabel(kind: SignalWorkflowKind, locale: string): string {
  return locale === "zh-CN" ? signalWorkflowLabels[kind]["zh-CN"] : signalWorkflowLabels[kind].en;
}

export function isTestSignal(signal: ExecutionSignal | null | undefined): boolean {
  return typeof signal?.executionProfile === "string" && signal.executionProfile.startsWith("test_");
}

export function isPreCloseAllocation(allocation: Pick<Allocation, "executionTiming">): boolean {
  return allocation?.executionTiming === "pre_close";
}

function isComplete(signal: ExecutionSignal | null | undefined): signal is ExecutionSignal {
  if (!signal) return false;
  return signal.signalVersion < 3 || !signal.signalPhase || signal.signalPhase === "reconciled" || signal.signalPhase === "close_final";
}

/** Where a strategy's signal stands for the workspace. */
export function signalWorkflowState(input: SignalWorkflowInput): SignalWorkflowState {
  const now = input.nowMs ?? Date.now();
  const active = input.activeSignal ?? null;
  const latest = input.latestSignal ?? null;
  const preClose = isPreCloseAllocation(input.allocation);
  const complete = isComplete(active) ? active : isComplete(latest) ? latest : null;
  const base = { isTestPreview: isTestSignal(latest) || isTestSignal(active), tailExecutionSelected: preClose };
  if (!preClose) {
    const state = scheduleState(input.allocation.scheduledTime ?? defaultScheduledTime, now, allocationSession(input.allocation)).state;
    if (state === "active_window") return { ...base, kind: "scheduled_refreshing", displaySignal: complete };
    if (!complete) {
      const pending = state === "scheduled_today" || state === "next_trading_day";
      return { ...base, kind: pending ? "scheduled_refresh_pending" : "unavailable", displaySignal: null };
    }
    if (state === "missed_today" || state === "completed_today") return { ...base, kind: "scheduled_complete", displaySignal: complete };
    return { ...base, kind: "scheduled_waiting", displaySignal: complete };
  }
  const today = easternDateKey(now);
  const sameDay = !!latest && (!latest.marketSessionDate || latest.marketSessionDate === today);
  const phase = latest?.signalPhase;
  if (phase === "reconciled" && sameDay) return { ...base, kind: "reconciled_active", displaySignal: latest };
  if (phase === "close_final" && sameDay) return { ...base, kind: "final_active", displaySignal: latest };
  if (phase === "pre_close") {
    const start = parseInstant(latest?.executionWindowStart);
    const end = parseInstant(latest?.executionWindowEnd);
    if (end !== null && now >= end) return { ...base, kind: "tail_expired", displaySignal: latest };
    if (start !== null && end !== null && start <= now && now < end) return { ...base, kind: "tail_ready", displaySignal: latest };
  }
  return { ...base, kind: "tail_waiting", displaySignal: complete ?? latest };
}
