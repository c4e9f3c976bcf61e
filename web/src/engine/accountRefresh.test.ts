import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation, verifiedSignal } from "./coreFixtures";
import type { BrokerSnapshot } from "./ports/host";
import { quoteRecoveryLog, quoteRecoveryLogKey, type QuoteRecoveryState } from "./quoteRecovery";
import { createEngineHarness, demoPaperSnapshot, killSwitchAt, settle, type EngineHarness } from "./testing/engineHarness";

const start = Date.parse("2026-03-02T15:00:00.000Z");
const alpha = verifiedSignal({ payloadHash: "hash_alpha" });

/** A snapshot read at the current (fake) time, by default without a TLT quote. */
function readAt(overrides: Partial<BrokerSnapshot> = {}): BrokerSnapshot {
  return demoPaperSnapshot({
    quotes: [{ symbol: "SPY", price: 600, marketDataType: "realtime", asOf: new Date().toISOString() }],
    quoteIssues: [],
    fetchedAt: new Date().toISOString(),
    ...overrides,
  });
}

const complete = () =>
  readAt({
    quotes: [
      { symbol: "SPY", price: 600, marketDataType: "realtime", asOf: new Date().toISOString() },
      { symbol: "TLT", price: 90, marketDataType: "realtime", asOf: new Date().toISOString() },
    ],
  });

/** A signed-in page with IBKR active, alpha adopted (SPY and TLT) and the account already known. */
function signedIn(options: { broker?: "ibkr" | "longbridge"; read?: () => BrokerSnapshot | Promise<BrokerSnapshot> } = {}) {
  const broker = options.broker ?? "ibkr";
  const h = createEngineHarness({
    state: {
      locale: "en",
      brokerType: broker,
      allocations: [allocation("alpha", 60, { brokerType: broker }), allocation("beta", 40, { brokerType: broker, automationEnabled: false })],
      activeSignalsByBroker: { [broker]: { alpha } },
      accountHashByBroker: { [broker]: "acct_paper" },
    },
  });
  const reads: number[] = [];
  const read = options.read ?? readAt;
  const command = broker === "ibkr" ? "ibkr_read_snapshot" : "longbridge_read_snapshot";
  h.host.handle(command, async () => {
    reads.push(Date.now() - start);
    return read();
  });
  h.host.handle("longbridge_connect", async () => {
    reads.push(Date.now() - start);
    return read();
  });
  h.service.contextAnswers.push({ killSwitch: killSwitchAt(new Date(start).toISOString()), results: [{ strategyId: "alpha" }, { strategyId: "beta" }] });
  h.engine.markRestored();
  h.engine.setUser("u1");
  return { h, reads };
}

const statusOf = (h: EngineHarness): [string, number, string[]] => {
  const q = h.engine.getView().quoteRecovery;
  return [q.status, q.attempt, q.missingSymbols];
};

/** Entries of a kind, oldest first; entries of one instant by strategy. */
const runLogTypes = (h: EngineHarness, prefix: string) =>
  h
    .state()
    .strategyRunLogs.filter((e) => e.type.startsWith(prefix))
    .sort((a, b) => a.at.localeCompare(b.at) || a.strategyId.localeCompare(b.strategyId))
    .map((e) => `${e.strategyId}:${e.type}`);

describe("the background refresh and quote recovery", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: start });
  });
  afterEach(() => vi.useRealTimers());

  it("reads at once, then after 2, 5, 15, 30 and 30 s while TLT is missing; recovering turns degraded at the third; logged once per state", async () => {
    let quotesBack = false;
    const { h, reads } = signedIn({ read: () => (quotesBack ? complete() : readAt()) });
    await vi.advanceTimersByTimeAsync(0);
    // The automatic connect read, then the loop's first read at once.
    expect(reads).toEqual([0, 0]);
    expect(statusOf(h)).toEqual(["recovering", 1, ["TLT"]]);
    expect(h.engine.getView().quoteRecovery.nextRetryAt).toBe(start + 2_000);
    const expected: [number, string, number][] = [
      [2_000, "recovering", 2],
      [7_000, "degraded", 3],
      [22_000, "degraded", 4],
      [52_000, "degraded", 5],
      [82_000, "degraded", 6],
    ];
    for (const [at, status, attempt] of expected) {
      await vi.advanceTimersByTimeAsync(at - (Date.now() - start));
      expect(reads.at(-1)).toBe(at);
      expect(statusOf(h)).toEqual([status, attempt, ["TLT"]]);
    }
    expect(reads).toEqual([0, 0, 2_000, 7_000, 22_000, 52_000, 82_000]);
    expect(runLogTypes(h, "quote_recovery")).toEqual([
      "alpha:quote_recovery_started",
      "beta:quote_recovery_started",
      "alpha:quote_recovery_degraded",
      "beta:quote_recovery_degraded",
    ]);
    const degraded = h.state().strategyRunLogs.find((e) => e.type === "quote_recovery_degraded");
    expect(degraded?.details).toEqual({ message: "IBKR returned no usable quote", symbols: "TLT" });
    quotesBack = true;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(statusOf(h)).toEqual(["healthy", 0, []]);
    expect(h.engine.getView().quoteRecovery.lastSuccessAt).toBe(new Date(start + 112_000).toISOString());
    expect(runLogTypes(h, "quote_recovery").slice(-2)).toEqual(["alpha:quote_recovery_succeeded", "beta:quote_recovery_succeeded"]);
    expect(h.state().auditEvents.filter((e) => e.message.includes("quotes")).map((e) => e.message).reverse()).toEqual([
      "TLT quotes are temporarily unavailable; retrying automatically",
      "TLT quotes remain unavailable; retries continue and no order will be submitted without quotes",
      "TLT quotes recovered automatically",
    ]);
    // Healthy: the next read is a minute later.
    await vi.advanceTimersByTimeAsync(59_999);
    expect(reads.at(-1)).toBe(112_000);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads.at(-1)).toBe(172_000);
    h.engine.dispose();
  });

  it("a closed session keeps the missing symbols on show, reads a minute later and logs only when the issue has a message", async () => {
    let issue = "";
    const { h, reads } = signedIn({
      read: () => readAt({ marketClock: { isOpen: false, session: "closed" }, quoteIssues: issue ? [{ symbol: "TLT", message: issue }] : [] }),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(statusOf(h)).toEqual(["idle", 0, ["TLT"]]);
    expect(runLogTypes(h, "quote_recovery")).toEqual([]);
    issue = "no market data permission";
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reads).toEqual([0, 0, 60_000]);
    expect(runLogTypes(h, "quote_recovery")).toEqual(["alpha:quote_recovery_degraded", "beta:quote_recovery_degraded"]);
    expect(h.state().auditEvents[0].message).toBe("TLT quotes are unavailable: no market data permission; no order will be submitted without quotes");
    h.engine.dispose();
  });

  it("Longbridge waits a minute before its first background read", async () => {
    const { h, reads } = signedIn({ broker: "longbridge", read: complete });
    await h.engine.toggleLongbridgeConnection();
    expect(reads).toEqual([0]);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(reads).toEqual([0]);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toEqual([0, 60_000]);
    h.engine.dispose();
  });

  it("a manual refresh while recovering at attempt 2 applies attempt 3 and audits the missing symbols", async () => {
    const { h } = signedIn({ read: () => readAt({ quoteIssues: [{ symbol: "TLT", message: "halted" }] }) });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(statusOf(h)).toEqual(["recovering", 2, ["TLT"]]);
    await h.engine.refreshAccount();
    expect(statusOf(h)).toEqual(["degraded", 3, ["TLT"]]);
    expect(h.state().auditEvents.map((e) => e.message)).toContain("IBKR account refreshed; TLT quotes are unavailable: halted");
    expect(h.engine.getView().accountRefreshBusy).toBe(false);
    h.engine.dispose();
  });

  it("a failed background read disconnects the broker, clears its snapshot and audits the host's text", async () => {
    let fail = false;
    const { h } = signedIn({
      read: () => {
        if (fail) throw "IBKR Gateway is not reachable at 127.0.0.1:4002";
        return complete();
      },
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.engine.getView().connectedBrokers.ibkr).toBe(true);
    fail = true;
    await vi.advanceTimersByTimeAsync(60_000);
    const view = h.engine.getView();
    expect(view.connectedBrokers.ibkr).toBe(false);
    expect(view.brokerSnapshots.ibkr).toBeUndefined();
    expect(view.quoteRecovery.status).toBe("idle");
    expect(h.engine.adapters.ibkr.snapshot).toBeNull();
    expect(h.state().auditEvents[0]).toMatchObject({ level: "warn", message: "IBKR disconnected; automatic execution is paused: IBKR Gateway is not reachable at 127.0.0.1:4002" });
    expect(h.state().accountHashByBroker.ibkr).toBe("acct_paper");
    h.engine.dispose();
  });

  it("a read that settles after its loop was stopped is dropped, failure included", async () => {
    let release!: () => void;
    let calls = 0;
    const { h } = signedIn({
      read: () => {
        calls += 1;
        if (calls === 2) return new Promise<BrokerSnapshot>((_resolve, reject) => (release = () => reject("late failure")));
        return complete();
      },
    });
    await vi.advanceTimersByTimeAsync(0);
    // The loop's first read hangs; the loop stops while it is outstanding.
    h.engine.setRunFlags({ preparing: true });
    release();
    await settle();
    expect(h.engine.getView().connectedBrokers.ibkr).toBe(true);
    expect(h.state().auditEvents.some((e) => e.message.includes("late failure"))).toBe(false);
    h.engine.dispose();
  });

  it("applying a snapshot reconciles by positions and updates the symbol ownership", async () => {
    const { h } = signedIn({ read: complete });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().symbolOwnershipByBroker.ibkr?.map((entry) => [entry.symbol, entry.status])).toEqual([
      ["SHV", "managed"],
      ["SPY", "managed"],
      ["TLT", "managed"],
    ]);
    h.engine.dispose();
  });
});

describe("quote-recovery log rules", () => {
  const key = (state: Partial<QuoteRecoveryState>) =>
    quoteRecoveryLogKey({ status: "idle", attempt: 0, missingSymbols: [], issues: [], ...state } as QuoteRecoveryState);

  it.each([
    ["nothing to watch", key({}), "", null],
    ["recovering after healthy", key({ status: "recovering", missingSymbols: ["TLT", "SPY"] }), key({ status: "healthy" }), "quote_recovery_started"],
    ["recovering again after degraded is quiet", key({ status: "recovering", missingSymbols: ["TLT"] }), key({ status: "degraded", missingSymbols: ["TLT"] }), null],
    ["degraded", key({ status: "degraded", missingSymbols: ["TLT"], issues: [{ symbol: "TLT", message: "a|b" }] }), key({ status: "recovering" }), "quote_recovery_degraded"],
    ["healthy after a reset is quiet", key({ status: "healthy" }), key({}), null],
    ["closed without a message is quiet", key({ status: "idle", missingSymbols: ["TLT"] }), "", null],
  ])("%s", (_name, current, previous, type) => {
    expect(quoteRecoveryLog(current, previous, "ibkr", "en")?.type ?? null).toBe(type);
  });

  it("keeps a message holding the separator whole and names the recovered symbols", () => {
    const degraded = quoteRecoveryLog(key({ status: "degraded", missingSymbols: ["TLT"], issues: [{ symbol: "TLT", message: "a|b" }] }), "", "longbridge", "zh-CN");
    expect(degraded?.details).toEqual({ message: "a|b", symbols: "TLT" });
    expect(degraded?.audit.message).toBe("TLT 行情仍不可用；系统会继续重试，缺少行情时不会下单");
    const recovered = quoteRecoveryLog(key({ status: "healthy" }), key({ status: "degraded", missingSymbols: ["SPY", "TLT"] }), "ibkr", "en");
    expect(recovered?.details).toEqual({ symbols: "SPY, TLT" });
    expect(recovered?.audit).toEqual({ message: "SPY, TLT quotes recovered automatically", level: "info" });
  });
});

describe("an answer is credited to the broker that was read", () => {
  const ibkrBefore = demoPaperSnapshot({ accountAlias: "IBKR before", fetchedAt: "2026-03-02T14:59:00.000Z" });
  const longbridgeSnapshot = demoPaperSnapshot({ brokerType: "longbridge", accountAlias: "LB", localAccountHash: "acct_lb" });
  const longbridgeRecovery: QuoteRecoveryState = { status: "recovering", attempt: 1, missingSymbols: ["QQQ"], issues: [], nextRetryAt: 1 };

  it.each([
    ["fails: IBKR is disconnected, Longbridge keeps its connection and snapshot", false],
    ["succeeds: the account is stored as IBKR's, Longbridge's stays", true],
  ])("a manual IBKR refresh that %s, after the user chose Longbridge", async (_name, succeeds) => {
    const h = createEngineHarness({ state: { locale: "en", brokerType: "ibkr", allocations: [allocation("alpha", 60)], activeSignalsByBroker: { ibkr: { alpha } } } });
    h.engine.markRestored();
    h.engine.setRunFlags({ preparing: true }); // keeps the background refresh out of this test
    h.engine.context.setView({ connectedBrokers: { ibkr: true, longbridge: true }, brokerSnapshots: { ibkr: ibkrBefore, longbridge: longbridgeSnapshot } });
    let answer!: { resolve: (snapshot: BrokerSnapshot) => void; reject: (error: string) => void };
    h.host.handle("ibkr_read_snapshot", () => new Promise<BrokerSnapshot>((resolve, reject) => (answer = { resolve, reject })));
    const refresh = h.engine.refreshAccount();
    await settle();
    h.engine.selectBroker("longbridge");
    h.engine.context.setView({ quoteRecovery: longbridgeRecovery });
    if (succeeds) answer.resolve(demoPaperSnapshot({ accountAlias: "IBKR after" }));
    else answer.reject("IBKR snapshot failed: the gateway closed the connection");
    await refresh;

    const view = h.engine.getView();
    expect(view.connectedBrokers).toEqual({ ibkr: succeeds, longbridge: true });
    expect(view.brokerSnapshots.longbridge).toBe(longbridgeSnapshot);
    expect(view.brokerSnapshots.ibkr?.accountAlias).toBe(succeeds ? "IBKR after" : undefined);
    expect(view.quoteRecovery).toBe(longbridgeRecovery);
    expect(view.accountRefreshBusy).toBe(false);
    expect(h.state().auditEvents[0].message).toBe(
      succeeds ? "IBKR account and quotes refreshed manually" : "IBKR disconnected; automatic execution is paused: IBKR snapshot failed: the gateway closed the connection",
    );
    h.engine.dispose();
  });
});
