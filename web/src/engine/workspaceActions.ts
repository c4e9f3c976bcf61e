// The user's edits of the workspace: deploying, re-sizing, rescheduling, pausing and removing a
// strategy, choosing the active broker, editing the IBKR connection and the local risk limits. Each
// is one pure state change with its run-log entry and audit line; none places or cancels an order.

import {
  allocationBrokerType,
  clampAllocationPercent,
  defaultRiskLimits,
  defaultSessionTime,
  isValidSessionTime,
  remainingAllocationCapacity,
  sanitizeRiskLimits,
  setAllocationPaused,
  updateAllocationSchedule,
  upsertAllocation,
} from "./allocations";
import type { Allocation, ExecutionSession, ExecutionTiming, IbkrConnection, LocalState, RiskLimits, RunLogKind, RunLogLevel } from "./model";
import { auditMessages } from "./ports/page";
import type { BrokerType } from "./ports/host";
import { makeRunLogEntry } from "./runLog";
import { currentBoundary } from "./schedule";
import { appendAuditEvent, appendRunLogs } from "./state";
import { isoInstant } from "./time";

/** The allocation of a strategy on a broker; a stored allocation without a broker belongs to IBKR. */
export function findAllocation(allocations: readonly Allocation[], brokerType: BrokerType, strategyId: string): Allocation | undefined {
  return allocations.find((a) => a.strategyId === strategyId && allocationBrokerType(a) === brokerType);
}

function languageOf(state: LocalState): "en" | "zh-CN" {
  return state.locale === "en" ? "en" : "zh-CN";
}

function withRunLog(
  state: LocalState,
  strategyId: string,
  brokerType: BrokerType,
  type: RunLogKind,
  level: RunLogLevel,
  details: Record<string, unknown>,
  now: number,
): LocalState {
  return appendRunLogs(state, [makeRunLogEntry({ strategyId, brokerType, type, level, details }, now)]);
}

export interface DeployInput {
  strategyId: string;
  brokerType: BrokerType;
  allocationPercent: number;
  executionSession: ExecutionSession;
  /** HH:MM, New York. */
  scheduledTime: string;
  executionTiming?: ExecutionTiming;
  /** The name in the service's strategy list. */
  strategyName?: string;
}

/**
 * Deploys a strategy on a broker (inserted or replaced whole) and makes that broker the active one.
 * A percent that is not a finite number, or a broker without capacity left, changes nothing and
 * writes no audit line; a time outside the session's window takes the session's default time, as
 * loading the workspace would.
 */
export function deployStrategy(state: LocalState, input: DeployInput, now: number): LocalState {
  if (typeof input.allocationPercent !== "number" || !Number.isFinite(input.allocationPercent)) return state;
  const capacity = remainingAllocationCapacity(state.allocations, input.brokerType, input.strategyId);
  if (capacity <= 0) return state;
  return appendAuditEvent(deployWithin(state, input, capacity, now), auditMessages[languageOf(state)].enabledStrategy(input.strategyId), "info", now);
}

function deployWithin(state: LocalState, input: DeployInput, capacity: number, now: number): LocalState {
  const allocation: Allocation = {
    allocationPercent: clampAllocationPercent(input.allocationPercent, capacity),
    automationEnabled: true,
    brokerType: input.brokerType,
    enabled: true,
    existingPositionPolicy: "adopt",
    ownershipModelVersion: 2,
    executionSession: input.executionSession,
    executionTiming: input.executionTiming ?? "fixed",
    paused: false,
    scheduledTime: isValidSessionTime(input.scheduledTime, input.executionSession) ? input.scheduledTime : defaultSessionTime(input.executionSession),
    strategyId: input.strategyId,
    strategyName: input.strategyName,
  };
  if (allocation.strategyName === undefined) delete allocation.strategyName;
  const next: LocalState = { ...state, brokerType: input.brokerType, allocations: upsertAllocation(state.allocations, allocation) };
  return withRunLog(
    next,
    input.strategyId,
    input.brokerType,
    "strategy_added",
    "success",
    {
      allocationPercent: allocation.allocationPercent,
      executionSession: allocation.executionSession,
      executionTiming: allocation.executionTiming,
      scheduledTime: allocation.scheduledTime,
    },
    now,
  );
}

/**
 * Sets a strategy's percent on the active broker, clamped to the capacity the other strategies
 * leave. A percent that is not a finite number changes nothing.
 */
export function setStrategyAllocation(state: LocalState, strategyId: string, percent: number, now: number, strategyName?: string): LocalState {
  if (typeof percent !== "number" || !Number.isFinite(percent)) return state;
  const broker = state.brokerType;
  const capacity = remainingAllocationCapacity(state.allocations, broker, strategyId);
  const value = clampAllocationPercent(percent, capacity);
  const stored = findAllocation(state.allocations, broker, strategyId);
  if (stored && stored.allocationPercent === value) return state;
  const name = stored?.strategyName ?? strategyName;
  const allocation: Allocation = {
    ...(stored ?? { automationEnabled: false }),
    allocationPercent: value,
    brokerType: broker,
    enabled: true,
    strategyId,
  } as Allocation;
  if (name !== undefined) allocation.strategyName = name;
  const next: LocalState = { ...state, allocations: upsertAllocation(state.allocations, allocation) };
  return withRunLog(next, strategyId, broker, "allocation_changed", "info", { previousAllocationPercent: stored?.allocationPercent ?? 0, allocationPercent: value }, now);
}

export interface ScheduleChange {
  executionSession?: ExecutionSession;
  executionTiming?: ExecutionTiming;
  scheduledTime: unknown;
}

/**
 * Changes a strategy's time, session or timing on the active broker. `serverNow` is the
 * server-corrected clock: the boundary it gives is recorded as handled, so a time moved to earlier
 * today does not fire at once. Invalid or unchanged input leaves the state as it is.
 */
export function updateStrategySchedule(state: LocalState, strategyId: string, change: ScheduleChange, serverNow: number): LocalState {
  const broker = state.brokerType;
  const stored = findAllocation(state.allocations, broker, strategyId);
  if (!stored) return state;
  const session: ExecutionSession = change.executionTiming === "pre_close" ? "regular" : (change.executionSession ?? stored.executionSession ?? "regular");
  const timing: ExecutionTiming = change.executionTiming ?? stored.executionTiming ?? "fixed";
  const time = change.scheduledTime;
  if (typeof time !== "string" || !isValidSessionTime(time, session)) return state;
  if (time === stored.scheduledTime && session === (stored.executionSession ?? "regular") && timing === (stored.executionTiming ?? "fixed")) return state;
  const allocations = updateAllocationSchedule(state.allocations, broker, strategyId, {
    executionSession: session,
    executionTiming: timing,
    scheduledTime: time,
  });
  const boundaries = { ...(state.lastActivationBoundaryByBroker[broker] ?? {}), [strategyId]: currentBoundary(time, serverNow, session).boundaryId };
  const outcomes = state.automaticRunOutcomes.filter(
    (outcome) =>
      !(
        outcome.brokerType === broker &&
        outcome.status === "skipped" &&
        (outcome.gateIds ?? []).includes("schedule") &&
        (outcome.strategyIds ?? []).includes(strategyId)
      ),
  );
  const next: LocalState = {
    ...state,
    allocations,
    lastActivationBoundaryByBroker: { ...state.lastActivationBoundaryByBroker, [broker]: boundaries },
    automaticRunOutcomes: outcomes,
  };
  return withRunLog(
    next,
    strategyId,
    broker,
    "schedule_changed",
    "info",
    {
      previousScheduledTime: stored.scheduledTime ?? "11:00",
      previousExecutionSession: stored.executionSession ?? "regular",
      scheduledTime: time,
      executionSession: session,
      executionTiming: timing,
    },
    serverNow,
  );
}

/** Pauses (true) or resumes a strategy on the active broker; the audit line is written in every case. */
export function toggleStrategyPause(state: LocalState, strategyId: string, paused: boolean, now: number): LocalState {
  const broker = state.brokerType;
  const stored = findAllocation(state.allocations, broker, strategyId);
  let next = state;
  if (stored && (stored.paused === true) !== paused) {
    next = { ...state, allocations: setAllocationPaused(state.allocations, broker, strategyId, paused, isoInstant(now)) };
    next = withRunLog(
      next,
      strategyId,
      broker,
      paused ? "strategy_paused" : "strategy_resumed",
      paused ? "warn" : "success",
      { scheduledTime: stored.scheduledTime ?? "11:00" },
      now,
    );
  }
  const message =
    languageOf(state) === "en" ? `${paused ? "Paused" : "Resumed"} strategy ${strategyId}` : `${paused ? "暂停" : "恢复"}策略 ${strategyId}`;
  return appendAuditEvent(next, message, paused ? "warn" : "info", now);
}

function withoutKey<T>(map: Readonly<Record<string, T>> | undefined, key: string): Record<string, T> {
  const copy = { ...(map ?? {}) };
  delete copy[key];
  return copy;
}

/** Removes a strategy from the active broker with its adopted signal and handled boundary there. */
export function removeStrategy(state: LocalState, strategyId: string, now: number): LocalState {
  const broker = state.brokerType;
  const stored = findAllocation(state.allocations, broker, strategyId);
  let next: LocalState = {
    ...state,
    allocations: state.allocations.filter((a) => !(a.strategyId === strategyId && allocationBrokerType(a) === broker)),
    activeSignalsByBroker: { ...state.activeSignalsByBroker, [broker]: withoutKey(state.activeSignalsByBroker[broker], strategyId) },
    lastActivationBoundaryByBroker: {
      ...state.lastActivationBoundaryByBroker,
      [broker]: withoutKey(state.lastActivationBoundaryByBroker[broker], strategyId),
    },
  };
  if (stored) next = withRunLog(next, strategyId, broker, "strategy_removed", "warn", { allocationPercent: stored.allocationPercent }, now);
  return appendAuditEvent(next, auditMessages[languageOf(state)].disabledStrategy(strategyId), "warn", now);
}

/** Makes a broker the active one. */
export function selectBroker(state: LocalState, brokerType: BrokerType): LocalState {
  return state.brokerType === brokerType ? state : { ...state, brokerType };
}

export type IbkrConnectionField = keyof IbkrConnection;

export interface ConnectionEdit {
  state: LocalState;
  /** The IBKR account changed: the page forgets its adopted signals and signal issues too. */
  accountChanged: boolean;
}

/**
 * Stores one field of the IBKR connection as the user gave it (the stored connection is normalised
 * only when loaded): an account is trimmed; a port or client id is a number, a text read as one, and
 * one that is no finite number changes nothing. A new account forgets what belonged to the old one.
 */
export function updateIbkrConnection(state: LocalState, field: IbkrConnectionField, value: string | number): ConnectionEdit {
  let stored: string | number = field === "account" && typeof value === "string" ? value.trim() : value;
  if (field === "port" || field === "clientId") {
    stored = typeof value === "number" ? value : Number(value);
    if (!Number.isFinite(stored)) return { state, accountChanged: false };
  }
  const connection = { ...state.ibkrConnection, [field]: stored } as IbkrConnection;
  const accountChanged = field === "account" && stored !== state.ibkrConnection.account;
  let next: LocalState = { ...state, ibkrConnection: connection };
  if (accountChanged) {
    const drop = <T>(map: Partial<Record<BrokerType, T>>) => {
      const copy = { ...map };
      delete copy.ibkr;
      return copy;
    };
    next = {
      ...next,
      accountHashByBroker: drop(state.accountHashByBroker),
      activeSignalsByBroker: drop(state.activeSignalsByBroker),
      lastActivationBoundaryByBroker: drop(state.lastActivationBoundaryByBroker),
      symbolOwnershipByBroker: drop(state.symbolOwnershipByBroker),
    };
  }
  return { state: next, accountChanged };
}

/**
 * Stores one local risk limit, brought into its bounds as loading does (`sanitizeRiskLimits`). A
 * value that is not a finite number, or a name that is no risk limit, changes nothing.
 */
export function updateRiskLimit(state: LocalState, key: keyof RiskLimits, value: number): LocalState {
  if (typeof value !== "number" || !Number.isFinite(value) || !Object.prototype.hasOwnProperty.call(defaultRiskLimits, key)) return state;
  const riskLimits = sanitizeRiskLimits({ ...state.riskLimits, [key]: value });
  const same = (Object.keys(riskLimits) as (keyof RiskLimits)[]).every((name) => riskLimits[name] === state.riskLimits[name]);
  return same ? state : { ...state, riskLimits };
}

/** Puts the per-strategy allocation limit back to its default. */
export function restoreAllocationLimit(state: LocalState): LocalState {
  return updateRiskLimit(state, "maxAllocationPercent", defaultRiskLimits.maxAllocationPercent);
}
