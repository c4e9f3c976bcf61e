import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation } from "./coreFixtures";
import { neverReceivedReason } from "./executionRun";
import { failedBeforeSubmission, hasUnresolvedAccountBatch, longbridgeNoSubmissionPrefix, noSubmissionPrefix } from "./ledger";
import type { ExecutionIntent, IntentChildOrder, LocalState } from "./model";
import { isUnsentCandidate, settleNeverReceived, unsentBatchCandidates } from "./pageHandover";
import type { PageHandover } from "./ports/host";
import { runLogText } from "./runLogTexts";
import { createRunHarness, type RunHarness } from "./testing/runHarness";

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

/**
 * A host process as the page meets it: its instance id and the executions it received. It answers
 * the handover as the real host does (received, or never received by this process) and records each
 * execute call that reaches it, unless the page ends before the call leaves it (`pageEndsBeforeCall`).
 */
class HostProcess {
  readonly received = new Set<string>();
  quitRequested = false;
  pageEndsBeforeCall = false;
  constructor(readonly instance: string) {}

  answer(intentIds: string[]): PageHandover {
    return {
      hostInstance: this.instance,
      receivedIntentIds: intentIds.filter((id) => this.received.has(id)),
      notReceivedIntentIds: intentIds.filter((id) => !this.received.has(id)),
      quitRequested: this.quitRequested,
      download: null,
    };
  }

  serve(h: RunHarness): void {
    h.host.handle("take_page_handover", ({ intentIds }) => this.answer(intentIds));
    if (this.pageEndsBeforeCall) {
      // The page stores its intent and ends before the call leaves it: nothing reaches the host.
      h.host.handle("ibkr_execute_plan", () => new Promise<never>(() => {}));
    }
  }
}

/** The page's first run at 10:05 under `host`; the page ends while the run waits (`pageEndsBeforeCall`). */
async function firstPage(host: HostProcess, fields: Partial<LocalState> = {}): Promise<{ h: RunHarness; intent: ExecutionIntent }> {
  const h = createRunHarness({ state: twoStrategies(fields) });
  host.serve(h);
  h.signIn();
  expect(await h.engine.takePageHandover()).toMatchObject({ hostInstance: host.instance });
  await vi.advanceTimersByTimeAsync(at("10:05:01") - Date.now());
  const [intent] = h.state().intents;
  expect(intent).toMatchObject({ status: "planned", hostInstance: host.instance });
  h.engine.dispose();
  return { h, intent };
}

/** The next page over the workspace the first one left, under `host`, restored but not signed in. */
function nextPage(left: LocalState, host: HostProcess): RunHarness {
  const h = createRunHarness({ state: left });
  host.serve(h);
  h.engine.markRestored();
  return h;
}

describe("a page that ended between storing its run's intent and calling the host", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:04:50") });
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    {
      locale: "en" as const,
      card: `Not executed: ${neverReceivedReason}; no order was submitted to IBKR`,
      log: "The page ended before it handed this batch to the desktop host, which never received it; no order was submitted to IBKR",
      title: "Strategy execution failed",
    },
    {
      locale: "zh-CN" as const,
      card: "未执行：页面在将本批次交给桌面主机之前已结束，主机从未收到该批次；未提交任何 IBKR 订单",
      log: "页面在将本批次交给桌面主机之前已结束，主机从未收到该批次；未提交任何 IBKR 订单",
      title: "策略执行失败",
    },
  ])("is settled at once as never submitted when the same host never received it ($locale); its account is no longer blocked", async ({ locale, card, log, title }) => {
    const host = new HostProcess("host-1");
    host.pageEndsBeforeCall = true;
    const { h: gone, intent } = await firstPage(host, { locale });
    expect(gone.executes).toEqual([]);
    expect(gone.state().automaticRunOutcomes.find((outcome) => outcome.id === groupId)?.status).toBe("preparing");
    expect(hasUnresolvedAccountBatch(gone.state().intents, "acct_paper")).toBe(true);

    // The next page, under the same host process, which this time takes every call.
    host.pageEndsBeforeCall = false;
    const h = nextPage(gone.state(), host);
    const handover = await h.engine.takePageHandover();
    expect(h.host.callsOf("take_page_handover")).toEqual([{ intentIds: [intent.id] }]);
    expect(handover).toMatchObject({ notReceivedIntentIds: [intent.id], quitRequested: false, download: null });

    // At once: no timer ran, no broker was asked.
    const [settled] = h.state().intents;
    expect(settled).toMatchObject({ id: intent.id, status: "failed", message: `${noSubmissionPrefix}${neverReceivedReason}` });
    expect(failedBeforeSubmission(settled)).toBe(true);
    expect(hasUnresolvedAccountBatch(h.state().intents, "acct_paper")).toBe(false);
    expect(h.state().automaticRunOutcomes.find((outcome) => outcome.id === groupId)).toMatchObject({ status: "blocked", message: card });
    const entries = h.state().strategyRunLogs.filter((entry) => entry.executionIntentId === intent.id);
    for (const strategyId of ["alpha", "beta"]) {
      const last = entries.filter((entry) => entry.strategyId === strategyId).sort((a, b) => a.at.localeCompare(b.at)).at(-1);
      expect(last).toMatchObject({ type: "execution_failed", level: "error", details: { message: neverReceivedReason, reason: "page_ended_before_host_call" } });
      expect(runLogText(last!, locale)).toEqual({ title, detail: log });
    }
    expect(h.state().auditEvents[0]).toMatchObject({ level: "warn" });
    expect(h.state().auditEvents[0].message).toContain(intent.id);
    expect(h.reads).toEqual([]);

    // What follows any batch that failed before submission: the group, whose window is still open, is
    // taken up again; with the signals this service still returns it runs, its new intent stored under
    // the same host process, and fills.
    h.engine.setStrategies([
      { id: "alpha", name: "Strategy alpha", executionAvailable: true },
      { id: "beta", name: "Strategy beta", executionAvailable: true },
    ]);
    h.engine.setKillSwitch(h.killSwitch());
    h.engine.setUser("u1");
    await vi.advanceTimersByTimeAsync(at("10:06:00") - Date.now());
    expect(h.executes).toHaveLength(1);
    expect(h.executes[0].storedIntentStatus).toBe("planned");
    expect(h.state().intents.map((stored) => [stored.id, stored.status, stored.hostInstance])).toEqual([[intent.id, "filled", "host-1"]]);
    h.engine.dispose();
  });

  it.each([
    { case: "the host received it (the page ended after the call)", instance: "host-1", received: true, withInstance: true },
    { case: "the host was started again since (its answer says nothing of the earlier process)", instance: "host-2", received: false, withInstance: true },
    { case: "the page did not know the host process when it stored the batch", instance: "host-1", received: false, withInstance: false },
  ])("is left to the reconciliation when $case", async ({ instance, received, withInstance }) => {
    const first = new HostProcess("host-1");
    first.pageEndsBeforeCall = true;
    const { h: gone, intent } = await firstPage(first);
    let left = gone.state();
    if (!withInstance) left = { ...left, intents: left.intents.map(({ hostInstance: _dropped, ...rest }) => rest as ExecutionIntent) };
    const host = new HostProcess(instance);
    if (received) host.received.add(intent.id);
    const h = nextPage(left, host);
    await h.engine.takePageHandover();
    expect(h.state().intents).toEqual(left.intents);
    expect(hasUnresolvedAccountBatch(h.state().intents, "acct_paper")).toBe(true);
    expect(h.state().automaticRunOutcomes.find((outcome) => outcome.id === groupId)?.status).toBe("preparing");
    h.engine.dispose();
  });

  it.each([
    { case: "refuses the command (an earlier host)", answer: () => Promise.reject("Command \"take_page_handover\" not found") },
    { case: "gives an unreadable answer", answer: () => ({ hostInstance: "host-1", notReceivedIntentIds: "all" }) },
  ])("is left to the reconciliation when the host $case; runs store no host process", async ({ answer }) => {
    const first = new HostProcess("host-1");
    first.pageEndsBeforeCall = true;
    const { h: gone } = await firstPage(first);
    const h = nextPage(gone.state(), first);
    h.host.handle("take_page_handover", answer as unknown as () => PageHandover);
    expect(await h.engine.takePageHandover()).toBeNull();
    expect(h.state().intents).toEqual(gone.state().intents);
    expect(h.engine.context.memory.hostInstance).toBeNull();
    h.engine.dispose();
  });

  it("is settled by the page loaded after one that ended while the host answered, never by the page that ended", async () => {
    const host = new HostProcess("host-1");
    host.pageEndsBeforeCall = true;
    const { h: gone, intent } = await firstPage(host);
    host.pageEndsBeforeCall = false;
    const ending = nextPage(gone.state(), host);
    let answer!: () => void;
    const answered = new Promise<void>((resolve) => (answer = resolve));
    ending.host.handle("take_page_handover", async ({ intentIds }) => {
      await answered;
      return host.answer(intentIds);
    });
    const taking = ending.engine.takePageHandover();
    expect(ending.host.callsOf("take_page_handover")).toEqual([{ intentIds: [intent.id] }]);
    const left = ending.state();
    ending.engine.dispose();
    answer();
    expect(await taking).toBeNull();
    expect(ending.state()).toEqual(left);
    expect(ending.engine.context.memory.hostInstance).toBeNull();

    const h = nextPage(ending.state(), host);
    expect(await h.engine.takePageHandover()).toMatchObject({ hostInstance: "host-1", notReceivedIntentIds: [intent.id] });
    expect(h.state().intents).toMatchObject([{ id: intent.id, status: "failed", message: `${noSubmissionPrefix}${neverReceivedReason}` }]);
    h.engine.dispose();
  });
});

describe("the page's own runs", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:04:50") });
  });
  afterEach(() => vi.useRealTimers());

  it("store no host process before the handover, and the batch then is never asked about", async () => {
    const h = createRunHarness({ state: twoStrategies() });
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:05:01") - Date.now());
    const [intent] = h.state().intents;
    expect(intent.status).toBe("filled");
    expect("hostInstance" in intent).toBe(false);
    expect(isUnsentCandidate({ ...intent, status: "planned", children: intent.children.map((c) => ({ ...c, status: "planned", brokerOrderId: undefined, filledQuantity: 0 })) }, null)).toBe(false);
    h.engine.dispose();
  });

  it("in progress is never settled, even when asked about and the host has not received it yet", async () => {
    const host = new HostProcess("host-1");
    host.pageEndsBeforeCall = true;
    const h = createRunHarness({ state: twoStrategies() });
    host.serve(h);
    h.signIn();
    await h.engine.takePageHandover();
    await vi.advanceTimersByTimeAsync(at("10:05:01") - Date.now());
    const [intent] = h.state().intents;
    expect(h.engine.getView().runningIntentId).toBe(intent.id);
    // A second handover of the same page (the shell takes one; this shows the guard).
    await h.engine.takePageHandover();
    expect(h.host.callsOf("take_page_handover").at(-1)).toEqual({ intentIds: [] });
    expect(h.state().intents[0].status).toBe("planned");
    h.engine.dispose();
  });
});

// ---- the settlement rule over random ledgers and answers -------------------------------------------

function seededRandom(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const created = "2026-03-02T15:05:00.000Z";

function child(id: string, overrides: Partial<IntentChildOrder>): IntentChildOrder {
  return {
    id,
    sequence: 1,
    side: "buy",
    symbol: "SPY",
    requestedQuantity: 10,
    limitPrice: 600,
    protectedNotional: 6000,
    orderType: "LMT",
    status: "planned",
    filledQuantity: 0,
    averageFillPrice: 0,
    ...overrides,
  };
}

type Random = () => number;
const pick = <T,>(random: Random, options: readonly T[]): T => options[Math.floor(random() * options.length)];

/** A stored batch the host may be asked about: planned, no child at the broker, stored under `host-1` or `host-2`. */
function unsentIntent(random: Random, id: string): ExecutionIntent {
  return {
    schemaVersion: pick(random, [2, 3, 4]),
    id,
    strategyId: "alpha",
    signalId: "sig",
    brokerType: pick(random, ["ibkr", "longbridge"] as const),
    executionSession: "regular",
    localAccountHash: "acct_paper",
    status: "planned",
    createdAt: pick(random, [created, "2026-03-02T15:06:00.000Z"]),
    updatedAt: created,
    startedAt: created,
    scheduledAt: groupKeys.join("|"),
    totalBuyNotional: 0,
    totalSellNotional: 0,
    estimatedPacingSeconds: 0,
    strategyContributions: [{ strategyId: "alpha", strategyName: "A", signalId: "s", allocationPercent: 50, targetMode: "positions", targetPositions: [], cashWeight: 0 }],
    targetRows: [{ symbol: "SPY", side: "buy", currentQuantity: 0, targetQuantity: 10, expectedQuantity: 10, requestedQuantity: 10 }],
    riskSnapshot: { maxSingleOrderNotional: 15000, minimumRebalanceNotional: 0, limitPriceBandPercent: 1, childOrderIntervalSeconds: 5 },
    children: Array.from({ length: 1 + Math.floor(random() * 3) }, (_, n) => child(`${id}:buy:SPY:${n}`, {})),
    hostInstance: pick(random, ["host-1", "host-2"]),
  };
}

/** One of the batch's children (drawn), changed. */
function withChild(random: Random, intent: ExecutionIntent, change: Partial<IntentChildOrder>): ExecutionIntent {
  const index = Math.floor(random() * intent.children.length);
  return { ...intent, children: intent.children.map((c, n) => (n === index ? { ...c, ...change } : c)) };
}

/**
 * Each way a stored batch is no batch the host may be asked about: stored so, or so since the host was
 * asked (its progress or result arrived meanwhile).
 */
const notUnsent: Record<string, (random: Random, intent: ExecutionIntent) => ExecutionIntent> = {
  "an earlier schema": (_, intent) => ({ ...intent, schemaVersion: 1 }),
  "submitted": (_, intent) => ({ ...intent, status: "submitted" }),
  "partially filled": (_, intent) => ({ ...intent, status: "partially_filled" }),
  "failed": (_, intent) => ({ ...intent, status: "failed" }),
  "filled": (_, intent) => ({ ...intent, status: "filled" }),
  "without children": (_, intent) => ({ ...intent, children: [] }),
  "a child submitted": (random, intent) => withChild(random, intent, { status: "submitted" }),
  "a child with a broker order id": (random, intent) => withChild(random, intent, { brokerOrderId: pick(random, [41, "77"]) }),
  "a child partly filled": (random, intent) => withChild(random, intent, { filledQuantity: 3 }),
  "no host process": (_, { hostInstance: _dropped, ...intent }) => intent as ExecutionIntent,
  "an empty host process": (_, intent) => ({ ...intent, hostInstance: "" }),
};
const notUnsentWays = Object.keys(notUnsent);

describe("settling batches the host never received", () => {
  it("writes its records no earlier than the batch's own, also before the page knows the service's clock", () => {
    const intent = { ...unsentIntent(seededRandom(1), "intent-0"), createdAt: created, hostInstance: "host-1" };
    const state = { intents: [intent], strategyRunLogs: [], automaticRunOutcomes: [], auditEvents: [] } as unknown as LocalState;
    // This machine's clock is five minutes behind the service's, on which the batch was written.
    const behind = Date.parse(created) - 5 * 60_000;
    const after = settleNeverReceived(state, [intent], { hostInstance: "host-1", notReceivedIntentIds: [intent.id] }, null, { at: behind, now: behind, serverClockOffset: 0 }, "en");
    expect(after.intents[0].status).toBe("failed");
    expect(Date.parse(after.intents[0].completedAt!)).toBeGreaterThan(Date.parse(created));
    expect(after.strategyRunLogs.every((entry) => Date.parse(entry.at) > Date.parse(created))).toBe(true);
  });

  // Every round checks each stored batch against what must become of it. The rounds go on until each
  // case has come up where it alone decides (each way a batch is not asked about, each way the
  // workspace or the answer leaves an asked batch alone, and a batch settled), so that every seed's run
  // would see the loss of any one condition.
  it("settles exactly what the answering host process never received, of what was asked, untouched since, and not running", () => {
    const given = Number(process.env.KESTROVA_SEED);
    const seed = Number.isFinite(given) && given > 0 ? given : Date.now() % 2 ** 31;
    console.log(`seed ${seed} (KESTROVA_SEED=${seed} repeats it)`);
    const random = seededRandom(seed);
    const seen = new Map<string, number>();
    // A case counts where it alone decides what becomes of a batch.
    const note = (reasons: readonly string[]) => {
      if (reasons.length > 1) return;
      const name = reasons[0] ?? "settled";
      seen.set(name, (seen.get(name) ?? 0) + 1);
    };
    const leftWhen = ["not askable now", "not asked", "replaced since", "running", "received", "another host process"];
    const cases = ["settled", ...leftWhen, ...notUnsentWays.map((way) => `not askable: ${way}`)];
    let rounds = 0;
    while (rounds < 400 || cases.some((name) => (seen.get(name) ?? 0) < 3)) {
      rounds += 1;
      if (rounds > 100_000) throw new Error(`cases never seen alone: ${cases.filter((name) => (seen.get(name) ?? 0) < 3).join(", ")}`);
      // The workspace when the page asks: each batch askable, or not in one or two ways.
      const before = Array.from({ length: 1 + Math.floor(random() * 6) }, (_, index) => {
        let intent = unsentIntent(random, `intent-${index}`);
        const ways = random() < 0.6 ? [] : Array.from({ length: random() < 0.8 ? 1 : 2 }, () => pick(random, notUnsentWays));
        for (const way of ways) intent = notUnsent[way](random, intent);
        return { intent, ways };
      });
      const runningAtQuestion = random() < 0.3 ? pick(random, before).intent.id : null;
      const askable = unsentBatchCandidates(before.map(({ intent }) => intent), runningAtQuestion);
      expect(askable.map(({ id }) => id)).toEqual(before.filter(({ intent, ways }) => ways.length === 0 && intent.id !== runningAtQuestion).map(({ intent }) => intent.id));
      for (const { intent, ways } of before) if (ways.length === 1 && intent.id !== runningAtQuestion) note([`not askable: ${ways[0]}`]);
      const asked = askable.filter(() => random() < 0.9);

      // Between the question and the answer the workspace may change: a batch's progress arrives, or
      // the batch is replaced by a newer one of the same id; and a run of the page may have started.
      const now = before.map(({ intent, ways }) => {
        const change = random();
        if (change < 0.1) return { intent: notUnsent[pick(random, notUnsentWays)](random, intent), askable: false, replaced: false };
        if (change < 0.2) return { intent: { ...intent, createdAt: "2026-03-02T15:07:00.000Z" }, askable: ways.length === 0, replaced: true };
        return { intent, askable: ways.length === 0, replaced: false };
      });
      const running = random() < 0.85 ? runningAtQuestion : pick(random, before).intent.id;
      const handover = {
        hostInstance: random() < 0.7 ? "host-1" : "host-2",
        notReceivedIntentIds: now.map(({ intent }) => intent.id).filter(() => random() < 0.7),
      };
      const state = { intents: now.map(({ intent }) => intent), strategyRunLogs: [], automaticRunOutcomes: [], auditEvents: [] } as unknown as LocalState;
      const after = settleNeverReceived(state, asked, handover, running, { at: at("10:06:00"), now: at("10:06:00"), serverClockOffset: 0 }, "en").intents;

      // Each batch is settled exactly when nothing of this leaves it alone.
      expect(after).toHaveLength(now.length);
      after.forEach((intent, index) => {
        const { intent: was, askable: stillAskable, replaced } = now[index];
        const reasons = [
          !stillAskable && "not askable now",
          !asked.some(({ id }) => id === was.id) && "not asked",
          replaced && "replaced since",
          was.id === running && "running",
          !handover.notReceivedIntentIds.includes(was.id) && "received",
          was.hostInstance !== handover.hostInstance && "another host process",
        ].filter((reason): reason is string => typeof reason === "string");
        const settled = intent !== was;
        if (settled !== (reasons.length === 0)) {
          const round = { round: rounds, reasons, was, asked: asked.map(({ id, createdAt }) => [id, createdAt]), handover, running };
          expect.fail(`${settled ? "settled" : "left"} against what the round says: ${JSON.stringify(round)}`);
        }
        if (settled) {
          expect(intent).toMatchObject({ id: was.id, status: "failed", message: `${was.brokerType === "ibkr" ? noSubmissionPrefix : longbridgeNoSubmissionPrefix}${neverReceivedReason}`, children: was.children });
          expect(failedBeforeSubmission(intent)).toBe(true);
        }
        note(reasons);
      });
    }
  });
});
