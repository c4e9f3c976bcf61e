import { describe, expect, it } from "vitest";
import { defaultRiskLimits } from "./allocations";
import { makeRunLogEntry } from "./runLog";
import {
  appendAuditEvent,
  appendRunLogs,
  buildAuditSnapshot,
  claimWorkspaceOwner,
  createAppStartRecorder,
  createLocalStateStore,
  defaultLocalState,
  normalizeAccountHashes,
  normalizeActivationBoundaries,
  normalizeIbkrConnection,
  normalizeLocalState,
  storageFullMessage,
  WorkspaceStorageError,
} from "./state";
import { simulatedHistory } from "./testing/history";
import { reliefWeightLimits, storedTextBytes, workspaceWeightLimits } from "./workspaceWeight";
import { makeAuditEvent } from "./audit";
import { FakeClock, FakeHost, MemoryStorage, RecordingConsole } from "./testing/fakes";
import { settledIntentCap } from "./ledger";
import type { Allocation, ExecutionIntent, ExecutionSignal, LocalState, RunOutcome, SymbolOwnership } from "./model";

const started = Date.parse("2026-03-02T14:00:00.000Z");
const key = "zrk.production.localState.v1";

function allocation(strategyId: string, fields: Partial<Allocation> = {}): Allocation {
  return { strategyId, brokerType: "ibkr", allocationPercent: 20, enabled: true, automationEnabled: true, executionSession: "regular", executionTiming: "fixed", scheduledTime: "10:05", ...fields };
}

function setup(options: { native?: boolean; stored?: string } = {}) {
  const storage = new MemoryStorage();
  if (options.stored !== undefined) storage.items.set(key, options.stored);
  const host = new FakeHost(options.native ?? true);
  const clock = new FakeClock(started);
  const console = new RecordingConsole();
  const store = createLocalStateStore({ storage, host, clock, buildChannel: "production", console });
  return { storage, host, clock, console, store };
}

async function settle() {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}

describe("loading", () => {
  it("starts with the fresh state and its one audit event", () => {
    const { store } = setup();
    expect(store.storageKey).toBe(key);
    expect(store.get().auditEvents).toEqual([{ id: "audit_initial", at: "2026-03-02T14:00:00.000Z", level: "info", message: "Local desktop executor initialized" }]);
    expect(store.get()).toEqual(defaultLocalState(started));
  });

  it.each(["{not json", "[]", "null", "42"])("reads %s as the fresh state, and overwrites it after the restore", async (stored) => {
    const { store, storage } = setup({ stored });
    expect(store.loadLocalState()).toEqual(defaultLocalState(started));
    expect(storage.writes).toBe(0);
    store.restore();
    await settle();
    expect(JSON.parse(storage.getItem(key)!)).toEqual(defaultLocalState(started));
  });

  it("falls back to the fresh state without any storage", () => {
    const store = createLocalStateStore({ storage: null, host: new FakeHost(false), clock: new FakeClock(started), buildChannel: "production" });
    expect(store.get()).toEqual(defaultLocalState(started));
  });

  it("converts a single-allocation workspace and drops the obsolete keys on the next write", async () => {
    const stored = JSON.stringify({
      allocation: { strategyId: "alpha", allocationPercent: 40 },
      selectedStrategyId: "alpha",
      executionMode: "scheduled_automatic",
      scheduledTime: "10:30",
      preservedPositionsByBroker: { ibkr: ["SPY"] },
      riskLimits: { limitPriceBandPercent: 0.6, childOrderIntervalSeconds: "7" },
      futureField: { kept: true },
    });
    const { store, storage } = setup({ stored });
    store.restore();
    await settle();
    const written = JSON.parse(storage.getItem(key)!);
    for (const obsolete of ["allocation", "selectedStrategyId", "executionMode", "scheduledTime", "preservedPositionsByBroker"]) {
      expect(written).not.toHaveProperty(obsolete);
    }
    expect(written.allocations).toMatchObject([{ strategyId: "alpha", allocationPercent: 40, paused: false, scheduledTime: "10:30" }]);
    expect(written.riskLimits).toEqual({ ...defaultRiskLimits, limitPriceBandPercent: 0.3, childOrderIntervalSeconds: 7 });
    expect(written.riskSettingsVersion).toBe(3);
    expect(written.futureField).toEqual({ kept: true });
  });

  it("normalises the stored fields and is stable on its own output", () => {
    const stored = {
      ownerUserId: "user-1",
      locale: "en",
      theme: "blue",
      brokerType: "longbridge",
      ibkrConnection: { host: "   ", port: "4001", clientId: "x" },
      accountHashByBroker: { ibkr: "  ibkr_abc  ", longbridge: "  " },
      activeSignalsByBroker: {
        ibkr: { alpha: { signalId: "s1", signalVersion: 2, targetMode: "positions", cashWeight: 0, targetPositions: [], allowedInstruments: [], signatureVerified: true } },
      },
      lastActivationBoundaryByBroker: { ibkr: { alpha: "2025-01-02T15:30:00Z", beta: "someday" }, longbridge: null },
      riskSettingsVersion: 2,
      riskLimits: { limitPriceBandPercent: 0.6, cashBufferPercent: 90 },
      intents: [{ id: "i1", status: "submitted" }],
      strategyRunLogs: [
        { id: "keep", strategyId: " alpha ", brokerType: "ibkr", at: "2026-03-02T15:00:00Z", type: "app_started", level: "info", details: { channel: "production", bad: null } },
        { id: "no-level", strategyId: "alpha", brokerType: "ibkr", at: "2026-03-02T15:00:00Z", type: "app_started" },
        { id: "upper-broker", strategyId: "alpha", brokerType: "IBKR", at: "2026-03-02T15:00:00Z", type: "app_started", level: "info" },
      ],
    };
    const state = normalizeLocalState(stored, started);
    expect(state).toMatchObject({
      ownerUserId: "user-1",
      locale: "en",
      theme: "dark",
      brokerType: "longbridge",
      ibkrConnection: { host: "127.0.0.1", port: 4001, clientId: 92, account: "" },
      accountHashByBroker: { ibkr: "ibkr_abc" },
      lastActivationBoundaryByBroker: { ibkr: { alpha: "2025-01-02T15:30:00.000Z" }, longbridge: {} },
      riskSettingsVersion: 3,
      riskLimits: { ...defaultRiskLimits, limitPriceBandPercent: 0.6, cashBufferPercent: 50 },
      intents: [{ id: "i1", status: "submitted" }],
      auditEvents: defaultLocalState(started).auditEvents,
    });
    expect(state.activeSignalsByBroker.ibkr?.alpha.signatureVerified).toBe(false);
    expect(state.strategyRunLogs).toEqual([
      { id: "keep", strategyId: "alpha", brokerType: "ibkr", at: "2026-03-02T15:00:00.000Z", type: "app_started", level: "info", details: { channel: "production" } },
    ]);
    expect(normalizeLocalState(JSON.parse(JSON.stringify(state)), started + 1000)).toEqual(state);
  });

  it.each<[string, unknown, object]>([
    ["absent", undefined, { host: "127.0.0.1", port: 4002, clientId: 92, account: "" }],
    ["port 0", { port: 0 }, { port: 4002 }],
    ["port -1", { port: -1 }, { port: 4002 }],
    ["port 4002.5", { port: 4002.5 }, { port: 4002 }],
    ["client id 0", { clientId: 0 }, { clientId: 0 }],
    ["client id -5", { clientId: -5 }, { clientId: -5 }],
    ["blank client id text", { clientId: " " }, { clientId: 0 }],
    ["port as a decimal text with blanks", { port: " 4001 " }, { port: 4001 }],
    ["port as a hexadecimal text", { port: "0x10" }, { port: 4002 }],
    ["client id as a binary text", { clientId: "0b11" }, { clientId: 92 }],
    ["client id as an exponent text", { clientId: "1e1" }, { clientId: 10 }],
    ["client id true", { clientId: true }, { clientId: 1 }],
    ["port null", { port: null }, { port: 4002 }],
    ["account with blanks", { account: "  DU123 ", host: " 10.0.0.2 " }, { account: "DU123", host: "10.0.0.2" }],
  ])("IBKR connection: %s", (_label, stored, expected) => {
    expect(normalizeIbkrConnection(stored)).toMatchObject(expected);
  });

  it("normalises boundary and fingerprint maps", () => {
    expect(normalizeActivationBoundaries("x")).toEqual({});
    expect(normalizeAccountHashes([1])).toEqual({});
  });
});

describe("loading the stored records", () => {
  const v3Signal = {
    signalId: "s3",
    strategyId: "beta",
    signalVersion: 3,
    signalPhase: "close_final",
    targetMode: "cash",
    targetPositions: [],
    cashWeight: 1,
    allowedInstruments: ["SPY"],
    payloadHash: "h3",
    signatureVerified: true,
  };
  const v2Signal = { ...v3Signal, signalId: "s2", strategyId: "alpha", signalVersion: 2, targetMode: "positions", cashWeight: 0.4, targetPositions: [{ symbol: "SPY", weight: 0.6 }] };

  it("reads back adopted signals of a readable layout, none of them verified", () => {
    const state = normalizeLocalState(
      {
        activeSignalsByBroker: {
          ibkr: {
            alpha: v2Signal,
            beta: v3Signal,
            weights: { ...v2Signal, targetMode: "weights" },
            v4: { ...v2Signal, signalVersion: 4 },
            textCash: { ...v2Signal, cashWeight: "0.4" },
            infiniteCash: { ...v2Signal, cashWeight: null },
            noTargets: { ...v2Signal, targetPositions: undefined },
            noAllowlist: { ...v2Signal, allowedInstruments: "SPY" },
            text: "signal",
          },
          longbridge: null,
        },
      },
      started,
    );
    expect(state.activeSignalsByBroker).toEqual({
      ibkr: { alpha: { ...v2Signal, signatureVerified: false }, beta: { ...v3Signal, signatureVerified: false } },
      longbridge: {},
    });
    expect(normalizeLocalState({ activeSignalsByBroker: [v2Signal] }, started).activeSignalsByBroker).toEqual({});
    expect(buildAuditSnapshot(state).activeSignalCount).toBe(2);
  });

  it("turns legacy preserved positions into entries to review and drops the legacy key", () => {
    const state = normalizeLocalState(
      {
        symbolOwnershipByBroker: { ibkr: [{ symbol: "spy", status: "manual" }, { symbol: "QQQ", status: "other" }] },
        preservedPositionsByBroker: {
          ibkr: [{ symbol: "SPY", quantity: 4 }, { symbol: " vig ", quantity: 0.123456789 }, { symbol: "TLT", quantity: 0 }],
          longbridge: [{ symbol: "700.HK", quantity: 100 }],
        },
      },
      started,
    );
    expect(state.symbolOwnershipByBroker).toEqual({
      ibkr: [
        { symbol: "SPY", status: "manual" },
        { symbol: "VIG", status: "review_required", legacyPreservedQuantity: 0.12345679 },
      ],
      longbridge: [{ symbol: "700.HK", status: "review_required", legacyPreservedQuantity: 100 }],
    });
    expect(state).not.toHaveProperty("preservedPositionsByBroker");
  });

  const failedUnsent = {
    schemaVersion: 4,
    id: "intent_unsent",
    brokerType: "ibkr",
    status: "failed",
    localAccountHash: "acct",
    createdAt: "2026-03-02T15:05:00.000Z",
    updatedAt: "2026-03-02T15:05:01.000Z",
    message: "No order was submitted to IBKR: Timed out waiting for IBKR Gateway response",
    strategyContributions: [{ strategyId: "alpha" }],
    children: [{ id: "c1", symbol: "SPY", side: "buy", requestedQuantity: 3, limitPrice: 500, filledQuantity: 0, averageFillPrice: 0, status: "planned" }],
  };
  const outcome = (overrides: Record<string, unknown> = {}) => ({
    id: "ibkr:alpha@2026-03-02T15:05:00.000Z",
    brokerType: "ibkr",
    boundaryIds: ["alpha@2026-03-02T15:05:00.000Z"],
    strategyIds: ["alpha"],
    status: "submitted",
    recordedAt: "2026-03-02T15:05:08Z",
    message: "Submitted to the broker",
    ...overrides,
  });

  it("validates run outcomes and demotes a submitted one whose batch never reached the broker", () => {
    const state = normalizeLocalState({ intents: [failedUnsent], automaticRunOutcomes: [outcome(), outcome({ id: "bad", brokerType: "x" }), "text"] }, started);
    expect(state.automaticRunOutcomes).toEqual([
      {
        ...outcome(),
        status: "blocked",
        recordedAt: "2026-03-02T15:05:08.000Z",
        message: "Not executed: No order was submitted to IBKR: Timed out waiting for IBKR Gateway response; no order was submitted to IBKR",
      },
    ]);
    expect(normalizeLocalState({ automaticRunOutcomes: { id: "x" } }, started).automaticRunOutcomes).toEqual([]);
  });

  it("keeps every unresolved intent and the newest settled ones, and still demotes and rebuilds from the whole stored ledger", () => {
    const settled = Array.from({ length: settledIntentCap }, (_, i) => ({ ...failedUnsent, id: `settled_${i}`, status: "filled", createdAt: "2026-02-01T15:00:00.000Z" }));
    const open = { ...failedUnsent, id: "open", status: "submitted" };
    const intents = [open, ...settled, failedUnsent];
    const state = normalizeLocalState({ intents, automaticRunOutcomes: [outcome()] }, started);
    expect(state.intents).toHaveLength(settledIntentCap + 1);
    expect(state.intents[0]).toEqual(open);
    expect(state.intents.some((intent) => intent.id === "intent_unsent")).toBe(false);
    expect(state.automaticRunOutcomes[0].status).toBe("blocked");
    expect(state.strategyRunLogs.some((entry) => entry.executionIntentId === "intent_unsent")).toBe(true);
    expect(buildAuditSnapshot(state).pendingIntentCount).toBe(1);
  });

  it("rebuilds the run log from the intents only when no stored entry survives", () => {
    const rebuilt = normalizeLocalState({ intents: [failedUnsent], strategyRunLogs: [{ id: "broken" }] }, started);
    expect(rebuilt.strategyRunLogs.map((entry) => [entry.id, entry.type, entry.at])).toEqual([
      ["strategy_log_intent_unsent_alpha_history_execution_failed", "execution_failed", "2026-03-02T15:05:01.000Z"],
      ["strategy_log_intent_unsent_alpha_plan", "execution_plan_ready", "2026-03-02T15:05:00.000Z"],
    ]);
    const kept = { id: "kept", strategyId: "alpha", brokerType: "ibkr", at: "2026-03-02T15:00:00.000Z", type: "app_started", level: "info", details: {} };
    expect(normalizeLocalState({ intents: [failedUnsent], strategyRunLogs: [kept, { id: "broken" }] }, started).strategyRunLogs).toEqual([kept]);
    expect(normalizeLocalState({ intents: [{ ...failedUnsent, schemaVersion: 1 }] }, started).strategyRunLogs).toEqual([]);
  });

  it.each<[string, Record<string, unknown>, Partial<LocalState>]>([
    ["an unknown locale and broker", { locale: "fr", brokerType: "IBKR" }, { locale: "zh-CN", brokerType: "ibkr" }],
    ["English and Longbridge", { locale: "en", brokerType: "longbridge" }, { locale: "en", brokerType: "longbridge" }],
  ])("takes the locale and the broker as stored when they are of their type: %s", (_label, stored, expected) => {
    expect(normalizeLocalState(stored, started)).toMatchObject(expected);
  });

  it("gives the same state when applied to its own output, every stored record included", () => {
    const stored = {
      ownerUserId: "user-1",
      allocation: { strategyId: "alpha", allocationPercent: 40 },
      executionMode: "scheduled_automatic",
      activeSignalsByBroker: { ibkr: { alpha: v2Signal }, longbridge: { beta: v3Signal } },
      symbolOwnershipByBroker: { ibkr: [{ symbol: "spy", status: "managed", updatedAt: "2026-03-02T15:00:00Z", legacyPreservedQuantity: 1.000000004 }] },
      preservedPositionsByBroker: { ibkr: [{ symbol: "TLT", quantity: 2.5 }] },
      intents: [{ ...failedUnsent, createdAt: "2026-03-02T10:05:00-05:00", startedAt: "not a time" }, { id: "odd" }, null],
      automaticRunOutcomes: [outcome(), outcome({ id: "ibkr:other", status: "blocked", gateIds: null })],
      strategyRunLogs: "lost",
      auditEvents: [{ id: "audit_1", at: "2026-03-02T14:00:00.000Z", level: "info", message: "kept" }],
      futureField: [1, 2],
    };
    const once = normalizeLocalState(stored, started);
    expect(once.strategyRunLogs.length).toBeGreaterThan(0);
    expect(normalizeLocalState(JSON.parse(JSON.stringify(once)), started + 60_000)).toEqual(once);
  });
});

describe("audit snapshot", () => {
  it("counts without carrying account, symbol or signal data", () => {
    const state: LocalState = {
      ...defaultLocalState(started),
      allocations: [
        allocation("a"),
        allocation("b", { enabled: false }),
        allocation("c", { brokerType: "longbridge", automationEnabled: false }),
      ],
      intents: ["planned", "risk_checked", "submitted", "partially_filled", "cancel_requested", "filled", "failed", "reconciled", "blocked"].map((status) => ({ status }) as unknown as ExecutionIntent),
      activeSignalsByBroker: { ibkr: { a: {} as ExecutionSignal, b: {} as ExecutionSignal }, longbridge: { c: {} as ExecutionSignal } },
      ibkrConnection: { host: "10.0.0.5", port: 7497, clientId: 3, account: "DU999" },
    };
    const snapshot = buildAuditSnapshot(state, "2026-03-02T15:00:00.000Z");
    expect(snapshot).toEqual({
      schemaVersion: 1,
      writtenAt: "2026-03-02T15:00:00.000Z",
      allocationCount: 3,
      enabledAllocationCount: 2,
      automationEnabledCount: 1,
      pendingIntentCount: 5,
      activeSignalCount: 2,
      brokerHost: "10.0.0.5",
      brokerPort: 7497,
    });
    expect(Object.keys(snapshot)).toEqual(["schemaVersion", "writtenAt", "allocationCount", "enabledAllocationCount", "automationEnabledCount", "pendingIntentCount", "activeSignalCount", "brokerHost", "brokerPort"]);
    expect(JSON.stringify(snapshot)).not.toContain("DU999");
    expect(buildAuditSnapshot({ ...state, activeSignalsByBroker: { longbridge: { c: {} as ExecutionSignal } } }).activeSignalCount).toBe(0);
  });
});

describe("persistence", () => {
  it("writes nothing before the restore, then every change in order with its snapshot", async () => {
    const { store, storage, host, clock } = setup();
    store.update((s) => ({ ...s, theme: "light" }));
    await settle();
    expect(storage.writes).toBe(0);
    store.restore();
    clock.advance(1000);
    store.update((s) => ({ ...s, locale: "en" }));
    store.update((s) => ({ ...s, brokerType: "longbridge" }));
    await settle();
    expect(storage.writes).toBe(3);
    expect(JSON.parse(storage.getItem(key)!)).toMatchObject({ locale: "en", brokerType: "longbridge", theme: "dark" });
    const snapshots = host.callsOf("write_execution_audit_snapshot") as { snapshot: { writtenAt: string } }[];
    expect(snapshots).toHaveLength(3);
    expect(snapshots[2].snapshot.writtenAt).toBe("2026-03-02T14:00:01.000Z");
  });

  it("writes the next state even when the previous snapshot was refused", async () => {
    const { store, storage, host, console } = setup();
    let calls = 0;
    host.handle("write_execution_audit_snapshot", () => {
      calls += 1;
      if (calls === 2) throw "Invalid execution audit snapshot";
      return null;
    });
    store.restore();
    store.update((s) => ({ ...s, locale: "en" }));
    store.update((s) => ({ ...s, theme: "light" }));
    await settle();
    expect(calls).toBe(3);
    expect(JSON.parse(storage.getItem(key)!)).toMatchObject({ locale: "en", theme: "light" });
    expect(console.lines).toEqual([{ message: "Unable to persist secure desktop state", cause: "Invalid execution audit snapshot" }]);
  });

  it("sends no snapshot when the storage refuses the write", async () => {
    const { store, storage, host, console } = setup();
    storage.failWrites = true;
    await expect(store.queuePersist(store.get())).rejects.toThrow(new WorkspaceStorageError(storageFullMessage("zh-CN")));
    expect(host.calls).toHaveLength(0);
    store.restore();
    await settle();
    expect(console.lines[0].message).toBe("Unable to persist secure desktop state");
    storage.failWrites = false;
    await store.queuePersist(store.get());
    expect(host.callsOf("write_execution_audit_snapshot")).toHaveLength(1);
  });

  it("writes only local storage outside the desktop window", async () => {
    const { store, storage, host } = setup({ native: false });
    store.restore();
    await store.queuePersist(store.get());
    expect(storage.writes).toBe(2);
    expect(host.calls).toHaveLength(0);
  });

  it("keeps queued writes in call order while the host answers late", async () => {
    const { store, storage, host } = setup();
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    host.handle("write_execution_audit_snapshot", async (args) => {
      order.push(`snapshot ${args.snapshot.allocationCount}`);
      if (args.snapshot.allocationCount === 1) await gate;
      return null;
    });
    const first = store.queuePersist({ ...store.get(), allocations: [allocation("a")] });
    const second = store.queuePersist({ ...store.get(), allocations: [allocation("a"), allocation("b")] });
    await settle();
    expect(order).toEqual(["snapshot 1"]);
    expect(JSON.parse(storage.getItem(key)!).allocations).toHaveLength(1);
    release();
    await Promise.all([first, second]);
    expect(order).toEqual(["snapshot 1", "snapshot 2"]);
    expect(JSON.parse(storage.getItem(key)!).allocations).toHaveLength(2);
  });

  it("a listener that changes the state again leaves storage on the newest state", async () => {
    const { store, storage } = setup();
    store.restore();
    store.subscribe((s) => {
      if (s.locale === "en" && s.theme !== "light") store.update((current) => ({ ...current, theme: "light" }));
    });
    store.update((s) => ({ ...s, locale: "en" }));
    await settle();
    expect(store.get()).toMatchObject({ locale: "en", theme: "light" });
    expect(JSON.parse(storage.getItem(key)!)).toMatchObject({ locale: "en", theme: "light" });
  });

  it("commit resolves once exactly its state is persisted, fails with the persist, and refuses before the restore", async () => {
    const { store, storage, host } = setup();
    await expect(store.commit((s) => ({ ...s, locale: "en" }))).rejects.toThrow("not been restored");
    expect(storage.writes).toBe(0);
    store.restore();
    let release!: () => void;
    host.handle("write_execution_audit_snapshot", () => new Promise<null>((resolve) => (release = () => resolve(null))));
    let done = false;
    const committed = store.commit((s) => ({ ...s, locale: "en" })).then(() => (done = true));
    await settle();
    release();
    await settle();
    expect(done).toBe(false);
    release();
    await committed;
    expect(JSON.parse(storage.getItem(key)!).locale).toBe("en");
    storage.failWrites = true;
    await expect(store.commit((s) => ({ ...s, theme: "light" }))).rejects.toThrow("storage is full");
    expect(store.get().theme).toBe("light");
  });

  it("tells subscribers of every new state and ignores a change that returns the same state", () => {
    const { store } = setup();
    const seen: string[] = [];
    const stop = store.subscribe((s) => seen.push(s.locale));
    store.update((s) => ({ ...s, locale: "en" }));
    store.update((s) => s);
    stop();
    store.update((s) => ({ ...s, locale: "zh-CN" }));
    expect(seen).toEqual(["en"]);
  });
});

describe("audit log and run logs", () => {
  it("keeps the newest 250 audit events", () => {
    let state = defaultLocalState(started);
    for (let i = 1; i <= 250; i += 1) state = appendAuditEvent(state, `event ${i}`, "warn", started + i);
    expect(state.auditEvents).toHaveLength(250);
    expect(state.auditEvents[0].message).toBe("event 250");
    expect(state.auditEvents[249].message).toBe("event 1");
    expect(state.auditEvents.some((e) => e.id === "audit_initial")).toBe(false);
  });

  it("makes audit events with fresh ids", () => {
    const event = makeAuditEvent("Disconnected", undefined, started);
    expect(event).toMatchObject({ at: "2026-03-02T14:00:00.000Z", level: "info", message: "Disconnected" });
    expect(event.id).toMatch(/^audit_1772460000000_[0-9a-f]+$/);
    expect(makeAuditEvent("x", "info", started).id).not.toBe(event.id);
  });

  it("leaves the state untouched for no run-log entries", () => {
    const state = defaultLocalState(started);
    expect(appendRunLogs(state, [])).toBe(state);
    const entry = makeRunLogEntry({ strategyId: "a", brokerType: "ibkr", type: "app_started" }, started);
    expect(appendRunLogs(state, [entry]).strategyRunLogs).toEqual([entry]);
  });
});

describe("workspace owner", () => {
  const populated: LocalState = {
    ...defaultLocalState(started),
    ownerUserId: null,
    allocations: [allocation("a")],
    intents: [{ status: "filled" } as ExecutionIntent],
    strategyRunLogs: [makeRunLogEntry({ strategyId: "a", brokerType: "ibkr", type: "app_started" }, started)],
    activeSignalsByBroker: { ibkr: { a: {} as ExecutionSignal } },
    lastActivationBoundaryByBroker: { ibkr: { a: "2026-03-02T15:05:00.000Z" } },
    symbolOwnershipByBroker: { ibkr: [{ symbol: "SPY" } as SymbolOwnership] },
    automaticRunOutcomes: [{ id: "o1" } as RunOutcome],
  };

  it("keeps everything on the first sign-in and for the same user", () => {
    const first = claimWorkspaceOwner(populated, "u1");
    expect(first).toEqual({ state: { ...populated, ownerUserId: "u1" }, userChanged: false });
    expect(claimWorkspaceOwner(first.state, "u1").state).toBe(first.state);
  });

  it("clears another user's runs but keeps allocations, limits, outcomes and audit", () => {
    const { state, userChanged } = claimWorkspaceOwner({ ...populated, ownerUserId: "u1" }, "u2");
    expect(userChanged).toBe(true);
    expect(state).toEqual({
      ...populated,
      ownerUserId: "u2",
      intents: [],
      strategyRunLogs: [],
      activeSignalsByBroker: {},
      lastActivationBoundaryByBroker: {},
      symbolOwnershipByBroker: {},
    });
  });

  it("keeps another user's unresolved batches that carry an account fingerprint, so their account stays blocked", () => {
    const open = { status: "submitted", localAccountHash: "acct_1", id: "open" } as ExecutionIntent;
    const intents = [open, { status: "submitted", localAccountHash: "", id: "no-account" } as ExecutionIntent, { status: "filled", localAccountHash: "acct_1", id: "done" } as ExecutionIntent];
    const { state } = claimWorkspaceOwner({ ...populated, ownerUserId: "u1", intents }, "u2");
    expect(state.intents).toEqual([open]);
  });

  it("records app starts once per user and page life", () => {
    const record = createAppStartRecorder();
    const state: LocalState = {
      ...defaultLocalState(started),
      ownerUserId: "u1",
      brokerType: "longbridge",
      allocations: [allocation("a"), allocation("zero", { allocationPercent: 0 }), allocation("off", { enabled: false }), allocation("b", { brokerType: undefined })],
    };
    const context = { restored: true, bootstrapUserId: "u1", buildChannel: "production", now: started };
    expect(record(state, { ...context, restored: false })).toBe(state);
    expect(record(state, { ...context, bootstrapUserId: "u2" })).toBe(state);
    const next = record(state, context);
    expect(next.strategyRunLogs.map((e) => [e.strategyId, e.brokerType, e.type, e.details.channel])).toEqual([
      ["a", "ibkr", "app_started", "production"],
      ["b", "longbridge", "app_started", "production"],
    ]);
    expect(record(next, context)).toBe(next);
    const none = { ...state, ownerUserId: "u3", allocations: [allocation("zero", { allocationPercent: 0 })] };
    expect(record(none, { ...context, bootstrapUserId: "u3" })).toBe(none);
  });

  it("records app starts through the store only once it is restored", () => {
    const { store } = setup();
    store.update((s) => ({ ...s, ownerUserId: "u1", allocations: [allocation("a")] }));
    store.recordAppStarted({ bootstrapUserId: "u1" });
    expect(store.get().strategyRunLogs).toHaveLength(0);
    store.restore();
    store.update((s) => ({ ...s, ownerUserId: "u1", allocations: [allocation("a")] }));
    store.recordAppStarted({ bootstrapUserId: "u1" });
    store.recordAppStarted({ bootstrapUserId: "u1" });
    expect(store.get().strategyRunLogs.map((e) => e.at)).toEqual(["2026-03-02T14:00:00.000Z"]);
  });
});

describe("the stored workspace within the page's storage", () => {
  const quota = 5 * 1024 * 1024;
  /** A new batch of the day, as a run stores it before it sends anything. */
  const newBatch = (state: LocalState): ExecutionIntent => ({ ...state.intents[0], id: "intent_today", status: "planned", createdAt: "2026-03-02T15:05:00.000Z", updatedAt: "2026-03-02T15:05:00.000Z", startedAt: "2026-03-02T15:05:00.000Z" });

  it("trims a stored history beyond the storage's room as it restores, and stores the next batch", async () => {
    // About 2.9 million characters: more than the storage holds once a character needs two bytes.
    const history = simulatedHistory({ days: 400, strategiesPerBroker: 1, children: 30, endAt: started });
    const stored = JSON.stringify(history);
    expect(storedTextBytes(stored)).toBeGreaterThan(quota);
    const { store, storage } = setup({ stored });
    storage.quotaBytes = quota;
    store.restore();
    await store.commit((state) => ({ ...state, intents: [newBatch(state), ...state.intents] }));
    const text = storage.getItem(key)!;
    expect(storedTextBytes(text)).toBeLessThanOrEqual(workspaceWeightLimits.ceilingBytes);
    expect(JSON.parse(text).intents[0]).toMatchObject({ id: "intent_today", status: "planned" });
    expect(store.get()).toEqual(JSON.parse(text));
    expect(store.storageRefused()).toBe(false);
  });

  it("makes more room when the storage refuses a write within the ordinary limits, and goes on", async () => {
    const { store, storage } = setup({ stored: JSON.stringify(simulatedHistory({ days: 400, strategiesPerBroker: 1, children: 30, endAt: started })) });
    // Less room than the ordinary limits allow: something else takes the rest.
    storage.quotaBytes = 2 * 1024 * 1024;
    store.restore();
    await store.commit((state) => ({ ...state, intents: [newBatch(state), ...state.intents] }));
    const text = storage.getItem(key)!;
    expect(storedTextBytes(text)).toBeLessThanOrEqual(reliefWeightLimits.ceilingBytes);
    expect(JSON.parse(text).intents[0].id).toBe("intent_today");
    // The state on show is the one stored, and so are the next ones.
    expect(store.get()).toEqual(JSON.parse(text));
    store.update((state) => ({ ...state, theme: "light" }));
    await store.queuePersist(store.get());
    expect(JSON.parse(storage.getItem(key)!).theme).toBe("light");
    expect(store.storageRefused()).toBe(false);
  });

  it.each([
    { locale: "en" as const, text: "The workspace could not be stored: the page's storage is full" },
    { locale: "zh-CN" as const, text: "工作区无法保存：页面存储空间已满" },
  ])("says a write refused even after room was made, in $locale, until a write succeeds", async ({ locale, text }) => {
    const { store, storage, console } = setup({ stored: JSON.stringify({ ...defaultLocalState(started), locale }) });
    store.restore();
    await settle();
    let heard = 0;
    store.subscribeStorageRefused(() => (heard += 1));
    storage.failWrites = true;
    const refused = store.commit((state) => ({ ...state, theme: "light" }));
    await expect(refused).rejects.toThrow(new WorkspaceStorageError(text));
    expect(store.storageRefused()).toBe(true);
    expect(console.lines.at(-1)).toMatchObject({ message: "Unable to persist secure desktop state" });
    storage.failWrites = false;
    await store.commit((state) => ({ ...state, theme: "dark" }));
    expect(store.storageRefused()).toBe(false);
    expect(heard).toBe(2);
  });
});
