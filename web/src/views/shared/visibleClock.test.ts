import { describe, expect, it } from "vitest";
import { followVisibleClock, type ClockTimers, type VisibleDocument } from "./visibleClock";

class FakeDocument implements VisibleDocument {
  visibilityState: DocumentVisibilityState = "visible";
  private listeners = new Set<() => void>();
  addEventListener(_type: "visibilitychange", listener: () => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_type: "visibilitychange", listener: () => void) {
    this.listeners.delete(listener);
  }
  set(state: DocumentVisibilityState) {
    this.visibilityState = state;
    for (const listener of [...this.listeners]) listener();
  }
  get listening() {
    return this.listeners.size;
  }
}

class FakeTimers implements ClockTimers {
  time = 1_000;
  private next = 1;
  intervals = new Map<number, { run: () => void; ms: number }>();
  setInterval(run: () => void, ms: number) {
    const id = this.next++;
    this.intervals.set(id, { run, ms });
    return id;
  }
  clearInterval(handle: unknown) {
    this.intervals.delete(handle as number);
  }
  now() {
    return this.time;
  }
  advance(ms: number) {
    this.time += ms;
    for (const { run } of [...this.intervals.values()]) run();
  }
}

describe("the visible clock", () => {
  it("ticks while visible, stands still while hidden and is set again when shown", () => {
    const doc = new FakeDocument();
    const timers = new FakeTimers();
    const ticks: number[] = [];
    const stop = followVisibleClock(doc, timers, 1000, (now) => ticks.push(now));
    expect(ticks).toEqual([1_000]);
    timers.advance(1000);
    expect(ticks).toEqual([1_000, 2_000]);
    expect([...timers.intervals.values()].map((entry) => entry.ms)).toEqual([1000]);

    doc.set("hidden");
    expect(timers.intervals.size).toBe(0);
    timers.time += 60_000;
    doc.set("hidden");
    expect(ticks).toEqual([1_000, 2_000]);

    doc.set("visible");
    expect(ticks).toEqual([1_000, 2_000, 62_000]);
    doc.set("visible");
    expect(timers.intervals.size).toBe(1);
    timers.advance(1000);
    expect(ticks).toEqual([1_000, 2_000, 62_000, 63_000]);

    stop();
    expect(timers.intervals.size).toBe(0);
    expect(doc.listening).toBe(0);
  });

  it("starts without a timer in a hidden window", () => {
    const doc = new FakeDocument();
    doc.visibilityState = "hidden";
    const timers = new FakeTimers();
    const ticks: number[] = [];
    followVisibleClock(doc, timers, 1000, (now) => ticks.push(now));
    expect(ticks).toEqual([]);
    expect(timers.intervals.size).toBe(0);
    doc.set("visible");
    expect(ticks).toEqual([1_000]);
  });
});
