import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation, betaSignal, verifiedSignal } from "./coreFixtures";
import type { ExecutionSignal, LocalState } from "./model";
import { KestrovaApiError, type ExecutionContextAnswer } from "./ports/page";
import {
  adoptSignals,
  batchFailure,
  mergeAdoptedSignals,
  quoteSymbolsFor,
  recordActivationBoundaries,
  signalFingerprint,
  signalRefreshFailureMessage,
  signalRefreshTriggerKey,
} from "./signalRefresh";
import { SignalVerificationError, toExecutionSignal } from "./signals";
import { defaultLocalState } from "./state";
import { createEngineHarness, demoPaperSnapshot, killSwitchAt, settle, type EngineHarness } from "./testing/engineHarness";
import { sampleV2Signal, sampleV3Signal, signTestSignal, testTrustedKeys } from "./testing/signing";

// Monday 2 March 2026, 10:07 in New York: two minutes after the 10:05 boundary.
const boundary = "2026-03-02T15:05:00.000Z";
const now = Date.parse("2026-03-02T15:07:00.000Z");
const checkedAt = "2026-03-02T15:07:03.000Z";

const alpha = verifiedSignal({ payloadHash: "hash_alpha_1" });
const beta = betaSignal({ payloadHash: "hash_beta_1" });

function answer(results: ExecutionContextAnswer["results"], extra: Partial<ExecutionContextAnswer> = {}): ExecutionContextAnswer {
  return { killSwitch: killSwitchAt(checkedAt), results, ...extra };
}

describe("refresh decisions become request items", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now });
  });
  afterEach(() => vi.useRealTimers());

  it("asks by each strategy's activation decision, in strategy order, with the account and without a deadline", async () => {
    const h = createEngineHarness({
      state: {
        allocations: [
          allocation("zeta-new", 10),
          allocation("delta-due", 10),
          allocation("beta-manual", 10, { automationEnabled: false }),
          allocation("alpha-paused", 10, { paused: true }),
          allocation("gamma-preclose", 10, { executionTiming: "pre_close", automationEnabled: false }),
        ],
        lastActivationBoundaryByBroker: { ibkr: { "delta-due": "2026-02-27T15:05:00.000Z" } },
      },
    });
    h.engine.context.setView({ brokerSnapshots: { ibkr: demoPaperSnapshot() } });
    h.service.contextAnswers.push(answer(["alpha-paused", "beta-manual", "delta-due", "gamma-preclose", "zeta-new"].map((strategyId) => ({ strategyId }))));
    await h.engine.refreshSignalsOnce(h.state().allocations, "ibkr");
    expect(h.service.contextCalls).toHaveLength(1);
    expect(h.service.contextCalls[0]).toEqual({
      items: [
        { mode: "none", signalPreference: "completed", strategyId: "alpha-paused" },
        { mode: "latest", signalPreference: "completed", strategyId: "beta-manual" },
        { asOf: boundary, mode: "as_of", signalPreference: "completed", strategyId: "delta-due" },
        { mode: "latest", signalPreference: "tail", strategyId: "gamma-preclose" },
        { mode: "none", signalPreference: "completed", strategyId: "zeta-new" },
      ],
      options: { accountHash: "acct_paper" },
    });
    // The baseline of the new strategy is recorded; the due one waits for an adopted signal.
    expect(h.state().lastActivationBoundaryByBroker.ibkr).toEqual({ "delta-due": "2026-02-27T15:05:00.000Z", "zeta-new": boundary });
    h.engine.dispose();
  });

  it("re-verifies adopted signals as of their recorded boundary and passes the deadline", async () => {
    const h = createEngineHarness({
      state: { allocations: [allocation("alpha", 50), allocation("beta", 50)], lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z" } } },
    });
    h.engine.context.setView({ signalsByStrategyId: { alpha, beta } });
    h.service.contextAnswers.push(answer([{ strategyId: "alpha", activeSignal: alpha }]));
    await h.engine.refreshSignalsOnce(h.state().allocations, "ibkr", { purpose: "scheduled_reverification", deadline: "2026-03-02T15:10:00.000Z" });
    expect(h.service.contextCalls[0].items[0]).toEqual({ asOf: "2026-02-27T15:05:00.000Z", mode: "as_of", signalPreference: "completed", strategyId: "alpha" });
    // Beta has no recorded boundary: its own decision (a baseline) applies.
    expect(h.service.contextCalls[0].items[1]).toEqual({ mode: "none", signalPreference: "completed", strategyId: "beta" });
    expect(h.service.contextCalls[0].options).toEqual({ deadlineAt: "2026-03-02T15:10:00.000Z" });
    h.engine.dispose();
  });
});

describe("adoption", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now });
  });
  afterEach(() => vi.useRealTimers());

  it("merges keep other strategies; replacing drops those not refreshed; an issue never removes a signal", () => {
    const gamma = verifiedSignal({ strategyId: "gamma", payloadHash: "g" });
    const previous = { alpha, beta, gamma };
    const alpha2 = verifiedSignal({ payloadHash: "hash_alpha_2" });
    expect(mergeAdoptedSignals(previous, { alpha: alpha2 }, ["alpha", "beta"], true)).toEqual({ alpha: alpha2, beta, gamma });
    expect(mergeAdoptedSignals(previous, { alpha: alpha2 }, ["alpha", "beta"], false)).toEqual({ alpha: alpha2, beta });
    expect(mergeAdoptedSignals({}, {}, ["alpha"], false)).toEqual({});
  });

  it("writes nothing when the payload hashes and boundaries are unchanged", () => {
    const state: LocalState = {
      ...defaultLocalState(now),
      activeSignalsByBroker: { ibkr: { alpha } },
      lastActivationBoundaryByBroker: { ibkr: { alpha: boundary } },
    };
    const sameHash = verifiedSignal({ payloadHash: "hash_alpha_1", signalId: "another" });
    expect(adoptSignals(state, "ibkr", { alpha: sameHash }, ["alpha"], { alpha: boundary }, false)).toBe(state);
    expect(recordActivationBoundaries(state, "ibkr", { alpha: boundary })).toBe(state);
    const changed = adoptSignals(state, "ibkr", {}, ["alpha"], { alpha: "2026-03-03T15:05:00.000Z" }, false);
    expect(changed.lastActivationBoundaryByBroker.ibkr).toEqual({ alpha: "2026-03-03T15:05:00.000Z" });
    expect(changed.activeSignalsByBroker.ibkr).toEqual({ alpha });
  });

  it("adopts, records boundaries, logs and announces; a merging refresh leaves other strategies alone", async () => {
    const h = createEngineHarness({
      state: {
        locale: "en",
        allocations: [allocation("alpha", 40), allocation("beta", 40), allocation("gamma", 20, { automationEnabled: false })],
        lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z", beta: "2026-02-27T15:05:00.000Z" } },
      },
    });
    const gammaSignal = verifiedSignal({ strategyId: "gamma", payloadHash: "g1" });
    h.engine.context.setView({ signalsByStrategyId: { gamma: gammaSignal }, signalIssuesByStrategyId: { gamma: { message: "old" } } });
    h.service.contextAnswers.push(
      answer([
        { strategyId: "alpha", activeSignal: alpha, latestSignal: alpha },
        { strategyId: "beta", issue: { message: "strategy not entitled", status: 404 } },
      ]),
    );
    const allocations = h.state().allocations.filter((a) => a.strategyId !== "gamma");
    const result = await h.engine.refreshSignalsOnce(allocations, "ibkr", { purpose: "manual", announce: true, merging: true });
    expect(result).toEqual({ failedStrategyIds: ["beta"], failureReasonsByStrategyId: { beta: "strategy not entitled" }, killSwitch: killSwitchAt(checkedAt), signalsByStrategyId: { alpha } });
    const view = h.engine.getView();
    expect(view.signalsByStrategyId).toEqual({ alpha, gamma: gammaSignal });
    expect(view.signalIssuesByStrategyId).toEqual({ beta: { message: "strategy not entitled", status: 404 }, gamma: { message: "old" } });
    expect(view.latestSignalsByStrategyId).toEqual({ alpha });
    expect(view.serverClockOffset).toBe(3_000);
    // Only the activation that brought a signal records its boundary.
    expect(h.state().lastActivationBoundaryByBroker.ibkr).toEqual({ alpha: boundary, beta: "2026-02-27T15:05:00.000Z" });
    expect(h.state().activeSignalsByBroker.ibkr).toEqual({ alpha });
    const logs = h.state().strategyRunLogs.map((e) => [e.strategyId, e.type, e.level, e.details]);
    expect(logs).toEqual(
      expect.arrayContaining([
        ["alpha", "signal_refresh_started", "info", { purpose: "manual" }],
        ["beta", "signal_refresh_started", "info", { purpose: "manual" }],
        ["alpha", "signal_received", "success", { adopted: true, targetSummary: expect.any(String), effectiveAt: alpha.effectiveAt }],
        ["beta", "signal_failed", "error", { message: "strategy not entitled (HTTP 404)" }],
      ]),
    );
    expect(h.state().auditEvents.slice(0, 2).map((e) => [e.level, e.message])).toEqual([
      ["warn", "beta: strategy not entitled (HTTP 404)"],
      ["warn", "Refreshed strategy states 1/2"],
    ]);
    h.engine.dispose();
  });

  it("records two missed windows and one audit line for them", async () => {
    const late = Date.parse("2026-03-02T15:20:00.000Z");
    vi.setSystemTime(late);
    const h = createEngineHarness({
      state: {
        allocations: [allocation("alpha", 50), allocation("beta", 50)],
        lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z", beta: "2026-02-27T15:05:00.000Z" } },
      },
    });
    h.service.contextAnswers.push(answer([{ strategyId: "alpha" }, { strategyId: "beta" }]));
    await h.engine.refreshSignalsOnce(h.state().allocations, "ibkr");
    expect(h.state().lastActivationBoundaryByBroker.ibkr).toEqual({ alpha: boundary, beta: boundary });
    expect(h.state().auditEvents.filter((e) => e.message.includes("未补单")).map((e) => e.message)).toEqual(["2 个策略已错过本次执行窗口，未补单"]);
    const failed = h.state().strategyRunLogs.filter((e) => e.type === "signal_failed");
    expect(failed.map((e) => e.details.message)).toEqual(["No verifiable execution signal was returned", "No verifiable execution signal was returned"]);
    h.engine.dispose();
  });
});

describe("failures", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now });
  });
  afterEach(() => vi.useRealTimers());

  async function signedService(h: EngineHarness, tamper: boolean) {
    const keys = await testTrustedKeys();
    const good = await signTestSignal(sampleV2Signal({ strategy_id: "beta" }));
    const other = await signTestSignal(sampleV3Signal({ strategy_id: "alpha" }));
    const tampered = tamper ? { ...other, target_positions: [{ symbol: "SPY", weight: 0.95 }] } : other;
    // The service client verifies every returned signal; one that fails rejects the whole answer.
    h.service.executionContext = async (items, options) => {
      h.service.contextCalls.push({ items, options });
      const [a, b] = await Promise.all([toExecutionSignal(tampered, keys), toExecutionSignal(good, keys)]);
      return answer([
        { strategyId: "alpha", activeSignal: a },
        { strategyId: "beta", activeSignal: b },
      ]);
    };
  }

  it("one tampered signal fails the whole batch: nothing adopted, no boundary, one batch entry", async () => {
    const h = createEngineHarness({ state: { allocations: [allocation("alpha", 50, { automationEnabled: false }), allocation("beta", 50, { automationEnabled: false })] } });
    h.engine.context.setView({ signalsByStrategyId: { beta } });
    await signedService(h, true);
    const result = await h.engine.refreshSignalsOnce(h.state().allocations, "ibkr", { announce: true });
    expect(result?.signalsByStrategyId).toEqual({});
    expect(result?.failedStrategyIds).toEqual(["alpha", "beta"]);
    const issue = h.engine.getView().signalBatchIssue;
    expect(issue?.status).toBeNull();
    expect(issue?.affectedStrategyIds).toEqual(["alpha", "beta"]);
    expect(result?.failureReasonsByStrategyId.alpha).toBe(issue?.message);
    expect(h.engine.getView().signalsByStrategyId).toEqual({ beta });
    expect(h.state().activeSignalsByBroker).toEqual({});
    const batch = h.state().strategyRunLogs.filter((e) => e.type === "signal_batch_failed");
    expect(batch.map((e) => [e.strategyId, e.details.affectedStrategyCount, e.details.affectedStrategyIds])).toEqual([["__execution_context_batch__", 2, "alpha,beta"]]);
    expect(h.state().auditEvents[0]).toMatchObject({ level: "warn", message: issue?.message });
    h.engine.dispose();
  });

  it("the same answer, untampered, adopts both", async () => {
    const h = createEngineHarness({ state: { allocations: [allocation("alpha", 50, { automationEnabled: false }), allocation("beta", 50, { automationEnabled: false })] } });
    await signedService(h, false);
    const result = await h.engine.refreshSignalsOnce(h.state().allocations, "ibkr");
    expect(Object.keys(result?.signalsByStrategyId ?? {})).toEqual(["alpha", "beta"]);
    h.engine.dispose();
  });

  it.each([
    ["a service error keeps its status", new KestrovaApiError("Service unavailable", 503), 503, "Service unavailable"],
    ["a time-out has no status", KestrovaApiError.transport("Kestrova request timed out.", 408), null, "Kestrova request timed out."],
    ["a verification error has no status", new SignalVerificationError("Execution signal signature is invalid."), null, "Execution signal signature is invalid."],
    ["a plain text", "socket closed", null, "socket closed"],
  ])("%s", async (_name, error, status, message) => {
    const h = createEngineHarness({ state: { allocations: [allocation("alpha", 100)] } });
    h.service.executionContext = async () => {
      throw error;
    };
    const result = await h.engine.refreshSignalsOnce(h.state().allocations, "ibkr");
    expect(h.engine.getView().signalBatchIssue).toEqual({ affectedStrategyIds: ["alpha"], message, status });
    expect(result).toEqual({ failedStrategyIds: ["alpha"], failureReasonsByStrategyId: { alpha: message }, killSwitch: null, signalsByStrategyId: {} });
    h.engine.dispose();
  });

  it("a result for a strategy that was not asked for fails the batch", async () => {
    const h = createEngineHarness({ state: { allocations: [allocation("alpha", 100)] } });
    h.service.contextAnswers.push(answer([{ strategyId: "mallory", activeSignal: alpha }]));
    const result = await h.engine.refreshSignalsOnce(h.state().allocations, "ibkr");
    expect(result?.failedStrategyIds).toEqual(["alpha"]);
    expect(h.engine.getView().signalBatchIssue?.message).toContain("mallory");
    expect(h.state().activeSignalsByBroker).toEqual({});
    h.engine.dispose();
  });

  it("a 401 signs out and records no result", async () => {
    const h = createEngineHarness({ state: { allocations: [allocation("alpha", 100)] } });
    h.service.contextAnswers.push(new KestrovaApiError("Unauthorized", 401));
    const result = await h.engine.refreshSignalsOnce(h.state().allocations, "ibkr", { announce: true });
    expect(result).toBeUndefined();
    expect(h.expiredSignOuts).toBe(1);
    expect(h.state().strategyRunLogs.map((e) => e.type)).toEqual(["signal_refresh_started"]);
    expect(h.engine.getView().signalBatchIssue).toBeNull();
    h.engine.dispose();
  });

  it("a refresh without strategies reads the kill switch; its failure fails the refresh", async () => {
    const h = createEngineHarness();
    h.engine.context.setView({ signalsByStrategyId: { alpha } });
    h.service.killSwitchAnswers.push(killSwitchAt("2026-03-02T15:06:59.000Z"));
    const result = await h.engine.refreshSignalsOnce([], "ibkr");
    expect(result).toEqual({ failedStrategyIds: [], failureReasonsByStrategyId: {}, killSwitch: killSwitchAt("2026-03-02T15:06:59.000Z"), signalsByStrategyId: {} });
    expect(h.engine.getView().serverClockOffset).toBe(-1_000);
    expect(h.engine.getView().signalsByStrategyId).toEqual({});
    h.service.killSwitchAnswers.push(new Error("offline"));
    await expect(h.engine.refreshSignalsOnce([], "ibkr", { purpose: "manual" })).rejects.toThrow("offline");
    h.engine.dispose();
  });
});

describe("joining and triggers", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now });
  });
  afterEach(() => vi.useRealTimers());

  it("joins identical refreshes into one call; another purpose makes its own", async () => {
    const h = createEngineHarness({ state: { allocations: [allocation("alpha", 100)] } });
    let release!: (value: ExecutionContextAnswer) => void;
    const calls: unknown[] = [];
    h.service.executionContext = (items) => {
      calls.push(items);
      return new Promise((resolve) => (release = resolve));
    };
    const first = h.engine.refreshSignalsOnce(h.state().allocations, "ibkr");
    const second = h.engine.refreshSignalsOnce([...h.state().allocations], "ibkr", { announce: true });
    expect(calls).toHaveLength(1);
    const firstRelease = release;
    const manual = h.engine.refreshSignalsOnce(h.state().allocations, "ibkr", { purpose: "manual" });
    expect(calls).toHaveLength(2);
    firstRelease(answer([{ strategyId: "alpha", activeSignal: alpha }]));
    release(answer([]));
    const [a, b] = await Promise.all([first, second, manual]);
    expect(b).toBe(a);
    // Settled: a new identical refresh calls again.
    void h.engine.refreshSignalsOnce(h.state().allocations, "ibkr");
    expect(calls).toHaveLength(3);
    h.engine.dispose();
  });

  it("refreshes on sign-in and on schedule changes, not on a percentage change", async () => {
    const h = createEngineHarness({ state: { allocations: [allocation("alpha", 60), allocation("beta", 40, { brokerType: "longbridge" })] } });
    for (let i = 0; i < 5; i += 1) h.service.contextAnswers.push(answer([]));
    h.engine.markRestored();
    expect(h.service.contextCalls).toHaveLength(0);
    h.engine.setUser("u1");
    expect(h.service.contextCalls.map((c) => c.items.map((i) => i.strategyId))).toEqual([["alpha"]]);
    await settle();
    h.store.update((s) => ({ ...s, allocations: s.allocations.map((a) => (a.strategyId === "alpha" ? { ...a, allocationPercent: 70 } : a)) }));
    expect(h.service.contextCalls).toHaveLength(1);
    h.store.update((s) => ({ ...s, allocations: s.allocations.map((a) => (a.strategyId === "alpha" ? { ...a, scheduledTime: "10:30" } : a)) }));
    expect(h.service.contextCalls).toHaveLength(2);
    await settle();
    h.engine.selectBroker("longbridge");
    expect(h.service.contextCalls.at(-1)?.items.map((i) => i.strategyId)).toEqual(["beta"]);
    await settle();
    // Signing out and in again refreshes again.
    h.engine.setUser(null);
    h.engine.setUser("u1");
    expect(h.service.contextCalls).toHaveLength(4);
    h.engine.dispose();
  });

  it("the trigger key lists each allocation's schedule fields", () => {
    const key = signalRefreshTriggerKey("u1", "ibkr", [
      allocation("a", 50),
      allocation("b", 50, { automationEnabled: false, paused: true, resumedAt: "2026-03-01T00:00:00.000Z", executionSession: "overnight", executionTiming: "pre_close" }),
      { strategyId: "c", allocationPercent: 1, enabled: true, automationEnabled: true },
    ]);
    expect(key).toBe("u1|ibkr|a@10:05:regular:fixed:active:|b@latest:overnight:pre_close:paused:2026-03-01T00:00:00.000Z|c@10:05:regular:fixed:active:");
  });
});

describe("helpers", () => {
  it.each([
    [["Kestrova request timed out."], "en", "Not executed: the strategy signal service timed out (Alpha, beta). Cached signals were not used; the app will retry within the five-minute window."],
    [["Kestrova request failed."], "zh-CN", "未执行：无法连接策略信号服务（Alpha、beta）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试"],
    [["Load failed", "request timed out"], "en", "Not executed: the strategy signal service timed out (Alpha, beta). Cached signals were not used; the app will retry within the five-minute window."],
    [["not entitled", "not entitled"], "en", "Not executed: due strategy signal refresh failed (Alpha, beta): not entitled"],
    [["", ""], "zh-CN", "未执行：到点策略信号刷新失败（Alpha、beta）"],
  ])("refusal text for reasons %j in %s", (reasons, locale, text) => {
    const reasonsByStrategyId = { alpha: reasons[0], beta: reasons[1] };
    expect(
      signalRefreshFailureMessage({ failedStrategyIds: ["alpha", "beta"], reasonsByStrategyId, locale, strategyNamesById: { alpha: "Alpha" }, operation: "due_refresh" }),
    ).toBe(text);
  });

  it("re-verification texts join distinct reasons", () => {
    const input = { failedStrategyIds: ["a", "b"], reasonsByStrategyId: { a: "revoked", b: "expired" }, strategyNamesById: {}, operation: "adopted_reverification" as const };
    expect(signalRefreshFailureMessage({ ...input, locale: "en" })).toBe("Not executed: adopted strategy signal reverification failed (a, b): revoked; expired");
    expect(signalRefreshFailureMessage({ ...input, locale: "zh-CN" })).toBe("未执行：已采用策略重新验签失败（a、b）：revoked；expired");
  });

  it("batch failures list each id once, sorted", () => {
    expect(batchFailure("down", 503, ["b", "a", "b"])).toEqual({
      failedStrategyIds: ["a", "b"],
      failureReasonsByStrategyId: { a: "down", b: "down" },
      issue: { affectedStrategyIds: ["a", "b"], message: "down", status: 503 },
    });
  });

  it("fingerprints and quote symbols", () => {
    expect(signalFingerprint({ beta, alpha, none: undefined as unknown as ExecutionSignal })).toEqual(["hash_alpha_1", "hash_beta_1"]);
    const account = { positions: [{ symbol: "SHV", quantity: 1 }, { symbol: "GLD", quantity: 2 }, { symbol: "QQQ", quantity: 3 }] };
    expect(quoteSymbolsFor({ alpha, beta }, account)).toEqual(["QQQ", "SHV", "SPY", "TLT"]);
    expect(quoteSymbolsFor({}, account)).toEqual([]);
  });
});
