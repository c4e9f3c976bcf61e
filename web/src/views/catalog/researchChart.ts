// The geometry of the catalog's research charts: the window statistics of a series, the plot frames,
// x and y of a value, the line paths, the date ticks, the pointer's index and the hover card.
import type { SeriesPoint } from "../../api/records";

export const chartWidth = 960;

export interface Margins {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

export interface ChartFrame {
  width: number;
  height: number;
  margin: Margins;
}

export const plotMargins: Margins = { top: 20, right: 18, bottom: 34, left: 60 };
export const performanceFrame: ChartFrame = { width: chartWidth, height: 276, margin: plotMargins };
export const drawdownFrame: ChartFrame = { width: chartWidth, height: 176, margin: plotMargins };
export const overviewFrame: ChartFrame = { width: chartWidth, height: 56, margin: { top: 5, right: 8, bottom: 5, left: 8 } };

/** x of point i of n. */
export function xAt(frame: ChartFrame, index: number, count: number): number {
  return frame.margin.left + (index / Math.max(count - 1, 1)) * (frame.width - frame.margin.left - frame.margin.right);
}

/** y of a value in [min, max]; a range without span counts as a span of 1. */
export function yAt(frame: ChartFrame, value: number, min: number, max: number): number {
  const span = max - min || 1;
  return frame.margin.top + ((max - value) / span) * (frame.height - frame.margin.top - frame.margin.bottom);
}

/** "M x y L x y …" with two decimals; a missing value ends the segment and the next present one starts a new one. */
export function chartPath(values: readonly (number | null)[], frame: ChartFrame, min: number, max: number): string {
  const parts: string[] = [];
  let drawing = false;
  values.forEach((value, index) => {
    if (value === null || !Number.isFinite(value)) {
      drawing = false;
      return;
    }
    parts.push(`${drawing ? "L" : "M"} ${xAt(frame, index, values.length).toFixed(2)} ${yAt(frame, value, min, max).toFixed(2)}`);
    drawing = true;
  });
  return parts.join(" ");
}

export interface WindowStats {
  strategyReturns: number[];
  benchmarkReturns: (number | null)[];
  drawdowns: number[];
  maxDrawdown: number;
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** Returns, benchmark returns and drawdowns (all in percent) of the points, from the first point. */
export function windowStats(points: readonly SeriesPoint[]): WindowStats {
  const first = points[0]?.equityValue;
  const base = finite(first) && first !== 0 ? first : 1;
  const benchmarkBase = points.find((point) => finite(point.benchmarkValue))?.benchmarkValue;
  const usableBenchmark = finite(benchmarkBase) && benchmarkBase !== 0 ? benchmarkBase : null;
  let peak = base;
  let maxDrawdown = 0;
  const strategyReturns: number[] = [];
  const benchmarkReturns: (number | null)[] = [];
  const drawdowns: number[] = [];
  for (const point of points) {
    const equity = finite(point.equityValue) ? point.equityValue : base;
    strategyReturns.push((equity / base - 1) * 100);
    benchmarkReturns.push(usableBenchmark !== null && finite(point.benchmarkValue) ? (point.benchmarkValue / usableBenchmark - 1) * 100 : null);
    peak = Math.max(peak, equity);
    const drawdown = (equity / peak - 1) * 100;
    drawdowns.push(drawdown);
    maxDrawdown = Math.min(maxDrawdown, drawdown);
  }
  return { strategyReturns, benchmarkReturns, drawdowns, maxDrawdown };
}

/** The value range of the numbers present, always including 0. */
export function rangeWithZero(values: readonly (number | null)[]): { min: number; max: number } {
  let min = 0;
  let max = 0;
  for (const value of values) {
    if (value === null || !Number.isFinite(value)) continue;
    min = Math.min(min, value);
    max = Math.max(max, value);
  }
  return { min, max };
}

export interface DateTick {
  index: number;
  label: string;
  anchor: "start" | "middle" | "end";
}

/** The first point, then each January point at least 92 units right of the last tick, then the last point. */
export function dateTicks(dates: readonly string[], frame: ChartFrame): DateTick[] {
  const n = dates.length;
  if (n === 0) return [];
  const ticks: DateTick[] = [{ index: 0, label: dates[0].slice(0, 7), anchor: "start" }];
  let lastX = xAt(frame, 0, n);
  for (let index = 1; index < n - 1; index += 1) {
    const month = /^\d{4}-(\d{2})/.exec(dates[index])?.[1];
    const x = xAt(frame, index, n);
    if (month === "01" && x - lastX >= 92) {
      ticks.push({ index, label: dates[index].slice(0, 7), anchor: "middle" });
      lastX = x;
    }
  }
  if (n > 1) ticks.push({ index: n - 1, label: dates[n - 1].slice(0, 7), anchor: "end" });
  return ticks;
}

/** The index under an SVG x: fraction of the plot width clamped to [0, 1], times n − 1, rounded. */
export function indexAtSvgX(frame: ChartFrame, svgX: number, count: number): number {
  const plot = frame.width - frame.margin.left - frame.margin.right;
  const fraction = Math.min(1, Math.max(0, (svgX - frame.margin.left) / plot));
  return Math.round(fraction * Math.max(count - 1, 0));
}

/** Horizontal grid values: max − k / (lines − 1) × span for k = 0 … lines − 1. */
export function gridValues(min: number, max: number, lines: number): number[] {
  const span = max - min;
  return Array.from({ length: lines }, (_, k) => max - (k / (lines - 1)) * span);
}

/** Where a hover card of the given width goes: right of x, or left of it near the right edge. */
export function hoverCardX(x: number, cardWidth: number, flipBeyond: number): number {
  return x > chartWidth - flipBeyond ? x - cardWidth - 10 : x + 10;
}

/** The shown window kept inside the series: start in [0, last], end in [start, last]. */
export function clampWindow(window: { start: number; end: number }, count: number): { start: number; end: number } {
  const last = Math.max(count - 1, 0);
  const start = Math.min(Math.max(0, Math.round(window.start)), last);
  const end = Math.min(Math.max(start, Math.round(window.end)), last);
  return { start, end };
}

/** Left edge of index i in the overview strip, in percent of its width. */
export function stripPercent(index: number, last: number): number {
  return ((overviewFrame.margin.left + (index / Math.max(last, 1)) * (chartWidth - overviewFrame.margin.left - overviewFrame.margin.right)) / chartWidth) * 100;
}
