// A clock for what the eye reads (countdowns, "updated … ago"): it ticks while the page is visible,
// stands still while the window is hidden, and is set again the moment the window shows. The
// engine's own timers do not use it: they keep running while the window is hidden.
import { useEffect, useState } from "react";

export interface VisibleDocument {
  readonly visibilityState: DocumentVisibilityState;
  addEventListener(type: "visibilitychange", listener: () => void): void;
  removeEventListener(type: "visibilitychange", listener: () => void): void;
}

export interface ClockTimers {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  now(): number;
}

const windowTimers: ClockTimers = {
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (handle) => window.clearInterval(handle as number),
  now: () => Date.now(),
};

/** Calls `onTick` with the time every `periodMs` while `doc` is visible; returns the stop operation. */
export function followVisibleClock(doc: VisibleDocument, timers: ClockTimers, periodMs: number, onTick: (nowMs: number) => void): () => void {
  let handle: unknown = null;
  const stopTimer = () => {
    if (handle !== null) timers.clearInterval(handle);
    handle = null;
  };
  const follow = () => {
    if (doc.visibilityState === "hidden") {
      stopTimer();
    } else if (handle === null) {
      onTick(timers.now());
      handle = timers.setInterval(() => onTick(timers.now()), periodMs);
    }
  };
  follow();
  doc.addEventListener("visibilitychange", follow);
  return () => {
    doc.removeEventListener("visibilitychange", follow);
    stopTimer();
  };
}

/** The time, in milliseconds, renewed every `periodMs` while the page is visible. */
export function useVisibleClock(periodMs: number): number {
  const [nowMs, setNowMs] = useState(() => Date.now());
  useEffect(() => followVisibleClock(document, windowTimers, periodMs, setNowMs), [periodMs]);
  return nowMs;
}
