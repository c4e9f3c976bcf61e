// Symbol ownership: per broker, the symbols of the account that automatic execution manages,
// marked from the allowlists of the broker's signals, with the positions an older workspace set
// aside waiting for review. Bookkeeping only: no plan or gate reads it.

import { allocationBrokerType, compareStrategyIds } from "./allocations";
import type { BrokerSnapshot, BrokerType } from "./ports/host";
import { signalFor } from "./signals";
import { isIsoTime, isoInstant } from "./time";
import { isFiniteNumber, isRecord, roundToDecimals } from "./values";
import type { Allocation, ExecutionSignal, LocalState, SymbolOwnership, SymbolOwnershipStatus } from "./model";

const statuses: ReadonlySet<string> = new Set(["managed", "manual", "review_required"]);

type SignalMap = Readonly<Record<string, ExecutionSignal | null | undefined>>;

function bySymbol(entries: Iterable<SymbolOwnership>): SymbolOwnership[] {
  return [...entries].sort((a, b) => compareStrategyIds(a.symbol, b.symbol));
}

function roundQuantity(value: number): number {
  return roundToDecimals(value, 8);
}

/** Equality of two values by their JSON text; an absent value counts as an empty list. */
export function jsonEqual(a: unknown, b: unknown): boolean {
  const text = (value: unknown) => JSON.stringify(value === undefined ? [] : value);
  return text(a) === text(b);
}

export interface UpdateSymbolOwnershipInput {
  account: BrokerSnapshot | null | undefined;
  allocations: readonly Allocation[];
  brokerType: BrokerType;
  existing: readonly SymbolOwnership[] | null | undefined;
  newSignals: SignalMap;
  previousSignals?: SignalMap;
  now?: number;
}

/** The broker's entries with every allowlist symbol of its strategies' new signals marked managed. */
export function updateSymbolOwnership(input: UpdateSymbolOwnershipInput): SymbolOwnership[] {
  const existing = Array.isArray(input.existing) ? input.existing : [];
  if (!input.account) return [...existing];
  const entries = new Map<string, SymbolOwnership>();
  for (const entry of existing) entries.set(entry.symbol, entry);
  const updatedAt = isoInstant(input.now ?? Date.now());
  for (const allocation of input.allocations) {
    if (allocationBrokerType(allocation) !== input.brokerType) continue;
    const signal = signalFor(input.newSignals, allocation.strategyId);
    if (!signal || !Array.isArray(signal.allowedInstruments)) continue;
    for (const entry of signal.allowedInstruments) {
      const symbol = typeof entry === "string" ? entry.trim().toUpperCase() : "";
      if (!symbol) continue;
      entries.set(symbol, { symbol, status: "managed", updatedAt });
    }
  }
  return bySymbol(entries.values());
}

export interface RefreshSymbolOwnershipInput {
  state: LocalState;
  brokerType: BrokerType;
  account: BrokerSnapshot | null | undefined;
  allocations: readonly Allocation[];
  newSignals: SignalMap;
  now?: number;
}

/** The workspace with the broker's list updated, or the very same workspace when it did not change. */
export function refreshSymbolOwnership(input: RefreshSymbolOwnershipInput): LocalState {
  const { state, brokerType } = input;
  const current = (state.symbolOwnershipByBroker?.[brokerType] ?? []) as SymbolOwnership[];
  const next = updateSymbolOwnership({
    account: input.account,
    allocations: input.allocations,
    brokerType,
    existing: current,
    newSignals: input.newSignals,
    previousSignals: state.activeSignalsByBroker?.[brokerType],
    now: input.now,
  });
  if (jsonEqual(next, current)) return state;
  return { ...state, symbolOwnershipByBroker: { ...state.symbolOwnershipByBroker, [brokerType]: next } };
}

/** The stored ownership map with the legacy preserved positions folded in as entries to review. */
export function normalizeSymbolOwnership(stored: unknown, legacyPreserved: unknown): Partial<Record<BrokerType, SymbolOwnership[]>> {
  const owned = isRecord(stored) ? stored : {};
  const legacy = isRecord(legacyPreserved) ? legacyPreserved : {};
  const result: Partial<Record<BrokerType, SymbolOwnership[]>> = {};
  const brokers = new Set([...Object.keys(owned), ...Object.keys(legacy)]);
  for (const broker of brokers) {
    if (broker !== "ibkr" && broker !== "longbridge") continue;
    const entries = new Map<string, SymbolOwnership>();
    const list = Array.isArray(owned[broker]) ? (owned[broker] as unknown[]) : [];
    for (const item of list) {
      if (!isRecord(item) || typeof item.symbol !== "string") continue;
      const symbol = item.symbol.trim().toUpperCase();
      if (!symbol || typeof item.status !== "string" || !statuses.has(item.status)) continue;
      const entry: SymbolOwnership = { symbol, status: item.status as SymbolOwnershipStatus };
      if (isIsoTime(item.updatedAt)) entry.updatedAt = item.updatedAt;
      const quantity = item.legacyPreservedQuantity;
      if (isFiniteNumber(quantity) && quantity > 0) entry.legacyPreservedQuantity = roundQuantity(quantity);
      entries.set(symbol, entry);
    }
    const preserved = Array.isArray(legacy[broker]) ? (legacy[broker] as unknown[]) : [];
    for (const item of preserved) {
      if (!isRecord(item) || typeof item.symbol !== "string") continue;
      const symbol = item.symbol.trim().toUpperCase();
      const quantity = item.quantity;
      if (!symbol || entries.has(symbol) || !isFiniteNumber(quantity) || quantity <= 0) continue;
      entries.set(symbol, { symbol, status: "review_required", legacyPreservedQuantity: roundQuantity(quantity) });
    }
    result[broker] = bySymbol(entries.values());
  }
  return result;
}
