// Instants as the engine reads and writes them: ISO 8601 date-times with a UTC offset, read the same
// way whatever the machine's time zone, and written as UTC with milliseconds.

const isoDateTime =
  /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(?:([Zz])|([+-])(\d{2}):?(\d{2}))$/;

/** Milliseconds of a wall-clock reading taken as if it were UTC (years below 100 included). */
export function utcWallClockMs(year: number, month: number, day: number, hour = 0, minute = 0, second = 0): number {
  if (year >= 100) return Date.UTC(year, month - 1, day, hour, minute, second);
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute, second, 0);
  return date.getTime();
}

/** Days of a month (1 to 12) of the proleptic Gregorian calendar. */
export function daysInMonth(year: number, month: number): number {
  return new Date(utcWallClockMs(year, month + 1, 0)).getUTCDate();
}

/** Milliseconds since 1970-01-01 UTC of a time value or a Date. */
export function instantMs(instant: number | Date): number {
  return typeof instant === "number" ? instant : instant.getTime();
}

/**
 * Milliseconds since 1970-01-01 UTC of an ISO 8601 date-time text that carries "Z" or an offset,
 * or of a finite time value; null for anything else (a text without an offset included: it would
 * depend on the machine's zone).
 */
export function parseInstant(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) && Math.abs(value) <= 8.64e15 ? value : null;
  if (value instanceof Date) return parseInstant(value.getTime());
  if (typeof value !== "string") return null;
  const match = isoDateTime.exec(value.trim());
  if (!match) return null;
  const [, y, mo, d, h, mi, s, fraction, zulu, sign, oh, om] = match;
  const year = Number(y);
  const month = Number(mo);
  const day = Number(d);
  const hour = Number(h);
  const minute = Number(mi);
  const second = s === undefined ? 0 : Number(s);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  let offsetMinutes = 0;
  if (!zulu) {
    const offsetHours = Number(oh);
    const offsetMins = Number(om);
    if (offsetHours > 23 || offsetMins > 59) return null;
    offsetMinutes = (sign === "-" ? -1 : 1) * (offsetHours * 60 + offsetMins);
  }
  const millis = fraction === undefined ? 0 : Math.floor(Number(`0.${fraction}`) * 1000);
  const ms = utcWallClockMs(year, month, day, hour, minute, second) + millis - offsetMinutes * 60_000;
  return Number.isFinite(ms) && Math.abs(ms) <= 8.64e15 ? ms : null;
}

/** True for a text that reads as an instant. */
export function isIsoTime(value: unknown): value is string {
  return typeof value === "string" && parseInstant(value) !== null;
}

/** The ISO 8601 UTC text with milliseconds of an instant (2026-01-02T14:30:00.000Z). */
export function isoInstant(ms: number): string {
  return new Date(ms).toISOString();
}
