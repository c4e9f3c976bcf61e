// Time to plan and gate one account of 20 strategies over 30 symbols: the work the page repeats for
// its preview on every change and once more right before each run. Prints figures, asserts nothing.

import { defaultRiskLimits, type Allocation } from "../../web/src/engine/allocations";
import { evaluatePreflightGates } from "../../web/src/engine/gates";
import { buildRebalancePlan } from "../../web/src/engine/planner";
import type { BrokerSnapshot } from "../../web/src/engine/ports/host";
import type { ExecutionSignal } from "../../web/src/engine/signals";

const now = Date.parse("2026-03-02T15:06:00.000Z");
const symbols = Array.from({ length: 30 }, (_, i) => `S${String(i).padStart(2, "0")}`);
const strategyIds = Array.from({ length: 20 }, (_, i) => `strategy_${String(i).padStart(2, "0")}`);

const allocations: Allocation[] = strategyIds.map((strategyId) => ({
  strategyId,
  strategyName: strategyId,
  brokerType: "ibkr",
  allocationPercent: 4.5,
  enabled: true,
  automationEnabled: true,
  executionSession: "regular",
  executionTiming: "fixed",
  scheduledTime: "10:05",
}));

const signals: Record<string, ExecutionSignal> = Object.fromEntries(
  strategyIds.map((strategyId, i) => {
    const targets = [0, 1, 2, 3, 4].map((k) => symbols[(i + k * 3) % 30]);
    const signal: ExecutionSignal = {
      signalId: `sig_${strategyId}`,
      strategyId,
      signalVersion: 2,
      sourceUpdatedAt: "2026-03-02T14:00:00Z",
      effectiveAt: "2026-03-02T14:30:00Z",
      expiresAt: "2026-03-03T21:00:00Z",
      market: "US_ETF",
      targetMode: "positions",
      targetPositions: targets.map((symbol) => ({ symbol, weight: 0.19 })),
      cashWeight: 0.05,
      allowedInstruments: [...targets, symbols[(i + 1) % 30]].filter((s, k, all) => all.indexOf(s) === k),
      policyHash: "policy",
      payloadHash: "00",
      signatureAlgorithm: "Ed25519",
      signatureKeyId: "k",
      signature: "s",
      signatureVerified: true,
      revoked: false,
    };
    return [strategyId, signal];
  }),
);

const account: BrokerSnapshot = {
  brokerType: "ibkr",
  accountAlias: "bench",
  localAccountHash: "acct_bench",
  accountEnvironment: "paper",
  netLiquidation: 10_000_000,
  totalCashValue: 9_000_000,
  positions: symbols.filter((_, i) => i % 2 === 0).map((symbol, i) => ({ symbol, quantity: 500 + i * 37 })),
  openOrders: [],
  openOrdersUnknown: false,
  quotes: symbols.map((symbol, i) => ({
    symbol,
    price: 40 + i * 13.37,
    bid: null,
    ask: null,
    last: 40 + i * 13.37,
    marketDataType: "realtime",
    asOf: new Date(now - 30_000).toISOString(),
  })),
  marketClock: { isOpen: true, session: "regular" },
  fetchedAt: new Date(now).toISOString(),
};

const riskLimits = { ...defaultRiskLimits, maxSingleOrderNotional: 50_000 };
const selected = strategyIds.map((id) => ({ id, executionAvailable: true }));
const killSwitch = { globalExecutionDisabled: false, disabledStrategyIds: [], revokedSignalIds: [], minClientVersion: "0.2.0" };

function plan() {
  return buildRebalancePlan({
    userId: "bench",
    brokerType: "ibkr",
    account,
    signalsByStrategyId: signals,
    allocations,
    riskLimits,
    scheduledAt: "2026-03-02T15:05:00.000Z",
  });
}

function gates(p: ReturnType<typeof plan>) {
  return evaluatePreflightGates({
    now,
    authenticated: true,
    brokerConnected: true,
    selectedStrategies: selected,
    signalsByStrategyId: signals,
    killSwitch,
    account,
    allocations,
    riskLimits,
    plan: p,
    existingIntentIds: Array.from({ length: 300 }, (_, i) => `intent_${i}`),
    unresolvedAccountBatch: false,
    executionMode: "scheduled_automatic",
    liveExecutionEnabled: true,
  });
}

function measure(name: string, runs: number, body: () => unknown): void {
  for (let i = 0; i < 200; i += 1) body();
  const times: number[] = [];
  for (let i = 0; i < runs; i += 1) {
    const start = performance.now();
    body();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(`${name.padEnd(34)} median ${(at(0.5) * 1000).toFixed(1).padStart(8)} µs   p90 ${(at(0.9) * 1000).toFixed(1).padStart(8)} µs   runs ${runs}`);
}

const sample = plan();
const sampleGates = gates(sample);
console.log(
  `20 strategies, 30 symbols: ${sample.rows.length} rows, ${sample.childOrders.length} child orders, ` +
    `gates not passing: ${sampleGates.filter((g) => g.status !== "pass").map((g) => `${g.id} (${g.status})`).join(", ") || "none"}`,
);
measure("plan (buildRebalancePlan)", 5000, plan);
measure("gates (evaluatePreflightGates)", 5000, () => gates(sample));
measure("plan and gate", 5000, () => gates(plan()));
