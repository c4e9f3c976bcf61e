import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation } from "./coreFixtures";
import { signalPayload } from "./executionRequest";
import type { LocalState, RunOutcome } from "./model";
import type { KillSwitchState } from "./ports/page";
import { normalizeLocalState } from "./state";
import { betaSignal } from "./coreFixtures";
import { noSubmissionPrefix } from "./ledger";
import { createRunHarness, paperAccount, authorization, alphaSignal, killSwitchNow, type RunHarness } from "./testing/runHarness";
import { settle } from "./testing/engineHarness";
import { MemoryStorage } from "./testing/fakes";
import { simulatedHistory } from "./testing/history";
import { workspaceWeightLimits } from "./workspaceWeight";

// Monday 2 March 2026, a trading day; New York is UTC-5 until 8 March.
const at = (newYork: string) => Date.parse(`2026-03-02T${newYork}-05:00`);
const groupKeys = ["alpha@2026-03-02T15:05:00.000Z", "beta@2026-03-02T15:05:00.000Z"];
const groupId = `ibkr:${groupKeys.join("|")}`;

function twoStrategies(fields: Partial<LocalState> = {}) {
  return {
    locale: "en" as const,
    brokerType: "ibkr" as const,
    allocations: [allocation("alpha", 60), allocation("beta", 40)],
    accountHashByBroker: { ibkr: "acct_paper" },
    ...fields,
  };
}

/** Every distinct (status, message) an outcome went through, in order. */
function outcomeTrail(h: RunHarness, id: string): string[] {
  const trail: string[] = [];
  const note = (state: LocalState) => {
    const outcome = state.automaticRunOutcomes.find((candidate) => candidate.id === id);
    if (!outcome) return;
    const entry = `${outcome.status}: ${outcome.message}`;
    if (trail.at(-1) !== entry) trail.push(entry);
  };
  h.store.subscribe(note);
  return trail;
}

function outcome(h: RunHarness, id: string): RunOutcome | undefined {
  return h.state().automaticRunOutcomes.find((candidate) => candidate.id === id);
}

describe("a day of automatic runs", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:00:00") });
  });
  afterEach(() => vi.useRealTimers());

  it("runs a 10:05 group of two strategies once: preparing, one approval, one execute call, progress, submitted, the final outcome and a refresh", async () => {
    const h = createRunHarness({ state: twoStrategies() });
    const trail = outcomeTrail(h, groupId);
    const approvals = new Set<unknown>();
    h.engine.subscribe((view) => {
      if (view.currentApproval) approvals.add(view.currentApproval);
    });
    h.signIn();
    await vi.advanceTimersByTimeAsync(0);
    // Signed in at 10:00: the first refresh records Friday's boundaries as the baseline; IBKR connects.
    expect(h.engine.getView().connectedBrokers.ibkr).toBe(true);
    expect(h.state().lastActivationBoundaryByBroker.ibkr).toEqual({ alpha: "2026-02-27T15:05:00.000Z", beta: "2026-02-27T15:05:00.000Z" });

    await vi.advanceTimersByTimeAsync(at("10:04:59") - Date.now());
    expect(h.executes).toEqual([]);
    expect(trail).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);

    // The due refresh asked for both strategies as of the boundary, bounded by the group's window.
    const preflight = h.serviceCalls.filter((call) => call.options?.deadlineAt);
    expect(preflight).toHaveLength(1);
    expect(preflight[0].options).toEqual({ accountHash: "acct_paper", deadlineAt: "2026-03-02T15:10:00.000Z" });
    expect(preflight[0].items.map((item) => [item.strategyId, item.mode, item.asOf])).toEqual([
      ["alpha", "as_of", "2026-03-02T15:05:00.000Z"],
      ["beta", "as_of", "2026-03-02T15:05:00.000Z"],
    ]);
    // The fresh read asked for the run's symbols.
    expect(h.reads.some((read) => read.quoteSymbols.join(",") === "QQQ,SPY,TLT")).toBe(true);

    expect(approvals.size).toBe(1);
    expect(h.executes).toHaveLength(1);
    const [call] = h.executes;
    expect(call.storedIntentStatus).toBe("planned");
    const intent = h.state().intents[0];
    expect(call.request).toEqual({
      host: "127.0.0.1",
      port: 4002,
      clientId: 92,
      account: null,
      localAccountHash: "acct_paper",
      intentId: intent.id,
      executionSession: "regular",
      executionStrategyIds: ["alpha", "beta"],
      executionSymbols: ["QQQ", "SPY", "TLT"],
      signedAuthorizations: [authorization],
      signedStrategies: ["alpha", "beta"].map((id) => {
        const signal = h.signals[id];
        return {
          allocationPercent: id === "alpha" ? 60 : 40,
          executionSession: "regular",
          payload: signalPayload(signal),
          payloadHash: signal.payloadHash,
          signature: signal.signature,
          signatureAlgorithm: signal.signatureAlgorithm,
          signatureKeyId: signal.signatureKeyId,
        };
      }),
      targets: intent.targetRows.map((row) => ({ symbol: row.symbol, targetQuantity: row.targetQuantity })),
      cashBufferPercent: 2,
      driftPercent: 1,
      maxSingleOrderNotional: 15000,
      minimumRebalanceNotional: 500,
      limitPriceBandPercent: 0.3,
      childOrderIntervalSeconds: 5,
      fillTimeoutSeconds: 60,
      sessionSafetyBufferSeconds: 120,
    });

    // Progress folded: every child filled at the broker, the intent filled.
    expect(intent.status).toBe("filled");
    expect(intent.scheduledAt).toBe(groupKeys.join("|"));
    expect(intent.children.every((child) => child.status === "filled" && child.brokerOrderId !== undefined)).toBe(true);
    const childCount = intent.children.length;
    expect(childCount).toBeGreaterThan(0);

    expect(trail).toEqual([
      "preparing: Refreshing signals, verifying signatures, and checking the broker account",
      "preparing: Preparing execution: refreshing the IBKR account; no order has been submitted",
      "submitted: Submitted for broker execution: IBKR returned an order ID",
      `submitted: Submitted for broker execution: IBKR created ${childCount} order(s); Filled ${childCount} order(s)`,
    ]);
    // One audit line per change of the outcome; the returned-order-ID text once although every child reported.
    const audits = h.state().auditEvents.map((event) => event.message);
    expect(audits.filter((message) => message === "Submitted for broker execution: IBKR returned an order ID")).toHaveLength(1);
    expect(audits.filter((message) => message.startsWith("Refreshing signals"))).toHaveLength(1);

    // Run logs: the plan, each order state and the completion, once per strategy of the merged portfolio.
    const kinds = (strategyId: string) =>
      h
        .state()
        .strategyRunLogs.filter((entry) => entry.strategyId === strategyId && entry.executionIntentId === intent.id)
        .map((entry) => entry.type);
    for (const id of ["alpha", "beta"]) {
      const logged = kinds(id);
      expect(logged.filter((kind) => kind === "execution_plan_ready")).toHaveLength(1);
      expect(logged.filter((kind) => kind === "order_submitted")).toHaveLength(childCount);
      expect(logged.filter((kind) => kind === "order_status")).toHaveLength(childCount);
      expect(logged.filter((kind) => kind === "execution_completed")).toHaveLength(1);
    }
    const completed = h.state().strategyRunLogs.find((entry) => entry.type === "execution_completed" && entry.strategyId === "alpha");
    expect(completed).toMatchObject({ id: `strategy_log_${intent.id}_alpha_result_filled`, level: "success", details: { submittedOrderCount: childCount, accountEnvironment: "paper" } });

    // The account was read again after the run, with the workspace's quote symbols.
    const after = h.reads.filter((read) => read.at >= call.at);
    expect(after[0]).toEqual({ at: call.at, quoteSymbols: ["QQQ", "SPY", "TLT"] });
    expect(h.engine.getView()).toMatchObject({ executing: false, preparing: false, currentApproval: null, preparedExecution: null });

    // The rest of the day: nothing more runs.
    await vi.advanceTimersByTimeAsync(at("16:00:00") - Date.now());
    expect(h.executes).toHaveLength(1);
    expect(outcome(h, groupId)?.status).toBe("submitted");
    // The stored workspace loads to itself.
    const stored = JSON.parse(h.storage.getItem("zrk.production.localState.v1")!);
    const loaded = normalizeLocalState(stored, Date.now());
    expect(normalizeLocalState(JSON.parse(JSON.stringify(loaded)), Date.now())).toEqual(loaded);
    expect(loaded.intents[0].status).toBe("filled");
    h.engine.dispose();
  });

  it("a page opened at 10:20 records the missed 10:05 window once, submits nothing, and records nothing more", async () => {
    vi.setSystemTime(at("10:20:00"));
    const h = createRunHarness({
      state: twoStrategies({
        allocations: [allocation("alpha", 60)],
        lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z" } },
      }),
    });
    h.signIn();
    await vi.advanceTimersByTimeAsync(60_000);
    const missed = "Not executed: the automatic execution window was missed and no backfill will be submitted";
    expect(h.state().automaticRunOutcomes.map((o) => [o.id, o.status, o.gateIds, o.message])).toEqual([
      ["ibkr:alpha@2026-03-02T15:05:00.000Z", "skipped", ["schedule"], missed],
    ]);
    expect(h.state().lastActivationBoundaryByBroker.ibkr).toEqual({ alpha: "2026-03-02T15:05:00.000Z" });
    expect(h.executes).toEqual([]);
    // Nothing was prepared: no due refresh.
    expect(h.serviceCalls.filter((call) => call.options?.deadlineAt)).toEqual([]);
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(h.state().automaticRunOutcomes).toHaveLength(1);
    expect(h.state().auditEvents.filter((event) => event.message === missed)).toHaveLength(1);
    expect(h.executes).toEqual([]);
    h.engine.dispose();
  });

  it("a blocked 10:05 group is started again every 30 s while due and holds back the 10:07 group until its window ends", async () => {
    const h = createRunHarness({
      state: twoStrategies({
        allocations: [allocation("alpha", 60), allocation("beta", 40, { scheduledTime: "10:07" })],
        activeSignalsByBroker: { ibkr: { alpha: alphaSignal(), beta: betaSignal({ payloadHash: "hash_beta" }) } },
      }),
    });
    // Alpha's fresh read (its run's symbols only) fails at the host; every other read works.
    h.scriptRead((symbols) => {
      if (symbols.join(",") === "SPY,TLT") throw "IBKR Gateway read failed: the session did not answer";
      return paperAccount();
    });
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:12:00") - Date.now());

    const alphaStarts = h.reads.filter((read) => read.quoteSymbols.join(",") === "SPY,TLT").map((read) => read.at);
    expect(alphaStarts[0]).toBe(at("10:05:00"));
    expect(alphaStarts.at(-1)).toBeLessThanOrEqual(at("10:10:00"));
    const gaps = alphaStarts.slice(1).map((start, index) => start - alphaStarts[index]);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(30_000);
    expect(Math.max(...gaps)).toBeLessThan(40_000);
    expect(alphaStarts.length).toBeGreaterThanOrEqual(8);
    const alphaOutcome = outcome(h, "ibkr:alpha@2026-03-02T15:05:00.000Z");
    expect(alphaOutcome).toMatchObject({ status: "blocked", gateIds: ["broker"], message: "Not executed: IBKR Gateway read failed: the session did not answer" });
    // A failed fresh read leaves the broker connected.
    expect(h.engine.getView().connectedBrokers.ibkr).toBe(true);

    // Beta's group (10:07) waited for alpha's window to end at 10:10:00, then ran at the next tick.
    const betaPreflight = h.serviceCalls.filter(
      (call) => call.options?.deadlineAt === "2026-03-02T15:12:00.000Z" && call.items.some((item) => item.strategyId === "beta"),
    );
    expect(betaPreflight).toHaveLength(1);
    expect(betaPreflight[0].at).toBeGreaterThan(at("10:10:00"));
    expect(betaPreflight[0].at).toBeLessThanOrEqual(at("10:10:05"));
    expect(h.executes.map((call) => call.request.executionStrategyIds)).toEqual([["beta"]]);
    // Alpha, not due, traded on its re-verified adopted signal.
    const reverify = h.serviceCalls.find((call) => call.at === betaPreflight[0].at && call.items.some((item) => item.strategyId === "alpha"));
    expect(reverify?.items).toEqual([{ asOf: "2026-03-02T15:05:00.000Z", mode: "as_of", signalPreference: "completed", strategyId: "alpha" }]);
    h.engine.dispose();
  });

  it.each([
    ["signal service timed out", new Error("Desktop API request timed out"), "timed out"],
    ["signal service unreachable", new TypeError("Failed to fetch"), "unreachable"],
  ])("a due refresh whose %s is blocked and retried within the window, never after it", async (_label, failure, wording) => {
    const h = createRunHarness({ state: twoStrategies({ allocations: [allocation("alpha", 100)] }) });
    const script = (items: Parameters<Parameters<RunHarness["scriptService"]>[0]>[0], options?: { deadlineAt?: string }) =>
      options?.deadlineAt ? failure : { killSwitch: h.killSwitch(), executionAuthorization: authorization, results: items.map((item) => ({ strategyId: item.strategyId })) };
    h.scriptService(script);
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:09:50") - Date.now());
    const id = "ibkr:alpha@2026-03-02T15:05:00.000Z";
    const during = outcome(h, id);
    expect(during?.status).toBe("blocked");
    expect(during?.gateIds).toEqual(["signal"]);
    expect(during?.message).toContain(wording);
    expect(during?.message).toContain("the app will retry within the five-minute window");

    await vi.advanceTimersByTimeAsync(at("10:20:00") - Date.now());
    const attempts = h.serviceCalls.filter((call) => call.options?.deadlineAt).map((call) => call.at);
    expect(attempts[0]).toBe(at("10:05:00"));
    expect(attempts.length).toBeGreaterThanOrEqual(8);
    expect(attempts.at(-1)).toBeLessThanOrEqual(at("10:10:00"));
    // The window's end: the boundary, never activated, is a missed window; no backfill.
    expect(outcome(h, id)).toMatchObject({ status: "skipped", gateIds: ["schedule"] });
    expect(h.executes).toEqual([]);
    h.engine.dispose();
  });
});

describe("an approved run waiting to start", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:04:50") });
  });
  afterEach(() => vi.useRealTimers());

  /** Signs in and lets the 10:05 group be prepared while another execution holds the page. */
  async function approvedAndHeld(options: { environment?: "paper" | "live" | null; liveExecutionEnabled?: boolean } = {}) {
    const h = createRunHarness({ state: twoStrategies(), deps: { liveExecutionEnabled: options.liveExecutionEnabled } });
    h.scriptRead((symbols) => {
      if (symbols.join(",") === "QQQ,SPY,TLT") h.engine.setRunFlags({ executing: true });
      return paperAccount({ accountEnvironment: options.environment === undefined ? "paper" : options.environment });
    });
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:05:00") - Date.now());
    await settle();
    const prepared = h.engine.getView().preparedExecution;
    expect(prepared).not.toBeNull();
    expect(h.engine.getView().currentApproval).toBe(prepared?.approval);
    expect(h.executes).toEqual([]);
    return { h, verifiedAt: prepared!.approval.verifiedAt };
  }

  it.each([
    [45_000, 1],
    [45_001, 0],
  ])("the run starts when the page is free %s ms after the approval: %s execute call(s)", async (age, calls) => {
    const { h, verifiedAt } = await approvedAndHeld();
    const before = JSON.stringify(h.state().automaticRunOutcomes);
    vi.setSystemTime(verifiedAt + age);
    h.engine.setRunFlags({ executing: false });
    await settle(50);
    expect(h.executes).toHaveLength(calls);
    if (calls === 0) {
      // Nothing recorded; the lapsed approval stays until something clears it.
      expect(JSON.stringify(h.state().automaticRunOutcomes)).toBe(before);
      expect(h.state().intents).toEqual([]);
    }
    h.engine.dispose();
  });

  it.each<[string, number, Partial<KillSwitchState>]>([
    ["only its check time changed", 1, { checkedAt: "2026-03-02T15:05:30.000Z" }],
    ["one more revoked signal", 0, { revokedSignalIds: ["sig_other"] }],
    ["a strategy disabled", 0, { disabledStrategyIds: ["beta"] }],
    ["execution switched off", 0, { globalExecutionDisabled: true }],
    ["a higher minimum client version", 0, { minClientVersion: "9.0.0" }],
  ])("a kill switch with %s between approval and run: %i execute call(s)", async (_label, calls, change) => {
    const { h } = await approvedAndHeld();
    h.engine.setKillSwitch(killSwitchNow(change));
    h.engine.setRunFlags({ executing: false });
    await settle(50);
    expect(h.executes).toHaveLength(calls);
    if (calls === 0) expect(h.state().intents).toEqual([]);
    h.engine.dispose();
  });

  it.each([
    ["paper", false, 1],
    ["live", false, 0],
    [null, false, 0],
    ["live", true, 1],
    [null, true, 1],
  ] as const)("an account of environment %s with live execution %s: %s execute call(s), nothing recorded otherwise", async (environment, live, calls) => {
    const { h } = await approvedAndHeld({ environment, liveExecutionEnabled: live });
    const before = JSON.stringify(h.state().automaticRunOutcomes);
    h.engine.setRunFlags({ executing: false });
    await settle(50);
    expect(h.executes).toHaveLength(calls);
    if (calls === 0) expect(JSON.stringify(h.state().automaticRunOutcomes)).toBe(before);
    h.engine.dispose();
  });

  it("switching the active broker clears the approval and the prepared execution; nothing runs after switching back", async () => {
    const { h } = await approvedAndHeld();
    h.engine.context.setView((view) => ({ connectedBrokers: { ...view.connectedBrokers, longbridge: true } }));
    h.engine.selectBroker("longbridge");
    expect(h.engine.getView()).toMatchObject({ currentApproval: null, preparedExecution: null });
    h.engine.selectBroker("ibkr");
    h.engine.setRunFlags({ executing: false });
    await settle(50);
    expect(h.executes).toEqual([]);
    h.engine.dispose();
  });

  it.each([
    ["prepared for another broker", { brokerType: "longbridge" as const }],
    ["on another broker's account", { account: { brokerType: "longbridge" as const } }],
  ])("a prepared execution %s is refused: cleared, nothing recorded, nothing sent", async (_label, change) => {
    const { h } = await approvedAndHeld();
    const prepared = h.engine.getView().preparedExecution!;
    const before = JSON.stringify(h.state().automaticRunOutcomes);
    h.engine.context.setView({
      preparedExecution: { ...prepared, ...change, account: { ...prepared.account, ...("account" in change ? change.account : {}) } },
    });
    h.engine.setRunFlags({ executing: false });
    await settle(50);
    expect(h.engine.getView()).toMatchObject({ currentApproval: null, preparedExecution: null });
    expect(h.executes).toEqual([]);
    expect(JSON.stringify(h.state().automaticRunOutcomes)).toBe(before);
    h.engine.dispose();
  });
});

describe("a run whose intent cannot be stored", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:04:50") });
  });
  afterEach(() => vi.useRealTimers());

  it("sends nothing: the intent failed before submission, the group blocked; the next start within the window runs and replaces it", async () => {
    const h = createRunHarness({ state: twoStrategies() });
    let fail = true;
    h.scriptRead((symbols) => {
      // The storage refuses the writes from the fresh read on (the run's own write among them).
      if (symbols.join(",") === "QQQ,SPY,TLT" && fail) h.storage.failWrites = true;
      return paperAccount();
    });
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:05:01") - Date.now());
    expect(h.executes).toEqual([]);
    expect(h.state().intents).toHaveLength(1);
    const failed = h.state().intents[0];
    expect(failed.status).toBe("failed");
    expect(failed.message).toBe(`${noSubmissionPrefix}The workspace could not be stored: the page's storage is full`);
    expect(outcome(h, groupId)).toMatchObject({
      status: "blocked",
      message: "Not executed: The workspace could not be stored: the page's storage is full; no order was submitted to IBKR",
    });
    expect(h.state().strategyRunLogs.find((entry) => entry.id === `strategy_log_${failed.id}_alpha_exception_failed`)).toMatchObject({
      type: "execution_failed",
      level: "error",
      details: { message: "The workspace could not be stored: the page's storage is full" },
    });
    expect(h.store.storageRefused()).toBe(true);

    fail = false;
    h.storage.failWrites = false;
    await vi.advanceTimersByTimeAsync(at("10:06:00") - Date.now());
    expect(h.executes).toHaveLength(1);
    // Started again no sooner than 30 s after the first start.
    expect(h.executes[0].at).toBeGreaterThanOrEqual(at("10:05:30"));
    expect(h.executes[0].at).toBeLessThan(at("10:05:36"));
    expect(h.executes[0].storedIntentStatus).toBe("planned");
    expect(h.state().intents.map((intent) => [intent.id, intent.status])).toEqual([[failed.id, "filled"]]);
    expect(h.store.storageRefused()).toBe(false);
    h.engine.dispose();
  });

  it("after a stored history beyond the storage's room, stores its batch and fills it, and the stored workspace stays within the storage", async () => {
    const storage = new MemoryStorage();
    storage.quotaBytes = 5 * 1024 * 1024;
    // More than a year of daily runs with their run log: about 2.9 million characters.
    const history = simulatedHistory({ days: 400, strategiesPerBroker: 1, children: 30, endAt: at("10:04:50") });
    const h = createRunHarness({ state: twoStrategies({ intents: history.intents, strategyRunLogs: history.strategyRunLogs }), storage });
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:06:00") - Date.now());
    expect(h.executes).toHaveLength(1);
    expect(h.executes[0].storedIntentStatus).toBe("planned");
    expect(h.state().intents[0]).toMatchObject({ id: h.executes[0].request.intentId, status: "filled" });
    expect(outcome(h, groupId)?.status).toBe("submitted");
    expect(storage.usedBytes()).toBeLessThanOrEqual(workspaceWeightLimits.ceilingBytes + 100);
    expect(JSON.parse(storage.getItem("zrk.production.localState.v1")!)).toEqual(h.state());
    h.engine.dispose();
  });
});

describe("a margin account", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:04:50") });
  });
  afterEach(() => vi.useRealTimers());

  it.each([0, -5])("with cash %s runs a plan of sells alone: one execute call, the run submitted", async (cash) => {
    const h = createRunHarness({ state: twoStrategies() });
    // Every holding is above its target: SPY 120 against 58, TLT 400 against 228, QQQ 100 against 78.
    const positions = [
      { symbol: "QQQ", quantity: 100, averageCost: 480 },
      { symbol: "SPY", quantity: 120, averageCost: 550 },
      { symbol: "TLT", quantity: 400, averageCost: 95 },
    ];
    h.scriptRead(() => paperAccount({ totalCashValue: cash, positions }));
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:05:01") - Date.now());
    expect(outcome(h, groupId)?.gateIds).toBeUndefined();
    expect(h.executes).toHaveLength(1);
    const intent = h.state().intents[0];
    expect([...new Set(intent.children.map((child) => `${child.side} ${child.symbol}`))]).toEqual(["sell QQQ", "sell SPY", "sell TLT"]);
    expect(intent.status).toBe("filled");
    expect(outcome(h, groupId)?.status).toBe("submitted");
    h.engine.dispose();
  });

  it("with a debit is refused by the cash gate alone when the plan buys and nothing is sold: nothing is sent", async () => {
    const h = createRunHarness({ state: twoStrategies() });
    h.scriptRead(() => paperAccount({ totalCashValue: -5 }));
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:05:01") - Date.now());
    expect(h.executes).toEqual([]);
    const blocked = outcome(h, groupId);
    expect(blocked).toMatchObject({ status: "blocked", gateIds: ["cash"] });
    expect(blocked?.message).toMatch(/^Not executed: Buys \$[\d,]+ exceed cash plus expected sell proceeds -\$5$/);
    h.engine.dispose();
  });
});

describe("an hour of the page's life", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:00:00") });
  });
  afterEach(() => vi.useRealTimers());

  it("keeps the same number of live timers and host subscriptions from one half hour to the next, a run and native ticks included", async () => {
    const h = createRunHarness({ state: twoStrategies() });
    h.signIn();
    const samples: { timers: number; listeners: number }[] = [];
    for (let minute = 1; minute <= 60; minute += 1) {
      await vi.advanceTimersByTimeAsync(60_000);
      // The host's native tick every 15 s arrives too.
      for (let tick = 0; tick < 4; tick += 1) h.host.emit("zrk://native-schedule-tick", { emittedAt: new Date().toISOString(), sequence: minute * 4 + tick });
      await settle();
      if (minute === 30 || minute === 60) samples.push({ timers: vi.getTimerCount(), listeners: h.host.listenerCount() });
    }
    expect(h.executes).toHaveLength(1);
    expect(samples[1]).toEqual(samples[0]);
    // The 5 s ticker, the account refresh and nothing else; one native-tick subscription.
    expect(samples[0]).toEqual({ timers: 2, listeners: 1 });
    h.engine.dispose();
    await settle();
    expect(h.host.listenerCount()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
