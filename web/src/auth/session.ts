// The stored web service session: kept by the host inside the desktop app, in local storage in a
// browser preview. Inside the app a copy found in local storage is only moved into the host's store
// and then deleted; it never signs the page in by itself.
import { storageKey } from "../config";
import { KestrovaApiError } from "../api/errors";
import type { DesktopSession, DevicePollResult } from "../api/records";
import { isNativeShell } from "../host/bridge";
import { createHostPort } from "../host/hostPort";

export const desktopAuthStorageKey = () => storageKey("desktopAuth.v1");

function storage(): Storage | null {
  return typeof window === "undefined" ? null : window.localStorage;
}

/** The browser-preview copy, or null. Drops a copy that cannot be used. */
export function readBrowserSession(now = Date.now()): DesktopSession | null {
  const store = storage();
  if (!store) return null;
  const text = store.getItem(desktopAuthStorageKey());
  if (!text) return null;
  let record: DesktopSession;
  try {
    record = JSON.parse(text) as DesktopSession;
  } catch {
    store.removeItem(desktopAuthStorageKey());
    return null;
  }
  const expires = typeof record?.expiresAt === "string" ? Date.parse(record.expiresAt) : Number.NaN;
  if (typeof record?.accessToken !== "string" || record.accessToken === "" || (!Number.isNaN(expires) && expires <= now)) {
    store.removeItem(desktopAuthStorageKey());
    return null;
  }
  return record;
}

export function writeBrowserSession(session: DesktopSession): void {
  storage()?.setItem(desktopAuthStorageKey(), JSON.stringify(session));
}

export function clearBrowserSession(): void {
  storage()?.removeItem(desktopAuthStorageKey());
}

function usableStoredSession(record: unknown, now: number): record is DesktopSession {
  if (typeof record !== "object" || record === null) return false;
  const session = record as Partial<DesktopSession>;
  if (typeof session.accessToken !== "string" || session.accessToken === "") return false;
  if (typeof session.user?.id !== "string" || session.user.id === "") return false;
  if (typeof session.expiresAt !== "string") return false;
  const expires = Date.parse(session.expiresAt);
  return !Number.isNaN(expires) && expires > now;
}

export async function saveDesktopSession(session: DesktopSession): Promise<void> {
  if (!isNativeShell()) {
    writeBrowserSession(session);
    return;
  }
  await createHostPort().invoke("save_desktop_session", { session: JSON.stringify(session) });
  clearBrowserSession();
}

export async function clearDesktopSession(): Promise<void> {
  if (isNativeShell()) await createHostPort().invoke("clear_desktop_session");
  clearBrowserSession();
}

/**
 * The session to restore at start. Inside the app: the host's stored session when it is usable
 * (an unusable one is removed); with none stored, a browser copy is handed to the host and the copy
 * is deleted whether or not the host takes it.
 */
export async function loadDesktopSession(now = Date.now()): Promise<DesktopSession | null> {
  if (!isNativeShell()) return readBrowserSession(now);
  const text = await createHostPort().invoke("load_desktop_session");
  if (text !== null && text !== undefined && text !== "") {
    clearBrowserSession();
    const record: unknown = JSON.parse(text);
    if (usableStoredSession(record, now)) return record;
    await clearDesktopSession();
    return null;
  }
  const copy = readBrowserSession(now);
  if (!copy) return null;
  try {
    await saveDesktopSession(copy);
  } finally {
    clearBrowserSession();
  }
  return copy;
}

/** The access token that a page without its own token may use: only outside the desktop app. */
export function browserPreviewToken(): string | null {
  if (isNativeShell()) return null;
  return readBrowserSession()?.accessToken ?? null;
}

export const approvalRuntime = {
  now: (): number => Date.now(),
  sleep: (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms)),
};

/**
 * Polls the device-token endpoint every interval until approval or expiry. Time-outs, 429 and
 * 5xx answers and network failures keep polling (onRetry is told); other service errors end it.
 */
export async function waitForDeviceApproval(
  poll: () => Promise<DevicePollResult>,
  expiresAt: string,
  intervalMs: number,
  onRetry: (error: unknown) => void,
): Promise<DesktopSession> {
  const deadline = Date.parse(expiresAt);
  if (!Number.isNaN(deadline)) {
    while (approvalRuntime.now() < deadline) {
      await approvalRuntime.sleep(Math.min(intervalMs, deadline - approvalRuntime.now()));
      if (approvalRuntime.now() >= deadline) break;
      try {
        const result = await poll();
        if (result.status === "approved") return result.session;
      } catch (error) {
        if (error instanceof KestrovaApiError && error.status !== 408 && error.status !== 429 && error.status < 500) throw error;
        onRetry(error);
      }
    }
  }
  throw new Error("Login authorization expired. Please start again.");
}
