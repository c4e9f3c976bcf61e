// The strategy dialogs' rules as plain functions: the run log's filters, its New York day groups and
// execution records, and the deploy dialog's deployed set, capacity, pick and confirm rule.
import {
  allocationBrokerType,
  easternDateKey,
  isValidSessionTime,
  parseInstant,
  type Allocation,
  type BrokerType,
  type ExecutionIntent,
  type ExecutionSession,
  type StrategyRunLog,
} from "../../../engine";
import { formatLocale } from "../../../i18n/copy";

export type RunLogFilter = "all" | "configuration" | "signals" | "trading";

export const runLogFilters: readonly RunLogFilter[] = ["all", "configuration", "signals", "trading"];

function isSignalType(type: string): boolean {
  return type.startsWith("signal_");
}

function isTradingType(type: string): boolean {
  return type.startsWith("execution_") || type.startsWith("order_");
}

export function matchesRunLogFilter(entry: Pick<StrategyRunLog, "type">, filter: RunLogFilter): boolean {
  const type = String(entry.type);
  if (filter === "signals") return isSignalType(type);
  if (filter === "trading") return isTradingType(type);
  if (filter === "configuration") return !isSignalType(type) && !isTradingType(type);
  return true;
}

function timeOf(at: unknown): number {
  return parseInstant(at) ?? Number.NEGATIVE_INFINITY;
}

export interface RunLogDay {
  /** yyyy-mm-dd in New York. */
  key: string;
  entries: StrategyRunLog[];
}

/** The entries of the filter, newest first, grouped by New York date in order of their newest entry. */
export function runLogDays(entries: readonly StrategyRunLog[], filter: RunLogFilter): RunLogDay[] {
  const shown = entries.filter((entry) => matchesRunLogFilter(entry, filter)).sort((a, b) => timeOf(b.at) - timeOf(a.at));
  const days = new Map<string, RunLogDay>();
  for (const entry of shown) {
    const key = easternDateKey(entry.at) ?? "";
    let day = days.get(key);
    if (!day) {
      day = { key, entries: [] };
      days.set(key, day);
    }
    day.entries.push(entry);
  }
  return [...days.values()];
}

/** Whether a batch involves the strategy: its contributions name it, else its "+"-joined strategy id does. */
export function intentInvolvesStrategy(intent: Pick<ExecutionIntent, "strategyContributions" | "strategyId">, strategyId: string): boolean {
  if (Array.isArray(intent.strategyContributions)) return intent.strategyContributions.some((c) => c.strategyId === strategyId);
  return String(intent.strategyId ?? "").split("+").includes(strategyId);
}

/** The execution records of the run log: only under "trading", newest update first. */
export function runLogExecutions(intents: readonly ExecutionIntent[], strategyId: string, filter: RunLogFilter): ExecutionIntent[] {
  if (filter !== "trading") return [];
  return intents.filter((intent) => intentInvolvesStrategy(intent, strategyId)).sort((a, b) => timeOf(b.updatedAt) - timeOf(a.updatedAt));
}

/** A New York day key as weekday, year, month and day in the language's form. */
export function runLogDayLabel(key: string, locale: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!match) return key;
  // Noon UTC of that calendar day is the same calendar day in New York.
  const noon = Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]), 12);
  return new Intl.DateTimeFormat(formatLocale(locale), { timeZone: "UTC", weekday: "short", year: "numeric", month: "short", day: "numeric" }).format(noon);
}

// ---- Deploy dialog ------------------------------------------------------------------------------

function activeOn(allocations: readonly Allocation[], brokerType: BrokerType): Allocation[] {
  return allocations.filter((a) => allocationBrokerType(a) === brokerType && a.enabled && a.allocationPercent > 0);
}

/** Ids of the strategies deployed (enabled above 0 %) on the broker. */
export function deployedStrategyIds(allocations: readonly Allocation[], brokerType: BrokerType): Set<string> {
  return new Set(activeOn(allocations, brokerType).map((a) => a.strategyId));
}

/** The percent used on the broker and what remains of 100. */
export function brokerCapacity(allocations: readonly Allocation[], brokerType: BrokerType): { used: number; remaining: number } {
  const used = activeOn(allocations, brokerType).reduce((sum, a) => sum + a.allocationPercent, 0);
  return { used, remaining: Math.max(0, 100 - used) };
}

export interface PickableStrategy {
  id: string;
  name: string;
  executionAvailable: boolean;
}

/** Strategies whose name and id contain the trimmed, lower-cased search. */
export function visibleDeployStrategies<T extends PickableStrategy>(strategies: readonly T[], search: string): T[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return [...strategies];
  return strategies.filter((strategy) => `${strategy.name} ${strategy.id}`.toLowerCase().includes(needle));
}

/** The explicitly picked strategy when visible, else the first visible one that is executable and not deployed. */
export function pickedStrategy<T extends PickableStrategy>(visible: readonly T[], explicitId: string | null, deployed: ReadonlySet<string>): T | null {
  const explicit = explicitId === null ? undefined : visible.find((strategy) => strategy.id === explicitId);
  if (explicit) return explicit;
  return visible.find((strategy) => isPickable(strategy, deployed)) ?? null;
}

/** The allocation after the remaining capacity changed: min(allocation, or 1 when 0, remaining). */
export function allocationForCapacity(allocation: number, remaining: number): number {
  return Math.min(allocation === 0 ? 1 : allocation, remaining);
}

export function isValidDeployAllocation(allocation: number, remaining: number): boolean {
  return Number.isFinite(allocation) && allocation >= 0.01 && allocation <= remaining;
}

export interface DeployConfirmInput {
  picked: PickableStrategy | null;
  /** Ids deployed on the chosen broker. */
  deployed: ReadonlySet<string>;
  brokerConnected: boolean;
  allocation: number;
  remaining: number;
  session: ExecutionSession;
  time: string;
}

/** Whether the strategy's row can be picked: it can execute and is not deployed on the chosen broker. */
export function isPickable(strategy: PickableStrategy, deployed: ReadonlySet<string>): boolean {
  return strategy.executionAvailable && !deployed.has(strategy.id);
}

/**
 * Confirming needs a pickable strategy: one picked on another broker stays picked after a switch to
 * a broker where it is deployed already, and confirming would replace that allocation whole.
 */
export function canConfirmDeploy(input: DeployConfirmInput): boolean {
  return (
    input.picked !== null &&
    isPickable(input.picked, input.deployed) &&
    input.brokerConnected &&
    isValidDeployAllocation(input.allocation, input.remaining) &&
    isValidSessionTime(input.time, input.session)
  );
}
