import { describe, expect, it } from "vitest";
import {
  applyWindow,
  beginWindowDrag,
  dragWindow,
  minimumWindowSpan,
  monthsBefore,
  presetStartIndex,
  stripPointerIndex,
  type WindowPresetKey,
} from "./windowSelection";

describe("presets", () => {
  const daily = (from: string, days: number) => {
    const start = Date.parse(`${from}T00:00:00Z`);
    return Array.from({ length: days }, (_, index) => ({ date: new Date(start + index * 86_400_000).toISOString().slice(0, 10) }));
  };
  const points = daily("2020-01-01", 1200); // through 2023-04-14

  it.each([
    { key: "3m", date: "2023-01-14" },
    { key: "6m", date: "2022-10-14" },
    { key: "1y", date: "2022-04-14" },
    { key: "2y", date: "2021-04-14" },
    { key: "3y", date: "2020-04-14" },
  ])("$key starts on $date", ({ key, date }) => {
    expect(points[presetStartIndex(points, key as WindowPresetKey)].date).toBe(date);
  });

  it("starts at 0 for all, for a history shorter than the preset, and for no points", () => {
    expect(presetStartIndex(points, "all")).toBe(0);
    expect(presetStartIndex(points, "5y")).toBe(0);
    expect(presetStartIndex([], "3m")).toBe(0);
  });

  it("takes the first date on or after the target when the target itself is missing", () => {
    const sparse = [{ date: "2023-01-02" }, { date: "2023-01-20" }, { date: "2023-02-01" }, { date: "2023-04-15" }];
    expect(presetStartIndex(sparse, "3m")).toBe(1);
  });

  it.each([
    ["2024-05-31", 3, "2024-03-02"],
    ["2024-03-15", 12, "2023-03-15"],
    ["2024-01-10", 1, "2023-12-10"],
    ["not a date", 3, null],
  ])("%s less %s months is %s (UTC calendar arithmetic)", (date, months, expected) => {
    expect(monthsBefore(date as string, months as number)).toBe(expected);
  });
});

describe("dragging the window", () => {
  it.each([
    { last: 0, span: 1 },
    { last: 1, span: 1 },
    { last: 5, span: 5 },
    { last: 100, span: 8 },
  ])("minimum span of last $last is $span", ({ last, span }) => expect(minimumWindowSpan(last)).toBe(span));

  const last = 100;
  const span = 8;
  it.each([
    { name: "move keeps the span", mode: "move", press: 30, window: { start: 20, end: 50 }, to: 60, expected: { start: 50, end: 80 } },
    { name: "move stops at the end", mode: "move", press: 30, window: { start: 20, end: 50 }, to: 95, expected: { start: 70, end: 100 } },
    { name: "move stops at the start", mode: "move", press: 30, window: { start: 20, end: 50 }, to: 2, expected: { start: 0, end: 30 } },
    { name: "start edge moves", mode: "start", press: 20, window: { start: 20, end: 50 }, to: 10, expected: { start: 10, end: 50 } },
    { name: "start edge gives way at the span", mode: "start", press: 20, window: { start: 20, end: 50 }, to: 48, expected: { start: 42, end: 50 } },
    { name: "end edge gives way at the span", mode: "end", press: 50, window: { start: 20, end: 50 }, to: 21, expected: { start: 20, end: 28 } },
    { name: "end edge past the start still holds the span", mode: "end", press: 50, window: { start: 95, end: 100 }, to: 0, expected: { start: 92, end: 100 } },
    { name: "start edge at the far end", mode: "start", press: 0, window: { start: 0, end: 100 }, to: 100, expected: { start: 92, end: 100 } },
  ] as const)("$name", ({ mode, press, window, to, expected }) => {
    const drag = beginWindowDrag(mode, press, window);
    expect(dragWindow(drag, to, window, last, span)).toEqual(expected);
  });

  it("rounds fractional edges", () => {
    expect(applyWindow({ start: 10.4, end: 40.6 }, last, span, "move")).toEqual({ start: 10, end: 41 });
  });

  it("maps the pointer over the strip, minus its margins, to an index", () => {
    expect(stripPointerIndex({ left: 100, width: 960 }, 100 + 6 + 474, 10, { left: 6, right: 6 })).toBe(5);
    expect(stripPointerIndex({ left: 100, width: 200 }, 50, 10)).toBe(0);
    expect(stripPointerIndex({ left: 100, width: 200 }, 400, 10)).toBe(10);
    expect(stripPointerIndex({ left: 100, width: 0 }, 100, 10)).toBe(0);
  });
});
