import { describe, expect, it } from "vitest";
import { daysInMonth, isIsoTime, isoInstant, parseInstant, utcWallClockMs } from "./time";
import { codeUnitSorted, jsonQuote, readNestedMap, roundToDecimals } from "./values";

describe("instants", () => {
  it.each<[unknown, string | null]>([
    ["2025-01-02T15:30:00Z", "2025-01-02T15:30:00.000Z"],
    ["2025-01-02T10:30:00.5-05:00", "2025-01-02T15:30:00.500Z"],
    ["2025-01-02t15:30+0800", "2025-01-02T07:30:00.000Z"],
    ["2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"],
    ["0000-02-29T00:00:00Z", "0000-02-29T00:00:00.000Z"],
    ["0100-02-29T00:00:00Z", null],
    ["2025-02-29T00:00:00Z", null],
    ["2025-01-02T15:30:00", null],
    ["2025-01-02", null],
    ["2025-01-02T24:00:00Z", null],
    [Number.NaN, null],
    [null, null],
  ])("%s reads as %s, whatever the machine's zone", (value, expected) => {
    const ms = parseInstant(value);
    expect(ms === null ? null : new Date(ms).toISOString()).toBe(expected);
    expect(isIsoTime(value)).toBe(typeof value === "string" && expected !== null);
  });

  it("counts days and wall-clock readings of years below 100 in their own calendar", () => {
    expect([daysInMonth(2024, 2), daysInMonth(2025, 2), daysInMonth(0, 2), daysInMonth(100, 2), daysInMonth(2025, 12)]).toEqual([29, 28, 29, 28, 31]);
    expect(isoInstant(utcWallClockMs(50, 3, 1, 9, 30))).toBe("0050-03-01T09:30:00.000Z");
  });
});

describe("shared value readers", () => {
  it("round, sort by code unit and read nested maps", () => {
    expect([roundToDecimals(1.005 * 1000, 0), roundToDecimals(0.123456789, 8), roundToDecimals(512.344, 2)]).toEqual([1005, 0.12345679, 512.34]);
    expect(codeUnitSorted(["b", "B", "a"])).toEqual(["B", "a", "b"]);
    expect(codeUnitSorted(null)).toEqual([]);
    expect(readNestedMap({ ibkr: { a: 1, b: "x" }, longbridge: null }, (v) => (typeof v === "number" ? v * 2 : undefined))).toEqual({ ibkr: { a: 2 }, longbridge: {} });
    expect(readNestedMap([1], () => 1)).toEqual({});
    const text = 'q"b\\\b\t\n\f\r\u0001\u001f é中😀/';
    expect(jsonQuote(text)).toBe(JSON.stringify(text));
    expect(jsonQuote("\u0001")).toBe('"\\u0001"');
  });
});
