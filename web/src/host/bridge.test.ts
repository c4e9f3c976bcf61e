import { afterEach, describe, expect, it } from "vitest";
import {
  clamp01,
  formatUsd,
  groupEventsByDay,
  holdingLabel,
  isNativeShell,
  onAppBackgrounded,
  sameHolding,
  stripWeightSuffix,
} from "./bridge";
import { confirmExplicitQuit, openDesktopAuthUrl, updateBackgroundStatus } from "./hostPort";

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
});

describe("outside the desktop app", () => {
  it("has no shell, resolves the status, quit and listener wrappers without effect, and opens a window", async () => {
    expect(isNativeShell()).toBe(false);
    await expect(updateBackgroundStatus("x")).resolves.toBeUndefined();
    await expect(confirmExplicitQuit()).resolves.toBeUndefined();
    const stop = await onAppBackgrounded(() => {});
    expect(await stop()).toBeUndefined();
    const opened: unknown[][] = [];
    (globalThis as Record<string, unknown>).window = { open: (...args: unknown[]) => opened.push(args) };
    expect(isNativeShell()).toBe(false);
    await openDesktopAuthUrl("https://service.test/device?code=1");
    expect(opened).toEqual([["https://service.test/device?code=1", "_blank", "noopener,noreferrer"]]);
  });
});

describe("inside the desktop app", () => {
  it("sends the commands with their arguments and hands event payloads to the callback", async () => {
    const calls: unknown[] = [];
    const handlers = new Map<string, (event: { event: string; payload: unknown; id: number }) => void>();
    (globalThis as Record<string, unknown>).window = {
      __KESTROVA_SHELL__: true,
      __KESTROVA_BRIDGE__: {
        invoke: (command: string, args?: unknown) => {
          calls.push(args === undefined ? [command] : [command, args]);
          return command === "confirm_explicit_quit" ? Promise.reject("Quit refused") : Promise.resolve(null);
        },
        listen: (event: string, handler: (event: { event: string; payload: unknown; id: number }) => void) => {
          handlers.set(event, handler);
          return Promise.resolve(async () => void handlers.delete(event));
        },
        Channel: class {},
      },
    };
    expect(isNativeShell()).toBe(true);
    await openDesktopAuthUrl("https://service.test/a");
    await updateBackgroundStatus("Automatic execution is paused");
    await expect(confirmExplicitQuit()).rejects.toBe("Quit refused");
    expect(calls).toEqual([
      ["open_desktop_auth_url", { url: "https://service.test/a" }],
      ["update_background_status", { status: "Automatic execution is paused" }],
      ["confirm_explicit_quit"],
    ]);
    const heard: unknown[] = [];
    const stop = await onAppBackgrounded((payload) => heard.push(payload));
    handlers.get("zrk://app-backgrounded")?.({ event: "zrk://app-backgrounded", payload: "window_closed", id: 1 });
    expect(heard).toEqual(["window_closed"]);
    await stop();
    expect(handlers.has("zrk://app-backgrounded")).toBe(false);
  });
});

describe("small helpers", () => {
  it("formats US dollars with two decimals", () => {
    expect(formatUsd(-1234.5)).toBe("-$1,234.50");
    expect(formatUsd(0)).toBe("$0.00");
  });

  it("clamps to [0, 1]", () => {
    expect([clamp01(-1), clamp01(0.4), clamp01(3)]).toEqual([0, 0.4, 1]);
  });

  it("strips a trailing weight from holding labels", () => {
    expect(stripWeightSuffix("QLD 60%")).toBe("QLD");
    expect(stripWeightSuffix("QLD 60.5% ")).toBe("QLD 60.5%");
    const single = { positions: [{ asset: "QLD 60%", weight: 0.6 }], selectedAsset: "SPY", targetWeight: 0.6 };
    expect(holdingLabel(single)).toBe("QLD");
    expect(holdingLabel({ ...single, positions: [] })).toBe("SPY");
  });

  it("compares holdings independent of order and below 8 decimals", () => {
    const a = { positions: [{ asset: "A", weight: 0.1 }, { asset: "B", weight: 0.9 }], selectedAsset: "A", targetWeight: 0.1 };
    const b = { positions: [{ asset: "B", weight: 0.9 }, { asset: "A", weight: 0.100000001 }], selectedAsset: "A", targetWeight: 0.1 };
    expect(sameHolding(a, b)).toBe(true);
    expect(sameHolding(a, { ...b, selectedAsset: "B" })).toBe(false);
    expect(sameHolding(a, null)).toBe(false);
  });

  it("groups events by local day, newest group first, with a long label in both languages", () => {
    const at = (day: number, hour: number) => new Date(2026, 11, day, hour).toISOString();
    const events = [
      { id: "3", at: at(15, 18) },
      { id: "2", at: at(15, 9) },
      { id: "1", at: at(14, 23) },
    ];
    const groups = groupEventsByDay(events, "en");
    expect(groups.map((group) => [group.key, group.events.map((event) => event.id)])).toEqual([
      ["2026-12-15", ["3", "2"]],
      ["2026-12-14", ["1"]],
    ]);
    expect(groups[0].label).toBe("Tue, December 15, 2026");
    expect(groupEventsByDay(events, "zh-CN")[0].label).toBe("2026年12月15日周二");
  });
});
