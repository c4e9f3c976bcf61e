// The window selector's rules, shared by the charts that let the user pick a stretch of a dated
// series: presets by calendar months, the pointer's index in the overview strip, and dragging the
// window or one of its edges while a minimum span holds.

export interface IndexWindow {
  start: number;
  end: number;
}

export type DragMode = "move" | "start" | "end";

export interface WindowDrag {
  mode: DragMode;
  /** Pointer index minus the window's start at the press. */
  offset: number;
  /** end − start at the press. */
  span: number;
}

export const windowPresets = [
  { key: "3m", months: 3 },
  { key: "6m", months: 6 },
  { key: "1y", months: 12 },
  { key: "2y", months: 24 },
  { key: "3y", months: 36 },
  { key: "5y", months: 60 },
  { key: "all", months: null },
] as const;

export type WindowPresetKey = (typeof windowPresets)[number]["key"];

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), high);
}

/** The smallest number of steps between the window's edges: min(8, max(1, last)). */
export function minimumWindowSpan(last: number): number {
  return Math.min(8, Math.max(1, last));
}

const isoDate = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A yyyy-mm-dd date moved back by whole calendar months in UTC; null when the text is no date. */
export function monthsBefore(date: string, months: number): string | null {
  const match = isoDate.exec(date);
  if (!match) return null;
  const moved = new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1 - months, Number(match[3])));
  if (Number.isNaN(moved.getTime())) return null;
  return moved.toISOString().slice(0, 10);
}

/**
 * The start index of a preset over dated points (ascending): 0 for "all", else the first index at
 * or before the last one whose date is on or after the last date moved back by the preset's months;
 * 0 when there is none.
 */
export function presetStartIndex(points: readonly { date: string }[], key: WindowPresetKey): number {
  const preset = windowPresets.find((entry) => entry.key === key);
  if (!preset || preset.months === null || points.length === 0) return 0;
  const last = points.length - 1;
  const from = monthsBefore(points[last].date, preset.months);
  if (from === null) return 0;
  for (let index = 0; index <= last; index += 1) {
    if (points[index].date >= from) return index;
  }
  return 0;
}

/** The index under a pointer: the fraction of the usable width, clamped to [0, 1], times last. */
export function stripPointerIndex(
  box: { left: number; width: number },
  clientX: number,
  last: number,
  margins: { left: number; right: number } = { left: 0, right: 0 },
): number {
  const usable = Math.max(box.width - margins.left - margins.right, 1);
  const fraction = clamp((clientX - box.left - margins.left) / usable, 0, 1);
  return Math.round(fraction * Math.max(last, 0));
}

export function beginWindowDrag(mode: DragMode, pointerIndex: number, window: IndexWindow): WindowDrag {
  return { mode, offset: pointerIndex - window.start, span: window.end - window.start };
}

/**
 * Applies a proposed window: both edges rounded and kept inside the series with at least the
 * minimum span between them; when the span is too small, the edge being dragged is the one that
 * stops (dragging the start pushes the start back, anything else pushes the end on).
 */
export function applyWindow(proposed: IndexWindow, last: number, minimumSpan: number, mode: DragMode): IndexWindow {
  const startHigh = Math.max(last - minimumSpan, 0);
  let start = clamp(Math.round(proposed.start), 0, startHigh);
  let end = clamp(Math.round(proposed.end), minimumSpan, last);
  if (end - start < minimumSpan) {
    if (mode === "start") start = end - minimumSpan;
    else end = start + minimumSpan;
  }
  start = clamp(start, 0, startHigh);
  end = clamp(end, minimumSpan, last);
  return { start, end };
}

/** The window while a drag moves the pointer to `pointerIndex`. */
export function dragWindow(drag: WindowDrag, pointerIndex: number, window: IndexWindow, last: number, minimumSpan: number): IndexWindow {
  let proposed: IndexWindow;
  if (drag.mode === "move") {
    const start = clamp(pointerIndex - drag.offset, 0, Math.max(last - drag.span, 0));
    proposed = { start, end: start + drag.span };
  } else if (drag.mode === "start") {
    proposed = { start: pointerIndex, end: window.end };
  } else {
    proposed = { start: window.start, end: pointerIndex };
  }
  return applyWindow(proposed, last, minimumSpan, drag.mode);
}
