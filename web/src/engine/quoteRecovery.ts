// Quote recovery, the record side: the state the workspace banner shows while quotes the planner
// needs are missing, how each applied snapshot moves it, the quote symbols the workspace asks for,
// and the run-log entries and audit lines written once per distinct state.

import { brokerAllocations } from "./allocations";
import { brokerDisplayName, findMissingQuotes, quoteRetryDelay, type MissingQuotes } from "./brokerAdapters";
import { selectPreviewSignals } from "./planner";
import type { BrokerSnapshot, BrokerType, QuoteIssue } from "./ports/host";
import { quoteSymbolsFor } from "./signalRefresh";
import type { Allocation, ExecutionSignal, Locale, RunLogKind, RunLogLevel } from "./model";

export type QuoteRecoveryStatus = "idle" | "healthy" | "recovering" | "degraded";

export interface QuoteRecoveryState {
  status: QuoteRecoveryStatus;
  attempt: number;
  missingSymbols: string[];
  issues: QuoteIssue[];
  /** Recovering and degraded only: milliseconds since the epoch of the next retry. */
  nextRetryAt?: number;
  /** `fetchedAt` of the last snapshot with every requested quote. */
  lastSuccessAt?: string;
}

/** The idle state, as a fresh record. */
export function resetQuoteRecovery(): QuoteRecoveryState {
  return { status: "idle", attempt: 0, missingSymbols: [], issues: [] };
}

/**
 * The symbols the workspace needs quotes of: targets of the preview signals (adopted, else latest)
 * of the broker's active allocations, plus held symbols inside their allowlists.
 */
export function workspaceQuoteSymbols(
  allocations: readonly Allocation[],
  brokerType: BrokerType,
  adopted: Readonly<Record<string, ExecutionSignal | null | undefined>>,
  latest: Readonly<Record<string, ExecutionSignal | null | undefined>>,
  snapshot: Pick<BrokerSnapshot, "positions"> | null | undefined,
): string[] {
  return quoteSymbolsFor(selectPreviewSignals(brokerAllocations(allocations, brokerType), adopted, latest), snapshot);
}

export interface QuoteRecoveryStep {
  state: QuoteRecoveryState;
  missing: MissingQuotes;
}

/**
 * The state after a snapshot was applied with an attempt number. Missing quotes are judged on the
 * new snapshot alone.
 */
export function nextQuoteRecovery(
  previous: QuoteRecoveryState,
  snapshot: BrokerSnapshot,
  quoteSymbols: readonly string[],
  attempt: number,
  now: number,
): QuoteRecoveryStep {
  const missing = findMissingQuotes(snapshot, quoteSymbols);
  const kept = previous.lastSuccessAt === undefined ? {} : { lastSuccessAt: previous.lastSuccessAt };
  let state: QuoteRecoveryState;
  if (quoteSymbols.length === 0) state = resetQuoteRecovery();
  else if (missing.missingSymbols.length === 0) state = { status: "healthy", attempt: 0, missingSymbols: [], issues: [], lastSuccessAt: snapshot.fetchedAt };
  else if (snapshot.marketClock?.session === "closed") state = { status: "idle", attempt: 0, missingSymbols: missing.missingSymbols, issues: missing.issues, ...kept };
  else
    state = {
      status: attempt >= 3 ? "degraded" : "recovering",
      attempt,
      missingSymbols: missing.missingSymbols,
      issues: missing.issues,
      nextRetryAt: now + quoteRetryDelay(attempt),
      ...kept,
    };
  return { state, missing };
}

/** The logging key of a state: status, missing symbols and the first issue's message; the attempt is left out. */
export function quoteRecoveryLogKey(state: QuoteRecoveryState): string {
  return [state.status, state.missingSymbols.join(", "), state.issues[0]?.message ?? ""].join("|");
}

export interface QuoteRecoveryLog {
  type: RunLogKind;
  level: RunLogLevel;
  details: Record<string, string>;
  audit: { message: string; level: "info" | "warn" };
}

/**
 * What a change of the logging key writes: one run-log entry per strategy of the given kind and one
 * audit line, or nothing. `previousKey` is the key handled before.
 */
export function quoteRecoveryLog(key: string, previousKey: string, brokerType: BrokerType, locale: Locale | string): QuoteRecoveryLog | null {
  const [status, symbols, message] = splitKey(key);
  const wasRecovering = previousKey.startsWith("recovering|") || previousKey.startsWith("degraded|");
  const zh = locale === "zh-CN";
  if (status === "idle" && symbols !== "" && message !== "") {
    return {
      type: "quote_recovery_degraded",
      level: "error",
      details: { message, symbols },
      audit: {
        message: zh ? `${symbols} 行情不可用：${message}；缺少行情时不会下单` : `${symbols} quotes are unavailable: ${message}; no order will be submitted without quotes`,
        level: "warn",
      },
    };
  }
  if (status === "recovering" && !wasRecovering) {
    return {
      type: "quote_recovery_started",
      level: "warn",
      details: { symbols },
      audit: { message: zh ? `${symbols} 行情暂不可用，系统正在自动重试` : `${symbols} quotes are temporarily unavailable; retrying automatically`, level: "warn" },
    };
  }
  if (status === "degraded") {
    return {
      type: "quote_recovery_degraded",
      level: "error",
      details: { message: message || `${brokerDisplayName(brokerType)} returned no usable quote`, symbols },
      audit: {
        message: zh
          ? `${symbols} 行情仍不可用；系统会继续重试，缺少行情时不会下单`
          : `${symbols} quotes remain unavailable; retries continue and no order will be submitted without quotes`,
        level: "warn",
      },
    };
  }
  if (status === "healthy" && wasRecovering) {
    const recovered = splitKey(previousKey)[1] || "--";
    return {
      type: "quote_recovery_succeeded",
      level: "success",
      details: { symbols: recovered },
      audit: { message: zh ? `${recovered} 行情已自动恢复` : `${recovered} quotes recovered automatically`, level: "info" },
    };
  }
  return null;
}

function splitKey(key: string): [string, string, string] {
  const first = key.indexOf("|");
  if (first < 0) return [key, "", ""];
  const second = key.indexOf("|", first + 1);
  if (second < 0) return [key.slice(0, first), key.slice(first + 1), ""];
  return [key.slice(0, first), key.slice(first + 1, second), key.slice(second + 1)];
}

/** The audit line of a manual refresh. */
export function manualRefreshAudit(brokerType: BrokerType, missing: MissingQuotes, locale: Locale | string): { message: string; level: "info" | "warn" } {
  const broker = brokerDisplayName(brokerType);
  const zh = locale === "zh-CN";
  if (missing.missingSymbols.length === 0) {
    return { message: zh ? `${broker} 账户与行情已手动刷新` : `${broker} account and quotes refreshed manually`, level: "info" };
  }
  const symbols = missing.missingSymbols.join(zh ? "、" : ", ");
  const message = missing.issues[0]?.message;
  if (message) {
    return { message: zh ? `${broker} 账户已刷新；${symbols} 行情不可用：${message}` : `${broker} account refreshed; ${symbols} quotes are unavailable: ${message}`, level: "warn" };
  }
  return {
    message: zh
      ? `${broker} 账户已刷新；${symbols} 行情不可用，系统仍在自动恢复`
      : `${broker} account refreshed; ${symbols} quotes are unavailable and automatic recovery continues`,
    level: "warn",
  };
}

/** The audit line of a failed read of the active broker. */
export function brokerFailureAudit(brokerType: BrokerType, errorText: string, locale: Locale | string): string {
  const broker = brokerDisplayName(brokerType);
  return locale === "zh-CN" ? `${broker} 连接已断开，自动执行已暂停：${errorText}` : `${broker} disconnected; automatic execution is paused: ${errorText}`;
}
