// The portfolio simulation's arithmetic: a fixed-weight mix of published research curves, the
// window rebased to 100, its metrics, the composer's weight rules and the view's number formats.
import type { PublicStrategy, SeriesPoint } from "../../api/records";

export interface SimulationAllocation {
  strategyId: string;
  weightPercent: number;
}

export interface SimulationPoint {
  date: string;
  /** Portfolio index, 100 at the first common date. */
  equityValue: number;
  /** Fraction; 0 for the first point. */
  dailyReturn: number;
  /** Fraction at or below 0. */
  drawdownValue: number;
}

export type SimulationResult =
  | { status: "empty" | "overweight"; totalWeightPercent: number }
  | { status: "missing_series" | "insufficient_history"; totalWeightPercent: number; missingStrategyIds: string[] }
  | {
      status: "ready";
      totalWeightPercent: number;
      points: SimulationPoint[];
      startDate: string;
      endDate: string;
      cashWeightPercent: number;
    };

export interface SimulationMetrics {
  totalReturn: number;
  annualizedReturn: number;
  maxDrawdown: number;
  latestDailyReturn: number;
  positiveDayRatio: number;
  volatility: number;
}

type SeriesLike = readonly Pick<SeriesPoint, "date" | "equityValue">[];

const overweightTolerance = 0.00000001;

/** A total above 100 % (beyond a rounding tolerance) is never simulated. */
export function isOverweight(totalWeightPercent: number): boolean {
  return totalWeightPercent > 100 + overweightTolerance;
}
const isoDate = /^\d{4}-\d{2}-\d{2}$/;

function validSeries(series: SeriesLike | null | undefined): Map<string, number> | null {
  if (!series || series.length < 2) return null;
  const sorted = [...series].sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
  const byDate = new Map<string, number>();
  for (const point of sorted) {
    if (typeof point.date !== "string" || !isoDate.test(point.date)) continue;
    if (typeof point.equityValue !== "number" || !Number.isFinite(point.equityValue) || point.equityValue <= 0) continue;
    byDate.set(point.date, point.equityValue);
  }
  return byDate.size < 2 ? null : byDate;
}

/**
 * The mix rebalanced to its fixed weights on every common date; the unallocated share earns
 * nothing, and a date missing from any series is skipped (the next return spans the gap).
 */
export function simulatePortfolio(
  allocations: readonly SimulationAllocation[],
  seriesByStrategyId: Readonly<Record<string, SeriesLike | null | undefined>>,
): SimulationResult {
  const kept = allocations.filter((entry) => Number.isFinite(entry.weightPercent) && entry.weightPercent > 0);
  const totalWeightPercent = kept.reduce((sum, entry) => sum + entry.weightPercent, 0);
  if (kept.length === 0) return { status: "empty", totalWeightPercent };
  if (isOverweight(totalWeightPercent)) return { status: "overweight", totalWeightPercent };

  const equities: Map<string, number>[] = [];
  const missing: string[] = [];
  for (const entry of kept) {
    const own = Object.prototype.hasOwnProperty.call(seriesByStrategyId, entry.strategyId) ? seriesByStrategyId[entry.strategyId] : undefined;
    const byDate = validSeries(own);
    if (byDate === null) missing.push(entry.strategyId);
    else equities.push(byDate);
  }
  if (missing.length > 0) return { status: "missing_series", totalWeightPercent, missingStrategyIds: missing };

  const commonDates = [...equities[0].keys()].filter((date) => equities.every((byDate) => byDate.has(date))).sort();
  if (commonDates.length < 2) {
    return { status: "insufficient_history", totalWeightPercent, missingStrategyIds: kept.map((entry) => entry.strategyId) };
  }

  const points: SimulationPoint[] = [{ date: commonDates[0], equityValue: 100, dailyReturn: 0, drawdownValue: 0 }];
  let equity = 100;
  let peak = 100;
  for (let index = 1; index < commonDates.length; index += 1) {
    const date = commonDates[index];
    const previous = commonDates[index - 1];
    let dailyReturn = 0;
    kept.forEach((entry, position) => {
      const now = equities[position].get(date);
      const before = equities[position].get(previous);
      if (now === undefined || before === undefined) return;
      dailyReturn += (entry.weightPercent / 100) * (now / before - 1);
    });
    equity *= 1 + dailyReturn;
    peak = Math.max(peak, equity);
    points.push({ date, equityValue: equity, dailyReturn, drawdownValue: equity / peak - 1 });
  }
  return {
    status: "ready",
    totalWeightPercent,
    points,
    startDate: points[0].date,
    endDate: points[points.length - 1].date,
    cashWeightPercent: Math.max(0, 100 - totalWeightPercent),
  };
}

/** The identity of a result: a new identity resets the window. */
export function simulationIdentity(result: SimulationResult): string {
  if (result.status !== "ready") return result.status;
  return `${result.points.length}:${result.startDate}:${result.endDate}`;
}

/** Points start..end (rounded, kept in range, at least two when there are two), rebased to 100. */
export function rebaseWindow(points: readonly SimulationPoint[], start: number, end: number): SimulationPoint[] {
  const n = points.length;
  if (n === 0) return [];
  const last = Math.min(Math.max(Math.round(end), 1), n - 1);
  const first = Math.min(Math.max(Math.round(start), 0), Math.max(last - 1, 0));
  const taken = points.slice(first, last + 1);
  const base = taken[0]?.equityValue ?? 100;
  let peak = 100;
  return taken.map((point, index) => {
    const equityValue = (point.equityValue / base) * 100;
    peak = Math.max(peak, equityValue);
    return {
      date: point.date,
      equityValue,
      dailyReturn: index === 0 ? 0 : point.dailyReturn,
      drawdownValue: equityValue / peak - 1,
    };
  });
}

const tradingDaysPerYear = 252;

export function simulationMetrics(points: readonly SimulationPoint[]): SimulationMetrics {
  if (points.length < 2) {
    return { totalReturn: 0, annualizedReturn: 0, maxDrawdown: 0, latestDailyReturn: 0, positiveDayRatio: 0, volatility: 0 };
  }
  const returns = points.slice(1).map((point) => point.dailyReturn);
  const k = returns.length;
  const mean = returns.reduce((sum, value) => sum + value, 0) / k;
  const variance = returns.reduce((sum, value) => sum + (value - mean) ** 2, 0) / Math.max(k - 1, 1);
  const totalReturn = points[points.length - 1].equityValue / points[0].equityValue - 1;
  return {
    totalReturn,
    annualizedReturn: (1 + totalReturn) ** (tradingDaysPerYear / k) - 1,
    maxDrawdown: points.reduce((lowest, point) => Math.min(lowest, point.drawdownValue), 0),
    latestDailyReturn: returns[k - 1],
    positiveDayRatio: returns.filter((value) => value > 0).length / Math.max(k, 1),
    volatility: Math.sqrt(variance) * Math.sqrt(tradingDaysPerYear),
  };
}

/** A strategy's own return between two dates of its series (exact dates); null when either is missing or 0. */
export function strategyPeriodReturn(series: SeriesLike | null | undefined, startDate: string, endDate: string): number | null {
  if (!series) return null;
  let startValue: number | undefined;
  let endValue: number | undefined;
  for (const point of series) {
    if (point.date === startDate) startValue = point.equityValue;
    if (point.date === endDate) endValue = point.equityValue;
  }
  if (!startValue || !endValue || !Number.isFinite(startValue) || !Number.isFinite(endValue)) return null;
  return endValue / startValue - 1;
}

// ---- Composer ---------------------------------------------------------------------------------

export type Weights = Record<string, number>;

/** 100; 60 and 40; 50, 30 and 20 for the first three of the given strategies. */
export function defaultWeights(strategies: readonly Pick<PublicStrategy, "id">[]): Weights {
  const shares = strategies.length === 1 ? [100] : strategies.length === 2 ? [60, 40] : [50, 30, 20];
  const weights: Weights = {};
  strategies.slice(0, 3).forEach((strategy, index) => {
    weights[strategy.id] = shares[index];
  });
  return weights;
}

/** The workspace's positive allocations of listed strategies, else the default mix. */
export function initialWeights(strategies: readonly Pick<PublicStrategy, "id">[], workspaceAllocations: readonly SimulationAllocation[]): Weights {
  const listed = new Set(strategies.map((strategy) => strategy.id));
  const weights: Weights = {};
  for (const allocation of workspaceAllocations) {
    if (listed.has(allocation.strategyId) && allocation.weightPercent > 0) weights[allocation.strategyId] = allocation.weightPercent;
  }
  return Object.keys(weights).length > 0 ? weights : defaultWeights(strategies);
}

/** The key that tells a change of the workspace's allocations. */
export function allocationsKey(allocations: readonly SimulationAllocation[]): string {
  return allocations.map((allocation) => `${allocation.strategyId}:${allocation.weightPercent}`).join("|");
}

export function hasPositiveWeight(weights: Weights): boolean {
  return Object.values(weights).some((weight) => weight > 0);
}

export function positiveWeightTotal(weights: Weights): number {
  return Object.values(weights).reduce((sum, weight) => (weight > 0 ? sum + weight : sum), 0);
}

/** A typed weight: a finite number clamped to [0, 100]; anything else is 0. */
export function typedWeight(value: unknown): number {
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : Number.NaN;
  return Number.isFinite(number) ? Math.min(Math.max(number, 0), 100) : 0;
}

/** Selecting gives min(25, max(10, what is left of 100)); deselecting gives 0. */
export function toggledWeights(weights: Weights, strategyId: string): Weights {
  const selected = (weights[strategyId] ?? 0) > 0;
  const next = selected ? 0 : Math.min(25, Math.max(10, 100 - positiveWeightTotal(weights)));
  return { ...weights, [strategyId]: next };
}

/** Equal shares of one decimal over the selected ids (or the first three listed), the last taking the rest. */
export function equalWeights(selectedIds: readonly string[], strategies: readonly Pick<PublicStrategy, "id">[]): Weights | null {
  const ids = selectedIds.length > 0 ? [...selectedIds] : strategies.slice(0, 3).map((strategy) => strategy.id);
  if (ids.length === 0) return null;
  const share = Math.floor(1000 / ids.length) / 10;
  const weights: Weights = {};
  ids.forEach((id, index) => {
    weights[id] = index === ids.length - 1 ? Math.round((100 - share * (ids.length - 1)) * 10) / 10 : share;
  });
  return weights;
}

/** The listed strategies, in catalog order, whose weight is above 0. */
export function selectedStrategies<T extends Pick<PublicStrategy, "id">>(strategies: readonly T[], weights: Weights): T[] {
  return strategies.filter((strategy) => (weights[strategy.id] ?? 0) > 0);
}

/** Strategies whose name, category and market contain the trimmed, lower-cased search text. */
export function searchStrategies<T extends Pick<PublicStrategy, "name" | "category" | "market">>(strategies: readonly T[], search: string): T[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return [...strategies];
  return strategies.filter((strategy) => `${strategy.name} ${strategy.category} ${strategy.market}`.toLowerCase().includes(needle));
}

/** The theme colour of the strategy at this position among the selected ones, cycling after six. */
export function strategyColor(position: number): string {
  return `var(--simulation-strategy-${(((position % 6) + 6) % 6) + 1})`;
}

// ---- Window -----------------------------------------------------------------------------------

/** Start in [0, max(last − 1, 0)], end in [start + 1, last]. */
export function clampSimulationWindow(window: { start: number; end: number }, last: number): { start: number; end: number } {
  const start = Math.min(Math.max(window.start, 0), Math.max(last - 1, 0));
  const end = Math.min(Math.max(window.end, start + 1), last);
  return { start, end };
}

// ---- Formats ----------------------------------------------------------------------------------

/** 50% or 33.3%: no decimal when whole, else one. */
export function weightPercentText(percent: number): string {
  if (!Number.isFinite(percent)) return "--";
  return `${Number.isInteger(percent) ? String(percent) : percent.toFixed(1)}%`;
}

/** A fraction as a percent with two decimals, "+" before positive values; |value| below 0.0000005 is 0. */
export function signedPercent(fraction: number): string {
  if (!Number.isFinite(fraction)) return "--";
  const value = Math.abs(fraction) < 0.0000005 ? 0 : fraction;
  return `${value > 0 ? "+" : ""}${(value * 100).toFixed(2)}%`;
}

/** A fraction as a percent with one decimal and no sign mark. */
export function fractionPercentText(fraction: number): string {
  if (!Number.isFinite(fraction)) return "--";
  return `${(fraction * 100).toFixed(1)}%`;
}
