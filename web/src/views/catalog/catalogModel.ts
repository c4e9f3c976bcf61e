// What the catalog view shows, as plain functions: the search filter and the shown strategy, the
// labels of codes, the number formats and the execution-access badge.
import type { DesktopStrategy, PublicStrategy } from "../../api/records";
import { formatLocale, pick } from "../../i18n/copy";
import type { CatalogCopy } from "../../i18n/catalogCopy";

/** Strategies whose name, id, market and summary contain the trimmed, lower-cased search text. */
export function filterStrategies(strategies: readonly PublicStrategy[], search: string): PublicStrategy[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return [...strategies];
  return strategies.filter((strategy) =>
    `${strategy.name} ${strategy.id} ${strategy.market} ${strategy.summary}`.toLowerCase().includes(needle),
  );
}

/**
 * The strategy the detail panel shows: the selection in the filtered list, else in the whole list
 * (a selection hidden by the search stays shown), else the first filtered, else the first of all.
 */
export function shownStrategy(all: readonly PublicStrategy[], filtered: readonly PublicStrategy[], selectedId: string): PublicStrategy | null {
  return filtered.find((s) => s.id === selectedId) ?? all.find((s) => s.id === selectedId) ?? filtered[0] ?? all[0] ?? null;
}

/** The public list sorted by name (locale-aware) and the selection to keep after a load. */
export function sortedCatalog(strategies: readonly PublicStrategy[], selectedId: string): { strategies: PublicStrategy[]; selectedId: string } {
  const sorted = [...strategies].sort((a, b) => String(a.name).localeCompare(String(b.name)));
  const keep = sorted.some((s) => s.id === selectedId);
  return { strategies: sorted, selectedId: keep ? selectedId : (sorted[0]?.id ?? "") };
}

/** A fraction × 100 with one decimal and "%" (0.182 → 18.2%); "--" when not a finite number. */
export function formatRatioPercent(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? `${(value * 100).toFixed(1)}%` : "--";
}

/** Two decimals (Sharpe, Calmar); "--" when not finite. */
export function formatRatio(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? value.toFixed(2) : "--";
}

/** A percent value with one decimal, or none from a magnitude of 100 on, then "%". */
export function formatChartPercent(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "--";
  return `${value.toFixed(Math.abs(value) >= 100 ? 0 : 1)}%`;
}

export function catalogMarketLabel(market: string, locale: string): string {
  if (market === "US_ETF") return pick(locale, "US ETF", "美股 ETF");
  if (market === "CN_ETF") return pick(locale, "China ETF", "A 股 ETF");
  return String(market ?? "").replace(/_/g, " ");
}

const difficultyZh: Record<string, string> = { advanced: "进阶", intermediate: "中等", introductory: "入门" };
const statusZh: Record<string, string> = { disabled: "已停用", published: "已发布", stale: "待更新" };

export function difficultyLabel(code: string, locale: string): string {
  if (locale !== "zh-CN") return code;
  return Object.prototype.hasOwnProperty.call(difficultyZh, code) ? difficultyZh[code] : "";
}

export function catalogStatusLabel(code: string, locale: string): string {
  if (locale !== "zh-CN") return code;
  return Object.prototype.hasOwnProperty.call(statusZh, code) ? statusZh[code] : "";
}

export function accessLevelLabel(level: string, locale: string): string {
  return level === "public" ? pick(locale, "Public", "公开") : pick(locale, "Member", "会员");
}

const dateOnly = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A yyyy-mm-dd date (local midnight) as short month and day in the language's calendar; other text as it is. */
export function catalogDateLabel(text: string, locale: string): string {
  const match = dateOnly.exec(text ?? "");
  if (!match) return text;
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  if (Number.isNaN(date.getTime()) || date.getMonth() !== Number(match[2]) - 1) return text;
  return new Intl.DateTimeFormat(formatLocale(locale), { month: "short", day: "numeric" }).format(date);
}

export type BadgeTone = "good" | "warn" | "muted";

/** Whether the signed-in user may execute a strategy: its entry in the user's executable list. */
export function accessBadge(entry: DesktopStrategy | undefined, text: CatalogCopy): { label: string; tone: BadgeTone } {
  if (!entry) return { label: text.notSignedIn, tone: "muted" };
  return entry.executionAvailable ? { label: text.executable, tone: "good" } : { label: text.unavailable, tone: "warn" };
}
