import { afterEach, describe, expect, it } from "vitest";
import { createHostPort } from "./hostPort";

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
});

describe("the engine's host port", () => {
  it("outside the desktop app says so and refuses commands", async () => {
    const port = createHostPort();
    expect(port.isNativeShell).toBe(false);
    await expect(port.invoke("longbridge_disconnect", {})).rejects.toBe("Command longbridge_disconnect needs the desktop app");
    expect(() => port.createChannel(() => {})).toThrow("A progress channel needs the desktop app");
    const stop = await port.listen("zrk://native-schedule-tick", () => {});
    await stop();
  });

  it("takes only the host's commands, each with its own arguments", () => {
    const port = createHostPort();
    // Checked by the type checker only: never called.
    const calls = () => [
      port.invoke("confirm_explicit_quit"),
      port.invoke("managed_gateway_save", {
        settings: { gatewayPath: "", mode: "paper", enabled: true, desiredRunning: false, credentialsSaved: false, acceptPaperNotice: false },
        credentials: null,
      }),
      // @ts-expect-error a command the host does not have
      port.invoke("open_settings"),
      // @ts-expect-error a command with arguments needs its argument object
      port.invoke("open_desktop_auth_url"),
      // @ts-expect-error an argument under another name
      port.invoke("update_background_status", { text: "x" }),
      // @ts-expect-error a command without arguments takes none
      port.invoke("managed_gateway_start", { force: true }),
    ];
    expect(typeof calls).toBe("function");
  });

  it("inside it passes commands, channels and the tick event through the bridge", async () => {
    const calls: unknown[] = [];
    const handlers: Record<string, (event: { event: string; payload: unknown; id: number }) => void> = {};
    class Channel {
      static next = 7;
      id = Channel.next++;
      constructor(public onmessage: (message: unknown) => void) {}
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
    }
    (globalThis as Record<string, unknown>).window = {
      __KESTROVA_SHELL__: true,
      __KESTROVA_BRIDGE__: {
        invoke: (command: string, args: unknown) => {
          calls.push([command, JSON.parse(JSON.stringify(args))]);
          return Promise.resolve({ ok: command });
        },
        listen: (event: string, handler: (event: { event: string; payload: unknown; id: number }) => void) => {
          handlers[event] = handler;
          return Promise.resolve(async () => {});
        },
        Channel,
      },
    };
    const port = createHostPort();
    expect(port.isNativeShell).toBe(true);
    const progress: unknown[] = [];
    const channel = port.createChannel((message) => progress.push(message));
    (channel as unknown as Channel).onmessage({ sequence: 1 });
    expect(progress).toEqual([{ sequence: 1 }]);
    await expect(port.invoke("longbridge_connect", { quoteSymbols: ["SPY"] })).resolves.toEqual({ ok: "longbridge_connect" });
    await port.invoke("ibkr_execute_plan", { onProgress: channel, request: {} as never });
    expect(calls).toEqual([
      ["longbridge_connect", { quoteSymbols: ["SPY"] }],
      ["ibkr_execute_plan", { onProgress: "__CHANNEL__:7", request: {} }],
    ]);
    const ticks: unknown[] = [];
    await port.listen("zrk://native-schedule-tick", (tick) => ticks.push(tick));
    handlers["zrk://native-schedule-tick"]({ event: "zrk://native-schedule-tick", payload: { emittedAt: "2026-12-15T15:00:00Z", sequence: 3 }, id: 1 });
    expect(ticks).toEqual([{ emittedAt: "2026-12-15T15:00:00Z", sequence: 3 }]);
  });
});
