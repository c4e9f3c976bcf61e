// Figures of the stored workspace over simulated years of use: every trading day each strategy of
// each broker runs one settled batch, stored with its run-log entries as a run stores them, through
// the page's own store over a storage of 5 MiB (bytes counted at two a character, as the web engine
// counts them). At each month in the table: the bytes stored, what the ledger and the run log hold,
// the time to restore the stored workspace in a new page (read, convert, keep within the storage)
// and the time of one store of a change (fit, serialise, write). Prints figures, asserts nothing.

import { pruneIntentLedger } from "../../web/src/engine/ledger";
import { mergeRunLogs } from "../../web/src/engine/runLog";
import { createLocalStateStore, type LocalStateStore } from "../../web/src/engine/state";
import { FakeClock, FakeHost, MemoryStorage, RecordingConsole } from "../../web/src/engine/testing/fakes";
import { daysOfRuns } from "../../web/src/engine/testing/history";
import { storedTextBytes } from "../../web/src/engine/workspaceWeight";

const key = "zrk.production.localState.v1";
const startAt = Date.parse("2021-03-01T14:00:00.000Z");
const dayMs = 24 * 60 * 60 * 1000;
const months = [1, 3, 6, 12, 24, 36, 60];
const samples = 7;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(2)} MiB`;

function pageStore(storage: MemoryStorage, clock: FakeClock): LocalStateStore {
  return createLocalStateStore({ storage, host: new FakeHost(true), clock, buildChannel: "production", console: new RecordingConsole() });
}

async function table(strategiesPerBroker: number, children: number): Promise<void> {
  console.log(`\n${strategiesPerBroker * 2} batches a day (both brokers) of ${children} children`);
  console.log(" months    stored  batches  entries  restore ms  store ms  refused");
  const storage = new MemoryStorage();
  storage.quotaBytes = 5 * 1024 * 1024;
  const clock = new FakeClock(startAt);
  let store = pageStore(storage, clock);
  store.restore();
  store.update((state) => ({ ...state, ownerUserId: "user-history", locale: "en" }));
  let refused = 0;
  const days = daysOfRuns({ days: Math.round(months[months.length - 1] * 30.44), strategiesPerBroker, children, endAt: startAt + months[months.length - 1] * 30.44 * dayMs });
  let next = 0;
  let first: number | null = null;
  for (const { day, intents, entries } of days) {
    first ??= day;
    clock.ms = day + 2 * 60 * 60 * 1000;
    try {
      await store.commit((state) => ({
        ...state,
        intents: pruneIntentLedger([...[...intents].reverse(), ...state.intents]),
        strategyRunLogs: mergeRunLogs(state.strategyRunLogs, entries),
      }));
    } catch {
      refused += 1;
    }
    // The month is reached by its last trading day.
    const elapsedMonths = (day - first + 3 * dayMs) / (30.44 * dayMs);
    if (next < months.length && elapsedMonths >= months[next]) {
      // A new page restores what is stored, then stores changes.
      const restoreTimes: number[] = [];
      const storeTimes: number[] = [];
      for (let sample = 0; sample < samples; sample += 1) {
        const fresh = pageStore(storage, clock);
        const start = performance.now();
        fresh.restore();
        restoreTimes.push(performance.now() - start);
        await fresh.queuePersist(fresh.get());
        const storeStart = performance.now();
        await fresh.commit((state) => ({ ...state, theme: sample % 2 === 0 ? "light" : "dark" }));
        storeTimes.push(performance.now() - storeStart);
        store = fresh;
      }
      const state = store.get();
      console.log(
        [
          String(months[next]).padStart(7),
          mib(storedTextBytes(storage.getItem(key) ?? "")).padStart(9),
          String(state.intents.length).padStart(8),
          String(state.strategyRunLogs.length).padStart(8),
          median(restoreTimes).toFixed(1).padStart(11),
          median(storeTimes).toFixed(1).padStart(9),
          String(refused).padStart(8),
        ].join(" "),
      );
      next += 1;
    }
  }
}

console.log("The stored workspace over simulated years of daily runs, in a storage of 5 MiB (medians of " + samples + ")");
await table(1, 30);
await table(3, 50);
