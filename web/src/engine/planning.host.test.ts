import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { allocation, demoSnapshot, limits, quote, verifiedSignal } from "./coreFixtures";
import { buildRebalancePlan, expectedQuantityAfter } from "./planner";
import type { TradingSession } from "./ports/host";

// The planning cases that the host's plan checks are held to as well: the page's shares, prices
// and child orders for each input are written in the file, and the host's tests read the same file.
// KESTROVA_WRITE_PLANNING_FIXTURE=1 writes the page's results into it.
const fixture = fileURLToPath(new URL("../../../testing/planning/page_agreement.json", import.meta.url));

interface CaseInput {
  netLiquidation: number;
  totalCashValue: number;
  session: TradingSession;
  strategies: { allocationPercent: number; targets: { symbol: string; weight: number }[] }[];
  positions: { symbol: string; quantity: number }[];
  quotes: { symbol: string; price: number; marketDataType: "realtime" | "delayed" }[];
  executionSymbols: string[];
  cashBufferPercent: number;
  driftPercent: number;
  minimumRebalanceNotional: number;
  limitPriceBandPercent: number;
  maxSingleOrderNotional: number;
}

interface PlanningCase {
  name: string;
  input: CaseInput;
  expected?: unknown;
}

function pagePlan(input: CaseInput) {
  const signals = Object.fromEntries(
    input.strategies.map((strategy, index) => {
      const id = `strategy_${index + 1}`;
      const symbols = strategy.targets.map((target) => target.symbol);
      return [id, verifiedSignal({ signalId: `sig_${index + 1}`, strategyId: id, targetPositions: strategy.targets, allowedInstruments: symbols })];
    }),
  );
  const plan = buildRebalancePlan({
    userId: "user",
    brokerType: "ibkr",
    account: demoSnapshot({
      netLiquidation: input.netLiquidation,
      totalCashValue: input.totalCashValue,
      positions: input.positions.map((position) => ({ ...position, averageCost: 0 })),
      quotes: input.quotes.map((q) => quote(q.symbol, q.price, { marketDataType: q.marketDataType, session: input.session })),
      marketClock: { market: "US", isOpen: input.session === "regular", session: input.session },
    }),
    signalsByStrategyId: signals,
    allocations: input.strategies.map((strategy, index) => allocation(`strategy_${index + 1}`, strategy.allocationPercent)),
    executionSymbols: input.executionSymbols,
    riskLimits: limits({
      cashBufferPercent: input.cashBufferPercent,
      driftPercent: input.driftPercent,
      minimumRebalanceNotional: input.minimumRebalanceNotional,
      limitPriceBandPercent: input.limitPriceBandPercent,
      maxSingleOrderNotional: input.maxSingleOrderNotional,
    }),
    scheduledAt: "2026-03-02T15:05:00.000Z",
  });
  return {
    // What the page sends as the request's targets, and the holding each row leaves behind.
    requestTargets: plan.rows.filter((row) => row.quote > 0).map((row) => ({ symbol: row.symbol, targetQuantity: row.targetQuantity })),
    quantitiesAfter: plan.rows.filter((row) => row.quote > 0).map((row) => ({ symbol: row.symbol, quantity: expectedQuantityAfter(row) })),
    children: plan.childOrders.map((child) => ({ symbol: child.symbol, side: child.side, quantity: child.quantity, price: child.limitPrice, orderType: child.orderType })),
    slicingIssue: plan.slicingIssue,
  };
}

describe("planning cases shared with the host", () => {
  const cases = (JSON.parse(readFileSync(fixture, "utf8")) as { cases: PlanningCase[] }).cases;

  if (process.env.KESTROVA_WRITE_PLANNING_FIXTURE === "1") {
    const written = cases.map((entry) => ({ ...entry, expected: pagePlan(entry.input) }));
    writeFileSync(fixture, `{"cases": [\n${written.map((entry) => JSON.stringify(entry)).join(",\n")}\n]}\n`);
  }

  it.each(cases.map((entry) => [entry.name, entry] as const))("%s", (_name, entry) => {
    expect(pagePlan(entry.input)).toEqual(entry.expected);
  });

  it("covers trades on both sides, holds, market children and split targets", () => {
    const children = cases.flatMap((entry) => pagePlan(entry.input).children);
    expect(new Set(children.map((child) => `${child.side}:${child.orderType}`))).toEqual(new Set(["buy:limit", "sell:limit", "buy:market", "sell:market"]));
  });
});
