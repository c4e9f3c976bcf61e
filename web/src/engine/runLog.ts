// Strategy run-log records: the one constructor, the merge with its de-duplication, order and caps,
// and the validation of stored entries.

import type { BrokerType } from "./ports/host";
import { isoInstant, parseInstant } from "./time";
import { isFiniteNumber, isRecord } from "./values";
import { runLogKinds, type RunLogDetails, type RunLogKind, type RunLogLevel, type StrategyRunLog } from "./model";

export const runLogStrategyCap = 500;
export const runLogTotalCap = 2000;

/** A random run of lowercase hexadecimal digits for record ids. */
export function randomHex(bytes = 6): string {
  const values = new Uint8Array(bytes);
  crypto.getRandomValues(values);
  return Array.from(values, (value) => value.toString(16).padStart(2, "0")).join("");
}

/**
 * The flat details of an entry: keys cut to 100 characters, texts cut to 2000, finite numbers and
 * flags; nothing else. Of two keys that cut to the same name the later decides, also when its value
 * is one that is dropped: the name then carries no value.
 */
export function sanitizeLogDetails(details: Record<string, unknown> | null | undefined): RunLogDetails {
  const result: RunLogDetails = {};
  if (!isRecord(details)) return result;
  for (const [key, value] of Object.entries(details)) {
    const name = key.slice(0, 100);
    if (typeof value === "string") result[name] = value.slice(0, 2000);
    else if (typeof value === "boolean" || isFiniteNumber(value)) result[name] = value;
    else delete result[name];
  }
  return result;
}

export interface RunLogEntryFields {
  strategyId: string;
  brokerType: BrokerType;
  type: RunLogKind;
  id?: string;
  at?: string;
  level?: RunLogLevel;
  details?: Record<string, unknown>;
  executionIntentId?: string;
}

/** Builds one run-log entry; `now` is the creation time when the fields give no `at` or `id`. */
export function makeRunLogEntry(fields: RunLogEntryFields, now: number = Date.now()): StrategyRunLog {
  const entry: StrategyRunLog = {
    id: fields.id ?? `strategy_log_${now}_${randomHex()}`,
    strategyId: fields.strategyId,
    brokerType: fields.brokerType,
    at: fields.at ?? isoInstant(now),
    type: fields.type,
    level: fields.level ?? "info",
    details: sanitizeLogDetails(fields.details),
  };
  if (fields.executionIntentId !== undefined) entry.executionIntentId = fields.executionIntentId;
  return entry;
}

function sortTime(entry: StrategyRunLog): number {
  return parseInstant(entry.at) ?? Number.NEGATIVE_INFINITY;
}

/** New entries merged into the list: newest first, one entry per id, at most 500 per strategy and 2000 in all. */
export function mergeRunLogs(current: readonly StrategyRunLog[], additions: readonly StrategyRunLog[]): StrategyRunLog[] {
  if (additions.length === 0) return current as StrategyRunLog[];
  const newIds = new Set(additions.map((entry) => entry.id));
  // Each entry's time is read once; the sort is stable, so entries of one instant keep their order.
  const combined = [...additions, ...current.filter((entry) => !newIds.has(entry.id))]
    .map((entry) => ({ entry, time: sortTime(entry) }))
    .sort((a, b) => (a.time === b.time ? 0 : b.time - a.time));
  const seen = new Set<string>();
  const perStrategy = new Map<string, number>();
  const kept: StrategyRunLog[] = [];
  for (const { entry } of combined) {
    if (seen.has(entry.id)) continue;
    const count = perStrategy.get(entry.strategyId) ?? 0;
    if (count >= runLogStrategyCap) continue;
    seen.add(entry.id);
    perStrategy.set(entry.strategyId, count + 1);
    kept.push(entry);
    if (kept.length >= runLogTotalCap) break;
  }
  return kept;
}

const levels = new Set<string>(["info", "success", "warn", "error"]);
const kinds = new Set<string>(runLogKinds);

/** The valid entries of a stored list, rewritten in their canonical form and merged. */
export function restoreRunLogs(stored: unknown): StrategyRunLog[] {
  if (!Array.isArray(stored)) return [];
  const entries: StrategyRunLog[] = [];
  for (const item of stored) {
    if (!isRecord(item)) continue;
    const record = item;
    const at = parseInstant(record.at);
    if (
      typeof record.id !== "string" ||
      typeof record.strategyId !== "string" ||
      !record.strategyId.trim() ||
      (record.brokerType !== "ibkr" && record.brokerType !== "longbridge") ||
      typeof record.at !== "string" ||
      at === null ||
      typeof record.type !== "string" ||
      !kinds.has(record.type) ||
      typeof record.level !== "string" ||
      !levels.has(record.level)
    ) {
      continue;
    }
    const entry: StrategyRunLog = {
      id: record.id.slice(0, 300),
      // Trimmed again after the cut, so that a restored entry restores unchanged.
      strategyId: record.strategyId.trim().slice(0, 200).trimEnd(),
      brokerType: record.brokerType,
      at: isoInstant(at),
      type: record.type as RunLogKind,
      level: record.level as RunLogLevel,
      details: sanitizeLogDetails(record.details as Record<string, unknown>),
    };
    if (typeof record.executionIntentId === "string") entry.executionIntentId = record.executionIntentId.slice(0, 300);
    entries.push(entry);
  }
  return mergeRunLogs([], entries);
}
