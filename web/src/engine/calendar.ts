// New York market calendar of the execution engine: wall-clock reading of instants, wall-clock to
// instant conversion across daylight-saving changes, and the exchange's full-day holidays computed
// by rule for any year. No table of dates and no network source.

import { daysInMonth, instantMs as toMs, parseInstant, utcWallClockMs as utcMs } from "./time";

/** The zone of every schedule. */
export const scheduleTimeZone = "America/New_York";

export interface CalendarDate {
  year: number;
  /** 1 to 12. */
  month: number;
  /** 1 to 31. */
  day: number;
}

export interface WallClockTime extends CalendarDate {
  /** 0 to 23. */
  hour: number;
  /** 0 to 59. */
  minute: number;
}

/** An instant as milliseconds since 1970-01-01 UTC or as a Date. */
export type Instant = number | Date;

/** 0 Sunday, 1 Monday, ... 6 Saturday. */
export type Weekday = 0 | 1 | 2 | 3 | 4 | 5 | 6;

const dayMs = 86_400_000;

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatterFor(zone: string): Intl.DateTimeFormat {
  let formatter = formatters.get(zone);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      hourCycle: "h23",
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
    });
    formatters.set(zone, formatter);
  }
  return formatter;
}


function readZoneParts(ms: number, zone: string): Partial<Record<Intl.DateTimeFormatPartTypes, string>> {
  const parts: Partial<Record<Intl.DateTimeFormatPartTypes, string>> = {};
  for (const part of formatterFor(zone).formatToParts(new Date(ms))) {
    if (part.type !== "literal") parts[part.type] = part.value;
  }
  return parts;
}

/** The wall-clock time of an instant in a zone (New York by default); seconds are dropped. */
export function easternParts(instant: Instant, zone: string = scheduleTimeZone): WallClockTime {
  const parts = readZoneParts(toMs(instant), zone);
  return {
    year: Number(parts.year),
    month: Number(parts.month),
    day: Number(parts.day),
    hour: Number(parts.hour) % 24,
    minute: Number(parts.minute),
  };
}

/**
 * The instant of a wall-clock time in a zone, in milliseconds. A time skipped when daylight time
 * begins maps to the instant one hour later on the wall clock; a time that occurs twice maps to the
 * earlier (daylight) instant.
 */
export function easternWallTimeToInstant(wall: WallClockTime, zone: string = scheduleTimeZone): number {
  const wanted = utcMs(wall.year, wall.month, wall.day, wall.hour, wall.minute);
  let guess = wanted;
  // A pass that lands on the wanted reading changes nothing more: the next passes would read the same.
  for (let pass = 0; pass < 3; pass += 1) {
    const seen = easternParts(guess, zone);
    const seenMs = utcMs(seen.year, seen.month, seen.day, seen.hour, seen.minute);
    if (seenMs === wanted) break;
    guess += wanted - seenMs;
  }
  return guess;
}


/** The New York date key of an instant given as a time value or a date text; null when invalid. */
export function easternDateKey(value: number | string | Date): string | null {
  const ms = parseInstant(value);
  if (ms === null) return null;
  const parts = readZoneParts(ms, scheduleTimeZone);
  if (!parts.year || !parts.month || !parts.day) return null;
  return `${parts.year}-${parts.month}-${parts.day}`;
}

/** Hour x 60 + minute of the New York wall-clock time of an instant (0 to 1439); null when invalid. */
export function easternMinuteOfDay(value: number | string | Date): number | null {
  const ms = parseInstant(value);
  if (ms === null) return null;
  const parts = readZoneParts(ms, scheduleTimeZone);
  const hour = Number(parts.hour);
  const minute = Number(parts.minute);
  if (!Number.isFinite(hour) || !Number.isFinite(minute)) return null;
  return (hour % 24) * 60 + minute;
}

/** True when both instants fall on the same New York calendar date. */
export function sameEasternDate(first: Instant, second: Instant): boolean {
  const a = easternDateKey(toMs(first));
  return a !== null && a === easternDateKey(toMs(second));
}

function pad2(value: number): string {
  return String(value).padStart(2, "0");
}

/** The text yyyy-mm-dd of a date. */
export function dateKey(date: CalendarDate): string {
  return `${date.year}-${pad2(date.month)}-${pad2(date.day)}`;
}

export function weekdayOf(date: CalendarDate): Weekday {
  // 1 January 1970 was a Thursday.
  return ((((Math.floor(utcMs(date.year, date.month, date.day) / dayMs) + 4) % 7) + 7) % 7) as Weekday;
}

/** The date n calendar days later (n may be negative); proleptic Gregorian, no zone. */
export function addDays(date: CalendarDate, days: number): CalendarDate {
  const shifted = new Date(utcMs(date.year, date.month, date.day) + days * dayMs);
  return { year: shifted.getUTCFullYear(), month: shifted.getUTCMonth() + 1, day: shifted.getUTCDate() };
}

/** The same record one calendar day earlier; hour and minute unchanged. */
export function previousDay<T extends CalendarDate>(date: T): T {
  return { ...date, ...addDays(date, -1) };
}

/** The same record one calendar day later; hour and minute unchanged. */
export function nextDay<T extends CalendarDate>(date: T): T {
  return { ...date, ...addDays(date, 1) };
}

/** The n-th such weekday of the month (n from 1). */
export function nthWeekday(year: number, month: number, weekday: Weekday, n: number): CalendarDate {
  const first = weekdayOf({ year, month, day: 1 });
  return { year, month, day: 1 + ((weekday - first + 7) % 7) + (n - 1) * 7 };
}

/** The last such weekday of the month. */
export function lastWeekday(year: number, month: number, weekday: Weekday): CalendarDate {
  const last = daysInMonth(year, month);
  const lastWeekdayNumber = weekdayOf({ year, month, day: last });
  return { year, month, day: last - ((lastWeekdayNumber - weekday + 7) % 7) };
}

/** Gregorian Easter Sunday (anonymous algorithm, integer arithmetic). */
export function easterSunday(year: number): CalendarDate {
  const a = year % 19;
  const b = Math.floor(year / 100);
  const c = year % 100;
  const d = Math.floor(b / 4);
  const e = b % 4;
  const f = Math.floor((b + 8) / 25);
  const g = Math.floor((b - f + 1) / 3);
  const h = (19 * a + b - d - g + 15) % 30;
  const i = Math.floor(c / 4);
  const k = c % 4;
  const l = (32 + 2 * e + 2 * i - h - k) % 7;
  const m = Math.floor((a + 11 * h + 22 * l) / 451);
  const month = Math.floor((h + l - 7 * m + 114) / 31);
  const day = ((h + l - 7 * m + 114) % 31) + 1;
  return { year, month, day };
}

/** The date itself; the Friday before when it is a Saturday; the Monday after when it is a Sunday. */
export function observedFixedHoliday(year: number, month: number, day: number): CalendarDate {
  const date = { year, month, day };
  const weekday = weekdayOf(date);
  if (weekday === 6) return addDays(date, -1);
  if (weekday === 0) return addDays(date, 1);
  return date;
}

// The scheduler asks for the same year's holidays on every tick: each year's are worked out once.
const holidaysByYear = new Map<number, ReadonlySet<string>>();
const holidayYearsKept = 16;

/**
 * The date keys of a year's full-day exchange holidays. New Year's Day on a Saturday is not
 * observed at all: the exchange trades on the Friday before, 31 December, which closes a month and
 * a year. Every holiday of a year therefore lies in that year.
 */
export function nyseHolidays(year: number): ReadonlySet<string> {
  let known = holidaysByYear.get(year);
  if (!known) {
    if (holidaysByYear.size >= holidayYearsKept) holidaysByYear.clear();
    known = holidaysOf(year);
    holidaysByYear.set(year, known);
  }
  return known;
}

function holidaysOf(year: number): ReadonlySet<string> {
  const holidays: CalendarDate[] = [];
  if (weekdayOf({ year, month: 1, day: 1 }) !== 6) holidays.push(observedFixedHoliday(year, 1, 1));
  holidays.push(nthWeekday(year, 1, 1, 3));
  holidays.push(nthWeekday(year, 2, 1, 3));
  holidays.push(addDays(easterSunday(year), -2));
  holidays.push(lastWeekday(year, 5, 1));
  if (year >= 2022) holidays.push(observedFixedHoliday(year, 6, 19));
  holidays.push(observedFixedHoliday(year, 7, 4));
  holidays.push(nthWeekday(year, 9, 1, 1));
  holidays.push(nthWeekday(year, 11, 4, 4));
  holidays.push(observedFixedHoliday(year, 12, 25));
  return new Set(holidays.map(dateKey));
}

/** True for a Monday to Friday that is no full-day holiday. */
export function isTradingDay(date: CalendarDate): boolean {
  const weekday = weekdayOf(date);
  if (weekday === 0 || weekday === 6) return false;
  return !nyseHolidays(date.year).has(dateKey(date));
}

/**
 * The hour (13 or 16, minutes 00) at which the regular session of a date closes: 13 on the day
 * after Thanksgiving, and on 24 December and 3 July when they are trading days (any weekday,
 * Mondays included); 16 otherwise.
 */
export function usMarketCloseHour(date: CalendarDate): 13 | 16 {
  if (date.month === 11) {
    const thanksgiving = nthWeekday(date.year, 11, 4, 4);
    if (date.day === thanksgiving.day + 1) return 13;
  }
  if (date.month === 12 && date.day === 24 && isTradingDay(date)) return 13;
  if (date.month === 7 && date.day === 3 && isTradingDay(date)) return 13;
  return 16;
}
