import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation, verifiedSignal } from "./coreFixtures";
import type { LocalState } from "./model";
import type { BrokerSnapshot } from "./ports/host";
import { createEngineHarness, demoPaperSnapshot, killSwitchAt, settle } from "./testing/engineHarness";

const start = Date.parse("2026-03-02T15:00:00.000Z");
const alpha = verifiedSignal({ payloadHash: "hash_alpha" });
const complete = (overrides: Partial<BrokerSnapshot> = {}) =>
  demoPaperSnapshot({
    quotes: [
      { symbol: "SPY", price: 600, marketDataType: "realtime", asOf: new Date().toISOString() },
      { symbol: "TLT", price: 90, marketDataType: "realtime", asOf: new Date().toISOString() },
    ],
    fetchedAt: new Date().toISOString(),
    ...overrides,
  });

const storedSignals: Partial<LocalState> = {
  locale: "en",
  allocations: [allocation("alpha", 100)],
  activeSignalsByBroker: { ibkr: { alpha }, longbridge: { alpha } },
  lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z" }, longbridge: { alpha: "2026-02-27T15:05:00.000Z" } },
  symbolOwnershipByBroker: { ibkr: [{ symbol: "SPY", status: "managed", updatedAt: "2026-02-27T15:05:00.000Z" }] },
};

/** A page with a scripted IBKR read: `gateway.up` decides whether the gateway answers. */
function page(fields: Partial<LocalState> = {}, snapshot: () => BrokerSnapshot = complete) {
  const h = createEngineHarness({ state: { ...storedSignals, accountHashByBroker: { ibkr: "acct_paper", longbridge: "acct_paper" }, ...fields } });
  const gateway = { up: false, reads: [] as number[] };
  h.host.handle("ibkr_read_snapshot", async () => {
    gateway.reads.push(Date.now() - start);
    if (!gateway.up) throw "IBKR Gateway is not reachable at 127.0.0.1:4002";
    return snapshot();
  });
  for (let i = 0; i < 10; i += 1) h.service.contextAnswers.push({ killSwitch: killSwitchAt(new Date(start).toISOString()), results: [{ strategyId: "alpha" }] });
  return { h, gateway };
}

function signIn(h: ReturnType<typeof page>["h"]) {
  h.engine.markRestored();
  h.engine.setUser("u1");
}

describe("automatic connect and reconnect", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: start });
  });
  afterEach(() => vi.useRealTimers());

  it("connects once at sign-in and audits its failure, then retries silently after 2, 5, 15, 30, 60, 60 s", async () => {
    const { h, gateway } = page();
    signIn(h);
    await settle();
    expect(gateway.reads).toEqual([0]);
    expect(h.state().auditEvents[0]).toMatchObject({ level: "warn", message: "IBKR Gateway read failed: IBKR Gateway is not reachable at 127.0.0.1:4002" });
    const audits = h.state().auditEvents.length;
    await vi.advanceTimersByTimeAsync(2_000 + 5_000 + 15_000 + 30_000 + 60_000 + 60_000);
    expect(gateway.reads).toEqual([0, 2_000, 7_000, 22_000, 52_000, 112_000, 172_000]);
    expect(h.state().auditEvents).toHaveLength(audits);
    gateway.up = true;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.engine.getView().connectedBrokers.ibkr).toBe(true);
    expect(h.state().auditEvents[0]).toMatchObject({ level: "info", message: "Connected to IBKR Gateway Paper" });
    // The background read that follows the connect fails: after that loss the delays start again from 2 s.
    gateway.up = false;
    await vi.advanceTimersByTimeAsync(1);
    expect(h.engine.getView().connectedBrokers.ibkr).toBe(false);
    const lostAt = gateway.reads.at(-1) as number;
    await vi.advanceTimersByTimeAsync(7_000);
    expect(gateway.reads.slice(-2)).toEqual([lostAt + 2_000, lostAt + 7_000]);
    h.engine.dispose();
  });

  it("a user disconnect blocks reconnects until the user connects again", async () => {
    const { h, gateway } = page();
    gateway.up = true;
    signIn(h);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.engine.getView().connectedBrokers.ibkr).toBe(true);
    expect(await h.engine.connectOrDisconnectBroker("ibkr")).toBe(false);
    expect(h.engine.getView()).toMatchObject({ ibkrReconnectBlocked: true, connectedBrokers: { ibkr: false } });
    expect(h.state().auditEvents[0].message).toBe("Disconnected IBKR");
    const reads = gateway.reads.length;
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(gateway.reads).toHaveLength(reads);
    expect(await h.engine.reconnectBroker()).toBe(true);
    expect(h.engine.getView().ibkrReconnectBlocked).toBe(false);
    h.engine.dispose();
  });

  it("a settings change connects at once, and so does changing it back; selecting IBKR again with the same key does not", async () => {
    const { h, gateway } = page();
    signIn(h);
    await settle();
    expect(gateway.reads).toEqual([0]);
    h.engine.updateIbkrConnection("port", 4001);
    await settle();
    expect(h.host.callsOf("ibkr_read_snapshot").map((a) => (a as { port: number }).port)).toEqual([4002, 4001]);
    h.engine.updateIbkrConnection("port", 4002);
    await settle();
    expect(gateway.reads).toEqual([0, 0, 0]);
    // Blocked by the user, away to Longbridge and back: the key is unchanged, so nothing connects.
    h.engine.context.setView({ ibkrReconnectBlocked: true });
    h.engine.selectBroker("longbridge");
    h.engine.selectBroker("ibkr");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(gateway.reads).toEqual([0, 0, 0]);
    h.engine.dispose();
  });

  it("the managed gateway's stop disconnects and blocks IBKR, whichever broker is active; its start lifts the block", async () => {
    const { h, gateway } = page();
    gateway.up = true;
    signIn(h);
    await vi.advanceTimersByTimeAsync(0);
    h.engine.selectBroker("longbridge");
    h.engine.context.setView({ quoteRecovery: { status: "degraded", attempt: 3, missingSymbols: ["TLT"], issues: [] } });
    const audits = h.state().auditEvents.length;
    h.windowEvents.dispatchEvent(new Event("zrk-managed-gateway-stopped"));
    expect(h.engine.getView()).toMatchObject({ ibkrReconnectBlocked: true, connectedBrokers: { ibkr: false }, quoteRecovery: { status: "idle" } });
    expect(h.engine.getView().brokerSnapshots.ibkr).toBeUndefined();
    expect(h.engine.adapters.ibkr.snapshot).toBeNull();
    expect(h.state().auditEvents).toHaveLength(audits);
    h.windowEvents.dispatchEvent(new Event("zrk-managed-gateway-started"));
    expect(h.engine.getView().ibkrReconnectBlocked).toBe(false);
    h.engine.dispose();
    h.windowEvents.dispatchEvent(new Event("zrk-managed-gateway-stopped"));
    expect(h.engine.getView().ibkrReconnectBlocked).toBe(false);
  });
});

describe("connecting", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: start });
  });
  afterEach(() => vi.useRealTimers());

  it("a new account wipes that broker's adopted signals, boundaries and ownership; the same account keeps them", async () => {
    const { h, gateway } = page({ accountHashByBroker: {} });
    gateway.up = true;
    h.engine.markRestored();
    expect(h.engine.getView().signalsByStrategyId).toEqual({ alpha });
    h.engine.context.setView({ signalIssuesByStrategyId: { alpha: { message: "x" } }, latestSignalsByStrategyId: { alpha } });
    expect(await h.engine.connectOrDisconnectBroker("ibkr")).toBe(true);
    expect(h.state().accountHashByBroker).toEqual({ ibkr: "acct_paper" });
    expect(h.state().activeSignalsByBroker).toEqual({ longbridge: { alpha } });
    expect(h.state().lastActivationBoundaryByBroker).toEqual({ longbridge: storedSignals.lastActivationBoundaryByBroker?.longbridge });
    expect(h.state().symbolOwnershipByBroker.ibkr).toBeUndefined();
    expect(h.engine.getView()).toMatchObject({ signalsByStrategyId: {}, signalIssuesByStrategyId: {}, latestSignalsByStrategyId: { alpha } });
    // The connect asked for the targets of the signals on show when it started.
    expect(h.host.callsOf("ibkr_read_snapshot")[0]).toMatchObject({ quoteSymbols: ["SPY", "TLT"] });

    const again = page();
    again.gateway.up = true;
    again.h.engine.markRestored();
    await again.h.engine.connectOrDisconnectBroker("ibkr");
    expect(again.h.state().activeSignalsByBroker.ibkr).toEqual({ alpha });
    expect(again.h.state().lastActivationBoundaryByBroker.ibkr).toEqual({ alpha: "2026-02-27T15:05:00.000Z" });
    h.engine.dispose();
    again.h.engine.dispose();
  });

  it("a connect refused for its port leaves that setting for the settings view until the next edit or a connect the host answers", async () => {
    const { h, gateway } = page({ ibkrConnection: { host: "127.0.0.1", port: 0, clientId: 92, account: "" } });
    signIn(h);
    await settle();
    // The connect at sign-in is refused before the host is asked; the audit keeps its English line.
    expect(h.engine.getView()).toMatchObject({ ibkrRefusedSetting: "port", connectedBrokers: { ibkr: false } });
    expect(h.state().auditEvents[0].message).toBe("IBKR Gateway read failed: API port must be a whole number from 1 to 65535, not 0");
    // The silent retries and the user's own press leave it.
    await vi.advanceTimersByTimeAsync(2_000 + 5_000);
    expect(await h.engine.toggleBrokerConnection()).toBe(false);
    expect(h.engine.getView().ibkrRefusedSetting).toBe("port");
    expect(gateway.reads).toEqual([]);
    // A port the host is asked with: a failure there is the host's, not a refused setting.
    h.engine.updateIbkrConnection("port", 4001);
    await settle();
    expect(gateway.reads).toHaveLength(1);
    expect(h.engine.getView().ibkrRefusedSetting).toBeNull();
    h.engine.updateIbkrConnection("port", 65536);
    await settle();
    expect(h.engine.getView().ibkrRefusedSetting).toBe("port");
    // With Longbridge active nothing connects by itself, and an edit drops the refusal at once.
    h.engine.selectBroker("longbridge");
    h.engine.updateIbkrConnection("clientId", 7);
    expect(h.engine.getView().ibkrRefusedSetting).toBeNull();
    // The toggle selects IBKR, whose connect on the new settings is refused again.
    await h.engine.toggleBrokerConnection();
    await settle();
    expect(h.engine.getView().ibkrRefusedSetting).toBe("port");
    gateway.up = true;
    h.engine.updateIbkrConnection("port", 4002);
    await settle();
    expect(h.engine.getView()).toMatchObject({ ibkrRefusedSetting: null, connectedBrokers: { ibkr: true } });
    expect(gateway.reads).toHaveLength(2);
    h.engine.dispose();
  });

  it("a connect while another runs returns false without a call or a message", async () => {
    const { h, gateway } = page();
    gateway.up = true;
    h.engine.markRestored();
    const first = h.engine.connectOrDisconnectBroker("ibkr");
    expect(h.engine.getView()).toMatchObject({ connectInFlight: true, brokerBusy: true });
    expect(await h.engine.connectOrDisconnectBroker("longbridge")).toBe(false);
    expect(await first).toBe(true);
    expect(h.host.callsOf("longbridge_connect")).toEqual([]);
    expect(h.engine.getView()).toMatchObject({ connectInFlight: false, brokerBusy: false });
    h.engine.dispose();
  });

  it("the IBKR toggle pressed while Longbridge is active stores IBKR's snapshot without quote-recovery bookkeeping", async () => {
    const { h, gateway } = page({ brokerType: "longbridge", accountHashByBroker: {} }, () => complete({ quotes: [] }));
    gateway.up = true;
    h.engine.markRestored();
    h.engine.setRunFlags({ preparing: true }); // keeps the background refresh of the new active broker out of this test
    expect(await h.engine.toggleBrokerConnection()).toBe(true);
    expect(h.state().brokerType).toBe("ibkr");
    expect(h.engine.getView().quoteRecovery.status).toBe("idle");
    expect(h.engine.getView().brokerSnapshots.ibkr?.accountAlias).toBe("IBKR Gateway Paper");
    // A new account, but the previously active broker was Longbridge: the refilled map stays.
    expect(h.engine.getView().signalsByStrategyId).toEqual({ alpha });
    expect(h.state().activeSignalsByBroker.ibkr).toBeUndefined();
    h.engine.setRunFlags({ preparing: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.engine.getView().quoteRecovery.status).toBe("recovering");
    h.engine.dispose();
  });

  it("Longbridge: connect authorizes, disconnect keeps the authorization, forgetting ends it and keeps the account hash", async () => {
    const { h } = page({ brokerType: "longbridge" });
    h.host.handle("longbridge_connect", () => complete({ brokerType: "longbridge", accountAlias: "LB" }));
    h.engine.markRestored();
    expect(await h.engine.toggleLongbridgeConnection()).toBe(true);
    expect(h.engine.getView().longbridgeAuthorized).toBe(true);
    expect(await h.engine.toggleLongbridgeConnection()).toBe(false);
    expect(h.host.callsOf("longbridge_disconnect")).toHaveLength(1);
    expect(h.state().auditEvents[0].message).toBe("Disconnected LONGBRIDGE");
    expect(h.engine.getView().longbridgeAuthorized).toBe(true);
    await h.engine.forgetLongbridgeAuthorization();
    expect(h.engine.getView()).toMatchObject({ longbridgeAuthorized: false, brokerBusy: false });
    expect(h.state().auditEvents[0].message).toBe("Longbridge authorization ended; the in-memory OAuth session was cleared");
    expect(h.state().accountHashByBroker.longbridge).toBe("acct_paper");
    h.engine.dispose();
  });

  it("a failed Longbridge forget changes nothing and reaches the caller", async () => {
    const { h } = page({ brokerType: "longbridge" });
    h.host.handle("longbridge_connect", () => complete({ brokerType: "longbridge" }));
    h.host.handle("longbridge_forget_authorization", () => Promise.reject("host busy"));
    await h.engine.connectOrDisconnectBroker("longbridge");
    const audits = h.state().auditEvents.length;
    await expect(h.engine.forgetLongbridgeAuthorization()).rejects.toBe("host busy");
    expect(h.engine.getView()).toMatchObject({ longbridgeAuthorized: true, connectedBrokers: { longbridge: true }, brokerBusy: false });
    expect(h.state().auditEvents).toHaveLength(audits);
    h.engine.dispose();
  });
});

describe("IBKR connection settings", () => {
  it.each([
    ["the account, trimmed, to another text removes IBKR's account data", "account", "  DU999 ", "DU999", true],
    ["the same account with blanks removes nothing", "account", "  DU1  ", "DU1", false],
    ["the port keeps the account data", "port", 4001, 4001, false],
    ["a port that is not a whole number keeps the default", "port", "40x1", 4002, false],
    ["an emptied port is kept as 0, not put back to the default", "port", 0, 0, false],
    ["a port is stored as typed, the range is checked when connecting", "port", 40027497, 40027497, false],
    ["an emptied host is kept empty", "host", "", "", false],
    ["a client id given as text is read as a number", "clientId", "17", 17, false],
  ] as const)("%s", (_name, field, value, stored, wiped) => {
    const h = createEngineHarness({
      state: { ...storedSignals, ibkrConnection: { host: "127.0.0.1", port: 4002, clientId: 92, account: "DU1" }, accountHashByBroker: { ibkr: "acct_paper", longbridge: "lb" } },
    });
    h.engine.markRestored();
    h.engine.updateIbkrConnection(field, value as never);
    expect(h.state().ibkrConnection[field]).toBe(stored);
    expect(h.state().accountHashByBroker.ibkr === undefined).toBe(wiped);
    expect(h.state().activeSignalsByBroker.ibkr === undefined).toBe(wiped);
    expect(h.state().accountHashByBroker.longbridge).toBe("lb");
    expect(h.engine.getView().signalsByStrategyId).toEqual(wiped ? {} : { alpha });
    h.engine.dispose();
  });
});

describe("watchers added by other parts of the page", () => {
  it("run at once and again whenever their key changes, until the engine is disposed", () => {
    const h = createEngineHarness();
    const seen: string[] = [];
    const stopped: string[] = [];
    h.engine.addWatcher({
      name: "test",
      key: () => h.state().brokerType,
      run: () => {
        const broker = h.state().brokerType;
        seen.push(broker);
        return () => stopped.push(broker);
      },
    });
    h.engine.selectBroker("longbridge");
    h.engine.selectBroker("longbridge");
    expect(seen).toEqual(["ibkr", "longbridge"]);
    expect(stopped).toEqual(["ibkr"]);
    h.engine.dispose();
    expect(stopped).toEqual(["ibkr", "longbridge"]);
    h.engine.selectBroker("ibkr");
    expect(seen).toHaveLength(2);
  });
});

describe("an answer is credited to the broker that was read", () => {
  it("a Longbridge connect that ends after the user chose IBKR stores its account as Longbridge's and leaves IBKR's on show", async () => {
    const { h } = page({ brokerType: "longbridge", accountHashByBroker: {} });
    const ibkrSnapshot = complete({ accountAlias: "IBKR Gateway Paper" });
    const recovery = { status: "healthy" as const, attempt: 0, missingSymbols: [], issues: [] };
    h.engine.markRestored();
    h.engine.setRunFlags({ preparing: true }); // keeps the background refresh out of this test
    h.engine.context.setView({ connectedBrokers: { ibkr: true, longbridge: false }, brokerSnapshots: { ibkr: ibkrSnapshot } });
    let signedIn!: (snapshot: BrokerSnapshot) => void;
    h.host.handle("longbridge_connect", () => new Promise<BrokerSnapshot>((resolve) => (signedIn = resolve)));
    const connecting = h.engine.toggleLongbridgeConnection();
    await settle();
    // The sign-in waits in the browser; meanwhile the user picks IBKR in the top bar.
    h.engine.selectBroker("ibkr");
    h.engine.context.setView({ quoteRecovery: recovery });
    signedIn(complete({ brokerType: "longbridge", accountAlias: "LB", localAccountHash: "acct_lb" }));
    expect(await connecting).toBe(true);

    const view = h.engine.getView();
    expect(view.brokerSnapshots.ibkr).toBe(ibkrSnapshot);
    expect(view.brokerSnapshots.longbridge?.accountAlias).toBe("LB");
    expect(view.connectedBrokers).toEqual({ ibkr: true, longbridge: true });
    expect(view.quoteRecovery).toBe(recovery);
    // A new Longbridge account wipes Longbridge's adopted signals, not IBKR's on show.
    expect(h.state().accountHashByBroker).toEqual({ longbridge: "acct_lb" });
    expect(h.state().activeSignalsByBroker).toEqual({ ibkr: { alpha } });
    expect(view.signalsByStrategyId).toEqual({ alpha });
    h.engine.dispose();
  });
});
