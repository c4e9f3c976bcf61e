// The rebalance planner: one broker's enabled allocations, one verified signal per strategy, the
// account snapshot and the risk limits become one merged plan for the whole account, stamped with a
// deterministic intent id. Pure: the same inputs always give the same plan.

import { compareStrategyIds } from "./allocations";
import type { BrokerPosition, BrokerQuote, BrokerSnapshot, BrokerType } from "./ports/host";
import { signalFor as signalOf } from "./signals";
import { sliceChildOrders, type OrderType, type PlannedChildOrder, type SlicingIssue } from "./slicing";
import { compareCodeUnits, jsonQuote, roundToDecimals } from "./values";
import type { Allocation, ExecutionSignal, PlanSide, RiskLimits } from "./model";

/** Shares within this distance of a whole number count as that number. */
export const wholeShareTolerance = 0.000001;
/** Reserve added to a delayed quote for a market order. */
export const marketOrderReservePercent = 3;
/** Tolerance of the minimum-notional comparison, in dollars. */
export const minimumNotionalTolerance = 0.01;

export type PlanReason = "missing_quote" | "within_drift" | "below_minimum_rebalance_notional" | "rebalance" | "whole_share_rounding";

export interface StrategyContribution {
  strategyId: string;
  strategyName: string;
  allocationPercent: number;
  targetWeight: number;
  targetNotional: number;
}

export interface PlanRow {
  symbol: string;
  side: PlanSide;
  quantity: number;
  quote: number;
  currentQuantity: number;
  currentNotional: number;
  targetQuantity: number;
  targetNotional: number;
  notional: number;
  /** Only on below-minimum holds. */
  suppressedNotional?: number;
  limitPrice: number;
  orderType: OrderType;
  reason: PlanReason;
  strategyContributions: StrategyContribution[];
}

export interface ExecutionPlan {
  intentId: string;
  allocationId: string;
  virtualCapital: number;
  deployableCapital: number;
  totalBuyNotional: number;
  totalSellNotional: number;
  rows: PlanRow[];
  childOrders: PlannedChildOrder[];
  estimatedPacingSeconds: number;
  slicingIssue: SlicingIssue | null;
  scheduledAt: string;
}

export interface PlanInput {
  userId: string;
  brokerType: BrokerType;
  account: BrokerSnapshot | null | undefined;
  signalsByStrategyId: Readonly<Record<string, ExecutionSignal | undefined>>;
  allocations: readonly Allocation[];
  executionSymbols?: readonly string[] | null;
  riskLimits: RiskLimits;
  scheduledAt: string;
}

/** The record hashed into the intent id; keys in this order. */
export interface IntentKey {
  userId: string;
  brokerType: string;
  localAccountHash: string;
  strategyId: string;
  signalId: string;
  allocationId: string;
  scheduledAt: string;
}

const intentKeyOrder: readonly (keyof IntentKey)[] = [
  "userId",
  "brokerType",
  "localAccountHash",
  "strategyId",
  "signalId",
  "allocationId",
  "scheduledAt",
];

export { compareCodeUnits };

/** A number in the shortest form that reads back as the same value, as JSON writes it. */
export function shortestNumber(value: number): string {
  return Number.isFinite(value) ? String(value) : "null";
}

/** The intent id of a key: 32-bit FNV-1a over the UTF-16 code units of the key's JSON text. */
export function makeIntentId(key: IntentKey): string {
  const text = `{${intentKeyOrder.map((name) => `${jsonQuote(name)}:${jsonQuote(String(key[name]))}`).join(",")}}`;
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `intent_${(hash >>> 0).toString(16).padStart(8, "0")}`;
}

/** Allocations with `enabled` and a percent above 0, ordered by strategy id. */
export function enabledAllocationsSorted(allocations: readonly Allocation[]): Allocation[] {
  return allocations
    .filter((a) => a.enabled === true && a.allocationPercent > 0)
    .sort((a, b) => compareStrategyIds(a.strategyId, b.strategyId));
}

/** The allocation key of a plan: each strategy with its percent, then the cash buffer. */
export function allocationKey(allocations: readonly Allocation[], cashBufferPercent: number): string {
  const strategies = enabledAllocationsSorted(allocations);
  const parts = strategies.map((a) => `${a.strategyId}:${shortestNumber(a.allocationPercent)}`);
  return `${parts.length > 0 ? parts.join("|") : "no-allocation"}:cash-buffer:${shortestNumber(cashBufferPercent)}`;
}

type SignalMap = Readonly<Record<string, ExecutionSignal | null | undefined>>;

/** Signals of a display plan: the adopted signal of each strategy, else its latest. */
export function selectPreviewSignals(
  allocations: readonly Allocation[],
  adopted: SignalMap,
  latest: SignalMap,
): Record<string, ExecutionSignal> {
  const result: Record<string, ExecutionSignal> = {};
  for (const allocation of enabledAllocationsSorted(allocations)) {
    const signal = signalOf(adopted, allocation.strategyId) ?? signalOf(latest, allocation.strategyId);
    if (signal) result[allocation.strategyId] = signal;
  }
  return result;
}

/** Symbols a due run may trade: every target symbol of the due strategies, before and after the refresh. */
export function collectExecutionSymbols(dueStrategyIds: readonly string[], previous: SignalMap, refreshed: SignalMap): string[] {
  const symbols = new Set<string>();
  for (const strategyId of dueStrategyIds) {
    for (const signal of [signalOf(previous, strategyId), signalOf(refreshed, strategyId)]) {
      if (!signal || !Array.isArray(signal.targetPositions)) continue;
      for (const position of signal.targetPositions) {
        const symbol = typeof position?.symbol === "string" ? position.symbol.trim().toUpperCase() : "";
        if (symbol) symbols.add(symbol);
      }
    }
  }
  return [...symbols].sort(compareCodeUnits);
}

/** Sum of quantity × limitPrice over the rows of one side. */
export function sideTotalNotional(rows: readonly Pick<PlanRow, "side" | "quantity" | "limitPrice">[], side: PlanSide): number {
  return rows.filter((row) => row.side === side).reduce((sum, row) => sum + row.quantity * row.limitPrice, 0);
}

/** Rounded to the cent, halves upward. */
export function roundCents(x: number): number {
  return roundToDecimals(x, 2);
}

/** The nearest whole number when x lies within the tolerance of it, else x truncated toward zero. */
export function roundShareDelta(x: number): number {
  const nearest = Math.round(x);
  const result = Math.abs(x - nearest) <= wholeShareTolerance ? nearest : Math.trunc(x);
  return result === 0 ? 0 : result;
}

/** The holding a row leaves behind once its order is done. */
export function expectedQuantityAfter(row: Pick<PlanRow, "side" | "quantity" | "currentQuantity">): number {
  if (row.side === "buy") return row.currentQuantity + row.quantity;
  if (row.side === "sell") return Math.max(0, row.currentQuantity - row.quantity);
  return row.currentQuantity;
}

/** A finite number above 0. */
export function isPositiveAmount(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

/**
 * Positions of the execution path count only stock. A position that names its security type counts
 * when that type is "STK"; a position without one (Longbridge holds US stocks only) counts as stock.
 */
export function isStockPosition(position: BrokerPosition): boolean {
  const record = position as unknown as Record<string, unknown>;
  const type = record.secType ?? record.securityType;
  return type === undefined || type === null || (typeof type === "string" && type.trim().toUpperCase() === "STK");
}

/** The snapshot's stock positions. */
export function stockPositions(account: Pick<BrokerSnapshot, "positions"> | null | undefined): BrokerPosition[] {
  return Array.isArray(account?.positions) ? account.positions.filter((p) => p && isStockPosition(p)) : [];
}

/** The snapshot's positions that are not stock. */
export function nonStockPositions(account: Pick<BrokerSnapshot, "positions"> | null | undefined): BrokerPosition[] {
  return Array.isArray(account?.positions) ? account.positions.filter((p) => p && !isStockPosition(p)) : [];
}

function findQuote(account: BrokerSnapshot, symbol: string): BrokerQuote | undefined {
  return Array.isArray(account.quotes) ? account.quotes.find((quote) => quote?.symbol === symbol) : undefined;
}

function filterOf(executionSymbols: readonly string[] | null | undefined): Set<string> | null {
  if (!Array.isArray(executionSymbols)) return null;
  const filter = new Set<string>();
  for (const entry of executionSymbols) {
    const symbol = typeof entry === "string" ? entry.trim().toUpperCase() : "";
    if (symbol) filter.add(symbol);
  }
  return filter;
}

/** Builds the merged rebalance plan of one broker account. Never fails. */
export function buildRebalancePlan(input: PlanInput): ExecutionPlan {
  const { account, riskLimits } = input;
  const strategies = enabledAllocationsSorted(input.allocations);
  const filter = filterOf(input.executionSymbols);
  const filterText = filter ? [...filter].sort(compareCodeUnits).join(",") : "all-symbols";

  const allocationId = allocationKey(strategies, riskLimits.cashBufferPercent);
  const signalPart =
    strategies.length > 0
      ? strategies.map((a) => `${a.strategyId}:${signalOf(input.signalsByStrategyId, a.strategyId)?.signalId ?? "no-signal"}`).join("|")
      : "no-signal";
  const strategyPart = `${strategies.map((a) => a.strategyId).join("+")}#${filterText}`;
  const intentId = makeIntentId({
    userId: input.userId,
    brokerType: input.brokerType,
    localAccountHash: account ? account.localAccountHash : "no-account",
    strategyId: strategyPart,
    signalId: signalPart,
    allocationId,
    scheduledAt: input.scheduledAt,
  });

  const netLiquidation = account && typeof account.netLiquidation === "number" && Number.isFinite(account.netLiquidation) ? account.netLiquidation : 0;
  const totalPercent = strategies.reduce((sum, a) => sum + a.allocationPercent, 0);
  const virtualCapital = account ? (netLiquidation * totalPercent) / 100 : 0;
  const bufferShare = 1 - riskLimits.cashBufferPercent / 100;
  const deployableCapital = virtualCapital * bufferShare;

  const empty: ExecutionPlan = {
    intentId,
    allocationId,
    virtualCapital,
    deployableCapital,
    totalBuyNotional: 0,
    totalSellNotional: 0,
    rows: [],
    childOrders: [],
    estimatedPacingSeconds: 0,
    slicingIssue: null,
    scheduledAt: input.scheduledAt,
  };
  if (!account || strategies.length === 0) return empty;
  const signals = strategies.map((a) => signalOf(input.signalsByStrategyId, a.strategyId));
  if (signals.some((signal) => !signal)) return empty;

  // Targets of every strategy, summed per symbol.
  let managed: Set<string>;
  if (filter) managed = filter;
  else {
    managed = new Set<string>();
    for (const signal of signals) {
      if (Array.isArray(signal!.allowedInstruments)) for (const symbol of signal!.allowedInstruments) managed.add(symbol);
    }
  }
  const targetNotional = new Map<string, number>();
  const contributions = new Map<string, StrategyContribution[]>();
  strategies.forEach((allocation, index) => {
    const signal = signals[index]!;
    const sleeve = ((netLiquidation * allocation.allocationPercent) / 100) * bufferShare;
    // A kept signal may come from storage: entries that are not a symbol with a finite weight are
    // left out here, and the signal gate refuses such a signal anyway.
    for (const position of Array.isArray(signal.targetPositions) ? signal.targetPositions : []) {
      if (!position || typeof position.symbol !== "string" || typeof position.weight !== "number" || !Number.isFinite(position.weight)) continue;
      if (filter && !filter.has(position.symbol)) continue;
      const contribution = sleeve * position.weight;
      targetNotional.set(position.symbol, (targetNotional.get(position.symbol) ?? 0) + contribution);
      const list = contributions.get(position.symbol) ?? [];
      list.push({
        strategyId: allocation.strategyId,
        strategyName: allocation.strategyName ?? allocation.strategyId,
        allocationPercent: allocation.allocationPercent,
        targetWeight: position.weight,
        targetNotional: contribution,
      });
      contributions.set(position.symbol, list);
    }
  });

  const positions = stockPositions(account);
  const symbols = new Set<string>(targetNotional.keys());
  for (const position of positions) {
    if (managed.has(position.symbol) && position.quantity > 0) symbols.add(position.symbol);
  }

  const band = riskLimits.limitPriceBandPercent / 100;
  const rows: PlanRow[] = [...symbols].sort(compareCodeUnits).map((symbol) => {
    const quote = findQuote(account, symbol);
    const position = positions.find((p) => p.symbol === symbol);
    const price = quote && isPositiveAmount(quote.price) ? quote.price : 0;
    const orderType: OrderType =
      input.brokerType === "ibkr" && account.marketClock?.session === "regular" && quote?.marketDataType === "delayed" ? "market" : "limit";
    const held = position && typeof position.quantity === "number" && Number.isFinite(position.quantity) ? position.quantity : 0;
    const currentQuantity = Math.max(0, held);
    const currentNotional = currentQuantity * price;
    const target = targetNotional.get(symbol) ?? 0;
    const targetQuantity = price > 0 ? Math.floor(target / price) : 0;
    const base = {
      symbol,
      quote: price,
      currentQuantity,
      currentNotional,
      targetQuantity,
      targetNotional: target,
      orderType,
      strategyContributions: contributions.get(symbol) ?? [],
    };
    const threshold = (target * riskLimits.driftPercent) / 100;
    if (price <= 0) return { ...base, side: "hold", quantity: 0, notional: 0, limitPrice: price, reason: "missing_quote" };
    if (Math.abs(target - currentNotional) < threshold) {
      return { ...base, side: "hold", quantity: 0, notional: 0, limitPrice: price, reason: "within_drift" };
    }
    const delta = roundShareDelta(targetQuantity - currentQuantity);
    const side: "buy" | "sell" = delta > 0 ? "buy" : "sell";
    const quantity = Math.abs(delta);
    const reservePrice = Math.ceil(price * (1 + marketOrderReservePercent / 100) * 100) / 100;
    const sellPrice = orderType === "market" ? reservePrice : roundCents(price * (1 - band));
    const protective = orderType === "market" ? reservePrice : side === "buy" ? roundCents(price * (1 + band)) : sellPrice;
    const tradeNotional = orderType === "market" ? quantity * protective : quantity * price;
    const valueAtQuote = quantity * price;
    const fullExit = side === "sell" && targetQuantity === 0;
    if (quantity > 0 && !fullExit && valueAtQuote + minimumNotionalTolerance < riskLimits.minimumRebalanceNotional) {
      return {
        ...base,
        side: "hold",
        quantity: 0,
        notional: 0,
        suppressedNotional: valueAtQuote,
        limitPrice: protective,
        reason: "below_minimum_rebalance_notional",
      };
    }
    if (quantity > 0) return { ...base, side, quantity, notional: tradeNotional, limitPrice: protective, reason: "rebalance" };
    return { ...base, side: "hold", quantity: 0, notional: 0, limitPrice: sellPrice, reason: "whole_share_rounding" };
  });

  const sliced = sliceChildOrders(intentId, rows, riskLimits);
  return {
    ...empty,
    totalBuyNotional: sideTotalNotional(rows, "buy"),
    totalSellNotional: sideTotalNotional(rows, "sell"),
    rows,
    childOrders: sliced.childOrders,
    estimatedPacingSeconds: sliced.estimatedPacingSeconds,
    slicingIssue: sliced.slicingIssue,
  };
}
