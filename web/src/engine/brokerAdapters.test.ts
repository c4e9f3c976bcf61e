import { describe, expect, it } from "vitest";
import {
  IbkrAdapter,
  LongbridgeAdapter,
  SimulatedIbkrAdapter,
  findMissingQuotes,
  ibkrHostSettings,
  initialRefreshDelay,
  mergeSnapshotQuotes,
  nextRefreshDelay,
  normalizeQuoteSymbols,
  quoteRetryDelay,
  reconnectDelay,
} from "./brokerAdapters";
import { allocation, demoSnapshot, limits, verifiedSignal } from "./coreFixtures";
import type { ExecutePlanInput } from "./executionRequest";
import type { ExecutionPlan } from "./planner";
import type { BrokerSnapshot, ExecutionProgress, HostCommand } from "./ports/host";
import { FakeClock, FakeHost } from "./testing/fakes";
import { demoPaperSnapshot, settle } from "./testing/engineHarness";

const clock = new FakeClock(Date.parse("2026-03-02T15:06:00.000Z"));
const demo = (now: number): BrokerSnapshot => ({ ...demoPaperSnapshot(), fetchedAt: new Date(now).toISOString() });

function planInput(overrides: Partial<ExecutePlanInput> = {}): ExecutePlanInput {
  return {
    allocations: [allocation("alpha", 100)],
    executionAuthorizations: [],
    executionStrategyIds: ["alpha"],
    executionSymbols: ["SPY"],
    settings: { host: " 10.0.0.5 ", port: 4001, clientId: 7, account: " DU1 " },
    account: { localAccountHash: "acct_paper" },
    executionSession: "regular",
    plan: { intentId: "intent_1", rows: [] },
    riskLimits: limits(),
    signalsByStrategyId: { alpha: verifiedSignal() },
    ...overrides,
  };
}

/** A host whose every IBKR command takes a random while and which counts commands outstanding at once. */
function overlapCountingHost(random: () => number) {
  const host = new FakeHost(true);
  let outstanding = 0;
  let overlaps = 0;
  let completed = 0;
  const order: string[] = [];
  const slow =
    <T>(name: string, outcome: () => T) =>
    async (): Promise<T> => {
      outstanding += 1;
      if (outstanding > 1) overlaps += 1;
      order.push(name);
      try {
        for (let i = Math.floor(random() * 6); i > 0; i -= 1) await Promise.resolve();
        if (random() < 0.25) throw `${name} failed`;
        return outcome();
      } finally {
        outstanding -= 1;
        completed += 1;
      }
    };
  host.handle("ibkr_read_snapshot", slow("read", () => demoPaperSnapshot()));
  host.handle("ibkr_execute_plan", slow("execute", () => ({}) as never));
  host.handle("ibkr_reconcile_orders", slow("reconcile", () => []));
  return { host, stats: () => ({ overlaps, completed, order }) };
}

function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

describe("the IBKR queue", () => {
  it("never has two IBKR commands outstanding in 1,000 random operations, and a failure never stalls it", async () => {
    const random = seeded(20260302);
    const { host, stats } = overlapCountingHost(random);
    const adapter = new IbkrAdapter(host, demo, clock);
    const issued: HostCommand[] = [];
    const outcomes: Promise<unknown>[] = [];
    for (let i = 0; i < 1000; i += 1) {
      const pick = random();
      if (pick < 0.4) {
        issued.push("ibkr_read_snapshot");
        outcomes.push(pick < 0.2 ? adapter.readSnapshot({}, ["spy"]) : adapter.connect({}, []));
      } else if (pick < 0.7) {
        issued.push("ibkr_execute_plan");
        outcomes.push(adapter.executePlan(planInput()));
      } else {
        issued.push("ibkr_reconcile_orders");
        outcomes.push(adapter.reconcileOrders({ settings: null, account: { localAccountHash: "h" }, orders: [{ childId: `c${i}`, requestedQuantity: 1 }] }));
      }
      // Sometimes let the queue run between issues.
      if (random() < 0.3) await settle(Math.floor(random() * 10));
    }
    const results = await Promise.allSettled(outcomes);
    await adapter.gatewayOperationTail;
    expect(stats().overlaps).toBe(0);
    expect(stats().completed).toBe(1000);
    // The commands reached the host in the order the page issued them.
    expect(host.calls.map((call) => call.command)).toEqual(issued);
    expect(results.some((r) => r.status === "rejected")).toBe(true);
  });

  it("a snapshot read during an execution waits for the execution's result", async () => {
    const host = new FakeHost(true);
    let finish!: () => void;
    host.handle("ibkr_execute_plan", () => new Promise((resolve) => (finish = () => resolve({} as never))));
    host.handle("ibkr_read_snapshot", () => demoPaperSnapshot());
    const adapter = new IbkrAdapter(host, demo, clock);
    const execution = adapter.executePlan(planInput());
    const read = adapter.readSnapshot(null, []);
    await settle();
    expect(host.calls.map((c) => c.command)).toEqual(["ibkr_execute_plan"]);
    finish();
    await execution;
    await read;
    expect(host.calls.map((c) => c.command)).toEqual(["ibkr_execute_plan", "ibkr_read_snapshot"]);
  });

  it("a request that cannot be built fails with the builder's text, sends nothing, and the queue goes on", async () => {
    const host = new FakeHost(true);
    host.handle("ibkr_read_snapshot", () => demoPaperSnapshot());
    const adapter = new IbkrAdapter(host, demo, clock);
    const failed = adapter.executePlan(planInput({ signalsByStrategyId: {} }));
    const read = adapter.readSnapshot(null, []);
    await expect(failed).rejects.toThrow("Missing signed signal for alpha");
    await expect(read).resolves.toMatchObject({ accountAlias: "IBKR Gateway Paper" });
    expect(host.calls.map((c) => c.command)).toEqual(["ibkr_read_snapshot"]);
  });

  it("hands every progress message to the input's callback in the host's order", async () => {
    const host = new FakeHost(true);
    host.handle("ibkr_execute_plan", (args) => {
      for (const sequence of [1, 2, 3]) args.onProgress.onmessage({ sequence } as unknown as ExecutionProgress);
      return { status: "filled" } as never;
    });
    const seen: number[] = [];
    const adapter = new IbkrAdapter(host, demo, clock);
    await adapter.executePlan(planInput({ onProgress: (progress) => seen.push(progress.sequence) }));
    expect(seen).toEqual([1, 2, 3]);
    const request = (host.callsOf("ibkr_execute_plan")[0] as { request: Record<string, unknown> }).request;
    expect([request.host, request.port, request.clientId, request.account]).toEqual(["10.0.0.5", 4001, 7, "DU1"]);
  });
});

describe("connection settings and quote symbols", () => {
  it.each([
    ["blank host and account", { host: "   ", port: 4001, clientId: 3, account: "  " }, { host: "127.0.0.1", port: 4001, clientId: 3, account: null }],
    ["no settings", null, { host: "127.0.0.1", port: 4002, clientId: 92, account: null }],
    ["no port and client id", { host: "gw.local", account: "U1" }, { host: "gw.local", port: 4002, clientId: 92, account: "U1" }],
    ["trimmed values", { host: " 192.168.1.2 ", port: 7497, clientId: 0, account: " DU123 " }, { host: "192.168.1.2", port: 7497, clientId: 0, account: "DU123" }],
  ])("%s", (_name, settings, sent) => {
    expect(ibkrHostSettings(settings)).toEqual(sent);
  });

  it.each([0, -1, 65536, 4001.5])("refuses to read with port %s, naming the field, without asking the host", async (port) => {
    const host = new FakeHost(true).handle("ibkr_read_snapshot", () => demoPaperSnapshot());
    const adapter = new IbkrAdapter(host, demo, clock);
    expect(await adapter.connect({ host: "127.0.0.1", port, clientId: 1 }, [])).toMatchObject({
      connected: false,
      snapshot: null,
      message: `IBKR Gateway read failed: API port must be a whole number from 1 to 65535, not ${port}`,
      refusedSetting: "port",
    });
    await expect(adapter.readSnapshot({ port }, [])).rejects.toThrow("API port must be a whole number from 1 to 65535");
    expect(host.callsOf("ibkr_read_snapshot")).toEqual([]);
    await adapter.connect({ port: 65535 }, []);
    expect(host.callsOf("ibkr_read_snapshot")).toHaveLength(1);
    // A failure at the host refuses no setting.
    host.handle("ibkr_read_snapshot", () => Promise.reject("Connection refused"));
    const failed = await adapter.connect({ port: 4002 }, []);
    expect(failed).toEqual({ connected: false, snapshot: null, message: "IBKR Gateway read failed: Connection refused" });
  });

  it("normalises quote symbols without sorting", () => {
    expect(normalizeQuoteSymbols([" spy", "SPY", "", "qqq", "  ", "Qqq", "tlt "])).toEqual(["SPY", "QQQ", "TLT"]);
  });

  it("sends the settings' defaults and the normalised symbols in a snapshot read", async () => {
    const host = new FakeHost(true).handle("ibkr_read_snapshot", () => demoPaperSnapshot());
    const adapter = new IbkrAdapter(host, demo, clock);
    await adapter.readSnapshot({ host: "  ", account: "  " }, [" spy", "SPY", "", "qqq"]);
    expect(host.callsOf("ibkr_read_snapshot")).toEqual([{ host: "127.0.0.1", port: 4002, clientId: 92, account: null, quoteSymbols: ["SPY", "QQQ"] }]);
  });
});

describe("connect, disconnect and reconciliation", () => {
  it.each([
    ["IBKR read succeeded", true, () => demoPaperSnapshot(), { connected: true, message: "Connected to IBKR Gateway Paper" }],
    ["IBKR read failed", true, () => Promise.reject("IBKR Gateway is not reachable at 127.0.0.1:4002"), { connected: false, snapshot: null, message: "IBKR Gateway read failed: IBKR Gateway is not reachable at 127.0.0.1:4002" }],
    ["outside the desktop app", false, () => demoPaperSnapshot(), { connected: true, message: "Connected to local IBKR paper snapshot" }],
  ])("IBKR connect: %s", async (_name, inShell, answer, expected) => {
    const host = new FakeHost(inShell).handle("ibkr_read_snapshot", answer as never);
    const adapter = new IbkrAdapter(host, demo, clock);
    const result = await adapter.connect(null, []);
    expect(result).toMatchObject(expected);
    expect(result.connected).toBe(result.snapshot !== null);
    expect(adapter.snapshot).toBe(inShell ? result.snapshot : null);
  });

  it.each([
    ["succeeded", true, () => demoPaperSnapshot({ brokerType: "longbridge", accountAlias: "LB 1234" }), { connected: true, message: "Connected to LB 1234 (trading enabled)" }],
    ["failed", true, () => Promise.reject("user cancelled the sign-in"), { connected: false, snapshot: null, message: "Longbridge OAuth failed: user cancelled the sign-in" }],
    ["outside the desktop app", false, () => demoPaperSnapshot(), { connected: false, snapshot: null, message: "Longbridge OAuth requires the native desktop app" }],
  ])("Longbridge connect: %s", async (_name, inShell, answer, expected) => {
    const host = new FakeHost(inShell).handle("longbridge_connect", answer as never);
    const adapter = new LongbridgeAdapter(host);
    expect(await adapter.connect(null, [" spy"])).toMatchObject(expected);
    if (inShell) expect(host.callsOf("longbridge_connect")).toEqual([{ quoteSymbols: ["SPY"] }]);
  });

  it("a failed Longbridge disconnect reaches the caller and keeps the snapshot", async () => {
    const host = new FakeHost(true).handle("longbridge_connect", () => demoPaperSnapshot()).handle("longbridge_disconnect", () => Promise.reject("lock held"));
    const adapter = new LongbridgeAdapter(host);
    await adapter.connect(null, []);
    await expect(adapter.disconnect()).rejects.toBe("lock held");
    expect(adapter.snapshot).not.toBeNull();
  });

  it("outside the desktop app Longbridge reads none, reconciles nothing and refuses to trade", async () => {
    const adapter = new LongbridgeAdapter(new FakeHost(false));
    await expect(adapter.readSnapshot(null, [])).resolves.toBeNull();
    await expect(adapter.reconcileOrders({ settings: null, account: { localAccountHash: "h" }, orders: [{ childId: "c", requestedQuantity: 1 }] })).resolves.toEqual([]);
    await expect(adapter.executePlan(planInput())).rejects.toThrow("Longbridge trading requires the native desktop app");
  });

  it("reconciliation sends nothing for no orders; IBKR ids stay numbers, Longbridge ids become text", async () => {
    const host = new FakeHost(true).handle("ibkr_reconcile_orders", () => []).handle("longbridge_reconcile_orders", () => []);
    const ibkr = new IbkrAdapter(host, demo, clock);
    const longbridge = new LongbridgeAdapter(host);
    const account = { localAccountHash: "acct_1" };
    expect(await ibkr.reconcileOrders({ settings: null, account, orders: [] })).toEqual([]);
    expect(await longbridge.reconcileOrders({ settings: null, account, orders: [] })).toEqual([]);
    expect(host.calls).toEqual([]);
    const orders = [
      { childId: "c1", orderId: 123, requestedQuantity: 5 },
      { childId: "c2", requestedQuantity: 3 },
    ];
    await ibkr.reconcileOrders({ settings: { port: 4001, account: " U9 " }, account, orders });
    await longbridge.reconcileOrders({ settings: null, account, orders });
    expect(host.callsOf("ibkr_reconcile_orders")).toEqual([
      { request: { account: "U9", clientId: 92, host: "127.0.0.1", localAccountHash: "acct_1", orders, port: 4001 } },
    ]);
    expect(host.callsOf("longbridge_reconcile_orders")).toEqual([
      { request: { localAccountHash: "acct_1", orders: [{ childId: "c1", orderId: "123", requestedQuantity: 5 }, { childId: "c2", requestedQuantity: 3 }] } },
    ]);
  });
});

describe("the simulated paper account", () => {
  it("fills every child at its limit, numbering each side from 1", async () => {
    const adapter = new SimulatedIbkrAdapter(demo, clock);
    const child = (side: "buy" | "sell", symbol: string, sequence: number, orderType: "market" | "limit" = "limit") => ({
      id: `intent_1:${side}:${symbol}:${sequence}`,
      sequence,
      symbol,
      side,
      quantity: 10 * sequence,
      limitPrice: 100 + sequence,
      notional: 0,
      orderType,
    });
    const childOrders = [child("sell", "TLT", 1), child("sell", "GLD", 2, "market"), child("buy", "SPY", 3), child("buy", "QQQ", 4), child("buy", "VTI", 5)];
    const result = await adapter.executePlan(planInput({ plan: { intentId: "intent_1", rows: [], childOrders } as unknown as ExecutionPlan }));
    expect(result).toMatchObject({ intentId: "intent_1", localAccountHash: "acct_paper", accountEnvironment: "paper", status: "filled", message: "Simulated paper rebalance completed" });
    expect(result.startedAt).toBe("2026-03-02T15:06:00.000Z");
    expect(result.sellOrders.map((o) => [o.symbol, o.orderId, o.orderType, o.filledQuantity, o.averageFillPrice])).toEqual([
      ["TLT", 1, "LMT", 10, 101],
      ["GLD", 2, "MKT", 20, 102],
    ]);
    expect(result.buyOrders.map((o) => [o.symbol, o.orderId, o.status])).toEqual([
      ["SPY", 1, "Filled"],
      ["QQQ", 2, "Filled"],
      ["VTI", 3, "Filled"],
    ]);
    expect(result.buyOrders[0]).not.toHaveProperty("route");
  });

  it("connects and reads a fresh demo account", async () => {
    const local = new FakeClock(Date.parse("2026-03-02T16:00:00.000Z"));
    const adapter = new SimulatedIbkrAdapter(demo, local);
    const connected = await adapter.connect();
    expect(connected).toMatchObject({ connected: true, message: "Connected to local IBKR paper snapshot" });
    local.advance(60_000);
    expect((await adapter.readSnapshot()).fetchedAt).toBe("2026-03-02T16:01:00.000Z");
    await adapter.disconnect();
    expect(adapter.snapshot).toBeNull();
  });
});

describe("delays", () => {
  it.each([
    [0, 2_000, 2_000],
    [1, 2_000, 2_000],
    [2, 5_000, 5_000],
    [2.9, 5_000, 5_000],
    [3, 15_000, 15_000],
    [4, 30_000, 30_000],
    [5, 30_000, 60_000],
    [9, 30_000, 60_000],
    [50, 30_000, 60_000],
  ])("attempt %s: quote retry %s ms, reconnect %s ms", (attempt, quote, reconnect) => {
    expect(quoteRetryDelay(attempt)).toBe(quote);
    expect(reconnectDelay(attempt)).toBe(reconnect);
  });

  it("refreshes every minute unless quotes are missing in an open session", () => {
    expect(nextRefreshDelay(1, false, "regular")).toBe(60_000);
    expect(nextRefreshDelay(3, true, "closed")).toBe(60_000);
    expect(nextRefreshDelay(3, true, "regular")).toBe(15_000);
    expect(initialRefreshDelay("ibkr")).toBe(0);
    expect(initialRefreshDelay("longbridge")).toBe(60_000);
  });
});

describe("quotes", () => {
  it("treats a price of 0, a negative or no number as missing and matches symbols without regard to case", () => {
    const snapshot = demoSnapshot({
      quotes: [
        { symbol: "spy", price: 600, marketDataType: "realtime", asOf: "x" },
        { symbol: "QQQ", price: 0, marketDataType: "realtime", asOf: "x" },
        { symbol: "TLT", price: -1, marketDataType: "realtime", asOf: "x" },
        { symbol: "GLD", price: null, marketDataType: "realtime", asOf: "x" },
        { symbol: "VTI", price: Number.NaN, marketDataType: "realtime", asOf: "x" },
      ],
      quoteIssues: [
        { symbol: "qqq", message: "no market data permission" },
        { symbol: "SPY", message: "priced anyway" },
        { symbol: "IWM", message: "not asked for" },
      ],
    });
    expect(findMissingQuotes(snapshot, ["vti", "SPY", " qqq ", "TLT", "GLD", "", "gld"])).toEqual({
      missingSymbols: ["GLD", "QQQ", "TLT", "VTI"],
      issues: [{ symbol: "qqq", message: "no market data permission" }],
    });
  });

  it("keeps the old quote of a symbol the new snapshot lacks, for the same account only", () => {
    const old = demoPaperSnapshot({
      quotes: [
        { symbol: "SPY", price: 600, marketDataType: "realtime", asOf: "old" },
        { symbol: "TLT", price: 90, marketDataType: "realtime", asOf: "old" },
      ],
    });
    const next = demoPaperSnapshot({
      quotes: [
        { symbol: "spy", price: 601, marketDataType: "delayed", asOf: "new" },
        { symbol: "AGG", price: 99, marketDataType: "realtime", asOf: "new" },
      ],
      quoteIssues: [{ symbol: "TLT", message: "halted" }],
      fetchedAt: "2026-03-02T15:01:00.000Z",
    });
    const merged = mergeSnapshotQuotes(old, next);
    expect(merged.quotes.map((q) => [q.symbol, q.asOf])).toEqual([
      ["AGG", "new"],
      ["spy", "new"],
      ["TLT", "old"],
    ]);
    expect(merged.quoteIssues).toEqual(next.quoteIssues);
    expect(merged.fetchedAt).toBe(next.fetchedAt);
    const otherAccount = { ...next, localAccountHash: "other" };
    expect(mergeSnapshotQuotes(old, otherAccount)).toBe(otherAccount);
    expect(mergeSnapshotQuotes(null, next)).toBe(next);
  });
});
