import { describe, expect, it } from "vitest";
import { isUnresolvedIntent } from "./ledger";
import type { ExecutionIntent, LocalState, StrategyRunLog } from "./model";
import { simulatedHistory } from "./testing/history";
import { fitWorkspace, recentHistoryMs, reliefWeightLimits, storedTextBytes, workspaceWeightLimits } from "./workspaceWeight";

const now = Date.parse("2026-03-02T14:00:00.000Z");
const dayMs = 24 * 60 * 60 * 1000;

/** The records of a list by identity, for comparisons that do not walk their contents. */
function ids(records: readonly (ExecutionIntent | StrategyRunLog)[]): string[] {
  return records.map((record) => record.id);
}

function time(record: ExecutionIntent | StrategyRunLog): number {
  return "children" in record ? Date.parse(record.updatedAt) : Date.parse(record.at);
}

/** The history with a few unresolved batches among the old ones and the last day's runs. */
function withOpenBatches(state: LocalState): LocalState {
  const open = (intent: ExecutionIntent, status: ExecutionIntent["status"]): ExecutionIntent => ({ ...intent, id: `${intent.id}_open`, status });
  const oldest = state.intents[state.intents.length - 1];
  const middle = state.intents[Math.floor(state.intents.length / 2)];
  return { ...state, intents: [open(state.intents[0], "submitted"), ...state.intents, open(middle, "partially_filled"), open(oldest, "cancel_requested")] };
}

function keptIntentsOf(state: LocalState): Set<ExecutionIntent> {
  return new Set(state.intents);
}

describe("the weight of the stored workspace", () => {
  it("counts two bytes a character", () => {
    expect(storedTextBytes("abc")).toBe(6);
    expect(storedTextBytes("计划")).toBe(4);
  });

  it("leaves a workspace within the ceiling as it is", () => {
    const state = simulatedHistory({ days: 10, strategiesPerBroker: 1, children: 10, endAt: now });
    const fitted = fitWorkspace(state, now);
    expect(fitted.state).toBe(state);
    expect(fitted.text).toBe(JSON.stringify(state));
    expect([fitted.removedIntents, fitted.removedRunLogs]).toEqual([0, 0]);
  });

  // Months of daily runs: of a few strategies, of several on both brokers with batches of 50.
  it.each([
    { months: 3, strategiesPerBroker: 1, children: 30, limits: workspaceWeightLimits },
    { months: 9, strategiesPerBroker: 2, children: 30, limits: workspaceWeightLimits },
    { months: 36, strategiesPerBroker: 2, children: 50, limits: workspaceWeightLimits },
    { months: 36, strategiesPerBroker: 2, children: 50, limits: reliefWeightLimits },
  ])("keeps $months months of $strategiesPerBroker strategies a broker with $children children within the limits", ({ months, strategiesPerBroker, children, limits }) => {
    const seed = (Math.random() * 2 ** 31) >>> 0;
    console.info(`history seed ${seed}`);
    const state = withOpenBatches(simulatedHistory({ days: months * 30, strategiesPerBroker, children, endAt: now, seed }));
    const fitted = fitWorkspace(state, now, limits);
    const kept = fitted.state;
    expect(fitted.text).toBe(JSON.stringify(kept));
    expect(storedTextBytes(fitted.text)).toBeLessThanOrEqual(limits.ceilingBytes);
    if (storedTextBytes(JSON.stringify(state)) > limits.ceilingBytes) expect(storedTextBytes(fitted.text)).toBeLessThanOrEqual(limits.targetBytes);

    // Every unresolved batch stays, whatever its age, and so does the newest settled one of each broker.
    expect(ids(kept.intents.filter(isUnresolvedIntent))).toEqual(ids(state.intents.filter(isUnresolvedIntent)));
    for (const broker of ["ibkr", "longbridge"]) {
      const settled = state.intents.filter((intent) => intent.brokerType === broker && !isUnresolvedIntent(intent));
      const newest = settled.reduce((a, b) => (time(b) > time(a) ? b : a));
      expect(keptIntentsOf(kept).has(newest)).toBe(true);
    }
    // The last day and a half stays whole; what left is older than what stayed, across both lists.
    const recent = (record: ExecutionIntent | StrategyRunLog) => time(record) >= now - recentHistoryMs;
    expect(ids(kept.intents.filter(recent))).toEqual(ids(state.intents.filter(recent)));
    expect(ids(kept.strategyRunLogs.filter(recent))).toEqual(ids(state.strategyRunLogs.filter(recent)));
    const keptIntents = new Set(kept.intents);
    const keptEntries = new Set(kept.strategyRunLogs);
    const left = [...state.intents.filter((intent) => !keptIntents.has(intent)), ...state.strategyRunLogs.filter((entry) => !keptEntries.has(entry))];
    expect(left.length).toBe(fitted.removedIntents + fitted.removedRunLogs);
    expect(left.every((record) => !("children" in record) || !isUnresolvedIntent(record))).toBe(true);
    const stayed = [...kept.intents.filter((intent) => !isUnresolvedIntent(intent)), ...kept.strategyRunLogs].map(time);
    const newestLeft = left.reduce((latest, record) => Math.max(latest, time(record)), Number.NEGATIVE_INFINITY);
    const oldestStayed = stayed.reduce((earliest, at) => Math.min(earliest, at), Number.POSITIVE_INFINITY);
    expect(newestLeft).toBeLessThanOrEqual(oldestStayed);
    // Order within each list is kept.
    expect(ids(kept.intents)).toEqual(ids(state.intents.filter((intent) => keptIntents.has(intent))));
    expect(ids(kept.strategyRunLogs)).toEqual(ids(state.strategyRunLogs.filter((entry) => keptEntries.has(entry))));
  });

  it("takes nothing it must keep, even when what it must keep weighs more than the ceiling", () => {
    const state = simulatedHistory({ days: 60, strategiesPerBroker: 3, children: 50, endAt: now });
    const open: LocalState = { ...state, intents: state.intents.map((intent) => ({ ...intent, status: "submitted" as const })), strategyRunLogs: [] };
    const fitted = fitWorkspace(open, now, reliefWeightLimits);
    expect(storedTextBytes(JSON.stringify(open))).toBeGreaterThan(reliefWeightLimits.ceilingBytes);
    expect(fitted.state).toBe(open);
    expect([fitted.removedIntents, fitted.removedRunLogs]).toEqual([0, 0]);
    // A day later the same holds: age alone never takes an unresolved batch.
    expect(fitWorkspace(open, now + 400 * dayMs, reliefWeightLimits).state).toBe(open);
  });
});
