// Test helpers for the web service client: a scripted fetch with recorded time-outs and pauses.
import { httpRuntime } from "./http";

export type Step =
  | { status: number; body?: string | null; headers?: Record<string, string> }
  | "hang"
  | Error
  | string;

export interface ScriptedFetch {
  calls: { url: string; init: RequestInit }[];
  timeouts: number[];
  pauses: number[];
  cleared: number;
}

const original = { ...httpRuntime };

export function restoreHttpRuntime(): void {
  Object.assign(httpRuntime, original);
}

/** Answers fetches from the steps in order; "hang" waits until the attempt's timer fires. */
export function scriptFetch(steps: Step[], now: () => number = () => Date.parse("2026-12-15T15:00:00Z")): ScriptedFetch {
  const record: ScriptedFetch = { calls: [], timeouts: [], pauses: [], cleared: 0 };
  let lastTimer: (() => void) | null = null;
  httpRuntime.now = now;
  httpRuntime.random = () => 0.5;
  httpRuntime.sleep = async (ms) => {
    record.pauses.push(ms);
  };
  httpRuntime.setTimer = (callback, ms) => {
    record.timeouts.push(ms);
    lastTimer = callback;
    return callback;
  };
  httpRuntime.clearTimer = () => {
    record.cleared += 1;
  };
  httpRuntime.fetch = async (url, init) => {
    record.calls.push({ url, init });
    const step = steps.shift();
    if (step === undefined) throw new Error(`unexpected request ${url}`);
    if (step === "hang") {
      return new Promise<Response>((_resolve, reject) => {
        init.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
        lastTimer?.();
      });
    }
    if (step instanceof Error) throw step;
    if (typeof step === "string") throw step;
    return new Response(step.body ?? null, { status: step.status, headers: step.headers });
  };
  return record;
}

export const json = (status: number, body: unknown, headers: Record<string, string> = {}) => ({
  status,
  body: JSON.stringify(body),
  headers: { "Content-Type": "application/json", ...headers },
});
