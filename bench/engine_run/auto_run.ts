// Figures of the automatic run in the page's engine, over in-memory fakes that answer at once (the
// service's signals are still verified with the test key, as the real client verifies them):
//   1. from the scheduler tick at a 10:05 boundary to the host's execute call, two strategies due;
//   2. one scheduler tick over 50 allocations (nothing due, and a due group held by its restart block);
//   3. one full write of a capped workspace (300 intents, 100 outcomes, 2000 run-log entries, 250 audit
//      events): serialise, store, audit snapshot;
//   4. the main-thread time a run of 20 child orders spends persisting the workspace (every progress
//      message, the result and the account read after it write the whole workspace).
// Prints figures, asserts nothing.

import { allocation } from "../../web/src/engine/coreFixtures";
import { defaultRiskLimits } from "../../web/src/engine/allocations";
import type { ExecutionIntent, LocalState, RunOutcome, StrategyRunLog } from "../../web/src/engine/model";
import { toExecutionSignal } from "../../web/src/engine/signals";
import { createLocalStateStore, defaultLocalState } from "../../web/src/engine/state";
import { FakeHost, MemoryStorage, RecordingConsole } from "../../web/src/engine/testing/fakes";
import { authorization, createRunHarness, desktopStrategies, killSwitchNow, paperAccount, type RunHarness } from "../../web/src/engine/testing/runHarness";
import { signTestSignal, testTrustedKeys, type UnsignedSignal } from "../../web/src/engine/testing/signing";

// The engine's clocks read a shifted time: a test of a 10:05 New York boundary without waiting for one.
const RealDate = Date;
let shift = 0;
class ShiftedDate extends RealDate {
  constructor(...args: unknown[]) {
    if (args.length === 0) super(RealDate.now() + shift);
    else super(...(args as [number]));
  }
  static override now(): number {
    return RealDate.now() + shift;
  }
}
globalThis.Date = ShiftedDate as DateConstructor;
const setNow = (iso: string) => {
  shift = RealDate.parse(iso) - RealDate.now();
};

const boundary = "2026-03-02T15:05:00.000Z";
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const quantile = (values: number[], q: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (value: number) => `${value.toFixed(2).padStart(8)} ms`;
const line = (name: string, values: number[]) =>
  console.log(`${name.padEnd(52)} median ${ms(quantile(values, 0.5))}   p95 ${ms(quantile(values, 0.95))}   max ${ms(Math.max(...values))}   runs ${values.length}`);

function unsigned(strategyId: string, targets: { symbol: string; weight: number }[], cash: number): UnsignedSignal {
  return {
    signal_id: `sig_${strategyId}_20260302`,
    strategy_id: strategyId,
    signal_version: 2,
    market: "US_ETF",
    target_mode: "positions",
    target_positions: targets,
    cash_weight: cash,
    allowed_instruments: targets.map((target) => target.symbol),
    policy_hash: "policy_bench",
    source_updated_at: "2026-03-02T13:00:00Z",
    effective_at: "2026-03-02T14:30:00Z",
    expires_at: "2026-03-03T21:00:00Z",
  } as UnsignedSignal;
}

/** A signed-in page at 10:04:59 with two strategies due at 10:05 whose service answers verify the signed signals. */
async function pageBeforeBoundary(): Promise<RunHarness> {
  setNow("2026-03-02T15:04:59.000Z");
  const keys = await testTrustedKeys();
  const signed = {
    alpha: await signTestSignal(unsigned("alpha", [{ symbol: "SPY", weight: 0.6 }, { symbol: "TLT", weight: 0.35 }], 0.05)),
    beta: await signTestSignal(unsigned("beta", [{ symbol: "QQQ", weight: 1 }], 0)),
  };
  const h = createRunHarness({
    state: {
      locale: "en",
      brokerType: "ibkr",
      allocations: [allocation("alpha", 60), allocation("beta", 40)],
      accountHashByBroker: { ibkr: "acct_paper" },
      lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z", beta: "2026-02-27T15:05:00.000Z" } },
    },
  });
  h.scriptService(async (items) => ({
    killSwitch: killSwitchNow(),
    executionAuthorization: authorization,
    results: await Promise.all(
      items.map(async (item) => {
        const signal = await toExecutionSignal(signed[item.strategyId as "alpha" | "beta"], keys);
        return item.mode === "none" ? { strategyId: item.strategyId, latestSignal: signal } : { strategyId: item.strategyId, activeSignal: signal, latestSignal: signal };
      }),
    ),
  }));
  h.signIn(desktopStrategies(["alpha", "beta"]));
  await sleep(50);
  return h;
}

async function boundaryToExecute(): Promise<number> {
  const h = await pageBeforeBoundary();
  let executedAt = 0;
  h.host.handle("ibkr_execute_plan", async (args) => {
    executedAt = performance.now();
    return { intentId: args.request.intentId, localAccountHash: "acct_paper", accountEnvironment: "paper", status: "filled", message: "done", sellOrders: [], buyOrders: [], startedAt: boundary, completedAt: boundary, executionSession: "regular" };
  });
  // The service's answers put the page's server-corrected clock a few ms behind its own: the tick
  // comes 200 ms after the boundary.
  setNow("2026-03-02T15:05:00.200Z");
  const tickAt = performance.now();
  h.engine.schedulerTick();
  while (executedAt === 0 && performance.now() - tickAt < 10_000) await sleep(0);
  h.engine.dispose();
  if (executedAt === 0) throw new Error("no execute call within 10 s of the tick");
  return executedAt - tickAt;
}

async function schedulerTicks(): Promise<void> {
  setNow("2026-03-02T15:00:00.000Z");
  const ids = Array.from({ length: 50 }, (_, i) => `strategy_${String(i).padStart(2, "0")}`);
  const recorded = Object.fromEntries(ids.map((id) => [id, "2026-02-27T15:05:00.000Z"]));
  const h = createRunHarness({
    state: { locale: "en", brokerType: "ibkr", allocations: ids.map((id) => allocation(id, 2, { scheduledTime: "10:05" })), accountHashByBroker: { ibkr: "acct_paper" }, lastActivationBoundaryByBroker: { ibkr: recorded } },
  });
  h.signIn(desktopStrategies(ids));
  await sleep(50);
  const run = (count: number) => {
    const times: number[] = [];
    for (let i = 0; i < count; i += 1) {
      const start = performance.now();
      h.engine.schedulerTick();
      times.push(performance.now() - start);
    }
    return times;
  };
  run(200);
  line("scheduler tick, 50 allocations, nothing due", run(2000));
  // The group of all 50 is due and started; every later tick stops at its restart block.
  h.scriptRead(() => new Promise(() => undefined));
  setNow("2026-03-02T15:05:01.000Z");
  h.engine.schedulerTick();
  await sleep(10);
  h.engine.setRunFlags({ preparing: false });
  run(200);
  line("scheduler tick, 50 allocations, due group held", run(2000));
  h.engine.dispose();
}

/** A workspace at its caps: 300 settled intents of 6 children, 100 outcomes, 2000 run-log entries, 250 audit events. */
function cappedWorkspace(): LocalState {
  const base = defaultLocalState(RealDate.parse("2026-03-02T15:00:00Z"));
  const at = (seconds: number) => new RealDate(RealDate.parse("2026-03-02T15:00:00Z") - seconds * 1000).toISOString();
  const intents = Array.from({ length: 300 }, (_, i) => ({
    schemaVersion: 4,
    id: `intent_${i.toString(16).padStart(8, "0")}`,
    strategyId: "alpha+beta",
    signalId: "sig_a+sig_b",
    brokerType: "ibkr",
    executionSession: "regular",
    localAccountHash: "acct_paper",
    status: "filled",
    createdAt: at(i * 86_400),
    updatedAt: at(i * 86_400 - 60),
    startedAt: at(i * 86_400),
    completedAt: at(i * 86_400 - 60),
    scheduledAt: `alpha@${at(i * 86_400)}|beta@${at(i * 86_400)}`,
    totalBuyNotional: 30_000,
    totalSellNotional: 12_000,
    estimatedPacingSeconds: 25,
    strategyContributions: ["alpha", "beta"].map((strategyId) => ({ strategyId, strategyName: strategyId, signalId: `sig_${strategyId}`, allocationPercent: 50, targetMode: "positions", targetPositions: [{ symbol: "SPY", weight: 0.6 }], cashWeight: 0.4 })),
    targetRows: ["SPY", "TLT", "QQQ"].map((symbol) => ({ symbol, side: "buy", currentQuantity: 10, targetQuantity: 40, expectedQuantity: 40, requestedQuantity: 30 })),
    riskSnapshot: { maxSingleOrderNotional: 15_000, minimumRebalanceNotional: 500, limitPriceBandPercent: 0.3, childOrderIntervalSeconds: 5 },
    children: Array.from({ length: 6 }, (_, c) => ({
      id: `intent_${i}:buy:SPY:${c + 1}`,
      sequence: c + 1,
      side: "buy",
      symbol: "SPY",
      requestedQuantity: 10,
      limitPrice: 601.8,
      protectedNotional: 6018,
      orderType: "LMT",
      status: "filled",
      filledQuantity: 10,
      averageFillPrice: 600.4,
      brokerOrderId: 1000 + c,
      submittedAt: at(i * 86_400),
      completedAt: at(i * 86_400 - 30),
    })),
  })) as unknown as ExecutionIntent[];
  const automaticRunOutcomes = Array.from({ length: 100 }, (_, i) => ({
    id: `ibkr:alpha@${at(i * 86_400)}`,
    brokerType: "ibkr",
    boundaryIds: [`alpha@${at(i * 86_400)}`],
    strategyIds: ["alpha"],
    status: "submitted",
    recordedAt: at(i * 86_400),
    message: "Submitted for broker execution: IBKR created 6 order(s); Filled 6 order(s)",
  })) as RunOutcome[];
  const strategyRunLogs = Array.from({ length: 2000 }, (_, i) => ({
    id: `strategy_log_${i}`,
    strategyId: i % 2 ? "alpha" : "beta",
    brokerType: "ibkr",
    at: at(i * 600),
    type: "order_status",
    level: "success",
    details: { symbol: "SPY", side: "buy", quantity: 10, filledQuantity: 10, averageFillPrice: 600.4, limitPrice: 601.8, orderType: "LMT", orderId: 1000 + i, status: "Filled", mergedPortfolio: true },
    executionIntentId: `intent_${i % 300}`,
  })) as StrategyRunLog[];
  const auditEvents = Array.from({ length: 250 }, (_, i) => ({ id: `audit_${i}`, at: at(i * 300), level: "info" as const, message: "Submitted for broker execution: IBKR created 6 order(s)" }));
  return { ...base, intents, automaticRunOutcomes, strategyRunLogs, auditEvents, allocations: [allocation("alpha", 50), allocation("beta", 50)] };
}

async function fullStateWrites(): Promise<void> {
  const host = new FakeHost(true);
  host.handle("write_execution_audit_snapshot", () => null);
  const storage = new MemoryStorage();
  const store = createLocalStateStore({ storage, host, clock: { now: () => Date.now() }, buildChannel: "production", console: new RecordingConsole() });
  const state = cappedWorkspace();
  const bytes = JSON.stringify(state).length;
  const times: number[] = [];
  for (let i = 0; i < 330; i += 1) {
    const start = performance.now();
    await store.persistLocalState({ ...state, theme: i % 2 ? "dark" : "light" });
    if (i >= 30) times.push(performance.now() - start);
  }
  line(`full write, capped workspace (${(bytes / 1024).toFixed(0)} KiB)`, times);
}

/** Main-thread time spent serialising and storing the workspace during one run of 20 child orders. */
async function runPersistence(): Promise<void> {
  const results: number[] = [];
  let writes = 0;
  let children = 0;
  for (let round = 0; round < 5; round += 1) {
    setNow("2026-03-02T15:04:59.000Z");
    const stored = cappedWorkspace();
    const h = createRunHarness({
      state: {
        ...stored,
        locale: "en",
        brokerType: "ibkr",
        allocations: [allocation("alpha", 60), allocation("beta", 40)],
        accountHashByBroker: { ibkr: "acct_paper" },
        lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z", beta: "2026-02-27T15:05:00.000Z" } },
        // Small child orders: the run has about 20 of them.
        riskLimits: { ...defaultRiskLimits, maxSingleOrderNotional: 3_000 },
      },
    });
    h.scriptRead(() => paperAccount({ netLiquidation: 58_500, totalCashValue: 58_500 }));
    h.signIn(desktopStrategies(["alpha", "beta"]));
    await sleep(50);
    // Measure the writes from the run's own write of its intent to the account read after its result.
    let measuring = false;
    let spent = 0;
    let count = 0;
    const realStringify = JSON.stringify;
    JSON.stringify = ((value: unknown, ...rest: unknown[]) => {
      if (!measuring || !value || typeof value !== "object" || !("strategyRunLogs" in (value as object))) return realStringify(value, ...(rest as []));
      const start = performance.now();
      const text = realStringify(value, ...(rest as []));
      spent += performance.now() - start;
      count += 1;
      return text;
    }) as typeof JSON.stringify;
    const setItem = h.storage.setItem.bind(h.storage);
    h.storage.setItem = (key, value) => {
      const start = performance.now();
      setItem(key, value);
      if (measuring) spent += performance.now() - start;
    };
    h.host.handle("ibkr_execute_plan", (args) => {
      measuring = true;
      return fillEverythingNow(h, args);
    });
    setNow("2026-03-02T15:05:00.200Z");
    h.engine.schedulerTick();
    for (let i = 0; i < 400 && h.executes.length === 0 && h.engine.getView().executing === false; i += 1) await sleep(1);
    while (h.engine.getView().executing) await sleep(1);
    await sleep(20);
    JSON.stringify = realStringify;
    children = h.state().intents[0]?.children.length ?? 0;
    results.push(spent);
    writes = count;
    h.engine.dispose();
  }
  line(`run of ${children} child orders: persistence (${writes} writes)`, results);
}

function fillEverythingNow(h: RunHarness, args: Parameters<Parameters<RunHarness["host"]["handle"]>[1]>[0]) {
  const request = (args as { request: { intentId: string; localAccountHash: string; executionSession: "regular" } }).request;
  const onProgress = (args as { onProgress: { onmessage: (message: unknown) => void } }).onProgress;
  const intent = h.state().intents.find((candidate) => candidate.id === request.intentId);
  const now = new Date().toISOString();
  const orders = (intent?.children ?? []).map((child, index) => {
    const order = { childId: child.id, sequence: child.sequence, orderId: 100 + index, symbol: child.symbol, side: child.side, requestedQuantity: child.requestedQuantity, limitPrice: child.limitPrice, executionSession: "regular", route: "SMART", orderType: "LMT", message: null };
    onProgress.onmessage({ ...order, intentId: request.intentId, status: "Submitted", filledQuantity: 0, averageFillPrice: 0, at: now });
    onProgress.onmessage({ ...order, intentId: request.intentId, status: "Filled", filledQuantity: child.requestedQuantity, averageFillPrice: child.limitPrice, at: now });
    return { ...order, status: "Filled", filledQuantity: child.requestedQuantity, averageFillPrice: child.limitPrice, submittedAt: now, completedAt: now };
  });
  return { intentId: request.intentId, localAccountHash: request.localAccountHash, accountEnvironment: "paper", status: "filled", message: "done", sellOrders: orders.filter((o) => o.side === "sell"), buyOrders: orders.filter((o) => o.side === "buy"), startedAt: now, completedAt: now, executionSession: "regular" } as never;
}

async function main(): Promise<void> {
  await boundaryToExecute();
  const runs: number[] = [];
  for (let i = 0; i < 20; i += 1) runs.push(await boundaryToExecute());
  line("boundary tick -> ibkr_execute_plan (2 due, fakes at once)", runs);
  await schedulerTicks();
  await fullStateWrites();
  await runPersistence();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
