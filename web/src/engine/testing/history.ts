// Simulated months of automatic trading for the tests and the benchmark of the stored workspace:
// every trading day each strategy of each broker runs a settled batch of filled children, with the
// run-log entries such a run writes (some in Chinese, as a page in that language records them).

import { pruneIntentLedger } from "../ledger";
import { defaultLocalState } from "../state";
import type { ExecutionIntent, IntentChildOrder, LocalState, StrategyRunLog } from "../model";
import type { BrokerType } from "../ports/host";

export interface HistoryOptions {
  /** Calendar days of history before `endAt`; weekends have no runs. */
  days: number;
  /** Strategies on each broker, each running once a trading day. */
  strategiesPerBroker: number;
  /** Children of each batch. */
  children: number;
  /** The last day's runs are on the day before this instant. */
  endAt: number;
  /** Run-log entries written per batch (plan, each child's order entries, completion), capped by the log's own caps. */
  logEntriesPerBatch?: number;
  /** Seed of the quantities and prices. */
  seed?: number;
}

const dayMs = 24 * 60 * 60 * 1000;
const brokers: BrokerType[] = ["ibkr", "longbridge"];

/** Quantities and prices that differ from batch to batch and seed to seed, without randomness. */
function spread(seed: number, day: number, index: number, range: number): number {
  return Math.abs((seed * 2654435761 + Math.floor(day / dayMs) * 40503 + index * 7919) % range);
}

function iso(ms: number): string {
  return new Date(ms).toISOString();
}

function settledBatch(broker: BrokerType, strategyId: string, day: number, children: number, seed: number): ExecutionIntent {
  const at = iso(day);
  const done = iso(day + 90_000);
  const id = `intent_${broker}_${strategyId}_${day}`;
  const symbols = Array.from({ length: children }, (_, index) => `SYM${String(index).padStart(3, "0")}`);
  const childOrders: IntentChildOrder[] = symbols.map((symbol, index) => {
    const quantity = 1 + spread(seed, day, index, 400);
    const price = 20 + spread(seed + 1, day, index, 50_000) / 100;
    return {
      id: `${id}_child_${index + 1}`,
      sequence: index + 1,
      side: index % 3 === 0 ? "sell" : "buy",
      symbol,
      requestedQuantity: quantity,
      limitPrice: price,
      protectedNotional: Math.round(quantity * price * 100) / 100,
      orderType: "LMT",
      status: "filled",
      filledQuantity: quantity,
      averageFillPrice: price,
      brokerOrderId: broker === "ibkr" ? 1000 + index : `70${day}${index}`,
      submittedAt: at,
      completedAt: done,
      message: null,
      executionSession: "regular",
      route: "SMART",
      primaryExchange: "NASDAQ",
      contractId: 100000 + index,
    };
  });
  return {
    schemaVersion: 4,
    id,
    strategyId,
    signalId: `signal_${strategyId}_${day}`,
    brokerType: broker,
    executionSession: "regular",
    localAccountHash: `account_${broker}`,
    status: "filled",
    createdAt: at,
    updatedAt: done,
    startedAt: at,
    completedAt: done,
    scheduledAt: `${strategyId}@${at}`,
    totalBuyNotional: 50_000,
    totalSellNotional: 20_000,
    estimatedPacingSeconds: children,
    strategyContributions: [
      {
        strategyId,
        strategyName: `Strategy ${strategyId}`,
        signalId: `signal_${strategyId}_${day}`,
        allocationPercent: 20,
        targetMode: "weights",
        targetPositions: symbols.map((symbol) => ({ symbol, weight: Math.round((1 / children) * 10000) / 10000 })),
        cashWeight: 0,
      },
    ],
    targetRows: childOrders.map((child) => ({
      symbol: child.symbol,
      side: child.side,
      currentQuantity: 0,
      targetQuantity: child.requestedQuantity,
      expectedQuantity: child.requestedQuantity,
      requestedQuantity: child.requestedQuantity,
    })),
    riskSnapshot: { maxSingleOrderNotional: 25_000, minimumRebalanceNotional: 100, limitPriceBandPercent: 1, childOrderIntervalSeconds: 1 },
    children: childOrders,
    message: `${broker === "ibkr" ? "IBKR" : "Longbridge"} created ${children} order(s); Paper rebalance completed`,
  } as ExecutionIntent;
}

function batchEntries(intent: ExecutionIntent, count: number): StrategyRunLog[] {
  const day = Date.parse(intent.startedAt);
  const entries: StrategyRunLog[] = [];
  for (let index = 0; index < count; index += 1) {
    const child = intent.children[index % intent.children.length];
    entries.push({
      id: `strategy_log_${intent.id}_${index}`,
      strategyId: intent.strategyId,
      brokerType: intent.brokerType,
      at: iso(day + index * 1000),
      type: index === 0 ? "execution_plan_ready" : index === count - 1 ? "execution_completed" : "order_status",
      level: index === count - 1 ? "success" : "info",
      details:
        index === 0
          ? { message: `计划：买入 ${intent.children.length} 笔，合计 $50,000.00` }
          : { symbol: child.symbol, side: child.side, quantity: child.filledQuantity, price: child.averageFillPrice, orderId: child.brokerOrderId ?? 0 },
      executionIntentId: intent.id,
    } as StrategyRunLog);
  }
  return entries;
}

/** The runs of one trading day: its batches and their run-log entries. */
export interface DayOfRuns {
  day: number;
  intents: ExecutionIntent[];
  entries: StrategyRunLog[];
}

/** The trading days of the history, oldest first, each with its runs. */
export function* daysOfRuns(options: HistoryOptions): Generator<DayOfRuns> {
  const perBatch = options.logEntriesPerBatch ?? Math.min(options.children + 2, 12);
  const firstDay = Math.floor(options.endAt / dayMs) * dayMs - options.days * dayMs;
  for (let day = firstDay; day < firstDay + options.days * dayMs; day += dayMs) {
    const weekday = new Date(day).getUTCDay();
    if (weekday === 0 || weekday === 6) continue;
    const intents: ExecutionIntent[] = [];
    const entries: StrategyRunLog[] = [];
    for (const broker of brokers) {
      for (let index = 0; index < options.strategiesPerBroker; index += 1) {
        const strategyId = `${broker === "ibkr" ? "ib" : "lb"}-strategy-${index + 1}`;
        const intent = settledBatch(broker, strategyId, day + 15 * 60 * 60 * 1000 + 5 * 60 * 1000, options.children, options.seed ?? 1);
        intents.push(intent);
        entries.push(...batchEntries(intent, perBatch));
      }
    }
    yield { day, intents, entries };
  }
}

/**
 * A workspace with `days` days of history before `endAt`, newest first, as the page keeps it: the
 * ledger's batches cut to its count cap of settled ones, and the run log cut to the log's own caps
 * (500 per strategy, 2000 in all).
 */
export function simulatedHistory(options: HistoryOptions): LocalState {
  const intents: ExecutionIntent[] = [];
  const logs: StrategyRunLog[] = [];
  for (const day of daysOfRuns(options)) {
    intents.push(...day.intents);
    logs.push(...day.entries);
  }
  intents.reverse();
  // The page's own count cap of settled batches, as every write of a new batch applies it.
  const ledger = pruneIntentLedger(intents);
  logs.sort((a, b) => Date.parse(b.at) - Date.parse(a.at));
  const perStrategy = new Map<string, number>();
  const keptLogs: StrategyRunLog[] = [];
  for (const entry of logs) {
    const count = perStrategy.get(entry.strategyId) ?? 0;
    if (count >= 500) continue;
    perStrategy.set(entry.strategyId, count + 1);
    keptLogs.push(entry);
    if (keptLogs.length >= 2000) break;
  }
  return { ...defaultLocalState(options.endAt), ownerUserId: "user-history", locale: "en", intents: ledger, strategyRunLogs: keptLogs };
}
