// Figures of the engine's hot paths: the scheduler judges every allocation every 5 s, every signal
// of an execution-context answer is verified, and every page start loads the stored workspace
// twice. Prints, asserts nothing.
import { bench, describe } from "vitest";
import { isTradingDay } from "./calendar";
import { currentBoundary, scheduleState } from "./schedule";
import { canonicalSignalPayload, verifyExecutionSignal, type TrustedSignalKeys } from "./signals";
import { normalizeLocalState } from "./state";
import { sampleV3Signal, signTestSignal, testTrustedKeys } from "./testing/signing";
import type { SignedExecutionSignal } from "./model";

const now = Date.parse("2026-11-27T19:00:00Z");
let signal: SignedExecutionSignal | undefined;
let keys: TrustedSignalKeys | undefined;

describe("calendar and schedules", () => {
  bench("isTradingDay", () => {
    isTradingDay({ year: 2026, month: 12, day: 31 });
  });
  bench("currentBoundary regular 15:55", () => {
    currentBoundary("15:55", now, "regular");
  });
  bench("scheduleState overnight 20:30", () => {
    scheduleState("20:30", now, "overnight", "2026-11-25T01:30:00.000Z");
  });
});

describe("signals", () => {
  bench("canonicalSignalPayload v3", () => {
    canonicalSignalPayload(sampleV3Signal() as SignedExecutionSignal);
  });
  bench(
    "verifyExecutionSignal v3",
    async () => {
      await verifyExecutionSignal(signal!, keys!);
    },
    {
      setup: async () => {
        signal ??= await signTestSignal(sampleV3Signal());
        keys ??= await testTrustedKeys();
      },
    },
  );
});

/** A full stored workspace: 300 intents of 6 children, 100 outcomes, 2000 run-log entries, 250 audit events. */
function largeStoredWorkspace(): string {
  const at = (seconds: number) => new Date(now - seconds * 1000).toISOString();
  const intents = Array.from({ length: 300 }, (_, i) => ({
    schemaVersion: 4,
    id: `intent_${i.toString(16).padStart(8, "0")}`,
    strategyId: "alpha+beta",
    signalId: "s1+s2",
    brokerType: "ibkr",
    executionSession: "regular",
    localAccountHash: "acct",
    status: i === 0 ? "submitted" : "filled",
    createdAt: at(i * 86_400),
    updatedAt: at(i * 86_400 - 60),
    startedAt: at(i * 86_400),
    completedAt: at(i * 86_400 - 60),
    scheduledAt: "alpha@x",
    totalBuyNotional: 1000,
    totalSellNotional: 0,
    estimatedPacingSeconds: 10,
    strategyContributions: [{ strategyId: "alpha" }, { strategyId: "beta" }],
    targetRows: [],
    riskSnapshot: {},
    children: Array.from({ length: 6 }, (_, c) => ({
      id: `c${c}`, sequence: c + 1, side: "buy", symbol: `S${c}`, requestedQuantity: 10, limitPrice: 100, protectedNotional: 1000,
      orderType: "LMT", status: "filled", filledQuantity: 10, averageFillPrice: 100, brokerOrderId: i * 10 + c, completedAt: at(i * 86_400 - 30),
    })),
  }));
  const outcomes = Array.from({ length: 100 }, (_, i) => ({
    id: `ibkr:alpha@${at(i * 86_400)}`, brokerType: "ibkr", boundaryIds: [`alpha@${at(i * 86_400)}`], strategyIds: ["alpha"],
    status: "submitted", recordedAt: at(i * 86_400), message: "Submitted to the broker",
  }));
  const strategyRunLogs = Array.from({ length: 2000 }, (_, i) => ({
    id: `strategy_log_${i}`, strategyId: `s${i % 8}`, brokerType: "ibkr", at: at(i * 60), type: "order_status", level: "success",
    details: { symbol: "SPY", side: "buy", quantity: 10, filledQuantity: 10, averageFillPrice: 512.3, limitPrice: 512.34, orderType: "LMT", orderId: i, status: "Filled", mergedPortfolio: false },
  }));
  const auditEvents = Array.from({ length: 250 }, (_, i) => ({ id: `audit_${i}`, at: at(i), level: "info", message: `event ${i}` }));
  return JSON.stringify({ ownerUserId: "u1", intents, automaticRunOutcomes: outcomes, strategyRunLogs, auditEvents });
}

describe("workspace loading", () => {
  const stored = largeStoredWorkspace();
  const withoutLogs = JSON.stringify({ ...JSON.parse(stored), strategyRunLogs: [] });
  bench("normalizeLocalState, full workspace", () => {
    normalizeLocalState(JSON.parse(stored), now);
  });
  bench("normalizeLocalState, run log rebuilt from 300 intents", () => {
    normalizeLocalState(JSON.parse(withoutLogs), now);
  });
});
