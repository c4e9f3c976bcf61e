import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApiContext } from "../api/context";
import { KestrovaApiError } from "../api/errors";
import type { DevicePollResult } from "../api/records";
import {
  approvalRuntime,
  browserPreviewToken,
  clearDesktopSession,
  loadDesktopSession,
  readBrowserSession,
  saveDesktopSession,
  waitForDeviceApproval,
} from "./session";

const key = "zrk.production.desktopAuth.v1";
const now = Date.parse("2026-12-15T15:00:00Z");
const session = (fields: Record<string, unknown> = {}) => ({
  accessToken: "tok",
  expiresAt: "2026-12-16T15:00:00Z",
  user: { id: "u1", email: "a@b.c" },
  ...fields,
});

class MemoryStorage {
  items = new Map<string, string>();
  getItem(name: string) {
    return this.items.get(name) ?? null;
  }
  setItem(name: string, value: string) {
    this.items.set(name, String(value));
  }
  removeItem(name: string) {
    this.items.delete(name);
  }
}

type Answer = { value: unknown } | { error: string };

/** Installs a window with local storage and, when given, the desktop bridge answering from a table. */
function installWindow(host?: Record<string, Answer>) {
  const storage = new MemoryStorage();
  const calls: { command: string; args: unknown }[] = [];
  const win: Record<string, unknown> = { localStorage: storage };
  if (host) {
    win.__KESTROVA_SHELL__ = true;
    win.__KESTROVA_BRIDGE__ = {
      invoke(command: string, args?: unknown) {
        calls.push({ command, args: args ?? null });
        const answer = host[command];
        if (!answer) return Promise.reject(`Command ${command} is not available in this build`);
        if ("error" in answer) return Promise.reject(answer.error);
        return Promise.resolve(answer.value);
      },
      listen: () => Promise.resolve(async () => {}),
      Channel: class {},
    };
  }
  (globalThis as Record<string, unknown>).window = win;
  return { storage, calls };
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
});

describe("browser-preview copy", () => {
  beforeEach(() => installWindow());

  it.each([
    ["not JSON", "{", null, false],
    ["no token", JSON.stringify(session({ accessToken: "" })), null, false],
    ["expired", JSON.stringify(session({ expiresAt: "2026-12-15T14:59:59Z" })), null, false],
    ["expiry not a date (kept)", JSON.stringify(session({ expiresAt: "soon" })), "tok", true],
    ["valid", JSON.stringify(session()), "tok", true],
  ])("%s", (_name, text, token, kept) => {
    const { localStorage } = (globalThis as unknown as { window: { localStorage: MemoryStorage } }).window;
    localStorage.setItem(key, text);
    expect(readBrowserSession(now)?.accessToken ?? null).toBe(token);
    expect(localStorage.getItem(key) !== null).toBe(kept);
  });

  it("is written, used for a token and cleared outside the desktop app", async () => {
    // The preview token is read against the machine's clock: hold it at the fixture's time, or the
    // fixture's session expires under the test one day.
    vi.useFakeTimers({ toFake: ["Date"], now });
    try {
      await saveDesktopSession(session());
      expect(browserPreviewToken()).toBe("tok");
      expect(await loadDesktopSession(now)).toMatchObject({ accessToken: "tok" });
      await clearDesktopSession();
      expect(browserPreviewToken()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("session restore inside the desktop app", () => {
  it("keeps a usable stored session and removes a stray browser copy", async () => {
    const { storage, calls } = installWindow({ load_desktop_session: { value: JSON.stringify(session()) } });
    storage.setItem(key, JSON.stringify(session({ accessToken: "stray" })));
    expect(await loadDesktopSession(now)).toMatchObject({ accessToken: "tok" });
    expect(storage.getItem(key)).toBeNull();
    expect(calls.map((call) => call.command)).toEqual(["load_desktop_session"]);
  });

  it.each([
    ["expired", session({ expiresAt: "2026-12-15T14:00:00Z" })],
    ["no user id", session({ user: { email: "a@b.c" } })],
    ["no token", session({ accessToken: "" })],
    ["expiry not a date", session({ expiresAt: "later" })],
  ])("removes a stored session that is %s", async (_name, stored) => {
    const { calls } = installWindow({ load_desktop_session: { value: JSON.stringify(stored) }, clear_desktop_session: { value: null } });
    expect(await loadDesktopSession(now)).toBeNull();
    expect(calls.map((call) => call.command)).toEqual(["load_desktop_session", "clear_desktop_session"]);
  });

  it("fails the restore on a stored text that is not JSON, or a host that refuses", async () => {
    installWindow({ load_desktop_session: { value: "{not json" } });
    await expect(loadDesktopSession(now)).rejects.toThrow();
    installWindow({});
    await expect(loadDesktopSession(now)).rejects.toBe("Command load_desktop_session is not available in this build");
  });

  it("moves a browser copy into the host's store and deletes it", async () => {
    const { storage, calls } = installWindow({ load_desktop_session: { value: null }, save_desktop_session: { value: null } });
    storage.setItem(key, JSON.stringify(session()));
    expect(await loadDesktopSession(now)).toMatchObject({ accessToken: "tok" });
    expect(calls[1]).toEqual({ command: "save_desktop_session", args: { session: JSON.stringify(session()) } });
    expect(storage.getItem(key)).toBeNull();
  });

  it("deletes a browser copy that the host refuses, and never signs in with it", async () => {
    const { storage } = installWindow({ load_desktop_session: { value: null }, save_desktop_session: { error: "Invalid desktop session" } });
    storage.setItem(key, JSON.stringify(session({ user: { email: "no-id@b.c" } })));
    await expect(loadDesktopSession(now)).rejects.toBe("Invalid desktop session");
    expect(storage.getItem(key)).toBeNull();

    storage.setItem(key, JSON.stringify(session()));
    expect(browserPreviewToken()).toBeNull();
    const context = createApiContext(null, { origin: "https://service.test" });
    expect(context.authenticated).toBe(false);
  });

  it("clears through the host, then the copy; a host failure propagates", async () => {
    const ok = installWindow({ clear_desktop_session: { value: null } });
    ok.storage.setItem(key, "x");
    await clearDesktopSession();
    expect(ok.storage.getItem(key)).toBeNull();
    installWindow({ clear_desktop_session: { error: "session_remove_failed" } });
    await expect(clearDesktopSession()).rejects.toBe("session_remove_failed");
  });
});

describe("waitForDeviceApproval", () => {
  const original = { ...approvalRuntime };
  let clock = 0;
  let sleeps: number[] = [];
  beforeEach(() => {
    clock = now;
    sleeps = [];
    approvalRuntime.now = () => clock;
    approvalRuntime.sleep = async (ms) => {
      sleeps.push(ms);
      clock += ms;
    };
  });
  afterEach(() => Object.assign(approvalRuntime, original));

  function polls(results: (DevicePollResult | Error)[]) {
    let count = 0;
    const poll = async () => {
      count += 1;
      const next = results.shift();
      if (!next) return { status: "pending" } as const;
      if (next instanceof Error) throw next;
      return next;
    };
    return { poll, count: () => count };
  }

  it("polls every interval through pending, 429, 503 and network failures until approval", async () => {
    const approved = { status: "approved" as const, session: session() };
    const { poll, count } = polls([
      { status: "pending" },
      new KestrovaApiError("slow down", 429),
      new KestrovaApiError("Kestrova request timed out.", 408, null, null),
      new KestrovaApiError("unavailable", 503),
      new TypeError("Failed to fetch"),
      approved,
    ]);
    const retries: unknown[] = [];
    const result = await waitForDeviceApproval(poll, new Date(now + 600_000).toISOString(), 5000, (error) => retries.push(error));
    expect(result).toEqual(session());
    expect(count()).toBe(6);
    expect(sleeps).toEqual([5000, 5000, 5000, 5000, 5000, 5000]);
    expect(retries).toHaveLength(4);
  });

  it("ends with the service's error on a 400", async () => {
    const { poll } = polls([new KestrovaApiError("Device code is invalid", 400)]);
    await expect(waitForDeviceApproval(poll, new Date(now + 600_000).toISOString(), 5000, () => {})).rejects.toThrow("Device code is invalid");
  });

  it("expires at the deadline, with a shortened last wait and no poll at the deadline", async () => {
    const { poll, count } = polls([]);
    await expect(waitForDeviceApproval(poll, new Date(now + 12_000).toISOString(), 5000, () => {})).rejects.toThrow(
      "Login authorization expired. Please start again.",
    );
    expect(sleeps).toEqual([5000, 5000, 2000]);
    expect(count()).toBe(2);
  });

  it("ends at once without a poll when the expiry does not parse", async () => {
    const { poll, count } = polls([]);
    await expect(waitForDeviceApproval(poll, "never", 5000, () => {})).rejects.toThrow("Login authorization expired. Please start again.");
    expect(count()).toBe(0);
  });
});
