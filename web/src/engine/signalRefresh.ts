// Signal refresh and adoption, the record side: what a refresh asks the service for, how the
// returned signals are adopted and the handled boundaries recorded, the keys that start and join
// refreshes, and the small operations other parts use on adopted signals.

import type { BrokerSnapshot, BrokerType } from "./ports/host";
import type { ExecutionAuthorization, ExecutionContextItem, KillSwitchState } from "./ports/page";
import type { ActivationDecision } from "./schedule";
import { defaultScheduledTime } from "./schedule";
import { signalFor } from "./signals";
import type { Allocation, ExecutionSignal, LocalState, Locale } from "./model";
import { compareCodeUnits } from "./values";

export type SignalMap = Record<string, ExecutionSignal>;

export type SignalRefreshPurpose = "automatic" | "manual" | "scheduled_preflight" | "scheduled_reverification";

export interface SignalBatchIssue {
  /** The requested strategy ids, without duplicates, sorted by code unit. */
  affectedStrategyIds: string[];
  message: string;
  /** The service's status when it answered with an error; null for time-outs, transport failures and failures in the page. */
  status: number | null;
}

export interface SignalRefreshResult {
  executionAuthorization?: ExecutionAuthorization;
  failedStrategyIds: string[];
  failureReasonsByStrategyId: Record<string, string>;
  killSwitch: KillSwitchState | null;
  signalsByStrategyId: SignalMap;
}

/** A refresh decision: the schedule's, or "reverify" for an adopted signal checked again as of its boundary. */
export type RefreshDecision = Omit<ActivationDecision, "action"> & { action: ActivationDecision["action"] | "reverify" };

/** Whether a purpose merges into the maps by default. */
export function mergesByDefault(purpose: SignalRefreshPurpose): boolean {
  return purpose === "scheduled_preflight" || purpose === "scheduled_reverification";
}

/** One allocation's schedule text: id@time-or-latest:session:timing:paused-or-active:resumedAt. */
function scheduleText(allocation: Allocation): string {
  const time = allocation.automationEnabled === true ? (allocation.scheduledTime ?? defaultScheduledTime) : "latest";
  return [
    `${allocation.strategyId}@${time}`,
    allocation.executionSession ?? "regular",
    allocation.executionTiming ?? "fixed",
    allocation.paused === true ? "paused" : "active",
    allocation.resumedAt ?? "",
  ].join(":");
}

/** The schedule fields of the broker's allocations, in their order; a refresh follows every change of it. */
export function signalScheduleKey(brokerAllocations: readonly Allocation[]): string {
  return brokerAllocations.map(scheduleText).join("|");
}

/** The key whose change starts an automatic refresh: user, active broker and schedule key. */
export function signalRefreshTriggerKey(userId: string, brokerType: BrokerType, brokerAllocations: readonly Allocation[]): string {
  return [userId, brokerType, signalScheduleKey(brokerAllocations)].join("|");
}

/** The key under which identical refreshes in flight are joined. */
export function signalRefreshKey(
  purpose: SignalRefreshPurpose,
  brokerType: BrokerType,
  deadline: string | null | undefined,
  allocations: readonly Allocation[],
): string {
  const parts = allocations
    .map((a) =>
      [
        a.strategyId,
        a.automationEnabled === true ? "true" : "false",
        a.executionSession ?? "regular",
        a.executionTiming ?? "fixed",
        a.paused === true ? "true" : "false",
        a.scheduledTime ?? defaultScheduledTime,
        a.resumedAt ?? "",
      ].join(":"),
    )
    .sort(compareCodeUnits);
  return [purpose, brokerType, deadline ?? "", ...parts].join("|");
}

/** The refreshed strategy ids: distinct, sorted by code unit. */
export function refreshStrategyIds(allocations: readonly Allocation[]): string[] {
  return [...new Set(allocations.map((a) => a.strategyId))].sort(compareCodeUnits);
}

/** The allocation of each strategy id; of two with one id the later counts. */
export function allocationsById(allocations: readonly Allocation[]): Map<string, Allocation> {
  const map = new Map<string, Allocation>();
  for (const allocation of allocations) map.set(allocation.strategyId, allocation);
  return map;
}

/** The request item of a strategy for its decision. */
export function executionContextItem(strategyId: string, decision: RefreshDecision, allocation: Allocation | undefined): ExecutionContextItem {
  const item: ExecutionContextItem = {
    mode: decision.asOf === null ? "none" : typeof decision.asOf === "string" ? "as_of" : "latest",
    signalPreference: allocation?.executionTiming === "pre_close" ? "tail" : "completed",
    strategyId,
  };
  if (typeof decision.asOf === "string" && decision.asOf !== "") return { asOf: decision.asOf, ...item };
  return item;
}

/**
 * The adopted map after a refresh. Merging starts from the previous map, replacing from nothing; each
 * refreshed strategy keeps its new signal, else its previous one. An issue never removes a signal.
 */
export function mergeAdoptedSignals(
  previous: Readonly<Record<string, ExecutionSignal | null | undefined>> | null | undefined,
  adopted: Readonly<Record<string, ExecutionSignal | null | undefined>>,
  strategyIds: readonly string[],
  merging: boolean,
): SignalMap {
  const result: SignalMap = {};
  if (merging) {
    for (const [id, signal] of Object.entries(previous ?? {})) if (signal) result[id] = signal;
  }
  for (const id of strategyIds) {
    const signal = signalFor(adopted, id) ?? signalFor(previous, id);
    if (signal) result[id] = signal;
    else delete result[id];
  }
  return result;
}

/** Both maps hold the same strategies with signals of the same payload hashes. */
export function sameAdoptedSignals(
  a: Readonly<Record<string, ExecutionSignal | null | undefined>> | null | undefined,
  b: Readonly<Record<string, ExecutionSignal | null | undefined>> | null | undefined,
): boolean {
  const left = Object.keys(a ?? {});
  const right = Object.keys(b ?? {});
  if (left.length !== right.length) return false;
  return left.every((id) => Object.prototype.hasOwnProperty.call(b ?? {}, id) && a?.[id]?.payloadHash === b?.[id]?.payloadHash);
}

/** Both maps hold the same strategies with the same boundary texts. */
export function sameBoundaries(a: Readonly<Record<string, string>> | null | undefined, b: Readonly<Record<string, string>> | null | undefined): boolean {
  const left = Object.keys(a ?? {});
  const right = Object.keys(b ?? {});
  if (left.length !== right.length) return false;
  return left.every((id) => Object.prototype.hasOwnProperty.call(b ?? {}, id) && a?.[id] === b?.[id]);
}

/** The state with a broker's adopted signals and boundaries written; the very same state when neither changed. */
export function adoptSignals(
  state: LocalState,
  brokerType: BrokerType,
  adopted: Readonly<Record<string, ExecutionSignal | null | undefined>>,
  strategyIds: readonly string[],
  boundaryUpdates: Readonly<Record<string, string>>,
  merging: boolean,
): LocalState {
  const storedSignals = state.activeSignalsByBroker?.[brokerType] ?? {};
  const storedBoundaries = state.lastActivationBoundaryByBroker?.[brokerType] ?? {};
  const nextSignals = mergeAdoptedSignals(storedSignals, adopted, strategyIds, merging);
  const nextBoundaries = { ...storedBoundaries, ...boundaryUpdates };
  if (sameAdoptedSignals(storedSignals, nextSignals) && sameBoundaries(storedBoundaries, nextBoundaries)) return state;
  return {
    ...state,
    activeSignalsByBroker: { ...state.activeSignalsByBroker, [brokerType]: nextSignals },
    lastActivationBoundaryByBroker: { ...state.lastActivationBoundaryByBroker, [brokerType]: nextBoundaries },
  };
}

/** The state with boundary updates laid over the broker's record; the very same state when nothing changed. */
export function recordActivationBoundaries(state: LocalState, brokerType: BrokerType, updates: Readonly<Record<string, string>>): LocalState {
  const stored = state.lastActivationBoundaryByBroker?.[brokerType] ?? {};
  const next = { ...stored, ...updates };
  if (sameBoundaries(stored, next)) return state;
  return { ...state, lastActivationBoundaryByBroker: { ...state.lastActivationBoundaryByBroker, [brokerType]: next } };
}

/** For each id the newly adopted signal, else the current one; only verified signals are kept. */
export function verifiedSignalsFor(
  strategyIds: readonly string[],
  adopted: Readonly<Record<string, ExecutionSignal | null | undefined>>,
  current: Readonly<Record<string, ExecutionSignal | null | undefined>>,
): SignalMap {
  const result: SignalMap = {};
  for (const id of strategyIds) {
    const signal = signalFor(adopted, id) ?? signalFor(current, id);
    if (signal && signal.signatureVerified === true) result[id] = signal;
  }
  return result;
}

export interface BatchFailure {
  failedStrategyIds: string[];
  failureReasonsByStrategyId: Record<string, string>;
  issue: SignalBatchIssue;
}

/** A refresh that failed as a whole: every requested strategy failed with the message. */
export function batchFailure(message: string, status: number | null, strategyIds: readonly string[]): BatchFailure {
  const ids = [...new Set(strategyIds)].sort(compareCodeUnits);
  const failureReasonsByStrategyId: Record<string, string> = {};
  for (const id of ids) failureReasonsByStrategyId[id] = message;
  return { failedStrategyIds: ids, failureReasonsByStrategyId, issue: { affectedStrategyIds: ids, message, status } };
}

export interface SignalRefreshFailureInput {
  failedStrategyIds: readonly string[];
  reasonsByStrategyId: Readonly<Record<string, string>>;
  locale: Locale | string;
  strategyNamesById: Readonly<Record<string, string>>;
  operation: "adopted_reverification" | "due_refresh";
}

/** The distinct failure reasons of the failed strategies, in their order. */
function failureReasons(input: Pick<SignalRefreshFailureInput, "failedStrategyIds" | "reasonsByStrategyId">): string[] {
  const reasons: string[] = [];
  for (const id of input.failedStrategyIds) {
    const reason = Object.prototype.hasOwnProperty.call(input.reasonsByStrategyId, id) ? input.reasonsByStrategyId[id] : "";
    if (reason && !reasons.includes(reason)) reasons.push(reason);
  }
  return reasons;
}

/**
 * What a failed refresh tells the user: the service timed out, could not be reached (both promise a
 * retry within the window), or failed otherwise.
 */
export function signalRefreshFailureKind(
  input: Pick<SignalRefreshFailureInput, "failedStrategyIds" | "reasonsByStrategyId">,
): "timed_out" | "unreachable" | "failed" {
  const lower = failureReasons(input).map((reason) => reason.toLowerCase());
  if (lower.some((reason) => reason.includes("timed out"))) return "timed_out";
  if (lower.some((reason) => ["request failed", "failed to fetch", "network", "load failed"].some((text) => reason.includes(text)))) return "unreachable";
  return "failed";
}

/** The "Not executed" text of a due group whose refresh left strategies without a verified signal. */
export function signalRefreshFailureMessage(input: SignalRefreshFailureInput): string {
  const zh = input.locale === "zh-CN";
  const names = input.failedStrategyIds
    .map((id) => (Object.prototype.hasOwnProperty.call(input.strategyNamesById, id) && input.strategyNamesById[id] ? input.strategyNamesById[id] : id))
    .join(zh ? "、" : ", ");
  const reasons = failureReasons(input);
  const kind = signalRefreshFailureKind(input);
  if (kind === "timed_out") {
    return zh
      ? `未执行：策略信号服务请求超时（${names}）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试`
      : `Not executed: the strategy signal service timed out (${names}). Cached signals were not used; the app will retry within the five-minute window.`;
  }
  if (kind === "unreachable") {
    return zh
      ? `未执行：无法连接策略信号服务（${names}）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试`
      : `Not executed: the strategy signal service is unreachable (${names}). Cached signals were not used; the app will retry within the five-minute window.`;
  }
  const reasonText = reasons.length === 0 ? "" : zh ? `：${reasons.join("；")}` : `: ${reasons.join("; ")}`;
  if (input.operation === "adopted_reverification") {
    return zh ? `未执行：已采用策略重新验签失败（${names}）${reasonText}` : `Not executed: adopted strategy signal reverification failed (${names})${reasonText}`;
  }
  return zh ? `未执行：到点策略信号刷新失败（${names}）${reasonText}` : `Not executed: due strategy signal refresh failed (${names})${reasonText}`;
}

/** The payload hashes of the adopted signals, sorted by code unit. */
export function signalFingerprint(signals: Readonly<Record<string, ExecutionSignal | null | undefined>> | null | undefined): string[] {
  return Object.values(signals ?? {})
    .filter((signal): signal is ExecutionSignal => !!signal)
    .map((signal) => signal.payloadHash)
    .sort(compareCodeUnits);
}

/** Target symbols of the signals plus held symbols inside their allowlists; distinct, sorted by code unit. */
export function quoteSymbolsFor(
  signals: Readonly<Record<string, ExecutionSignal | null | undefined>> | readonly ExecutionSignal[] | null | undefined,
  account: Pick<BrokerSnapshot, "positions"> | null | undefined,
): string[] {
  const list = (Array.isArray(signals) ? signals : Object.values(signals ?? {})).filter((signal): signal is ExecutionSignal => !!signal);
  const symbols = new Set<string>();
  const allowed = new Set<string>();
  for (const signal of list) {
    for (const target of signal.targetPositions ?? []) if (typeof target?.symbol === "string" && target.symbol) symbols.add(target.symbol);
    for (const symbol of signal.allowedInstruments ?? []) if (typeof symbol === "string") allowed.add(symbol);
  }
  for (const position of account?.positions ?? []) {
    if (typeof position?.symbol === "string" && allowed.has(position.symbol)) symbols.add(position.symbol);
  }
  return [...symbols].sort(compareCodeUnits);
}
