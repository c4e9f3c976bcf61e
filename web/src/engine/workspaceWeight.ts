// What the stored workspace weighs in the page's storage, and the rule that keeps it within it: the
// page's storage allows about 5 MiB, counted in the bytes of the text as the web engine holds it, and
// the engine holds the whole text at two bytes a character as soon as one character needs more than
// one byte (a run-log text with a non-Latin letter or a narrow space of a formatted number is enough).
// Settled history leaves oldest first by what it weighs; what is unresolved, and what is recent enough
// for the scheduler, the reconciliation and the views, stays.

import { isUnresolvedIntent } from "./ledger";
import type { ExecutionIntent, LocalState, StrategyRunLog } from "./model";
import { parseInstant } from "./time";

/** Bytes the page's storage counts for a text: two a character, whatever the characters. */
export function storedTextBytes(text: string): number {
  return text.length * 2;
}

export interface WorkspaceWeightLimits {
  /** A workspace that weighs more than this is trimmed… */
  ceilingBytes: number;
  /** …down to this, so that it is not trimmed again at every change. */
  targetBytes: number;
}

const mebibyte = 1024 * 1024;

/**
 * The limits of an ordinary write: at most 3 MiB of the storage's 5, so that a day of runs (several
 * strategies on both brokers, batches of 50 children, with their run-log entries) always finds room.
 */
export const workspaceWeightLimits: Readonly<WorkspaceWeightLimits> = Object.freeze({ ceilingBytes: 3 * mebibyte, targetBytes: 2 * mebibyte });

/** The limits once the storage has refused a write: half as much, for the rest of the page's life. */
export const reliefWeightLimits: Readonly<WorkspaceWeightLimits> = Object.freeze({ ceilingBytes: 1.5 * mebibyte, targetBytes: 1 * mebibyte });

/** History younger than this never leaves: the day's boundaries, batches and their entries. */
export const recentHistoryMs = 36 * 60 * 60 * 1000;

export interface FittedWorkspace {
  /** The workspace itself when it fits, else the trimmed copy. */
  state: LocalState;
  /** The state's stored JSON text. */
  text: string;
  /** Settled batches and run-log entries that left. */
  removedIntents: number;
  removedRunLogs: number;
}

function recordTime(text: unknown): number {
  return typeof text === "string" ? (parseInstant(text) ?? Number.NEGATIVE_INFINITY) : Number.NEGATIVE_INFINITY;
}

/** The latest time a batch was touched: its settlement when it has one. */
function intentTime(intent: ExecutionIntent): number {
  return Math.max(recordTime(intent?.updatedAt), recordTime(intent?.createdAt), recordTime(intent?.startedAt));
}

interface Candidate {
  time: number;
  weight: number;
  intent?: ExecutionIntent;
  entry?: StrategyRunLog;
}

/**
 * The workspace within the limits: when its text weighs more than the ceiling, settled batches and
 * run-log entries leave, oldest first across both lists, until it weighs no more than the target.
 * Never leaving: an unresolved batch; the newest settled batch of each broker (the decision card's
 * outcome); batches and entries of the last `recentHistoryMs` before `now`. What is left of that
 * may still weigh more than the ceiling; nothing else is taken.
 */
export function fitWorkspace(state: LocalState, now: number, limits: WorkspaceWeightLimits = workspaceWeightLimits): FittedWorkspace {
  const text = JSON.stringify(state);
  if (storedTextBytes(text) <= limits.ceilingBytes) return { state, text, removedIntents: 0, removedRunLogs: 0 };

  const recentFrom = now - recentHistoryMs;
  const newestSettledByBroker = new Map<unknown, ExecutionIntent>();
  for (const intent of state.intents) {
    if (isUnresolvedIntent(intent)) continue;
    const kept = newestSettledByBroker.get(intent?.brokerType);
    if (kept === undefined || intentTime(intent) > intentTime(kept)) newestSettledByBroker.set(intent?.brokerType, intent);
  }
  const kept = new Set<ExecutionIntent>(newestSettledByBroker.values());
  const candidates: Candidate[] = [];
  for (const intent of state.intents) {
    if (isUnresolvedIntent(intent) || kept.has(intent)) continue;
    const time = intentTime(intent);
    if (time >= recentFrom) continue;
    // The text of an element in the list, with the comma that separates it.
    candidates.push({ time, weight: storedTextBytes(JSON.stringify(intent) ?? "") + 2, intent });
  }
  for (const entry of state.strategyRunLogs) {
    const time = recordTime(entry?.at);
    if (time >= recentFrom) continue;
    candidates.push({ time, weight: storedTextBytes(JSON.stringify(entry) ?? "") + 2, entry });
  }
  // Oldest first; the sort is stable, so records of one instant leave in their list's order from its end.
  candidates.sort((a, b) => (a.time === b.time ? 0 : a.time - b.time));

  let weight = storedTextBytes(text);
  const leavingIntents = new Set<ExecutionIntent>();
  const leavingEntries = new Set<StrategyRunLog>();
  for (const candidate of candidates) {
    if (weight <= limits.targetBytes) break;
    weight -= candidate.weight;
    if (candidate.intent !== undefined) leavingIntents.add(candidate.intent);
    else if (candidate.entry !== undefined) leavingEntries.add(candidate.entry);
  }
  if (leavingIntents.size === 0 && leavingEntries.size === 0) return { state, text, removedIntents: 0, removedRunLogs: 0 };
  const next: LocalState = {
    ...state,
    intents: leavingIntents.size === 0 ? state.intents : state.intents.filter((intent) => !leavingIntents.has(intent)),
    strategyRunLogs: leavingEntries.size === 0 ? state.strategyRunLogs : state.strategyRunLogs.filter((entry) => !leavingEntries.has(entry)),
  };
  return { state: next, text: JSON.stringify(next), removedIntents: leavingIntents.size, removedRunLogs: leavingEntries.size };
}
