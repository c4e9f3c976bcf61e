// The two request wrappers of the web service client: `requestJson` for the desktop API and the
// device-login start, `fetchWithRetry` for the public catalog, the device-token poll and the revoke.
import { KestrovaApiError } from "./errors";

/** What the wrappers use from the outside world; tests replace the members. */
export const httpRuntime = {
  fetch: (input: string, init: RequestInit): Promise<Response> => globalThis.fetch(input, init),
  sleep: (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms)),
  random: (): number => Math.random(),
  now: (): number => Date.now(),
  setTimer: (callback: () => void, ms: number): unknown => setTimeout(callback, ms),
  clearTimer: (handle: unknown): void => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const requestIdHeader = "X-ZRK-Request-ID";

/** Waits 150 to 349 ms before a repeated attempt. */
export function retryPause(): Promise<void> {
  return httpRuntime.sleep(150 + Math.floor(httpRuntime.random() * 200));
}

export function isRetryableStatus(status: number): boolean {
  return status === 404 || status === 408 || status === 425 || status === 429 || status >= 500;
}

/** A service error with a retryable status; any other thrown value counts as retryable. */
export function isRetryableError(error: unknown): boolean {
  if (error instanceof KestrovaApiError) return isRetryableStatus(error.status);
  return true;
}

/** The service's error text: the body's `error` when the body is an object whose error is a text. */
export function errorBodyText(body: unknown): string | null {
  if (typeof body === "object" && body !== null && !Array.isArray(body)) {
    const error = (body as { error?: unknown }).error;
    if (typeof error === "string") return error;
  }
  return null;
}

function parseDeadline(deadlineAt: string | undefined | null): number | null {
  if (!deadlineAt) return null;
  const value = Date.parse(deadlineAt);
  return Number.isNaN(value) ? null : value;
}

/**
 * Fetches and reads a JSON body. Retries (3 attempts) only when asked; every attempt has its own
 * time-out, bounded by the deadline when one is given; no attempt starts once the deadline passed.
 */
export async function requestJson<T = unknown>(
  url: string,
  init: RequestInit,
  retry = false,
  deadlineAt?: string | null,
  timeoutMs = 10_000,
): Promise<T> {
  const attempts = retry ? 3 : 1;
  const deadline = parseDeadline(deadlineAt);
  for (let attempt = 1; ; attempt += 1) {
    const remaining = deadline === null ? timeoutMs : deadline - httpRuntime.now();
    if (remaining <= 0) throw KestrovaApiError.transport("Execution signal read deadline expired.", 408);
    const controller = new AbortController();
    const timer = httpRuntime.setTimer(() => controller.abort(), Math.min(timeoutMs, remaining));
    try {
      const response = await httpRuntime.fetch(url, { ...init, signal: controller.signal });
      const requestId = response.headers.get(requestIdHeader);
      const text = await response.text();
      let body: unknown = null;
      let parsed = true;
      try {
        body = JSON.parse(text);
      } catch {
        parsed = false;
      }
      if (response.ok && !parsed) throw KestrovaApiError.transport("Kestrova response was interrupted.", 503, requestId);
      if (!response.ok) {
        throw new KestrovaApiError(errorBodyText(body) ?? `Kestrova API returned ${response.status}`, response.status, requestId);
      }
      return body as T;
    } catch (caught) {
      const error =
        controller.signal.aborted && !(caught instanceof KestrovaApiError)
          ? KestrovaApiError.transport("Kestrova request timed out.", 408)
          : caught;
      if (attempt < attempts && isRetryableError(error)) {
        await retryPause();
        continue;
      }
      throw error;
    } finally {
      httpRuntime.clearTimer(timer);
    }
  }
}

/**
 * Fetches without reading the body; the caller judges the status. With retryOnce, a first answer
 * of 500 or above, or a thrown first attempt, is tried once more.
 */
export async function fetchWithRetry(url: string, init: RequestInit, retryOnce = false, timeoutMs = 10_000): Promise<Response> {
  const attempts = retryOnce ? 2 : 1;
  let lastError: unknown = undefined;
  let lastAborted = false;
  for (let attempt = 1; attempt <= attempts; attempt += 1) {
    const controller = new AbortController();
    const timer = httpRuntime.setTimer(() => controller.abort(), timeoutMs);
    try {
      const response = await httpRuntime.fetch(url, { ...init, signal: controller.signal });
      if (attempt < attempts && response.status >= 500) {
        await retryPause();
        continue;
      }
      return response;
    } catch (error) {
      lastError = error;
      lastAborted = controller.signal.aborted;
      if (attempt < attempts) await retryPause();
    } finally {
      httpRuntime.clearTimer(timer);
    }
  }
  if (lastAborted) throw KestrovaApiError.transport("Kestrova request timed out.", 408);
  if (lastError instanceof Error) throw lastError;
  throw KestrovaApiError.transport("Kestrova request failed.", 503);
}
