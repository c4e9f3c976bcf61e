// The page-wide cache of strategy research: one load per strategy at a time, a cached entry is not
// asked for again unless forced, and answers that arrive after a reset (sign-in, sign-out, expiry)
// are dropped.
import type { StrategyResearch } from "../../api/records";
import { errorMessage } from "../../engine";

export interface ResearchSnapshot {
  research: Readonly<Record<string, StrategyResearch>>;
  busy: Readonly<Record<string, boolean>>;
  issues: Readonly<Record<string, string>>;
}

export interface ResearchSource {
  strategyResearch(strategyId: string): Promise<StrategyResearch>;
}

export interface ResearchCache {
  /** Loads a strategy's research unless it is cached (or forced); joins a load already running. */
  load(strategyId: string, force?: boolean): Promise<void>;
  /** Forgets every entry; loads still running are dropped when they answer. */
  reset(): void;
  snapshot(): ResearchSnapshot;
}

const emptySnapshot: ResearchSnapshot = { research: {}, busy: {}, issues: {} };

function without<T>(map: Readonly<Record<string, T>>, key: string): Record<string, T> {
  const copy = { ...map };
  delete copy[key];
  return copy;
}

/** `source()` is asked at each load, so the cache follows the current client set. */
export function createResearchCache(source: () => ResearchSource, onChange: (snapshot: ResearchSnapshot) => void): ResearchCache {
  let generation = 0;
  let state = emptySnapshot;
  const running = new Map<string, Promise<void>>();

  const update = (next: ResearchSnapshot) => {
    state = next;
    onChange(state);
  };

  const load = (strategyId: string, force = false): Promise<void> => {
    if (!strategyId || (state.research[strategyId] && !force)) return Promise.resolve();
    const current = running.get(strategyId);
    if (current) return current;
    const started = generation;
    update({ ...state, busy: { ...state.busy, [strategyId]: true }, issues: without(state.issues, strategyId) });
    let request: Promise<StrategyResearch>;
    try {
      request = source().strategyResearch(strategyId);
    } catch (error) {
      request = Promise.reject(error);
    }
    const task = request
      .then(
        (research) => {
          if (generation !== started) return;
          update({ research: { ...state.research, [strategyId]: research }, busy: without(state.busy, strategyId), issues: state.issues });
        },
        (error: unknown) => {
          if (generation !== started) return;
          update({ ...state, busy: without(state.busy, strategyId), issues: { ...state.issues, [strategyId]: errorMessage(error) } });
        },
      )
      .finally(() => {
        if (running.get(strategyId) === task) running.delete(strategyId);
      });
    running.set(strategyId, task);
    return task;
  };

  return {
    load,
    reset() {
      generation += 1;
      running.clear();
      update(emptySnapshot);
    },
    snapshot: () => state,
  };
}
