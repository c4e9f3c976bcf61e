// The simulation's four SVG charts: the return curve of the window, the window selector over the
// whole history, the drawdown of the window and the daily return bars. They draw points the view
// has already rebased and share one hovered index with it.
import { type KeyboardEvent, type PointerEvent, useId, useRef } from "react";
import type { SimulationCopy } from "../../i18n/copy";
import {
  type DragMode,
  type WindowDrag,
  type WindowPresetKey,
  beginWindowDrag,
  dragWindow,
  minimumWindowSpan,
  stripPointerIndex,
  windowPresets,
} from "../shared/windowSelection";
import {
  axisPercentText,
  chartWidth,
  type Margins,
  chartX,
  chartY,
  cumulativeReturns,
  dateTicks,
  drawdownCardX,
  drawdownChart,
  equityChart,
  overviewStrip,
  returnBars,
  returnBarsChart,
  simulationChartRange,
  simulationDateLabel,
  simulationPath,
  simulationPointerIndex,
  tooltipPlacement,
  windowPercents,
} from "./chartGeometry";
import { type SimulationPoint, signedPercent } from "./model";

function clampIndex(index: number, count: number): number {
  return Math.min(Math.max(Math.round(index), 0), Math.max(count - 1, 0));
}

function hoverHandlers(count: number, onActiveIndexChange: (index: number) => void) {
  return {
    onPointerMove: (event: PointerEvent<SVGSVGElement>) =>
      onActiveIndexChange(simulationPointerIndex(event.currentTarget.getBoundingClientRect(), event.clientX, count)),
    onPointerLeave: () => onActiveIndexChange(Math.max(count - 1, 0)),
  };
}

function DateLabels(props: { points: readonly SimulationPoint[]; y: number; margins: Margins }) {
  return (
    <g className="simulation-axis-label">
      {dateTicks(props.points).map((tick) => (
        <text key={tick.index} x={chartX(tick.index, props.points.length, props.margins)} y={props.y} textAnchor={tick.anchor}>
          {tick.label}
        </text>
      ))}
    </g>
  );
}

/** Horizontal grid lines, each labelled with its percent right-aligned at x 52, 4 below the line. */
function GridLines(props: { values: readonly number[]; range: { min: number; max: number }; height: number; margins: Margins }) {
  const { range, height, margins } = props;
  return (
    <g>
      {props.values.map((value, index) => {
        const lineY = chartY(value, range, height, margins);
        return (
          <g key={index}>
            <line className="simulation-grid-line" x1={margins.left} x2={chartWidth - margins.right} y1={lineY} y2={lineY} />
            <text className="simulation-axis-label" x={52} y={lineY + 4} textAnchor="end">
              {axisPercentText(value)}
            </text>
          </g>
        );
      })}
    </g>
  );
}

export function SimulationEquityChart(props: {
  activeIndex: number;
  locale: string;
  onActiveIndexChange: (index: number) => void;
  points: readonly SimulationPoint[];
}) {
  const gradientId = useId();
  const { points } = props;
  if (points.length < 2) return null;
  const { height, margins } = equityChart;
  const values = cumulativeReturns(points);
  const range = simulationChartRange(values);
  const line = simulationPath(values, range.min, range.max, height, margins);
  const bottom = height - margins.bottom;
  const firstX = chartX(0, points.length, margins);
  const lastX = chartX(points.length - 1, points.length, margins);
  const area = `${line} L ${lastX.toFixed(2)} ${bottom} L ${firstX.toFixed(2)} ${bottom} Z`;
  const active = clampIndex(props.activeIndex, points.length);
  const x = chartX(active, points.length, margins);
  const y = chartY(values[active], range, height, margins);
  const placement = tooltipPlacement(x, y);
  const daily = points[active].dailyReturn;
  const grid = [0, 1, 2, 3, 4].map((k) => range.max - (k / 4) * (range.max - range.min));
  return (
    <div className="simulation-equity-chart">
      <svg
        viewBox={`0 0 ${chartWidth} ${height}`}
        preserveAspectRatio="none"
        role="img"
        aria-label="Simulated portfolio return curve"
        {...hoverHandlers(points.length, props.onActiveIndexChange)}
      >
        <defs>
          <linearGradient id={`${gradientId}-area`} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0%" stopColor="var(--simulation-chart-mid)" stopOpacity={0.2} />
            <stop offset="72%" stopColor="var(--simulation-chart-start)" stopOpacity={0.04} />
            <stop offset="100%" stopColor="var(--simulation-chart-start)" stopOpacity={0} />
          </linearGradient>
          <linearGradient id={`${gradientId}-line`} x1="0" y1="0" x2="1" y2="0">
            <stop offset="0%" stopColor="var(--simulation-chart-start)" />
            <stop offset="55%" stopColor="var(--simulation-chart-mid)" />
            <stop offset="100%" stopColor="var(--simulation-chart-end)" />
          </linearGradient>
        </defs>
        <GridLines values={grid} range={range} height={height} margins={margins} />
        <path className="simulation-area-path" d={area} fill={`url(#${gradientId}-area)`} />
        <path className="simulation-line-path" d={line} stroke={`url(#${gradientId}-line)`} />
        <DateLabels points={points} y={290} margins={margins} />
        <line className="simulation-crosshair" x1={x} x2={x} y1={margins.top} y2={bottom} />
        <circle className="simulation-active-point-halo" cx={x} cy={y} r={8} />
        <circle className="simulation-active-point" cx={x} cy={y} r={3.5} />
      </svg>
      <div className="simulation-chart-tooltip" style={{ left: `${placement.left}%`, top: `${placement.top}%` }}>
        <span>{simulationDateLabel(points[active].date, props.locale)}</span>
        <strong>{signedPercent(values[active])}</strong>
        <small className={daily >= 0 ? "positive" : "negative"}>{signedPercent(daily)}</small>
      </div>
    </div>
  );
}

export function SimulationWindowSelector(props: {
  activePreset: WindowPresetKey | null;
  endIndex: number;
  points: readonly SimulationPoint[];
  setPreset: (key: WindowPresetKey) => void;
  setWindow: (start: number, end: number) => void;
  startIndex: number;
  text: SimulationCopy;
}) {
  const { points, text } = props;
  const strip = useRef<HTMLDivElement>(null);
  const drag = useRef<WindowDrag | null>(null);
  const last = Math.max(points.length - 1, 0);
  const minimumSpan = minimumWindowSpan(last);
  const selection = { start: props.startIndex, end: props.endIndex };
  const presetLabels: Record<WindowPresetKey, string> = {
    "3m": text.threeMonths,
    "6m": text.sixMonths,
    "1y": text.oneYear,
    "2y": text.twoYears,
    "3y": text.threeYears,
    "5y": text.fiveYears,
    all: text.all,
  };

  const values = cumulativeReturns(points);
  const lo = values.reduce((low, value) => Math.min(low, value), 0);
  const hi = values.reduce((high, value) => Math.max(high, value), 0);
  const overview = simulationPath(values, lo, hi, overviewStrip.height, overviewStrip.margins);
  const percents = windowPercents(selection.start, selection.end, last);
  const startDate = points[selection.start]?.date ?? "--";
  const endDate = points[selection.end]?.date ?? "--";

  const pointerIndex = (clientX: number) => {
    const box = strip.current?.getBoundingClientRect();
    return box ? stripPointerIndex(box, clientX, last) : 0;
  };
  const press = (mode: DragMode) => (event: PointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    event.stopPropagation();
    event.preventDefault();
    drag.current = beginWindowDrag(mode, pointerIndex(event.clientX), selection);
    strip.current?.setPointerCapture?.(event.pointerId);
  };
  const move = (event: PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    const next = dragWindow(drag.current, pointerIndex(event.clientX), selection, last, minimumSpan);
    if (next.start !== selection.start || next.end !== selection.end) props.setWindow(next.start, next.end);
  };
  const release = (event: PointerEvent<HTMLDivElement>) => {
    drag.current = null;
    if (strip.current?.hasPointerCapture?.(event.pointerId)) strip.current.releasePointerCapture(event.pointerId);
  };
  // Arrow keys move an edge, or the whole window, by one point (ten with Shift).
  const step = (mode: DragMode) => (event: KeyboardEvent<HTMLElement>) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    event.stopPropagation();
    const delta = (event.key === "ArrowLeft" ? -1 : 1) * (event.shiftKey ? 10 : 1);
    const from = mode === "end" ? selection.end : selection.start;
    const next = dragWindow(beginWindowDrag(mode, from, selection), from + delta, selection, last, minimumSpan);
    if (next.start !== selection.start || next.end !== selection.end) props.setWindow(next.start, next.end);
  };

  return (
    <div className="simulation-window-selector">
      <div className="simulation-window-controls">
        <div className="simulation-window-title">
          <span className="section-caption">{text.slidingWindow}</span>
          <strong>
            {startDate} {text.toLabel} {endDate}
          </strong>
          <small>
            · {selection.end - selection.start + 1} {text.sessions}
          </small>
        </div>
        <div className="simulation-window-presets" role="group" aria-label={text.slidingWindow}>
          {windowPresets.map((preset) => (
            <button
              key={preset.key}
              type="button"
              className={props.activePreset === preset.key ? "active" : ""}
              aria-pressed={props.activePreset === preset.key}
              onClick={() => props.setPreset(preset.key)}
            >
              {presetLabels[preset.key]}
            </button>
          ))}
        </div>
      </div>
      <div className="simulation-window-overview" ref={strip} onPointerMove={move} onPointerUp={release} onPointerCancel={release}>
        <svg viewBox={`0 0 ${chartWidth} ${overviewStrip.height}`} preserveAspectRatio="none" aria-hidden="true">
          <path className="simulation-line-path overview" d={overview} />
        </svg>
        <div className="simulation-window-shade" style={{ left: 0, width: `${percents.left}%` }} />
        <div className="simulation-window-shade" style={{ left: `${percents.right}%`, right: 0 }} />
        <div
          className="simulation-window-selection"
          style={{ left: `${percents.left}%`, width: `${percents.width}%` }}
          role="group"
          aria-label={`${text.slidingWindow}: ${startDate} ${text.toLabel} ${endDate}`}
          tabIndex={0}
          onPointerDown={press("move")}
          onKeyDown={step("move")}
        >
          <button type="button" className="handle start" aria-label="Adjust start date" onPointerDown={press("start")} onKeyDown={step("start")} />
          <span className="grip" aria-hidden="true" />
          <button type="button" className="handle end" aria-label="Adjust end date" onPointerDown={press("end")} onKeyDown={step("end")} />
        </div>
      </div>
      <div className="simulation-window-dates">
        <span className={selection.start === 0 ? "at-edge" : ""} style={{ left: `${percents.left}%` }}>
          {startDate}
        </span>
        <span className={selection.end === last ? "at-edge" : ""} style={{ left: `${percents.right}%` }}>
          {endDate}
        </span>
      </div>
    </div>
  );
}

export function SimulationDrawdownChart(props: {
  activeIndex: number;
  onActiveIndexChange: (index: number) => void;
  points: readonly SimulationPoint[];
  text: SimulationCopy;
}) {
  const { points, text } = props;
  const { height, margins } = drawdownChart;
  const values = points.map((point) => point.drawdownValue);
  const lowest = values.reduce((low, value) => Math.min(low, value), 0);
  const range = { min: Math.min(lowest, -0.01), max: 0 };
  const heading = (
    <div className="simulation-chart-heading">
      <span>{text.selectedDrawdown}</span>
      <strong className="negative">{signedPercent(lowest)}</strong>
    </div>
  );
  if (points.length < 2) return <div className="simulation-drawdown-chart">{heading}</div>;
  const active = clampIndex(props.activeIndex, points.length);
  const x = chartX(active, points.length, margins);
  const y = chartY(values[active], range, height, margins);
  const cardX = drawdownCardX(x);
  const cardY = margins.top + 5;
  return (
    <div className="simulation-drawdown-chart">
      {heading}
      <svg
        viewBox={`0 0 ${chartWidth} ${height}`}
        preserveAspectRatio="none"
        role="img"
        aria-label={text.selectedDrawdown}
        {...hoverHandlers(points.length, props.onActiveIndexChange)}
      >
        <GridLines values={[0, range.min / 2, range.min]} range={range} height={height} margins={margins} />
        <path className="simulation-drawdown-path" d={simulationPath(values, range.min, range.max, height, margins)} />
        <DateLabels points={points} y={180} margins={margins} />
        <line className="simulation-crosshair" x1={x} x2={x} y1={margins.top} y2={height - margins.bottom} />
        <circle className="simulation-drawdown-active-point" cx={x} cy={y} r={4} />
        <g className="simulation-drawdown-tooltip" transform={`translate(${cardX} ${cardY})`}>
          <rect width={140} height={43} rx={6} />
          <text x={10} y={17}>
            {points[active].date}
          </text>
          <text x={10} y={34} className="value">
            {signedPercent(values[active])}
          </text>
        </g>
      </svg>
    </div>
  );
}

export function SimulationReturnBars(props: { points: readonly SimulationPoint[] }) {
  const { zeroY, height } = returnBarsChart;
  return (
    <svg className="simulation-return-bars" viewBox={`0 0 ${chartWidth} ${height}`} preserveAspectRatio="none" aria-hidden="true">
      <line className="simulation-return-zero" x1={0} x2={chartWidth} y1={zeroY} y2={zeroY} />
      {returnBars(props.points).map((bar) => (
        <rect key={bar.date} className={bar.positive ? "positive" : "negative"} x={bar.x} y={bar.y} width={bar.width} height={bar.height}>
          <title>{`${bar.date} · ${signedPercent(bar.dailyReturn)}`}</title>
        </rect>
      ))}
    </svg>
  );
}
