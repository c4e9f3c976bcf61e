// Display formatters shared by the views: New York and local date-times, countdowns and durations,
// short dates, compact dollars and the masked amount. Missing values show as "--".
import { parseInstant } from "../../engine";
import { formatLocale } from "../../i18n/copy";

export const missingValue = "--";
/** What an account amount shows while funds are hidden. */
export const maskedAmount = "\u2022\u2022\u2022\u2022";

const easternTimeZone = "America/New_York";
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(key: string, locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const id = `${key}|${formatLocale(locale)}`;
  let cached = formatters.get(id);
  if (!cached) {
    cached = new Intl.DateTimeFormat(formatLocale(locale), options);
    formatters.set(id, cached);
  }
  return cached;
}

type InstantInput = string | number | null | undefined;

function readInstant(value: InstantInput): number | null {
  if (value === null || value === undefined || value === "") return null;
  return parseInstant(value);
}

/** Short month, day, hour and minute in New York, in the language's own hour cycle, then " ET". */
export function formatEasternDateTime(value: InstantInput, locale: string): string {
  if (value === null || value === undefined || value === "") return missingValue;
  const ms = readInstant(value);
  if (ms === null) return String(value);
  const text = formatter("eastern-date-time", locale, {
    timeZone: easternTimeZone,
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  }).format(ms);
  return `${text} ET`;
}

/** The same as formatEasternDateTime in the machine's own zone, without a zone mark. */
export function formatLocalDateTime(value: InstantInput, locale: string): string {
  if (value === null || value === undefined || value === "") return missingValue;
  const ms = readInstant(value);
  if (ms === null) return String(value);
  return formatter("local-date-time", locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(ms);
}

/** HH:MM on a 24-hour clock in New York, then " ET"; "--" when empty or unreadable. */
export function formatEasternTime(value: InstantInput): string {
  const ms = readInstant(value);
  if (ms === null) return missingValue;
  const parts = formatter("eastern-time", "en", { timeZone: easternTimeZone, hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).formatToParts(ms);
  const hour = parts.find((part) => part.type === "hour")?.value ?? "00";
  const minute = parts.find((part) => part.type === "minute")?.value ?? "00";
  return `${hour}:${minute} ET`;
}

/** HH:MM:SS on a 24-hour clock in New York, then " ET". */
export function formatEasternClock(value: InstantInput): string {
  const ms = readInstant(value);
  if (ms === null) return missingValue;
  const parts = formatter("eastern-clock", "en", {
    timeZone: easternTimeZone,
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  }).formatToParts(ms);
  const part = (type: string) => parts.find((entry) => entry.type === type)?.value ?? "00";
  return `${part("hour")}:${part("minute")}:${part("second")} ET`;
}

const dateOnly = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A yyyy-mm-dd date (local midnight) or an instant as short month and day; other text as it is. */
export function formatShortDate(value: string | null | undefined, locale: string): string {
  if (value === null || value === undefined || value === "") return missingValue;
  const match = dateOnly.exec(value);
  let date: Date | null = null;
  if (match) {
    date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
    if (date.getMonth() !== Number(match[2]) - 1) date = null;
  } else {
    const ms = parseInstant(value);
    if (ms !== null) date = new Date(ms);
  }
  if (!date || Number.isNaN(date.getTime())) return value;
  return formatter("short-date", locale, { month: "short", day: "numeric" }).format(date);
}

const countdownUnits = {
  en: { d: "d", h: "h", m: "m", s: "s", gap: " " },
  zh: { d: "天", h: "小时", m: "分", s: "秒", gap: "" },
} as const;

/**
 * Seconds as the largest non-zero unit of days, hours and minutes together with the next smaller
 * unit when that is not 0; seconds alone under a minute (1d 4h, 2h, 5m 30s, 45s).
 */
export function formatCountdown(seconds: number, locale: string): string {
  const units = countdownUnits[locale === "zh-CN" ? "zh" : "en"];
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const values = [
    [Math.floor(total / 86_400), units.d],
    [Math.floor((total % 86_400) / 3_600), units.h],
    [Math.floor((total % 3_600) / 60), units.m],
    [total % 60, units.s],
  ] as const;
  const first = values.findIndex(([value], index) => index < 3 && value > 0);
  if (first < 0) return `${values[3][0]}${values[3][1]}`;
  const [value, unit] = values[first];
  const [nextValue, nextUnit] = values[first + 1];
  return nextValue > 0 ? `${value}${unit}${units.gap}${nextValue}${nextUnit}` : `${value}${unit}`;
}

/** Seconds under a minute as "45s"; else whole minutes and the rest (3m 20s, 3m; 3分20秒). */
export function formatDuration(seconds: number, locale: string): string {
  const zh = locale === "zh-CN";
  const total = Number.isFinite(seconds) ? Math.max(0, Math.round(seconds)) : 0;
  if (total < 60) return zh ? `${total}秒` : `${total}s`;
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  if (zh) return rest === 0 ? `${minutes}分` : `${minutes}分${rest}秒`;
  return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
}

const usdCompact = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", notation: "compact", maximumFractionDigits: 0 });
const usdWhole = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", maximumFractionDigits: 0, minimumFractionDigits: 0 });

/** US dollars without decimals; compact notation ($12M) from one million on. */
export function formatUsdCompact(amount: number): string {
  if (!Number.isFinite(amount)) return missingValue;
  return Math.abs(amount) >= 1_000_000 ? usdCompact.format(amount) : usdWhole.format(amount);
}

/** A number in the language's digit grouping; "--" when not finite. */
const quantityFormats = {
  "zh-CN": new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 6 }),
  "en-US": new Intl.NumberFormat("en-US", { maximumFractionDigits: 6 }),
};

export function formatQuantity(value: number | null | undefined, locale: string): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return missingValue;
  return quantityFormats[formatLocale(locale)].format(value);
}
