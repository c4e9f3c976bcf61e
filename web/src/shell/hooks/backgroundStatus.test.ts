import { describe, expect, it } from "vitest";
import { backgroundStatusText } from "./useTrayStatus";
import type { Allocation } from "../../engine";

const allocation = (fields: Partial<Allocation> = {}): Allocation => ({
  strategyId: "s1",
  brokerType: "ibkr",
  allocationPercent: 50,
  enabled: true,
  automationEnabled: true,
  paused: false,
  executionSession: "regular",
  executionTiming: "fixed",
  scheduledTime: "10:05",
  ...fields,
});

// Monday 15 December 2026, 09:00 in New York.
const now = new Date("2026-12-15T14:00:00Z");
const disconnected = { ibkr: false, longbridge: false };
const connected = { ibkr: true, longbridge: false };

describe("tray status text", () => {
  it.each([
    ["no allocation", [], disconnected, "en", "Automatic execution is paused"],
    ["only paused ones", [allocation({ paused: true })], connected, "zh-CN", "自动执行已暂停"],
    ["automation off", [allocation({ automationEnabled: false })], connected, "en", "Automatic execution is paused"],
    ["another broker's", [allocation({ brokerType: "longbridge" })], connected, "en", "Automatic execution is paused"],
    ["broker disconnected", [allocation()], disconnected, "en", "Automatic execution paused: IBKR disconnected"],
    ["broker disconnected (zh)", [allocation()], disconnected, "zh-CN", "自动执行暂停：IBKR 未连接"],
    ["the earliest next run", [allocation({ scheduledTime: "15:00" }), allocation({ strategyId: "s2", scheduledTime: "10:05" })], connected, "en", "Running in background · Next 12/15, 10:05 ET"],
    ["the earliest next run (zh)", [allocation({ scheduledTime: "10:05" })], connected, "zh-CN", "后台运行中 · 下次 12/15 10:05 ET"],
  ] as const)("%s", (_name, allocations, flags, locale, expected) => {
    expect(
      backgroundStatusText({ allocations: [...allocations], brokerType: "ibkr", connected: flags, latestSignals: {}, locale, now }),
    ).toBe(expected);
  });

  it.each([
    ["en", "The workspace could not be stored: the page's storage is full"],
    ["zh-CN", "工作区无法保存：页面存储空间已满"],
  ] as const)("says a workspace the storage refused before anything else (%s)", (locale, expected) => {
    for (const flags of [connected, disconnected]) {
      expect(backgroundStatusText({ allocations: [allocation()], brokerType: "ibkr", connected: flags, latestSignals: {}, locale, now, storageRefused: true })).toBe(expected);
    }
  });
});
