// Run outcomes: the latest status of each due group on a broker, recorded with change detection and
// its run-log entries and audit line, and validated, migrated and demoted when stored ones load.

import { notSubmittedMessage } from "./executionRun";
import { failedBeforeSubmission } from "./ledger";
import type { BrokerType } from "./ports/host";
import { makeRunLogEntry, mergeRunLogs } from "./runLog";
import { makeAuditEvent, withAuditEvent } from "./audit";
import { isoInstant, parseInstant } from "./time";
import { codeUnitSorted, isRecord } from "./values";
import type { AuditLevel, LocalState, RunOutcome, RunOutcomeStatus, StrategyRunLog } from "./model";

export const runOutcomeCap = 100;
/** How far apart an outcome and the intent it belongs to may be recorded, in ms, both sides. */
export const failedSubmissionWindow = 10_000;

const outcomeStatuses: ReadonlySet<string> = new Set(["blocked", "no_trade", "preparing", "submitted", "skipped"]);


/** The item first, then the list without an element of the same id, cut to the cap. */
export function upsertRecent<T extends { id?: unknown }>(list: readonly T[], item: T, cap: number = runOutcomeCap): T[] {
  return [item, ...list.filter((element) => element?.id !== item.id)].slice(0, cap);
}

export interface RunOutcomeFields {
  brokerType: BrokerType;
  boundaryIds: readonly string[];
  strategyIds: readonly string[];
  status: RunOutcomeStatus;
  message: string;
  gateIds?: readonly string[];
  recordedAt?: string;
}

/** The stored form of an outcome: sorted keys, its id, its recording time. */
export function makeRunOutcome(fields: RunOutcomeFields, now: number = Date.now()): RunOutcome {
  const boundaryIds = codeUnitSorted(fields.boundaryIds);
  const outcome: RunOutcome = {
    id: `${fields.brokerType}:${boundaryIds.join("|")}`,
    brokerType: fields.brokerType,
    boundaryIds,
    strategyIds: codeUnitSorted(fields.strategyIds),
    status: fields.status,
    recordedAt: fields.recordedAt ?? isoInstant(now),
    message: fields.message,
  };
  if (fields.gateIds !== undefined) outcome.gateIds = [...fields.gateIds];
  return outcome;
}

function gateKey(gateIds: unknown): string | null {
  return Array.isArray(gateIds) ? gateIds.join("|") : null;
}

export interface RecordedOutcome {
  state: LocalState;
  outcome: RunOutcome;
  changed: boolean;
  /** The new run-log entries; "execution_blocked" entries raise a desktop notification. */
  entries: StrategyRunLog[];
}

/**
 * Records a due group's outcome on the latest state. A changed outcome adds its run-log entries and
 * an audit line; an unchanged one only moves to the head with its new time.
 */
export function recordRunOutcome(
  state: LocalState,
  fields: RunOutcomeFields,
  auditLevel: AuditLevel = "warn",
  now: number = Date.now(),
): RecordedOutcome {
  const outcome = makeRunOutcome(fields, now);
  const outcomes: RunOutcome[] = Array.isArray(state.automaticRunOutcomes) ? state.automaticRunOutcomes : [];
  const previous = outcomes.find((stored) => stored?.id === outcome.id);
  const changed =
    !previous ||
    previous.status !== outcome.status ||
    previous.message !== outcome.message ||
    gateKey(previous.gateIds) !== gateKey(outcome.gateIds);
  const kind = outcome.status === "blocked" ? "execution_blocked" : outcome.status === "no_trade" ? "execution_no_trade" : null;
  const entries =
    changed && kind
      ? outcome.strategyIds.map((strategyId) =>
          makeRunLogEntry(
            {
              // One entry per strategy: the strategy id keeps their ids apart, since entries of
              // one id replace each other in the run log.
              id: `strategy_log_${outcome.id}_${kind}_${outcome.recordedAt}_${strategyId}`,
              at: outcome.recordedAt,
              strategyId,
              brokerType: outcome.brokerType,
              type: kind,
              level: kind === "execution_blocked" ? "error" : "success",
              details: { message: outcome.message },
            },
            now,
          ),
        )
      : [];
  let next: LocalState = {
    ...state,
    automaticRunOutcomes: upsertRecent(outcomes, outcome),
    strategyRunLogs: mergeRunLogs(state.strategyRunLogs, entries),
  };
  if (changed) next = withAuditEvent(next, makeAuditEvent(outcome.message, auditLevel, now));
  return { state: next, outcome, changed, entries };
}

const legacyNotionalMessage = "未执行：单笔或本次执行金额超过限制";
const slicingCheckMessage = "未执行：订单拆分检查未通过；未提交任何订单";

/** The one stored message of an earlier version that reads differently now. */
export function migrateOutcomeMessage(message: string, gateIds: readonly string[] | null | undefined): string {
  if (Array.isArray(gateIds) && gateIds.length === 1 && gateIds[0] === "notional" && message === legacyNotionalMessage) return slicingCheckMessage;
  return message;
}

type IntentForDemotion = {
  brokerType?: unknown;
  createdAt?: unknown;
  strategyContributions?: unknown;
  message?: unknown;
  status?: unknown;
  children?: unknown;
};

/** A stored "submitted" outcome of a batch that never reached the broker becomes "blocked". */
export function demoteFailedSubmissionOutcome(outcome: RunOutcome, intents: readonly IntentForDemotion[]): RunOutcome {
  if (outcome.status !== "submitted") return outcome;
  const recordedAt = parseInstant(outcome.recordedAt);
  if (recordedAt === null) return outcome;
  const outcomeKey = codeUnitSorted(outcome.strategyIds).join("|");
  const intent = (Array.isArray(intents) ? intents : []).find((candidate) => {
    if (!candidate || candidate.brokerType !== outcome.brokerType || !failedBeforeSubmission(candidate)) return false;
    const createdAt = parseInstant(candidate.createdAt);
    if (createdAt === null || Math.abs(createdAt - recordedAt) > failedSubmissionWindow) return false;
    const contributions: unknown[] = Array.isArray(candidate.strategyContributions) ? candidate.strategyContributions : [];
    const ids = contributions.map((c) => (isRecord(c) ? c.strategyId : undefined)).map(String);
    return codeUnitSorted(ids).join("|") === outcomeKey;
  });
  if (!intent) return outcome;
  const intentMessage = typeof intent.message === "string" ? intent.message : "";
  const message = notSubmittedMessage(intentMessage, outcome.brokerType, outcome.message.startsWith("已提交券商执行") ? "zh-CN" : "en");
  return { ...outcome, status: "blocked", message };
}

function texts(list: unknown[]): string[] {
  return list.filter((item): item is string => typeof item === "string");
}

/** The stored outcomes, validated, migrated and demoted, at most 100. */
export function restoreRunOutcomes(stored: unknown, intents: unknown): RunOutcome[] {
  if (!Array.isArray(stored)) return [];
  const ledger = (Array.isArray(intents) ? intents : []) as IntentForDemotion[];
  const result: RunOutcome[] = [];
  for (const item of stored) {
    if (!isRecord(item)) continue;
    const record = item;
    const recordedAt = parseInstant(record.recordedAt);
    if (
      typeof record.id !== "string" ||
      (record.brokerType !== "ibkr" && record.brokerType !== "longbridge") ||
      !Array.isArray(record.boundaryIds) ||
      !Array.isArray(record.strategyIds) ||
      typeof record.status !== "string" ||
      !outcomeStatuses.has(record.status) ||
      recordedAt === null ||
      typeof record.message !== "string"
    ) {
      continue;
    }
    const gateIds = Array.isArray(record.gateIds) ? texts(record.gateIds) : undefined;
    const outcome: Record<string, unknown> = {
      ...record,
      boundaryIds: texts(record.boundaryIds),
      strategyIds: texts(record.strategyIds),
      message: migrateOutcomeMessage(record.message, gateIds),
      recordedAt: isoInstant(recordedAt),
    };
    // A stored gate list that is not a list was never written by the page: it is left out.
    if (gateIds) outcome.gateIds = gateIds;
    else delete outcome.gateIds;
    result.push(demoteFailedSubmissionOutcome(outcome as RunOutcome, ledger));
    if (result.length >= runOutcomeCap) break;
  }
  return result;
}
