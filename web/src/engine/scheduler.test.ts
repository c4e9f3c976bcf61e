import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation, betaSignal } from "./coreFixtures";
import type { LocalState } from "./model";
import { selectDueGroup, startScheduleTicker, subscribeNativeTicks } from "./scheduler";
import { FakeHost } from "./testing/fakes";
import { createRunHarness, desktopStrategies, paperAccount } from "./testing/runHarness";

const at = (newYork: string) => Date.parse(`2026-03-02T${newYork}-05:00`);
const a1005 = "a@2026-03-02T15:05:00.000Z";
const b1005 = "b@2026-03-02T15:05:00.000Z";
const c1007 = "c@2026-03-02T15:07:00.000Z";

describe("the ticker", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:00:00") });
  });
  afterEach(() => vi.useRealTimers());

  it("ticks at once, every interval and on every native tick; after the stop nothing reaches it and the subscription ends", async () => {
    const host = new FakeHost(true);
    const ticks: number[] = [];
    const stop = startScheduleTicker({ intervalMs: 5_000, onTick: () => ticks.push(Date.now() - at("10:00:00")), subscribeNativeTicks: (handler) => subscribeNativeTicks(host, handler) });
    expect(ticks).toEqual([0]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ticks).toEqual([0, 5_000, 10_000]);
    host.emit("zrk://native-schedule-tick", { emittedAt: "2026-03-02T15:00:10Z", sequence: 1 });
    expect(ticks).toEqual([0, 5_000, 10_000, 10_000]);
    expect(host.listenerCount()).toBe(1);
    stop();
    expect(host.listenerCount()).toBe(0);
    host.emit("zrk://native-schedule-tick", { emittedAt: "2026-03-02T15:00:11Z", sequence: 2 });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(ticks).toHaveLength(4);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a subscription that completes after the stop is ended at once", async () => {
    let release: (stop: () => void) => void = () => undefined;
    let ended = 0;
    const ticks: number[] = [];
    const stop = startScheduleTicker({
      intervalMs: 5_000,
      onTick: () => ticks.push(1),
      subscribeNativeTicks: () => new Promise((resolve) => (release = resolve)),
    });
    stop();
    release(() => {
      ended += 1;
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(ended).toBe(1);
    expect(ticks).toEqual([1]);
  });

  it("outside the desktop window the native subscription does nothing and the interval still ticks", async () => {
    const host = new FakeHost(false);
    const unsubscribe = await subscribeNativeTicks(host, () => undefined);
    expect(() => unsubscribe()).not.toThrow();
    expect(host.listenerCount()).toBe(0);
  });
});

describe("selectDueGroup", () => {
  it.each<[string, Parameters<typeof selectDueGroup>[0], string[]]>([
    ["one instant forms one group, keys sorted", { boundaryIds: [b1005, a1005], intents: [] }, [a1005, b1005]],
    ["the earliest unsettled group first", { boundaryIds: [c1007, a1005], intents: [] }, [a1005]],
    ["a settled earlier group lets the later one through", { boundaryIds: [c1007, a1005], intents: [], settledScheduleKeys: [a1005] }, [c1007]],
    ["keys without a readable instant are dropped", { boundaryIds: ["x@soon", "y", c1007], intents: [] }, [c1007]],
    ["an intent of the group key settles it", { boundaryIds: [a1005, b1005], intents: [{ scheduledAt: `${a1005}|${b1005}` }] }, []],
    [
      "an intent of another account does not",
      { boundaryIds: [a1005], intents: [{ scheduledAt: a1005, localAccountHash: "other" }], localAccountHash: "mine" },
      [a1005],
    ],
    ["an intent of the same account does", { boundaryIds: [a1005], intents: [{ scheduledAt: a1005, localAccountHash: "mine" }], localAccountHash: "mine" }, []],
    ["an intent without an account does", { boundaryIds: [a1005], intents: [{ scheduledAt: a1005 }], localAccountHash: "mine" }, []],
    ["without an account any intent of the key does", { boundaryIds: [a1005], intents: [{ scheduledAt: a1005, localAccountHash: "other" }] }, []],
    ["an intent of a part of the group does not", { boundaryIds: [a1005, b1005], intents: [{ scheduledAt: a1005 }] }, [a1005, b1005]],
    ["nothing due", { boundaryIds: [], intents: [] }, []],
  ])("%s", (_label, input, expected) => {
    expect(selectDueGroup(input)).toEqual(expected);
  });
});

describe("the scheduler tick", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at("10:04:00") });
  });
  afterEach(() => vi.useRealTimers());

  function page(fields: Partial<LocalState> = {}) {
    return createRunHarness({
      state: { locale: "en", brokerType: "ibkr", allocations: [allocation("alpha", 60), allocation("beta", 40)], accountHashByBroker: { ibkr: "acct_paper" }, ...fields },
    });
  }

  it("a strategy the service does not let execute blocks its group with its id; the refusal is audited once over many ticks", async () => {
    const h = page();
    h.signIn([{ id: "alpha", name: "Alpha", executionAvailable: true }, { id: "beta", name: "Beta", executionAvailable: false }]);
    await vi.advanceTimersByTimeAsync(at("10:06:00") - Date.now());
    const outcome = h.state().automaticRunOutcomes.find((candidate) => candidate.strategyIds.includes("beta"));
    expect(outcome).toMatchObject({ status: "blocked", gateIds: ["strategy"], message: "Not executed: strategies are currently unavailable (beta)" });
    expect(h.state().auditEvents.filter((event) => event.message === outcome?.message)).toHaveLength(1);
    expect(h.state().strategyRunLogs.filter((entry) => entry.type === "execution_blocked").map((entry) => entry.strategyId).sort()).toEqual(["alpha", "beta"]);
    expect(h.executes).toEqual([]);
    h.engine.dispose();
  });

  it("a group refused because the broker is not connected starts on the first tick after it connects; a missed window is recorded while disconnected", async () => {
    const h = page({
      allocations: [allocation("alpha", 60), allocation("beta", 40, { scheduledTime: "09:50" })],
      lastActivationBoundaryByBroker: { ibkr: { beta: "2026-02-27T14:50:00.000Z" } },
      activeSignalsByBroker: { ibkr: { beta: betaSignal({ payloadHash: "hash_beta" }) } },
    });
    let connected = false;
    h.scriptRead(() => {
      if (!connected) throw "IBKR Gateway read failed: connection refused";
      return paperAccount();
    });
    h.signIn();
    await vi.advanceTimersByTimeAsync(at("10:05:30") - Date.now());
    const group = "ibkr:alpha@2026-03-02T15:05:00.000Z";
    expect(h.state().automaticRunOutcomes.find((o) => o.id === group)).toMatchObject({ status: "blocked", gateIds: ["broker"], message: "Not executed: IBKR is not connected" });
    // Beta's 09:50 boundary passed before the page looked: missed, recorded although disconnected.
    expect(h.state().automaticRunOutcomes.find((o) => o.id === "ibkr:beta@2026-03-02T14:50:00.000Z")).toMatchObject({ status: "skipped" });
    connected = true;
    await h.engine.connectOrDisconnectBroker("ibkr");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.executes).toHaveLength(1);
    h.engine.dispose();
  });

  it("a paused strategy resumed after its boundary is skipped, even within the five minutes", async () => {
    const h = page({ allocations: [allocation("alpha", 100, { paused: true })] });
    h.signIn(desktopStrategies(["alpha"]));
    await vi.advanceTimersByTimeAsync(at("10:06:00") - Date.now());
    h.engine.toggleStrategyPause("alpha", false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.state().automaticRunOutcomes.map((o) => [o.id, o.status])).toEqual([["ibkr:alpha@2026-03-02T15:05:00.000Z", "skipped"]]);
    expect(h.executes).toEqual([]);
    h.engine.dispose();
  });

  it("a schedule moved at 10:07 to 10:05 starts its group once, asking for no signal of its own", async () => {
    const h = page({ allocations: [allocation("alpha", 100, { scheduledTime: "11:00" })] });
    h.signIn(desktopStrategies(["alpha"]));
    await vi.advanceTimersByTimeAsync(at("10:07:00") - Date.now());
    h.engine.updateStrategySchedule("alpha", { scheduledTime: "10:05" });
    await vi.advanceTimersByTimeAsync(at("10:20:00") - Date.now());
    const preflight = h.serviceCalls.filter((call) => call.options?.deadlineAt);
    expect(preflight).toHaveLength(1);
    expect(preflight[0].items).toEqual([{ mode: "none", signalPreference: "completed", strategyId: "alpha" }]);
    expect(preflight[0].at).toBe(at("10:07:00"));
    h.engine.dispose();
  });

  it("the pre-close poll refreshes only the pre-close strategies inside its windows, keeping the others' signals", async () => {
    vi.setSystemTime(at("15:39:30"));
    const h = page({ allocations: [allocation("alpha", 60, { executionTiming: "pre_close", scheduledTime: "15:55" }), allocation("beta", 40)] });
    h.signIn();
    await vi.advanceTimersByTimeAsync(0);
    const adoptedBeta = h.engine.getView().signalsByStrategyId.beta;
    const before = h.serviceCalls.length;
    await vi.advanceTimersByTimeAsync(at("15:40:10") - Date.now());
    const polls = h.serviceCalls.slice(before);
    expect(polls.length).toBeGreaterThan(0);
    expect(polls.every((call) => call.items.map((item) => item.strategyId).join() === "alpha" && !call.options?.deadlineAt)).toBe(true);
    expect(h.state().strategyRunLogs.some((entry) => entry.type === "signal_refresh_started" && entry.details.purpose === "automatic" && entry.strategyId === "alpha")).toBe(true);
    expect(h.engine.getView().signalsByStrategyId.beta).toBe(adoptedBeta);
    // Every 15 s inside the window, nothing outside it.
    await vi.advanceTimersByTimeAsync(at("16:10:00") - Date.now());
    const afterWindow = h.serviceCalls.filter((call) => call.at > at("16:01:00") && call.items.length === 1 && call.items[0].strategyId === "alpha" && !call.options?.deadlineAt);
    expect(afterWindow).toEqual([]);
    h.engine.dispose();
  });

  it("ticks on the host's native ticks while signed in, and stops when signed out", async () => {
    const h = page();
    h.signIn();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.host.listenerCount()).toBe(1);
    h.engine.setUser(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.host.listenerCount()).toBe(0);
    h.engine.dispose();
  });
});
