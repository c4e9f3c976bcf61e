// Allocations of strategies to broker accounts and the workspace's local risk limits: records,
// defaults, session windows, the capacity rule and the normalisation of stored values. Every helper
// returns a new list or record and leaves its arguments untouched.

import type { BrokerSnapshot, BrokerType, TradingSession } from "./ports/host";
import { isIsoTime } from "./time";
import { isRecord } from "./values";
import type { Allocation, ExecutionSession, ExecutionTiming, RiskLimits } from "./model";

export const defaultRiskLimits: Readonly<RiskLimits> = Object.freeze({
  maxAllocationPercent: 100,
  maxSingleOrderNotional: 15_000,
  minimumRebalanceNotional: 500,
  cashBufferPercent: 2,
  driftPercent: 1,
  limitPriceBandPercent: 0.3,
  childOrderIntervalSeconds: 5,
});

/** Version of the stored risk settings written by this page. */
export const currentRiskSettingsVersion = 3;

/** The smallest percentage an edit can set. */
export const minimumAllocationPercent = 0.01;

/** Window of each session in minutes of the New York day, and its default time. */
export const sessionWindows: Readonly<Record<ExecutionSession, { defaultTime: string; contains: (minute: number) => boolean }>> = {
  pre_market: { defaultTime: "08:00", contains: (m) => m >= 240 && m < 570 },
  regular: { defaultTime: "11:00", contains: (m) => m >= 570 && m < 960 },
  after_hours: { defaultTime: "16:30", contains: (m) => m >= 960 && m < 1200 },
  overnight: { defaultTime: "20:30", contains: (m) => m >= 1200 || m < 230 },
};

function isSession(value: unknown): value is ExecutionSession {
  return value === "pre_market" || value === "regular" || value === "after_hours" || value === "overnight";
}

/** The broker an allocation trades; a stored allocation without one belongs to IBKR. */
export function allocationBrokerType(allocation: Pick<Allocation, "brokerType">): BrokerType {
  return allocation.brokerType ?? "ibkr";
}

/** The session an allocation runs in; "regular" when it has none. */
export function allocationSession(allocation: Pick<Allocation, "executionSession">): ExecutionSession {
  return allocation.executionSession ?? "regular";
}

/** The number clamped to 0..100; 0 when not finite. */
export function clampPercent(value: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

/** Percent still free on a broker for a strategy: 100 minus the other enabled allocations there. */
export function remainingAllocationCapacity(allocations: readonly Allocation[], brokerType: BrokerType, strategyId: string): number {
  const used = allocations
    .filter((a) => allocationBrokerType(a) === brokerType && a.enabled && a.strategyId !== strategyId)
    .reduce((sum, a) => sum + clampPercent(a.allocationPercent), 0);
  return Math.max(0, 100 - used);
}

/** The percent that may be set: within the capacity and at least the minimum. */
export function clampAllocationPercent(requested: number, capacity: number): number {
  if (!(capacity > 0)) return 0;
  const value = typeof requested === "number" && Number.isFinite(requested) ? requested : minimumAllocationPercent;
  return Math.max(minimumAllocationPercent, Math.min(value, capacity));
}

/** The default time of a session; "11:00" for anything that is no session. */
export function defaultSessionTime(session: unknown): string {
  return isSession(session) ? sessionWindows[session].defaultTime : "11:00";
}

/** True for HH:MM inside the session's window. */
export function isValidSessionTime(text: unknown, session: unknown): boolean {
  if (typeof text !== "string" || !/^\d{2}:\d{2}$/.test(text) || !isSession(session)) return false;
  const hour = Number(text.slice(0, 2));
  const minute = Number(text.slice(3));
  if (hour > 23 || minute > 59) return false;
  return sessionWindows[session].contains(hour * 60 + minute);
}

/** A number typed into an allocation field, or null for blank or non-numeric text. */
export function parseAllocationInput(text: string): number | null {
  if (typeof text !== "string" || !text.trim()) return null;
  const value = Number(text.trim());
  return Number.isFinite(value) ? value : null;
}

export interface PortfolioEntry {
  strategyId: string;
  percent: number;
  strategyName?: string;
}

/**
 * Replaces a broker's allocations by a portfolio: the other broker's allocations first, then one
 * paused allocation per entry in the portfolio's order. Throws a RangeError for an invalid portfolio.
 */
export function applyPortfolioAllocations(
  allocations: readonly Allocation[],
  brokerType: BrokerType,
  entries: readonly PortfolioEntry[],
): Allocation[] {
  if (entries.length === 0) throw new RangeError("portfolio must contain at least one strategy");
  const seen = new Set<string>();
  let total = 0;
  for (const entry of entries) {
    const percent = entry.percent;
    if (!entry.strategyId || typeof percent !== "number" || !Number.isFinite(percent) || percent <= 0 || percent > 100) {
      throw new RangeError("portfolio allocations must be between 0 and 100");
    }
    if (seen.has(entry.strategyId)) throw new RangeError("portfolio strategies must be unique");
    seen.add(entry.strategyId);
    total += percent;
  }
  if (total > 100 + 0.00000001) throw new RangeError("portfolio allocations must total 100 or less");

  const others = allocations.filter((a) => allocationBrokerType(a) !== brokerType);
  const applied = entries.map((entry): Allocation => {
    const previous = allocations.find((a) => allocationBrokerType(a) === brokerType && a.strategyId === entry.strategyId);
    const session = previous?.executionSession ?? "regular";
    const next: Allocation = {
      ...(previous ?? {}),
      allocationPercent: entry.percent,
      automationEnabled: true,
      brokerType,
      enabled: true,
      executionSession: session,
      executionTiming: previous?.executionTiming ?? "fixed",
      paused: true,
      scheduledTime: isValidSessionTime(previous?.scheduledTime, session) ? previous!.scheduledTime : defaultSessionTime(session),
      strategyId: entry.strategyId,
    };
    const name = entry.strategyName ?? previous?.strategyName;
    if (name !== undefined) next.strategyName = name;
    else delete next.strategyName;
    return next;
  });
  return [...others, ...applied];
}

export interface SchedulePatch {
  executionSession?: ExecutionSession;
  executionTiming?: ExecutionTiming;
  scheduledTime?: string;
}

/**
 * Applies a schedule patch to one allocation. A time not valid for the session changes nothing: the
 * very same list comes back, so the caller records no change.
 */
export function updateAllocationSchedule(
  allocations: readonly Allocation[],
  brokerType: BrokerType,
  strategyId: string,
  patch: SchedulePatch,
): Allocation[] {
  const index = allocations.findIndex((a) => allocationBrokerType(a) === brokerType && a.strategyId === strategyId);
  if (index < 0) return allocations as Allocation[];
  const current = allocations[index];
  const session = patch.executionSession ?? current.executionSession ?? "regular";
  if (!isValidSessionTime(patch.scheduledTime, session)) return allocations as Allocation[];
  const updated: Allocation = {
    ...current,
    ...patch,
    executionSession: session,
    executionTiming: patch.executionTiming ?? current.executionTiming ?? "fixed",
  };
  return allocations.map((a, i) => (i === index ? updated : a));
}

/** Pauses or resumes one allocation; a resume stamps `resumedAt` with the given instant. */
export function setAllocationPaused(
  allocations: readonly Allocation[],
  brokerType: BrokerType,
  strategyId: string,
  paused: boolean,
  nowIso: string,
): Allocation[] {
  return allocations.map((a) => {
    if (allocationBrokerType(a) !== brokerType || a.strategyId !== strategyId) return a;
    return paused ? { ...a, paused: true } : { ...a, paused: false, resumedAt: nowIso };
  });
}

/** Replaces the allocation of the same strategy and broker in place, or appends the new one. */
export function upsertAllocation(allocations: readonly Allocation[], allocation: Allocation): Allocation[] {
  const index = allocations.findIndex((a) => a.strategyId === allocation.strategyId && allocationBrokerType(a) === allocationBrokerType(allocation));
  if (index < 0) return [...allocations, allocation];
  return allocations.map((a, i) => (i === index ? allocation : a));
}

/** The page's ordering of strategy ids (the platform's default collation). */
export function compareStrategyIds(a: string, b: string): number {
  return a.localeCompare(b);
}

/** The broker's active allocations (enabled, above 0 %), ordered by strategy id. */
export function brokerAllocations(allocations: readonly Allocation[], brokerType: BrokerType): Allocation[] {
  return allocations
    .filter((a) => allocationBrokerType(a) === brokerType && a.enabled && a.allocationPercent > 0)
    .sort((a, b) => compareStrategyIds(a.strategyId, b.strategyId));
}

/** The session a plan of these allocations runs in. */
export function planExecutionSession(
  allocations: readonly Allocation[],
  snapshot: Pick<BrokerSnapshot, "marketClock"> | null | undefined,
): TradingSession {
  const marketSession = snapshot?.marketClock?.session;
  if (marketSession && marketSession !== "closed" && allocations.some((a) => allocationSession(a) === marketSession)) {
    return marketSession;
  }
  const sessions = new Set(allocations.map(allocationSession));
  if (sessions.size === 1) return [...sessions][0];
  return "regular";
}

/** Allocations of a stored workspace, legacy single-allocation forms included. */
export function normalizeAllocations(stored: unknown): Allocation[] {
  const workspace = isRecord(stored) ? stored : {};
  const workspaceBroker: BrokerType = workspace.brokerType === "longbridge" ? "longbridge" : "ibkr";
  let source: unknown[] = [];
  if (Array.isArray(workspace.allocations) && workspace.allocations.length > 0) {
    source = workspace.allocations;
  } else if (workspace.allocation !== undefined && workspace.allocation !== null) {
    source = [workspace.allocation];
  } else if (typeof workspace.selectedStrategyId === "string" && workspace.selectedStrategyId) {
    source = [{ strategyId: workspace.selectedStrategyId, brokerType: workspaceBroker, allocationPercent: 35, enabled: true }];
  }
  const legacyAutomation = workspace.executionMode === "scheduled_automatic";
  const result: Allocation[] = [];
  for (const entry of source) {
    // An entry without a strategy id names nothing that could run: it is dropped.
    if (!isRecord(entry) || typeof entry.strategyId !== "string" || !entry.strategyId.trim()) continue;
    const session: ExecutionSession =
      entry.executionSession === "pre_market" || entry.executionSession === "after_hours" || entry.executionSession === "overnight"
        ? entry.executionSession
        : "regular";
    const automation = typeof entry.automationEnabled === "boolean" ? entry.automationEnabled : legacyAutomation;
    const storedTime = entry.scheduledTime !== undefined ? entry.scheduledTime : workspace.scheduledTime;
    const allocation: Allocation = {
      strategyId: entry.strategyId,
      brokerType: entry.brokerType === "ibkr" || entry.brokerType === "longbridge" ? entry.brokerType : workspaceBroker,
      allocationPercent:
        typeof entry.allocationPercent === "number" && Number.isFinite(entry.allocationPercent) ? entry.allocationPercent : 0,
      enabled: entry.enabled !== false,
      automationEnabled: true,
      existingPositionPolicy: entry.existingPositionPolicy === "preserve" ? "preserve" : "adopt",
      executionSession: session,
      executionTiming: entry.executionTiming === "pre_close" ? "pre_close" : "fixed",
      paused: entry.paused === true || !automation,
      scheduledTime: isValidSessionTime(storedTime, session) ? (storedTime as string) : defaultSessionTime(session),
    };
    if (typeof entry.strategyName === "string") allocation.strategyName = entry.strategyName;
    if (entry.ownershipModelVersion === 2) allocation.ownershipModelVersion = 2;
    if (isIsoTime(entry.resumedAt)) allocation.resumedAt = entry.resumedAt;
    result.push(allocation);
  }
  return result;
}

/** A stored limit as a number: a number as it is, a numeric text as its number, null as 0. */
function readLimit(value: unknown): number {
  if (typeof value === "number") return value;
  if (value === null) return 0;
  if (typeof value === "string" && value.trim()) return Number(value.trim());
  return Number.NaN;
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/**
 * Brings risk limits into the bounds the host enforces on an execution request, so that no value
 * is ever kept as given: every field a finite number (anything unreadable takes its default), the
 * child interval whole seconds from 1 to 60, the limit-price band 0 to 5 %, the cash buffer 0 to
 * 50 %, the drift 0 to 25 %, the minimum rebalance 0 to 1,000,000 (a negative one takes its
 * default), the strategy cap 0 to 100 %. A single-order limit of 0 or below is kept as 0: it lets
 * no order through, and the page's own checks stop the run before any request is built.
 */
export function sanitizeRiskLimits(limits: Partial<Record<keyof RiskLimits, unknown>> | null | undefined): RiskLimits {
  const source = isRecord(limits) ? limits : {};
  const read = (key: keyof RiskLimits): number => (key in source ? readLimit(source[key]) : defaultRiskLimits[key]);
  const finiteOr = (value: number, fallback: number) => (Number.isFinite(value) ? value : fallback);

  const maxAllocation = read("maxAllocationPercent");
  const maxSingle = read("maxSingleOrderNotional");
  const minimum = read("minimumRebalanceNotional");
  const cashBuffer = read("cashBufferPercent");
  const drift = read("driftPercent");
  const band = read("limitPriceBandPercent");
  const interval = read("childOrderIntervalSeconds");
  return {
    maxAllocationPercent: clamp(finiteOr(maxAllocation, defaultRiskLimits.maxAllocationPercent), 0, 100),
    maxSingleOrderNotional: Math.max(0, finiteOr(maxSingle, defaultRiskLimits.maxSingleOrderNotional)),
    minimumRebalanceNotional:
      Number.isFinite(minimum) && minimum >= 0 ? Math.min(minimum, 1_000_000) : defaultRiskLimits.minimumRebalanceNotional,
    cashBufferPercent: clamp(finiteOr(cashBuffer, defaultRiskLimits.cashBufferPercent), 0, 50),
    driftPercent: clamp(finiteOr(drift, defaultRiskLimits.driftPercent), 0, 25),
    limitPriceBandPercent: clamp(finiteOr(band, defaultRiskLimits.limitPriceBandPercent), 0, 5),
    childOrderIntervalSeconds: Number.isFinite(interval)
      ? clamp(Math.floor(interval + 0.5), 1, 60)
      : defaultRiskLimits.childOrderIntervalSeconds,
  };
}

/**
 * Risk limits of a stored workspace: the stored record over the defaults, the legacy band of 0.6 %
 * (settings older than version 2) read as 0.3 %, then brought into bounds.
 */
export function normalizeRiskLimits(stored: unknown, legacy: boolean): RiskLimits {
  const merged: Record<string, unknown> = { ...defaultRiskLimits, ...(isRecord(stored) ? stored : {}) };
  if (legacy && readLimit(merged.limitPriceBandPercent) === 0.6) merged.limitPriceBandPercent = 0.3;
  return sanitizeRiskLimits(merged);
}

/** True when stored risk settings predate version 2. */
export function isLegacyRiskSettingsVersion(version: unknown): boolean {
  return typeof version !== "number" || !(version >= 2);
}
