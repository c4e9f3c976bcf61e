import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation } from "./coreFixtures";
import { neverReceivedReason } from "./executionRun";
import { failedBeforeSubmission, hasUnresolvedAccountBatch, noSubmissionPrefix } from "./ledger";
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

  serve(h: RunHarness): void {
    h.host.handle("take_page_handover", ({ intentIds }) => ({
      hostInstance: this.instance,
      receivedIntentIds: intentIds.filter((id) => this.received.has(id)),
      notReceivedIntentIds: intentIds.filter((id) => !this.received.has(id)),
      quitRequested: this.quitRequested,
      download: null,
    }));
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

function randomIntent(random: () => number, index: number): ExecutionIntent {
  const pick = <T,>(options: readonly T[]): T => options[Math.floor(random() * options.length)];
  const children = Array.from({ length: 1 + Math.floor(random() * 3) }, (_, n) =>
    child(`i${index}:buy:SPY:${n}`, {
      status: pick(["planned", "planned", "planned", "submitted", "filled"] as const),
      brokerOrderId: pick([undefined, undefined, undefined, 41, "77"]),
      filledQuantity: pick([0, 0, 0, 3]),
    }),
  );
  const intent: ExecutionIntent = {
    schemaVersion: pick([4, 4, 4, 1]),
    id: `intent-${index % 5}`,
    strategyId: "alpha",
    signalId: "sig",
    brokerType: pick(["ibkr", "longbridge"] as const),
    executionSession: "regular",
    localAccountHash: "acct_paper",
    status: pick(["planned", "planned", "submitted", "failed", "filled"] as const),
    createdAt: pick([created, "2026-03-02T15:06:00.000Z"]),
    updatedAt: created,
    startedAt: created,
    scheduledAt: groupKeys.join("|"),
    totalBuyNotional: 0,
    totalSellNotional: 0,
    estimatedPacingSeconds: 0,
    strategyContributions: [{ strategyId: "alpha", strategyName: "A", signalId: "s", allocationPercent: 50, targetMode: "positions", targetPositions: [], cashWeight: 0 }],
    targetRows: [{ symbol: "SPY", side: "buy", currentQuantity: 0, targetQuantity: 10, expectedQuantity: 10, requestedQuantity: 10 }],
    riskSnapshot: { maxSingleOrderNotional: 15000, minimumRebalanceNotional: 0, limitPriceBandPercent: 1, childOrderIntervalSeconds: 5 },
    children,
  };
  const instance = pick(["host-1", "host-1", "host-2", undefined, ""]);
  if (instance !== undefined) intent.hostInstance = instance;
  return intent;
}

describe("settling batches the host never received", () => {
  it("writes its records no earlier than the batch's own, also before the page knows the service's clock", () => {
    const intent = { ...randomIntent(seededRandom(1), 0), schemaVersion: 4, status: "planned" as const, hostInstance: "host-1" };
    intent.children = intent.children.map((c) => ({ ...c, status: "planned" as const, brokerOrderId: undefined, filledQuantity: 0 }));
    const state = { intents: [intent], strategyRunLogs: [], automaticRunOutcomes: [], auditEvents: [] } as unknown as LocalState;
    // This machine's clock is five minutes behind the service's, on which the batch was written.
    const behind = Date.parse(created) - 5 * 60_000;
    const after = settleNeverReceived(state, [intent], { hostInstance: "host-1", notReceivedIntentIds: [intent.id] }, null, { at: behind, now: behind, serverClockOffset: 0 }, "en");
    expect(after.intents[0].status).toBe("failed");
    expect(Date.parse(after.intents[0].completedAt!)).toBeGreaterThan(Date.parse(created));
    expect(after.strategyRunLogs.every((entry) => Date.parse(entry.at) > Date.parse(created))).toBe(true);
  });


  it("settles only what the answering host process never received, of what was asked, untouched since, and not running", () => {
    const given = Number(process.env.KESTROVA_SEED);
    const seed = Number.isFinite(given) && given > 0 ? given : Date.now() % 2 ** 31;
    console.log(`seed ${seed} (KESTROVA_SEED=${seed} repeats it)`);
    const random = seededRandom(seed);
    let settledCount = 0;
    for (let round = 0; round < 400; round += 1) {
      const before = Array.from({ length: 1 + Math.floor(random() * 6) }, (_, index) => randomIntent(random, index));
      const running = random() < 0.3 ? before[0].id : null;
      const asked = unsentBatchCandidates(before, running).filter(() => random() < 0.9);
      // Between the question and the answer the workspace may change: a batch replaced by a newer one of the same id.
      const now = before.map((intent) => (random() < 0.1 ? { ...intent, createdAt: "2026-03-02T15:07:00.000Z" } : intent));
      const ids = [...new Set(now.map((intent) => intent.id))];
      const handover = {
        hostInstance: random() < 0.8 ? "host-1" : "host-2",
        notReceivedIntentIds: ids.filter(() => random() < 0.7),
      };
      const state = { intents: now, strategyRunLogs: [], automaticRunOutcomes: [], auditEvents: [] } as unknown as LocalState;
      const after = settleNeverReceived(state, asked, handover, running, { at: at("10:06:00"), now: at("10:06:00"), serverClockOffset: 0 }, "en").intents;
      expect(after).toHaveLength(now.length);
      after.forEach((intent, index) => {
        const was = now[index];
        if (intent === was) return;
        settledCount += 1;
        // What must hold for every batch settled as never submitted.
        expect(isUnsentCandidate(was, running), JSON.stringify(was)).toBe(true);
        expect(handover.notReceivedIntentIds).toContain(was.id);
        expect(was.hostInstance).toBe(handover.hostInstance);
        expect(asked.some((question) => question.id === was.id && question.createdAt === was.createdAt)).toBe(true);
        expect(was.id).not.toBe(running);
        expect(failedBeforeSubmission(intent)).toBe(true);
        expect(intent.children).toEqual(was.children);
      });
    }
    expect(settledCount).toBeGreaterThan(0);
  });
});
