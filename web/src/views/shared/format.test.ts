import { describe, expect, it } from "vitest";
import {
  formatCountdown,
  formatDuration,
  formatEasternClock,
  formatEasternDateTime,
  formatEasternTime,
  formatLocalDateTime,
  formatQuantity,
  formatShortDate,
  formatUsdCompact,
} from "./format";

describe("countdown", () => {
  it.each([
    [0, "0s", "0秒"],
    [45, "45s", "45秒"],
    [59.9, "59s", "59秒"],
    [60, "1m", "1分"],
    [330, "5m 30s", "5分30秒"],
    [7_200, "2h", "2小时"],
    [7_260, "2h 1m", "2小时1分"],
    [7_205, "2h", "2小时"],
    [86_400, "1d", "1天"],
    [100_800, "1d 4h", "1天4小时"],
    [90_061, "1d 1h", "1天1小时"],
    [86_460, "1d", "1天"],
    [-30, "0s", "0秒"],
    [Number.NaN, "0s", "0秒"],
  ])("%s seconds read %s / %s", (seconds, en, zh) => {
    expect(formatCountdown(seconds, "en")).toBe(en);
    expect(formatCountdown(seconds, "zh-CN")).toBe(zh);
  });
});

describe("duration", () => {
  it.each([
    [0, "0s", "0秒"],
    [45, "45s", "45秒"],
    [60, "1m", "1分"],
    [200, "3m 20s", "3分20秒"],
    [180, "3m", "3分"],
    [3_725, "62m 5s", "62分5秒"],
  ])("%s seconds read %s / %s", (seconds, en, zh) => {
    expect(formatDuration(seconds, "en")).toBe(en);
    expect(formatDuration(seconds, "zh-CN")).toBe(zh);
  });
});

describe("New York date and time", () => {
  // 14:05 UTC on 2 March 2026 is 09:05 in New York (standard time); 1 July is daylight time.
  it.each([
    ["2026-03-02T14:05:00.000Z", "en", "Mar 2, 09:05 AM ET"],
    ["2026-03-02T14:05:00.000Z", "zh-CN", "3月2日 09:05 ET"],
    ["2026-07-01T20:30:00Z", "en", "Jul 1, 04:30 PM ET"],
    ["2026-07-01T20:30:00Z", "zh-CN", "7月1日 16:30 ET"],
    ["", "en", "--"],
    [null, "zh-CN", "--"],
    ["tomorrow", "en", "tomorrow"],
  ])("%s in %s reads %s", (value, locale, expected) => {
    expect(formatEasternDateTime(value, locale)).toBe(expected);
  });

  it.each([
    ["2026-03-02T14:05:00.000Z", "09:05 ET"],
    ["2026-07-01T04:00:59Z", "00:00 ET"],
    [Date.parse("2026-07-01T23:59:00Z"), "19:59 ET"],
    ["", "--"],
    ["soon", "--"],
  ])("time of %s reads %s", (value, expected) => {
    expect(formatEasternTime(value)).toBe(expected);
  });

  it("clock time keeps seconds on a 24-hour clock", () => {
    expect(formatEasternClock("2026-03-02T19:05:07Z")).toBe("14:05:07 ET");
  });

  it("local date-time has no zone mark and shows unreadable text as it is", () => {
    expect(formatLocalDateTime("2026-03-02T14:05:00Z", "en")).not.toContain("ET");
    expect(formatLocalDateTime("2026-03-02T14:05:00Z", "en")).toMatch(/^Mar \d/);
    expect(formatLocalDateTime("later", "en")).toBe("later");
    expect(formatLocalDateTime(undefined, "en")).toBe("--");
  });
});

describe("short date", () => {
  it.each([
    ["2026-07-24", "en", "Jul 24"],
    ["2026-07-24", "zh-CN", "7月24日"],
    ["2026-02-30", "en", "2026-02-30"],
    ["not a date", "en", "not a date"],
    ["", "en", "--"],
  ])("%s in %s reads %s", (value, locale, expected) => {
    expect(formatShortDate(value, locale)).toBe(expected);
  });
});

describe("money and quantities", () => {
  it.each([
    [999_999.4, "$999,999"],
    [12_345.5, "$12,346"],
    [1_000_000, "$1M"],
    [-2_400_000, "-$2M"],
    [Number.NaN, "--"],
  ])("compact dollars of %s read %s", (amount, expected) => {
    expect(formatUsdCompact(amount)).toBe(expected);
  });

  it("quantities use the language's grouping and show missing values as --", () => {
    expect(formatQuantity(12_345.5, "en")).toBe("12,345.5");
    expect(formatQuantity(null, "en")).toBe("--");
  });
});
