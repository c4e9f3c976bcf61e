// What the page shell needs of the execution engine. The engine module (../engine) will provide
// these; until it does, this file holds small local stand-ins with the same names and shapes, so
// that switching is a matter of re-exporting from there.
import { storageKey } from "../config";
import type { BrokerType } from "../host/bridge";

export type AuditLevel = "info" | "warn" | "error";

export interface AuditEvent {
  id: string;
  at: string;
  level: AuditLevel;
  message: string;
}

export interface StrategyRunLog {
  id: string;
  strategyId: string;
  brokerType: BrokerType;
  at: string;
  type: string;
  level: "info" | "success" | "warn" | "error";
  details: Record<string, string | number | boolean>;
  executionIntentId?: string;
}

export interface Allocation {
  strategyId: string;
  strategyName?: string;
  brokerType?: BrokerType;
  allocationPercent: number;
  enabled: boolean;
  automationEnabled: boolean;
  paused: boolean;
  resumedAt?: string;
  executionSession?: string;
  executionTiming?: "fixed" | "pre_close";
  scheduledTime?: string;
}

export interface IbkrConnection {
  host: string;
  port: number;
  clientId: number;
  account: string;
}

/** The persisted workspace. The shell reads the fields named here; the rest is the engine's. */
export interface LocalState {
  ownerUserId: string | null;
  locale: string;
  theme: "dark" | "light";
  brokerType: BrokerType;
  ibkrConnection: IbkrConnection;
  allocations: Allocation[];
  activeSignalsByBroker: Record<string, Record<string, unknown>>;
  lastActivationBoundaryByBroker: Record<string, Record<string, string>>;
  symbolOwnershipByBroker: Record<string, unknown[]>;
  intents: unknown[];
  strategyRunLogs: StrategyRunLog[];
  auditEvents: AuditEvent[];
  [field: string]: unknown;
}

export const localStateKey = () => storageKey("localState.v1");
export const auditEventCap = 250;

function randomHex(): string {
  return Math.floor(Math.random() * 0xffffffff).toString(16).padStart(8, "0");
}

export function makeAuditEvent(message: string, level: AuditLevel = "info"): AuditEvent {
  const now = Date.now();
  return { id: `audit_${now}_${randomHex()}`, at: new Date(now).toISOString(), level, message };
}

export function defaultLocalState(): LocalState {
  return {
    ownerUserId: null,
    locale: "zh-CN",
    theme: "dark",
    brokerType: "ibkr",
    ibkrConnection: { host: "127.0.0.1", port: 4002, clientId: 92, account: "" },
    allocations: [],
    activeSignalsByBroker: {},
    lastActivationBoundaryByBroker: {},
    symbolOwnershipByBroker: {},
    intents: [],
    strategyRunLogs: [],
    auditEvents: [
      { id: "audit_initial", at: new Date().toISOString(), level: "info", message: "Local desktop executor initialized" },
    ],
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function normalizeLocalState(stored: unknown): LocalState {
  const base = defaultLocalState();
  if (!isRecord(stored)) return base;
  const state = { ...base, ...stored } as LocalState;
  state.theme = stored.theme === "light" ? "light" : "dark";
  state.locale = typeof stored.locale === "string" ? stored.locale : base.locale;
  state.brokerType = stored.brokerType === "longbridge" ? "longbridge" : "ibkr";
  state.allocations = Array.isArray(stored.allocations) ? (stored.allocations as Allocation[]) : [];
  state.auditEvents = Array.isArray(stored.auditEvents) ? (stored.auditEvents as AuditEvent[]).slice(0, auditEventCap) : base.auditEvents;
  state.strategyRunLogs = Array.isArray(stored.strategyRunLogs) ? (stored.strategyRunLogs as StrategyRunLog[]) : [];
  state.intents = Array.isArray(stored.intents) ? stored.intents : [];
  for (const key of ["activeSignalsByBroker", "lastActivationBoundaryByBroker", "symbolOwnershipByBroker"] as const) {
    if (!isRecord(stored[key])) (state as Record<string, unknown>)[key] = {};
  }
  state.ibkrConnection = isRecord(stored.ibkrConnection) ? { ...base.ibkrConnection, ...stored.ibkrConnection } : base.ibkrConnection;
  return state;
}

/** Reads the stored workspace; defaults when nothing is stored, no window, or unparsable. Never throws. */
export function loadLocalState(): LocalState {
  try {
    if (typeof window === "undefined") return defaultLocalState();
    const text = window.localStorage.getItem(localStateKey());
    if (!text) return defaultLocalState();
    return normalizeLocalState(JSON.parse(text));
  } catch {
    return defaultLocalState();
  }
}

/** Writes the workspace to local storage. (The engine also sends the audit snapshot to the host.) */
export async function persistLocalState(state: LocalState): Promise<void> {
  window.localStorage.setItem(localStateKey(), JSON.stringify(state));
}

export function mergeRunLogs(stored: StrategyRunLog[], entries: StrategyRunLog[]): StrategyRunLog[] {
  if (entries.length === 0) return stored;
  const ids = new Set(entries.map((entry) => entry.id));
  return [...entries, ...stored.filter((entry) => !ids.has(entry.id))]
    .sort((a, b) => Date.parse(b.at) - Date.parse(a.at))
    .slice(0, 2000);
}

/** Enabled allocations of a broker with a percent above 0, sorted by strategy id. */
export function brokerAllocations(allocations: readonly Allocation[], broker: BrokerType): Allocation[] {
  return allocations
    .filter((allocation) => (allocation.brokerType ?? "ibkr") === broker && allocation.enabled && allocation.allocationPercent > 0)
    .sort((a, b) => (a.strategyId < b.strategyId ? -1 : a.strategyId > b.strategyId ? 1 : 0));
}

export interface ScheduleBoundary {
  boundaryId: string;
  scheduledAt: string;
  tradingDate: string;
}

function newYorkParts(ms: number): { year: number; month: number; day: number; weekday: number; minutes: number } {
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone: "America/New_York",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    weekday: "short",
    hourCycle: "h23",
  }).formatToParts(new Date(ms));
  const get = (type: string) => parts.find((part) => part.type === type)?.value ?? "";
  const weekday = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"].indexOf(get("weekday"));
  return { year: +get("year"), month: +get("month"), day: +get("day"), weekday, minutes: +get("hour") * 60 + +get("minute") };
}

/**
 * Stand-in for the engine's `nextBoundary`: the first New York wall-clock time after now on a
 * weekday (the engine's own version knows the exchange calendar and the sessions).
 */
export function nextBoundary(time: string, now: Date, _session: string): ScheduleBoundary {
  const match = /^(\d{2}):(\d{2})$/.exec(time);
  if (!match) throw new Error(`Invalid strategy execution time: ${time}`);
  const hour = Number(match[1]);
  const minute = Number(match[2]);
  if (hour > 23 || minute > 59) throw new Error(`Invalid strategy execution time: ${time}`);
  for (let dayOffset = 0; dayOffset < 10; dayOffset += 1) {
    const day = newYorkParts(now.getTime() + dayOffset * 86_400_000);
    for (const offsetHours of [4, 5]) {
      const candidate = Date.UTC(day.year, day.month - 1, day.day, hour, minute) + offsetHours * 3_600_000;
      const parts = newYorkParts(candidate);
      const sameDay = parts.year === day.year && parts.month === day.month && parts.day === day.day;
      if (!sameDay || parts.minutes !== hour * 60 + minute) continue;
      if (candidate <= now.getTime() || parts.weekday < 1 || parts.weekday > 5) continue;
      const iso = new Date(candidate).toISOString();
      const tradingDate = `${parts.year}-${String(parts.month).padStart(2, "0")}-${String(parts.day).padStart(2, "0")}`;
      return { boundaryId: iso, scheduledAt: iso, tradingDate };
    }
  }
  throw new Error(`Invalid strategy execution time: ${time}`);
}

/** Stand-in for the engine's `effectiveSchedule` (pre-close timing needs the engine's signal rules). */
export function effectiveSchedule(allocation: Allocation, _latestSignal: unknown): Allocation {
  if (allocation.executionTiming === "pre_close") return { ...allocation, executionSession: "regular", scheduledTime: allocation.scheduledTime ?? "15:55" };
  return allocation;
}

export function makeRunLogEntry(fields: Omit<StrategyRunLog, "id" | "at" | "level"> & Partial<Pick<StrategyRunLog, "id" | "at" | "level">>): StrategyRunLog {
  const now = Date.now();
  return { id: `strategy_log_${now}_${randomHex()}`, at: new Date(now).toISOString(), level: "info", ...fields };
}

/** The broker adapters' disconnect, the only adapter call the shell makes itself (at sign-out). */
export interface BrokerAdapterLike {
  disconnect(): Promise<void>;
}

export function createIbkrAdapter(): BrokerAdapterLike {
  // Forgets the adapter's snapshot; no host command is sent.
  return { disconnect: async () => {} };
}

export function createLongbridgeAdapter(isNativeShell: () => boolean, invoke: (command: string) => Promise<unknown>): BrokerAdapterLike {
  return {
    disconnect: async () => {
      if (isNativeShell()) await invoke("longbridge_disconnect");
    },
  };
}
