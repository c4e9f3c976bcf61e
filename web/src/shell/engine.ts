// What the page shell needs of the execution engine. The engine module (../engine) will provide
// these; until it does, this file holds small local stand-ins with the same names and shapes, so
// that switching is a matter of re-exporting from there.
import { storageKey } from "../config";
import type { BrokerType } from "../host/bridge";
import type { Allocation } from "../engine";

// Already provided by the engine.
export { brokerAllocations, effectiveSchedule, nextBoundary } from "../engine";
export type { Allocation, ScheduleBoundary } from "../engine";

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
