import { afterEach, describe, expect, it, vi } from "vitest";
import { makeRunLogEntry, mergeRunLogs, type RunLogKind, type StrategyRunLog } from "../engine";
import { progressEntries, resultEntries, resultRecord, type RunLogContext } from "../engine/executionRun";
import type { ExecutionResult } from "../engine/ports/host";
import { filledChildProgress, filledChildResult, type HostChild } from "../engine/testing/hostProgress";
import {
  type DesktopNotification,
  type NotificationChannel,
  NotificationQueue,
  RunLogWatcher,
  maskAccountNumbers,
  seenIdLimit,
  showDesktopNotification,
  toDesktopNotification,
} from "./desktopNotifications";

const entry = (type: RunLogKind, details: Record<string, unknown> = {}, id = `${type}-1`, strategyId = " abc "): StrategyRunLog =>
  makeRunLogEntry({ id, strategyId, brokerType: "ibkr", type, details }, Date.parse("2024-03-01T15:00:00Z"));

describe("toDesktopNotification", () => {
  it.each([
    ["signal_failed", "Signal failure", "信号异常"],
    ["quote_recovery_degraded", "Quote failure", "行情异常"],
    ["execution_blocked", "Execution blocked", "执行已阻止"],
    ["order_submitted", "Order submitted", "订单已提交"],
    ["execution_completed", "Execution completed", "执行完成"],
    ["execution_failed", "Execution failed", "执行失败"],
    ["execution_unresolved", "Order reconciliation required", "订单待对账"],
  ] as const)("%s notifies as %s / %s", (type, en, zh) => {
    expect(toDesktopNotification(entry(type, { message: "m" }), "en")).toEqual({ title: `Kestrova · ${en}`, body: "ABC · m" });
    expect(toDesktopNotification(entry(type, { message: "m" }), "zh-CN")?.title).toBe(`Kestrova · ${zh}`);
  });

  it.each(["order_status", "app_started", "strategy_added", "allocation_changed", "signal_received", "execution_no_trade", "quote_recovery_started"] as const)(
    "%s does not notify",
    (type) => {
      expect(toDesktopNotification(entry(type, { message: "m" }), "en")).toBeNull();
    },
  );

  it("builds the body from symbol, side and quantity when there is no message", () => {
    const quantity = (1200).toLocaleString();
    expect(toDesktopNotification(entry("order_submitted", { symbol: "SPY", side: "buy", quantity: 1200 }), "en")).toEqual({
      title: "Kestrova · Order submitted",
      body: `ABC · SPY · BUY · ${quantity}`,
    });
  });

  it.each([
    { name: "a message wins over the order fields", details: { message: "Filled", symbol: "SPY" }, body: "ABC · Filled" },
    { name: "empty parts are left out", details: { symbol: "", side: "sell" }, body: "ABC · SELL" },
    { name: "no detail leaves the strategy alone", details: { quantity: "12" }, body: "ABC" },
    { name: "an empty message is the detail", details: { message: "", symbol: "SPY" }, body: "ABC" },
  ])("$name", ({ details, body }) => {
    expect(toDesktopNotification(entry("execution_completed", details), "en")?.body).toBe(body);
  });

  it("never shows a full account number", () => {
    const shown = toDesktopNotification(entry("execution_failed", { message: "Account DU1234567 refused order 98765432 for U7654321" }), "en");
    expect(shown?.body).toBe("ABC · Account ••••4567 refused order ••••5432 for ••••4321");
    expect(maskAccountNumbers("SPY 1,200 at 512.25 on 2024-03-01")).toBe("SPY 1,200 at 512.25 on 2024-03-01");
  });
});

describe("RunLogWatcher", () => {
  const log = (...ids: string[]) => ids.map((id) => entry("order_submitted", {}, id));

  it("records the stored log at start and then returns only new entries, oldest first", () => {
    const watcher = new RunLogWatcher();
    expect(watcher.take(log("old-2", "old-1"))).toEqual([]);
    // Newest first: c was written last.
    expect(watcher.take(log("c", "b", "a", "old-2", "old-1")).map((e) => e.id)).toEqual(["a", "b", "c"]);
    expect(watcher.take(log("c", "b", "a", "old-2", "old-1"))).toEqual([]);
  });

  it("rebuilds the seen set from the current log past the limit without repeating entries", () => {
    const watcher = new RunLogWatcher();
    watcher.take([]);
    const many = Array.from({ length: seenIdLimit + 1 }, (_, index) => `e${index}`);
    expect(watcher.take(log(...many))).toHaveLength(seenIdLimit + 1);
    expect(watcher.take(log("new", ...many.slice(0, 10))).map((e) => e.id)).toEqual(["new"]);
    expect(watcher.take(log("new", ...many.slice(0, 10)))).toEqual([]);
  });
});

describe("the notifications of a run as the host reports it", () => {
  const context: RunLogContext = { intentId: "intent_1", brokerType: "ibkr", loggedStrategyIds: ["momentum"], now: Date.parse("2026-03-02T15:05:00Z"), serverClockOffset: 0 };
  const children: HostChild[] = ["SPY", "SPY", "TLT", "TLT", "TLT"].map((symbol, index) => ({
    intentId: "intent_1",
    childId: `intent_1:buy:${symbol}:${index}`,
    sequence: index + 1,
    orderId: 101 + index,
    symbol,
    side: "buy",
    requestedQuantity: index === 4 ? 24 : 40,
    limitPrice: symbol === "SPY" ? 601.8 : 90.27,
  }));

  /** The titles and bodies shown while five children fill one after the other, each change of the log one look. */
  function shownDuringRun(start: StrategyRunLog[] = []): string[] {
    const watcher = new RunLogWatcher();
    let log = start;
    watcher.take(log);
    const shown: string[] = [];
    const look = () => {
      for (const fresh of watcher.take(log)) {
        const notification = toDesktopNotification(fresh, "en");
        if (notification) shown.push(`${notification.title} | ${notification.body}`);
      }
    };
    const placedAt = Date.parse("2026-03-02T15:05:01Z");
    for (const [index, child] of children.entries()) {
      for (const message of filledChildProgress(child, placedAt + index * 5_000)) {
        log = mergeRunLogs(log, progressEntries(context, message));
        look();
      }
    }
    const orders = children.map((child, index) => filledChildResult(child, placedAt + index * 5_000));
    const result: ExecutionResult = {
      intentId: "intent_1",
      localAccountHash: "acct",
      accountEnvironment: "paper",
      status: "filled",
      message: "Paper rebalance completed",
      sellOrders: [],
      buyOrders: orders,
      startedAt: "2026-03-02T15:05:01.000Z",
      completedAt: "2026-03-02T15:05:30.000Z",
      executionSession: "regular",
    };
    log = mergeRunLogs(log, resultEntries(context, result, resultRecord(result, "ibkr", "en")));
    look();
    return shown;
  }

  it("announces each order's submission once, then the run's end", () => {
    expect(shownDuringRun()).toEqual([
      "Kestrova · Order submitted | MOMENTUM · SPY · BUY · 40",
      "Kestrova · Order submitted | MOMENTUM · SPY · BUY · 40",
      "Kestrova · Order submitted | MOMENTUM · TLT · BUY · 40",
      "Kestrova · Order submitted | MOMENTUM · TLT · BUY · 40",
      "Kestrova · Order submitted | MOMENTUM · TLT · BUY · 24",
      "Kestrova · Execution completed | MOMENTUM · Paper rebalance completed",
    ]);
  });

  it("does not announce again an order whose submission was in the log when the page started", () => {
    const earlier = mergeRunLogs([], progressEntries(context, filledChildProgress(children[0], Date.parse("2026-03-02T15:05:01Z"))[0]));
    expect(shownDuringRun(earlier).filter((text) => text.includes("Order submitted"))).toHaveLength(4);
  });

  it("announces every submission of an order whose id is not known", () => {
    const watcher = new RunLogWatcher();
    watcher.take([]);
    const unknown = (id: string) => entry("order_submitted", { symbol: "SPY", side: "buy", quantity: 1, orderId: 0 }, id);
    expect(watcher.take([unknown("b"), unknown("a")]).map((e) => e.id)).toEqual(["a", "b"]);
  });
});

describe("NotificationQueue", () => {
  it("shows notifying entries one after the other and skips the rest", async () => {
    const shown: string[] = [];
    const queue = new NotificationQueue(async (notification) => {
      shown.push(notification.title);
      return true;
    });
    await queue.run([entry("order_submitted", {}, "1"), entry("order_status", {}, "2"), entry("execution_completed", {}, "3")], "en");
    expect(shown).toEqual(["Kestrova · Order submitted", "Kestrova · Execution completed"]);
  });

  /** A sender whose notifications stay on show until the test lets each go; it counts those on show at once. */
  function heldSender() {
    const calls: { notification: DesktopNotification; release: () => void }[] = [];
    let onShow = 0;
    const sender = {
      calls,
      most: 0,
      send: (notification: DesktopNotification) =>
        new Promise<boolean>((done) => {
          onShow += 1;
          sender.most = Math.max(sender.most, onShow);
          calls.push({
            notification,
            release: () => {
              onShow -= 1;
              done(true);
            },
          });
        }),
      /** Lets the n-th notification go once it is on show. */
      async release(n: number) {
        await vi.waitFor(() => expect(calls.length).toBeGreaterThan(n));
        calls[n].release();
      },
    };
    return sender;
  }

  it("queues a newer change behind the batch on show: the run's completion is not lost", async () => {
    const sender = heldSender();
    const queue = new NotificationQueue(sender.send);
    const batch = queue.run([entry("order_submitted", { message: "SPY" }, "1"), entry("order_submitted", { message: "TLT" }, "2")], "en");
    await vi.waitFor(() => expect(sender.calls).toHaveLength(1));
    // While the first submission is on show the run ends, and then the language changes.
    void queue.run([entry("order_status", {}, "3"), entry("execution_completed", { message: "Rebalance done for DU1234567" }, "4")], "en");
    void queue.run([], "zh-CN");
    for (const n of [0, 1, 2]) await sender.release(n);
    await batch;
    expect(sender.calls.map(({ notification }) => `${notification.title} | ${notification.body}`)).toEqual([
      "Kestrova · Order submitted | ABC · SPY",
      "Kestrova · 订单已提交 | ABC · TLT",
      "Kestrova · 执行完成 | ABC · Rebalance done for ••••4567",
    ]);
    expect(sender.most).toBe(1);
  });

  it("over random arrivals shows every notifying entry once, oldest first, never two at a time", async () => {
    const seed = Math.floor(Math.random() * 2 ** 31);
    console.info(`notification queue seed ${seed}`);
    let state = seed;
    const random = () => ((state = (Math.imul(state, 1103515245) + 12345) >>> 0) / 2 ** 32);
    const kinds: RunLogKind[] = ["order_submitted", "order_status", "execution_completed", "execution_failed", "signal_received"];
    for (let round = 0; round < 20; round += 1) {
      const sender = heldSender();
      const queue = new NotificationQueue(sender.send);
      const expected: string[] = [];
      let released = 0;
      let last: Promise<void> = Promise.resolve();
      for (let change = 0; change < 6; change += 1) {
        const entries = Array.from({ length: Math.floor(random() * 4) }, (_, index) =>
          entry(kinds[Math.floor(random() * kinds.length)], { message: `r${round}c${change}e${index}` }, `r${round}c${change}e${index}`),
        );
        for (const fresh of entries) if (toDesktopNotification(fresh, "en")) expected.push(`ABC · ${fresh.id}`);
        last = queue.run(entries, "en");
        // Some of the notifications on show are let go before the next change arrives.
        for (let go = Math.floor(random() * 3); go > 0 && released < expected.length; go -= 1) await sender.release(released++);
      }
      while (released < expected.length) await sender.release(released++);
      await last;
      expect(sender.calls.map(({ notification }) => notification.body), `seed ${seed}, round ${round}`).toEqual(expected);
      expect(sender.most, `seed ${seed}, round ${round}`).toBeLessThanOrEqual(1);
    }
  });
});

describe("showDesktopNotification", () => {
  const note: DesktopNotification = { title: "t", body: "b" };
  const channel = (overrides: Partial<NotificationChannel>): (() => Promise<NotificationChannel>) => () =>
    Promise.resolve({
      isPermissionGranted: async () => true,
      requestPermission: async () => "granted",
      sendNotification: async () => true,
      ...overrides,
    });

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("is false outside the desktop app without loading anything", async () => {
    const load = vi.fn(channel({}));
    expect(await showDesktopNotification(note, load)).toBe(false);
    expect(load).not.toHaveBeenCalled();
  });

  it.each([
    { name: "granted", overrides: {}, sent: true },
    { name: "undecided, then granted", overrides: { isPermissionGranted: async (): Promise<boolean> => false }, sent: true },
    {
      name: "denied",
      overrides: { isPermissionGranted: async (): Promise<boolean> => false, requestPermission: async () => "denied" as const },
      sent: false,
    },
    { name: "no notification server", overrides: { sendNotification: async () => false }, sent: false },
    { name: "a failing sender", overrides: { sendNotification: () => Promise.reject(new Error("bus gone")) }, sent: false },
  ] as { name: string; overrides: Partial<NotificationChannel>; sent: boolean }[])("inside the desktop app: $name", async ({ overrides, sent }) => {
    vi.stubGlobal("window", { __KESTROVA_BRIDGE__: {} });
    expect(await showDesktopNotification(note, channel(overrides))).toBe(sent);
  });

  it("is false when the chunk does not load", async () => {
    vi.stubGlobal("window", { __KESTROVA_BRIDGE__: {} });
    expect(await showDesktopNotification(note, () => Promise.reject(new Error("chunk")))).toBe(false);
  });
});
