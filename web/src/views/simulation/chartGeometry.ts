// Geometry of the simulation's SVG charts: every chart is 960 user units wide and stretches to its
// box; these functions give ranges, coordinates, paths, date labels and the bars.
import { formatLocale } from "../../i18n/copy";
import type { SimulationPoint } from "./model";

export const chartWidth = 960;

export interface Margins {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

export const equityChart = { height: 300, margins: { top: 22, right: 22, bottom: 38, left: 62 } } as const;
export const drawdownChart = { height: 190, margins: { top: 22, right: 22, bottom: 30, left: 62 } } as const;
export const overviewStrip = { height: 70, margins: { top: 7, right: 6, bottom: 7, left: 6 } } as const;
export const returnBarsChart = { height: 96, zeroY: 48, maxBar: 42 } as const;

export interface ValueRange {
  min: number;
  max: number;
}

/** Always includes 0; 3 % headroom above (at least 0.01) and 15 % below (at least 0.01, never under −1). */
export function simulationChartRange(values: readonly number[]): ValueRange {
  let lo = 0;
  let hi = 0;
  for (const value of values) {
    if (!Number.isFinite(value)) continue;
    lo = Math.min(lo, value);
    hi = Math.max(hi, value);
  }
  const max = hi > 0 ? hi + Math.max(Math.abs(hi) * 0.03, 0.01) : 0.01;
  const min = lo < 0 ? Math.max(-1, lo - Math.max(Math.abs(lo) * 0.15, 0.01)) : 0;
  return { min, max };
}

export function chartX(index: number, count: number, margins: Margins, width = chartWidth): number {
  return margins.left + (index / Math.max(count - 1, 1)) * (width - margins.left - margins.right);
}

export function chartY(value: number, range: ValueRange, height: number, margins: Margins): number {
  return margins.top + ((range.max - value) / Math.max(range.max - range.min, 0.0001)) * (height - margins.top - margins.bottom);
}

/** "M x y L x y …" with two decimals. */
export function simulationPath(values: readonly number[], min: number, max: number, height: number, margins: Margins): string {
  const range = { min, max };
  return values
    .map((value, index) => {
      const x = chartX(index, values.length, margins).toFixed(2);
      const y = chartY(value, range, height, margins).toFixed(2);
      return `${index === 0 ? "M" : "L"} ${x} ${y}`;
    })
    .join(" ");
}

export interface DateTick {
  index: number;
  label: string;
  anchor: "start" | "middle" | "end";
}

/** Labels at 0, a quarter, half, three quarters and the last index, each once, as yyyy-mm. */
export function dateTicks(points: readonly { date: string }[]): DateTick[] {
  const n = points.length;
  if (n === 0) return [];
  const last = n - 1;
  const indices = [0, Math.round(last * 0.25), Math.round(last * 0.5), Math.round(last * 0.75), last];
  const seen = new Set<number>();
  const ticks: DateTick[] = [];
  for (const index of indices) {
    if (seen.has(index)) continue;
    seen.add(index);
    ticks.push({ index, label: points[index].date.slice(0, 7), anchor: index === 0 ? "start" : index === last ? "end" : "middle" });
  }
  return ticks;
}

/** A fraction × 100 with one decimal (none from 100 on) and "%". */
export function axisPercentText(fraction: number): string {
  const percent = fraction * 100;
  return `${Math.abs(percent) >= 100 ? percent.toFixed(0) : percent.toFixed(1)}%`;
}

const dateLabelFormatters = new Map<string, Intl.DateTimeFormat>();

/** A yyyy-mm-dd date as a UTC date with numeric day, short month and year; other texts as they are. */
export function simulationDateLabel(date: string, locale: string): string {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return date;
  const instant = new Date(`${date}T00:00:00Z`);
  if (Number.isNaN(instant.getTime())) return date;
  const tag = formatLocale(locale);
  let formatter = dateLabelFormatters.get(tag);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(tag, { timeZone: "UTC", day: "numeric", month: "short", year: "numeric" });
    dateLabelFormatters.set(tag, formatter);
  }
  return formatter.format(instant);
}

/** The point under the pointer on a chart whose plot margins are 62 and 22 of 960 of its width. */
export function simulationPointerIndex(box: { left: number; width: number }, clientX: number, count: number): number {
  const left = (equityChart.margins.left / chartWidth) * box.width;
  const right = (equityChart.margins.right / chartWidth) * box.width;
  const fraction = Math.min(Math.max((clientX - box.left - left) / Math.max(box.width - left - right, 1), 0), 1);
  return Math.round(fraction * Math.max(count - 1, 0));
}

/** The equity tooltip's place in percent of the chart box. */
export function tooltipPlacement(x: number, y: number): { left: number; top: number } {
  return {
    left: Math.min(Math.max((x / chartWidth) * 100, 10), 90),
    top: Math.min(Math.max((y / equityChart.height) * 100, 8), 72),
  };
}

/** x of the drawdown chart's 140-wide card beside a point. */
export function drawdownCardX(x: number): number {
  return x > chartWidth - 165 ? x - 150 : x + 10;
}

/** Cumulative returns of a series from its first point. */
export function cumulativeReturns(points: readonly SimulationPoint[]): number[] {
  const first = points[0]?.equityValue;
  if (!first) return points.map(() => 0);
  return points.map((point) => point.equityValue / first - 1);
}

export interface ReturnBar {
  date: string;
  dailyReturn: number;
  x: number;
  y: number;
  width: number;
  height: number;
  positive: boolean;
}

/** One bar per point after the first, scaled against the largest magnitude (at least 0.001). */
export function returnBars(points: readonly SimulationPoint[]): ReturnBar[] {
  const bars = points.slice(1);
  const scale = bars.reduce((largest, point) => Math.max(largest, Math.abs(point.dailyReturn)), 0.001);
  const slot = Math.max(chartWidth / Math.max(bars.length, 1), 0.7);
  const { zeroY, maxBar } = returnBarsChart;
  return bars.map((point, index) => {
    const height = Math.max((Math.abs(point.dailyReturn) / scale) * maxBar, 1);
    const positive = point.dailyReturn >= 0;
    return {
      date: point.date,
      dailyReturn: point.dailyReturn,
      x: index * slot,
      y: positive ? zeroY - height : zeroY,
      width: Math.max(slot - 0.7, 0.55),
      height,
      positive,
    };
  });
}

/** The window's edges in percent of the overview strip. */
export function windowPercents(start: number, end: number, last: number): { left: number; right: number; width: number } {
  const span = Math.max(last, 1);
  return { left: (start / span) * 100, right: (end / span) * 100, width: ((end - start) / span) * 100 };
}
