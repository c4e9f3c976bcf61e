// The persisted workspace (LocalState): its fields and defaults, the reading of stored forms, the
// audit log, the counts-only audit snapshot handed to the host, the owner rule, and the store that
// holds the one current state and writes every change in order.

import {
  currentRiskSettingsVersion,
  defaultRiskLimits,
  isLegacyRiskSettingsVersion,
  normalizeAllocations,
  normalizeRiskLimits,
} from "./allocations";
import { makeAuditEvent, withAuditEvent } from "./audit";
import { guardedIntents, pruneIntentLedger, unresolvedIntentStatuses } from "./ledger";
import { restoreRunOutcomes } from "./outcomes";
import type { ExecutionAuditSnapshot, HostPort } from "./ports/host";
import { browserConsole, type Clock, type DeveloperConsole, type KeyValueStore } from "./ports/page";
import { makeRunLogEntry, mergeRunLogs, restoreRunLogs } from "./runLog";
import { rebuildRunLogsFromIntents } from "./runLogHistory";
import { normalizeAdoptedSignals } from "./signals";
import { normalizeSymbolOwnership } from "./symbolOwnership";
import { isoInstant, parseInstant } from "./time";
import { isRecord, readNestedMap } from "./values";
import { fitWorkspace, reliefWeightLimits, type WorkspaceWeightLimits, workspaceWeightLimits } from "./workspaceWeight";
import type { AuditEvent, AuditLevel, BrokerMap, ExecutionIntent, IbkrConnection, LocalState, StrategyRunLog } from "./model";


export const localStateStorageName = "localState.v1";
/** Intent statuses the audit snapshot counts as pending: the ledger's unresolved ones. */
export const pendingIntentStatuses: readonly string[] = unresolvedIntentStatuses;
export const defaultIbkrConnection: Readonly<IbkrConnection> = Object.freeze({ host: "127.0.0.1", port: 4002, clientId: 92, account: "" });
const initialAuditMessage = "Local desktop executor initialized";

/** Keys of earlier versions that the current record no longer has. */
export const obsoleteStateKeys = ["allocation", "selectedStrategyId", "executionMode", "scheduledTime", "preservedPositionsByBroker"] as const;

/** The fresh workspace; its one audit event is timed at the page's start. */
export function defaultLocalState(pageStartedAt: number = Date.now()): LocalState {
  return {
    ownerUserId: null,
    locale: "zh-CN",
    theme: "dark",
    brokerType: "ibkr",
    ibkrConnection: { ...defaultIbkrConnection },
    allocations: [],
    accountHashByBroker: {},
    activeSignalsByBroker: {},
    lastActivationBoundaryByBroker: {},
    symbolOwnershipByBroker: {},
    riskSettingsVersion: currentRiskSettingsVersion,
    riskLimits: { ...defaultRiskLimits },
    intents: [],
    automaticRunOutcomes: [],
    strategyRunLogs: [],
    auditEvents: [{ id: "audit_initial", at: isoInstant(pageStartedAt), level: "info", message: initialAuditMessage }],
  };
}

const decimalText = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/**
 * A stored setting as a number: a number as it is; a text read as a decimal number (blank: 0; any
 * other text, hexadecimal and binary forms included: none); null and false 0, true 1; else none.
 */
function storedNumber(value: unknown): number | null {
  if (typeof value === "number") return value;
  if (typeof value === "string") {
    const text = value.trim();
    if (!text) return 0;
    return decimalText.test(text) ? Number(text) : null;
  }
  if (value === null || value === false) return 0;
  if (value === true) return 1;
  return null;
}

/** The IBKR connection settings of a stored workspace, field by field. */
export function normalizeIbkrConnection(stored: unknown): IbkrConnection {
  const merged: Record<string, unknown> = { ...defaultIbkrConnection, ...(isRecord(stored) ? stored : {}) };
  const port = storedNumber(merged.port);
  const clientId = storedNumber(merged.clientId);
  return {
    host: typeof merged.host === "string" && merged.host.trim() ? merged.host.trim() : defaultIbkrConnection.host,
    port: port !== null && Number.isInteger(port) && port > 0 ? port : defaultIbkrConnection.port,
    clientId: clientId !== null && Number.isInteger(clientId) ? clientId : defaultIbkrConnection.clientId,
    account: typeof merged.account === "string" ? merged.account.trim() : "",
  };
}

/** Per broker, strategy id to the canonical ISO text of its recorded boundary; unreadable ones dropped. */
export function normalizeActivationBoundaries(stored: unknown): BrokerMap<Record<string, string>> {
  return readNestedMap(stored, (value) => {
    const instant = typeof value === "string" ? parseInstant(value) : null;
    return instant === null ? undefined : isoInstant(instant);
  });
}

/** Per broker, the trimmed account fingerprint; blank ones dropped. */
export function normalizeAccountHashes(stored: unknown): BrokerMap<string> {
  if (!isRecord(stored)) return {};
  const result: Record<string, string> = {};
  for (const [broker, value] of Object.entries(stored)) {
    if (typeof value === "string" && value.trim()) result[broker] = value.trim();
  }
  return result as BrokerMap<string>;
}

/**
 * A current LocalState from any stored value: earlier forms converted, damaged fields replaced by
 * their defaults, unknown keys kept. Applied to its own output it gives the same state. Throws on a
 * value that is not an object.
 *
 * The ledger keeps every unresolved intent and the newest settled ones (see pruneIntentLedger); the
 * stored outcomes are demoted and an empty run log is rebuilt against the whole stored ledger, so
 * that no evidence is lost to the pruning.
 */
export function normalizeLocalState(stored: unknown, pageStartedAt: number): LocalState {
  if (!isRecord(stored)) throw new TypeError("stored workspace is not an object");
  const fresh = defaultLocalState(pageStartedAt);
  const copy: Record<string, unknown> = { ...stored };
  const storedIntents = Array.isArray(stored.intents) ? (stored.intents as ExecutionIntent[]) : [];
  const runLogs = restoreRunLogs(stored.strategyRunLogs);
  for (const key of obsoleteStateKeys) delete copy[key];
  return {
    ...fresh,
    ...copy,
    // Taken as stored; a value outside the record's type (never written by the page) takes the default.
    locale: stored.locale === "en" || stored.locale === "zh-CN" ? stored.locale : fresh.locale,
    brokerType: stored.brokerType === "longbridge" ? "longbridge" : "ibkr",
    theme: stored.theme === "light" ? "light" : "dark",
    accountHashByBroker: normalizeAccountHashes(stored.accountHashByBroker),
    activeSignalsByBroker: normalizeAdoptedSignals(stored.activeSignalsByBroker),
    lastActivationBoundaryByBroker: normalizeActivationBoundaries(stored.lastActivationBoundaryByBroker),
    symbolOwnershipByBroker: normalizeSymbolOwnership(stored.symbolOwnershipByBroker, stored.preservedPositionsByBroker),
    allocations: normalizeAllocations(stored),
    ibkrConnection: normalizeIbkrConnection(stored.ibkrConnection),
    riskSettingsVersion: currentRiskSettingsVersion,
    riskLimits: normalizeRiskLimits(stored.riskLimits, isLegacyRiskSettingsVersion(stored.riskSettingsVersion)),
    auditEvents: Array.isArray(stored.auditEvents) ? (stored.auditEvents as AuditEvent[]) : fresh.auditEvents,
    intents: pruneIntentLedger(storedIntents),
    automaticRunOutcomes: restoreRunOutcomes(stored.automaticRunOutcomes, storedIntents),
    // Rebuilt entries pass the same validation as stored ones, so the next load keeps them as they are.
    strategyRunLogs: runLogs.length > 0 ? runLogs : restoreRunLogs(rebuildRunLogsFromIntents(storedIntents)),
  };
}

/** The state with a new audit event of the message. */
export function appendAuditEvent(state: LocalState, message: string, level: AuditLevel = "info", now: number = Date.now()): LocalState {
  return withAuditEvent(state, makeAuditEvent(message, level, now));
}

/** The state with the entries merged into its run log; the very same state for no entries. */
export function appendRunLogs(state: LocalState, entries: readonly StrategyRunLog[]): LocalState {
  if (entries.length === 0) return state;
  return { ...state, strategyRunLogs: mergeRunLogs(state.strategyRunLogs, entries) };
}

/** The counts-only summary of a state that the host keeps on disk. */
export function buildAuditSnapshot(state: LocalState, writtenAt: string = isoInstant(Date.now())): ExecutionAuditSnapshot {
  const enabled = state.allocations.filter((a) => a.enabled === true);
  return {
    schemaVersion: 1,
    writtenAt,
    allocationCount: state.allocations.length,
    enabledAllocationCount: enabled.length,
    automationEnabledCount: enabled.filter((a) => a.automationEnabled === true).length,
    pendingIntentCount: state.intents.filter((intent) => pendingIntentStatuses.includes(intent?.status)).length,
    activeSignalCount: Object.keys(state.activeSignalsByBroker?.ibkr ?? {}).length,
    brokerHost: state.ibkrConnection.host,
    brokerPort: state.ibkrConnection.port,
  };
}

export interface OwnerClaim {
  state: LocalState;
  /** True when another user's data was cleared: the page empties its signal view state too. */
  userChanged: boolean;
}

/**
 * The owner rule, run on every new bootstrap answer. Another user's workspace loses its signals,
 * boundaries, ownership, run logs and settled intents; unresolved batches with an account
 * fingerprint stay, so the account they may have traded stays blocked until they are settled.
 */
export function claimWorkspaceOwner(state: LocalState, userId: string): OwnerClaim {
  if (state.ownerUserId === userId) return { state, userChanged: false };
  if (state.ownerUserId === null) return { state: { ...state, ownerUserId: userId }, userChanged: false };
  return {
    state: {
      ...state,
      ownerUserId: userId,
      activeSignalsByBroker: {},
      lastActivationBoundaryByBroker: {},
      symbolOwnershipByBroker: {},
      intents: guardedIntents(state.intents),
      strategyRunLogs: [],
    },
    userChanged: true,
  };
}

export interface AppStartContext {
  restored: boolean;
  bootstrapUserId: string | null;
  buildChannel: string;
  now: number;
}

/**
 * The "app_started" recorder of one page life: once per user id, an entry for every enabled
 * allocation above 0 % of both brokers.
 */
export function createAppStartRecorder(): (state: LocalState, context: AppStartContext) => LocalState {
  let recordedFor: string | null = null;
  return (state, context) => {
    const userId = context.bootstrapUserId;
    if (!context.restored || userId === null || state.ownerUserId !== userId || recordedFor === userId) return state;
    recordedFor = userId;
    const at = isoInstant(context.now);
    const entries = state.allocations
      .filter((a) => a.enabled === true && a.allocationPercent > 0)
      .map((a) =>
        makeRunLogEntry(
          {
            at,
            strategyId: a.strategyId,
            brokerType: a.brokerType ?? state.brokerType,
            type: "app_started",
            level: "info",
            details: { channel: context.buildChannel },
          },
          context.now,
        ),
      );
    return appendRunLogs(state, entries);
  };
}

export interface LocalStateStoreDeps {
  storage: KeyValueStore | null;
  host: HostPort;
  clock: Clock;
  buildChannel: string;
  console?: DeveloperConsole;
}

/** The storage key of the workspace in a build channel. */
export function localStateStorageKey(buildChannel: string): string {
  return `zrk.${buildChannel}.${localStateStorageName}`;
}

/**
 * Reads the stored workspace; the fresh state when there is none or it cannot be read (no storage,
 * text that is not JSON, a value the normaliser refuses). Never writes.
 */
export function loadLocalState(storage: KeyValueStore | null, buildChannel: string, pageStartedAt: number): LocalState {
  try {
    const text = storage?.getItem(localStateStorageKey(buildChannel));
    if (text === null || text === undefined) return defaultLocalState(pageStartedAt);
    return normalizeLocalState(JSON.parse(text), pageStartedAt);
  } catch {
    return defaultLocalState(pageStartedAt);
  }
}

/**
 * Writes a state's JSON text (`text` when the caller has it already) under the storage key; throws
 * when the storage refuses.
 */
export function storeLocalState(storage: KeyValueStore | null, buildChannel: string, state: LocalState, text?: string): void {
  if (!storage) throw new Error("Local storage is unavailable");
  storage.setItem(localStateStorageKey(buildChannel), text ?? JSON.stringify(state));
}

/** Hands the host a state's audit snapshot inside its window and waits for its answer. */
async function sendAuditSnapshot(deps: LocalStateStoreDeps, state: LocalState): Promise<void> {
  if (!deps.host.isNativeShell) return;
  await deps.host.invoke("write_execution_audit_snapshot", {
    snapshot: buildAuditSnapshot(state, isoInstant(deps.clock.now())),
  });
}

/**
 * Writes a state, then, inside the host's window, hands the host the state's audit snapshot and
 * waits for its answer. Fails when the write fails (no snapshot is sent) or the host refuses.
 */
export async function persistLocalState(deps: LocalStateStoreDeps, state: LocalState): Promise<void> {
  storeLocalState(deps.storage, deps.buildChannel, state);
  await sendAuditSnapshot(deps, state);
}

export interface LocalStateStore {
  readonly storageKey: string;
  /** The one current state. */
  get(): LocalState;
  /** True once the restore has run; nothing is written before. */
  isRestored(): boolean;
  loadLocalState(): LocalState;
  storeLocalState(state: LocalState): void;
  persistLocalState(state: LocalState): Promise<void>;
  /** Persists after every earlier queued persist has settled; resolves or fails with this one. */
  queuePersist(state: LocalState): Promise<void>;
  /** Replaces the state with the stored one, marks the store restored and persists it. */
  restore(): LocalState;
  /** Derives a new state from the latest one; once restored, every change is persisted in order. */
  update(change: (current: LocalState) => LocalState): LocalState;
  /**
   * Like `update`, and resolves once exactly the new state is persisted (local storage and the
   * host's audit snapshot); fails when that persist fails, or when the store is not restored yet.
   */
  commit(change: (current: LocalState) => LocalState): Promise<void>;
  /** The "app_started" entries of this page life (once per user id). */
  recordAppStarted(context: Omit<AppStartContext, "restored" | "buildChannel" | "now">): LocalState;
  subscribe(listener: (state: LocalState) => void): () => void;
  /** True from a write the storage refused even after room was made, until a write succeeds again. */
  storageRefused(): boolean;
  subscribeStorageRefused(listener: () => void): () => void;
}

export const persistFailureMessage = "Unable to persist secure desktop state";

/** The text of a write the page's storage refused even after room was made. */
export function storageFullMessage(locale: string): string {
  return locale === "en" ? "The workspace could not be stored: the page's storage is full" : "工作区无法保存：页面存储空间已满";
}

/** A write of the workspace the page's storage refused even after room was made. */
export class WorkspaceStorageError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "WorkspaceStorageError";
  }
}

/**
 * The store of the page's workspace over its storage and host ports. Every new state is first kept
 * within what the page's storage holds (see fitWorkspace); a write the storage refuses all the same
 * makes room with the narrower relief limits, kept from then on, and is tried once more.
 */
export function createLocalStateStore(deps: LocalStateStoreDeps): LocalStateStore {
  const log = deps.console ?? browserConsole;
  const pageStartedAt = deps.clock.now();
  const listeners = new Set<(state: LocalState) => void>();
  const refusalListeners = new Set<() => void>();
  const appStarted = createAppStartRecorder();
  // The JSON text of each fitted state, measured as it was fitted: written as it is.
  const texts = new WeakMap<LocalState, string>();
  let limits: WorkspaceWeightLimits = workspaceWeightLimits;
  let refused = false;
  let tail: Promise<void> = Promise.resolve();
  let restored = false;

  const load = () => loadLocalState(deps.storage, deps.buildChannel, pageStartedAt);

  const fit = (state: LocalState): LocalState => {
    const fitted = fitWorkspace(state, deps.clock.now(), limits);
    texts.set(fitted.state, fitted.text);
    return fitted.state;
  };

  const setRefused = (value: boolean) => {
    if (refused === value) return;
    refused = value;
    for (const listener of refusalListeners) listener();
  };

  const write = (state: LocalState) => storeLocalState(deps.storage, deps.buildChannel, state, texts.get(state));

  const persist = async (state: LocalState): Promise<void> => {
    try {
      write(state);
    } catch (refusal) {
      if (!deps.storage) throw refusal;
      // Full: make room as for every state from now on, and try once more.
      limits = reliefWeightLimits;
      const relieved = fit(state);
      try {
        write(relieved);
      } catch (again) {
        setRefused(true);
        throw new WorkspaceStorageError(storageFullMessage(state.locale), { cause: again });
      }
      if (current === state) publish(relieved);
      state = relieved;
    }
    setRefused(false);
    await sendAuditSnapshot(deps, state);
  };

  const queuePersist = (state: LocalState): Promise<void> => {
    const run = tail.then(() => persist(state));
    tail = run.catch(() => undefined);
    return run;
  };

  const persistChange = (state: LocalState): Promise<void> => {
    const persisted = queuePersist(state);
    persisted.catch((cause) => log.error(persistFailureMessage, cause));
    return persisted;
  };

  let current = load();

  const publish = (next: LocalState) => {
    current = next;
    for (const listener of listeners) listener(next);
  };

  // The persist of a state is queued before its listeners hear of it: a listener that changes the
  // state again queues its own, newer state after this one, so storage never ends on an older state.
  const update = (change: (state: LocalState) => LocalState): LocalState => {
    const changed = change(current);
    if (changed === current) return current;
    const next = restored ? fit(changed) : changed;
    current = next;
    if (restored) void persistChange(next);
    publish(next);
    return next;
  };

  const commit = (change: (state: LocalState) => LocalState): Promise<void> => {
    if (!restored) return Promise.reject(new Error("The workspace has not been restored yet"));
    const changed = change(current);
    if (changed === current) return queuePersist(changed);
    const next = fit(changed);
    current = next;
    const persisted = persistChange(next);
    publish(next);
    return persisted;
  };

  return {
    storageKey: localStateStorageKey(deps.buildChannel),
    get: () => current,
    isRestored: () => restored,
    loadLocalState: load,
    storeLocalState: (state) => storeLocalState(deps.storage, deps.buildChannel, state),
    persistLocalState: (state) => persistLocalState(deps, state),
    queuePersist,
    restore() {
      const next = fit(load());
      restored = true;
      current = next;
      void persistChange(next);
      publish(next);
      return next;
    },
    update,
    commit,
    recordAppStarted: (context) =>
      update((state) => appStarted(state, { ...context, restored, buildChannel: deps.buildChannel, now: deps.clock.now() })),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    storageRefused: () => refused,
    subscribeStorageRefused(listener) {
      refusalListeners.add(listener);
      return () => refusalListeners.delete(listener);
    },
  };
}
