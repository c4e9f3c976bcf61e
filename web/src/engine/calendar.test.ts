import { describe, expect, it } from "vitest";
import {
  addDays,
  dateKey,
  easterSunday,
  easternDateKey,
  easternMinuteOfDay,
  easternParts,
  easternWallTimeToInstant,
  isTradingDay,
  lastWeekday,
  nextDay,
  nthWeekday,
  nyseHolidays,
  observedFixedHoliday,
  previousDay,
  sameEasternDate,
  usMarketCloseHour,
  weekdayOf,
  type CalendarDate,
} from "./calendar";

function day(key: string): CalendarDate {
  const [year, month, dayOfMonth] = key.split("-").map(Number);
  return { year, month, day: dayOfMonth };
}

// Full-day closures of the New York Stock Exchange as the exchange published them, without the
// one-off closures (2004-06-11 Reagan, 2007-01-02 Ford, 2012-10-29/30 Sandy, 2018-12-05 Bush,
// 2025-01-09 Carter).
const publishedHolidays: Record<number, string[]> = {
  2004: ["01-01", "01-19", "02-16", "04-09", "05-31", "07-05", "09-06", "11-25", "12-24"],
  2005: ["01-17", "02-21", "03-25", "05-30", "07-04", "09-05", "11-24", "12-26"],
  2006: ["01-02", "01-16", "02-20", "04-14", "05-29", "07-04", "09-04", "11-23", "12-25"],
  2007: ["01-01", "01-15", "02-19", "04-06", "05-28", "07-04", "09-03", "11-22", "12-25"],
  2008: ["01-01", "01-21", "02-18", "03-21", "05-26", "07-04", "09-01", "11-27", "12-25"],
  2009: ["01-01", "01-19", "02-16", "04-10", "05-25", "07-03", "09-07", "11-26", "12-25"],
  2010: ["01-01", "01-18", "02-15", "04-02", "05-31", "07-05", "09-06", "11-25", "12-24"],
  2011: ["01-17", "02-21", "04-22", "05-30", "07-04", "09-05", "11-24", "12-26"],
  2012: ["01-02", "01-16", "02-20", "04-06", "05-28", "07-04", "09-03", "11-22", "12-25"],
  2013: ["01-01", "01-21", "02-18", "03-29", "05-27", "07-04", "09-02", "11-28", "12-25"],
  2014: ["01-01", "01-20", "02-17", "04-18", "05-26", "07-04", "09-01", "11-27", "12-25"],
  2015: ["01-01", "01-19", "02-16", "04-03", "05-25", "07-03", "09-07", "11-26", "12-25"],
  2016: ["01-01", "01-18", "02-15", "03-25", "05-30", "07-04", "09-05", "11-24", "12-26"],
  2017: ["01-02", "01-16", "02-20", "04-14", "05-29", "07-04", "09-04", "11-23", "12-25"],
  2018: ["01-01", "01-15", "02-19", "03-30", "05-28", "07-04", "09-03", "11-22", "12-25"],
  2019: ["01-01", "01-21", "02-18", "04-19", "05-27", "07-04", "09-02", "11-28", "12-25"],
  2020: ["01-01", "01-20", "02-17", "04-10", "05-25", "07-03", "09-07", "11-26", "12-25"],
  2021: ["01-01", "01-18", "02-15", "04-02", "05-31", "07-05", "09-06", "11-25", "12-24"],
  2022: ["01-17", "02-21", "04-15", "05-30", "06-20", "07-04", "09-05", "11-24", "12-26"],
  2023: ["01-02", "01-16", "02-20", "04-07", "05-29", "06-19", "07-04", "09-04", "11-23", "12-25"],
  2024: ["01-01", "01-15", "02-19", "03-29", "05-27", "06-19", "07-04", "09-02", "11-28", "12-25"],
  2025: ["01-01", "01-20", "02-17", "04-18", "05-26", "06-19", "07-04", "09-01", "11-27", "12-25"],
  2026: ["01-01", "01-19", "02-16", "04-03", "05-25", "06-19", "07-03", "09-07", "11-26", "12-25"],
  2027: ["01-01", "01-18", "02-15", "03-26", "05-31", "06-18", "07-05", "09-06", "11-25", "12-24"],
  2028: ["01-17", "02-21", "04-14", "05-29", "06-19", "07-04", "09-04", "11-23", "12-25"],
  2029: ["01-01", "01-15", "02-19", "03-30", "05-28", "06-19", "07-04", "09-03", "11-22", "12-25"],
  2030: ["01-01", "01-21", "02-18", "04-19", "05-27", "06-19", "07-04", "09-02", "11-28", "12-25"],
};

describe("exchange holidays", () => {
  it.each(Object.entries(publishedHolidays))("%s matches the published calendar", (year, keys) => {
    expect([...nyseHolidays(Number(year))].sort()).toEqual(keys.map((key) => `${year}-${key}`));
  });

  it("agrees with the published calendars on every day of 2004 to 2030", () => {
    const closed = new Set(Object.entries(publishedHolidays).flatMap(([year, keys]) => keys.map((k) => `${year}-${k}`)));
    for (let date = day("2004-01-01"); date.year <= 2030; date = addDays(date, 1)) {
      const weekday = weekdayOf(date);
      const expected = weekday !== 0 && weekday !== 6 && !closed.has(dateKey(date));
      expect(isTradingDay(date), dateKey(date)).toBe(expected);
    }
  });

  it.each([
    ["2021-12-31", true, "Friday before a Saturday New Year's Day trades"],
    ["2027-12-31", true, "Friday before a Saturday New Year's Day trades"],
    ["2010-12-31", true, "Friday before a Saturday New Year's Day trades"],
    ["2023-01-02", false, "Sunday New Year's Day observed on Monday"],
    ["2026-07-03", false, "Saturday Independence Day observed on Friday"],
    ["2027-12-24", false, "Saturday Christmas observed on Friday"],
    ["2021-06-18", true, "no Juneteenth before 2022"],
    ["2022-06-20", false, "Sunday Juneteenth observed on Monday"],
    ["2026-04-03", false, "Good Friday"],
    ["2027-03-26", false, "Good Friday"],
    ["2028-04-14", false, "Good Friday"],
    ["2026-11-27", true, "day after Thanksgiving"],
    ["2026-12-24", true, "Christmas Eve"],
    ["2026-01-03", false, "Saturday"],
    ["2026-01-04", false, "Sunday"],
    ["2026-01-05", true, "ordinary Monday"],
  ])("%s trading day is %s (%s)", (key, expected) => {
    expect(isTradingDay(day(key))).toBe(expected);
  });

  it.each([
    ["2026-11-27", 13],
    ["2026-12-24", 13],
    ["2024-07-03", 13],
    ["2023-07-03", 13],
    ["2017-07-03", 13],
    ["2006-07-03", 13],
    ["2025-07-03", 13],
    ["2026-07-02", 16],
    ["2021-12-24", 16],
    ["2026-07-03", 16],
    ["2026-12-23", 16],
  ])("regular close of %s is %i:00", (key, hour) => {
    expect(usMarketCloseHour(day(key))).toBe(hour);
  });
});

describe("date rules", () => {
  it.each([
    [2024, "2024-03-31"],
    [2025, "2025-04-20"],
    [2026, "2026-04-05"],
    [2027, "2027-03-28"],
    [2038, "2038-04-25"],
    [2285, "2285-03-22"],
  ])("Easter Sunday %i is %s", (year, key) => {
    expect(dateKey(easterSunday(year))).toBe(key);
  });

  it("finds n-th and last weekdays", () => {
    expect(nthWeekday(2026, 1, 1, 3)).toEqual(day("2026-01-19"));
    expect(nthWeekday(2026, 11, 4, 4)).toEqual(day("2026-11-26"));
    expect(nthWeekday(2026, 9, 1, 1)).toEqual(day("2026-09-07"));
    expect(lastWeekday(2026, 5, 1)).toEqual(day("2026-05-25"));
    expect(lastWeekday(2021, 5, 1)).toEqual(day("2021-05-31"));
  });

  it("shifts fixed holidays off the weekend", () => {
    expect(observedFixedHoliday(2026, 7, 4)).toEqual(day("2026-07-03"));
    expect(observedFixedHoliday(2022, 1, 1)).toEqual(day("2021-12-31"));
    expect(observedFixedHoliday(2023, 1, 1)).toEqual(day("2023-01-02"));
    expect(observedFixedHoliday(2026, 12, 25)).toEqual(day("2026-12-25"));
  });

  it("rolls months, years and leap days", () => {
    expect(addDays(day("2026-12-31"), 1)).toEqual(day("2027-01-01"));
    expect(addDays(day("2028-03-01"), -1)).toEqual(day("2028-02-29"));
    expect(addDays(day("2026-01-05"), -370)).toEqual(day("2024-12-31"));
    expect(previousDay({ ...day("2026-03-01"), hour: 10, minute: 5 })).toEqual({ ...day("2026-02-28"), hour: 10, minute: 5 });
    expect(nextDay({ ...day("2024-02-28"), hour: 23, minute: 59 })).toEqual({ ...day("2024-02-29"), hour: 23, minute: 59 });
    expect(dateKey(day("2026-03-09"))).toBe("2026-03-09");
    expect(weekdayOf(day("2026-01-05"))).toBe(1);
  });
});

describe("New York wall clock", () => {
  it.each([
    ["2026-01-05T10:05", "2026-01-05T15:05:00.000Z", "standard time"],
    ["2026-03-09T10:05", "2026-03-09T14:05:00.000Z", "daylight time"],
    ["2026-03-08T02:30", "2026-03-08T07:30:00.000Z", "skipped hour moves one hour later"],
    ["2026-11-01T01:30", "2026-11-01T05:30:00.000Z", "repeated hour takes the daylight instant"],
    ["2026-11-01T02:30", "2026-11-01T07:30:00.000Z", "after the repeated hour"],
    ["2026-03-08T01:59", "2026-03-08T06:59:00.000Z", "just before the skipped hour"],
    ["2026-03-08T03:00", "2026-03-08T07:00:00.000Z", "just after the skipped hour"],
    ["2026-01-01T00:00", "2026-01-01T05:00:00.000Z", "midnight"],
  ])("%s New York is %s (%s)", (wall, expected) => {
    const [date, time] = wall.split("T");
    const [hour, minute] = time.split(":").map(Number);
    expect(new Date(easternWallTimeToInstant({ ...day(date), hour, minute })).toISOString()).toBe(expected);
  });

  it("reads instants as New York wall-clock time", () => {
    expect(easternParts(Date.parse("2026-01-06T04:30:00Z"))).toEqual({ year: 2026, month: 1, day: 5, hour: 23, minute: 30 });
    expect(easternParts(new Date("2026-07-01T04:00:59.999Z"))).toEqual({ year: 2026, month: 7, day: 1, hour: 0, minute: 0 });
    expect(easternParts(Date.parse("2026-01-06T04:30:00Z"), "Asia/Shanghai")).toEqual({ year: 2026, month: 1, day: 6, hour: 12, minute: 30 });
  });

  it("gives date keys and minutes of the day", () => {
    expect(easternDateKey(Date.parse("2026-01-06T04:30:00Z"))).toBe("2026-01-05");
    expect(easternDateKey("2026-01-06T05:00:00.000Z")).toBe("2026-01-06");
    expect(easternDateKey("not a date")).toBeNull();
    expect(easternDateKey(Number.NaN)).toBeNull();
    expect(easternMinuteOfDay("2026-01-06T05:00:00Z")).toBe(0);
    expect(easternMinuteOfDay(Date.parse("2026-01-05T20:55:00Z"))).toBe(955);
    expect(easternMinuteOfDay("")).toBeNull();
  });

  it("compares New York dates", () => {
    expect(sameEasternDate(Date.parse("2026-01-06T04:30:00Z"), Date.parse("2026-01-05T14:00:00Z"))).toBe(true);
    expect(sameEasternDate(Date.parse("2026-01-06T05:00:00Z"), Date.parse("2026-01-06T04:59:00Z"))).toBe(false);
  });
});
