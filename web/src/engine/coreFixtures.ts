// Records for the tests of planning, gates, the ledger and the request: verified signals,
// allocations, snapshots and the demo account in the form the planner reads.

import { defaultRiskLimits } from "./allocations";
import type { BrokerQuote, BrokerSnapshot } from "./ports/host";
import type { Allocation, ExecutionSignal, RiskLimits } from "./model";

export function verifiedSignal(overrides: Partial<ExecutionSignal> = {}): ExecutionSignal {
  return {
    signalId: "sig_a",
    strategyId: "alpha",
    signalVersion: 2,
    sourceUpdatedAt: "2026-03-02T14:00:00Z",
    effectiveAt: "2026-03-02T14:30:00Z",
    expiresAt: "2026-03-03T21:00:00Z",
    market: "US_ETF",
    targetMode: "positions",
    targetPositions: [
      { symbol: "SPY", weight: 0.6 },
      { symbol: "TLT", weight: 0.35 },
    ],
    cashWeight: 0.05,
    allowedInstruments: ["SPY", "TLT", "SHV"],
    policyHash: "policy_5f1c",
    payloadHash: "00",
    signatureAlgorithm: "Ed25519",
    signatureKeyId: "signals-test-202601",
    signature: "c2ln",
    signatureVerified: true,
    revoked: false,
    ...overrides,
  };
}

export function betaSignal(overrides: Partial<ExecutionSignal> = {}): ExecutionSignal {
  return verifiedSignal({
    signalId: "sig_b",
    strategyId: "beta",
    targetPositions: [{ symbol: "QQQ", weight: 1 }],
    cashWeight: 0,
    allowedInstruments: ["QQQ"],
    ...overrides,
  });
}

export function allocation(strategyId: string, allocationPercent: number, overrides: Partial<Allocation> = {}): Allocation {
  return {
    strategyId,
    strategyName: `Strategy ${strategyId}`,
    brokerType: "ibkr",
    allocationPercent,
    enabled: true,
    automationEnabled: true,
    executionSession: "regular",
    executionTiming: "fixed",
    scheduledTime: "10:05",
    ...overrides,
  };
}

export const demoNow = Date.parse("2026-03-02T15:06:00.000Z");

export function quote(symbol: string, price: number | null, overrides: Partial<BrokerQuote> = {}): BrokerQuote {
  return { symbol, price, bid: null, ask: null, last: price, marketDataType: "realtime", asOf: new Date(demoNow - 72_000).toISOString(), ...overrides };
}

/** The demo paper account: net liquidation 125,000, cash 36,240, SPY 12, QQQ 25, TLT 20. */
export function demoSnapshot(overrides: Partial<BrokerSnapshot> = {}): BrokerSnapshot {
  return {
    brokerType: "ibkr",
    accountAlias: "IBKR Gateway Paper",
    localAccountHash: "acct_hash_ibkr_demo",
    accountEnvironment: "paper",
    netLiquidation: 125000,
    totalCashValue: 36240,
    positions: [
      { symbol: "SPY", quantity: 12, averageCost: 572.2 },
      { symbol: "QQQ", quantity: 25, averageCost: 510.4 },
      { symbol: "TLT", quantity: 20, averageCost: 91.1 },
    ],
    openOrders: [],
    openOrdersUnknown: false,
    quotes: [quote("SPY", 620.4), quote("QQQ", 575.15), quote("TLT", 92.2), quote("SHV", 110.32), quote("VIG", 205.7), quote("SCHD", 84.22)],
    quoteIssues: [],
    marketClock: { market: "US", isOpen: true, session: "regular" },
    fetchedAt: new Date(demoNow).toISOString(),
    ...overrides,
  };
}

export function limits(overrides: Partial<RiskLimits> = {}): RiskLimits {
  return { ...defaultRiskLimits, ...overrides };
}
