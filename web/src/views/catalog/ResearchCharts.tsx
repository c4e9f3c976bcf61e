// The research panel of the catalog: the performance chart against the benchmark, the window
// selector over the whole series, the drawdown of the selected window, and the two holding cards.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { GripVertical } from "lucide-react";
import type { SeriesPoint, StrategyHolding, StrategyResearch } from "../../api/records";
import { holdingLabel } from "../../host/bridge";
import type { CatalogCopy } from "../../i18n/catalogCopy";
import { applyWindow, beginWindowDrag, dragWindow, minimumWindowSpan, presetStartIndex, stripPointerIndex, windowPresets, type DragMode, type IndexWindow, type WindowDrag, type WindowPresetKey } from "../shared/windowSelection";
import { catalogDateLabel, formatChartPercent, formatRatioPercent } from "./catalogModel";
import {
  chartPath,
  chartWidth,
  clampWindow,
  dateTicks,
  drawdownFrame,
  gridValues,
  hoverCardX,
  indexAtSvgX,
  overviewFrame,
  performanceFrame,
  rangeWithZero,
  stripPercent,
  windowStats,
  xAt,
  yAt,
  type ChartFrame,
} from "./researchChart";

/** The SVG x of a pointer event: through the screen transform, else by the box's width ratio. */
function svgX(event: PointerEvent<SVGSVGElement>): number {
  const svg = event.currentTarget;
  const matrix = svg.getScreenCTM?.();
  if (matrix && typeof DOMPoint !== "undefined") {
    const point = new DOMPoint(event.clientX, event.clientY).matrixTransform(matrix.inverse());
    return point.x;
  }
  const box = svg.getBoundingClientRect();
  return ((event.clientX - box.left) / Math.max(box.width, 1)) * chartWidth;
}

function DateTickLabels(props: { dates: string[]; frame: ChartFrame; y: number }) {
  return (
    <>
      {dateTicks(props.dates, props.frame).map((tick) => {
        const x = xAt(props.frame, tick.index, props.dates.length);
        return (
          <g key={tick.index}>
            <line className="catalog-chart-grid vertical" x1={x} x2={x} y1={props.frame.margin.top} y2={props.frame.height - props.frame.margin.bottom} />
            <text className="catalog-axis-label" x={x} y={props.y} textAnchor={tick.anchor}>
              {tick.label}
            </text>
          </g>
        );
      })}
    </>
  );
}

function GridLines(props: { values: number[]; frame: ChartFrame; min: number; max: number }) {
  const { frame, min, max } = props;
  return (
    <>
      {props.values.map((value, k) => {
        const y = yAt(frame, value, min, max);
        return (
          <g key={k}>
            <line className="catalog-chart-grid" x1={frame.margin.left} x2={chartWidth - frame.margin.right} y1={y} y2={y} />
            <text className="catalog-axis-label" x={frame.margin.left - 10} y={y + 4} textAnchor="end">
              {formatChartPercent(value)}
            </text>
          </g>
        );
      })}
    </>
  );
}

/** The crosshair at x and a card of lines beside it (flipped left near the right edge). */
function HoverCard(props: { x: number; frame: ChartFrame; width: number; height: number; flipBeyond: number; lines: string[]; children?: ReactNode }) {
  const { x, frame } = props;
  return (
    <g className="catalog-hover">
      <line className="catalog-hover-crosshair" x1={x} x2={x} y1={frame.margin.top} y2={frame.height - frame.margin.bottom} />
      {props.children}
      <g className="catalog-hover-card" transform={`translate(${hoverCardX(x, props.width, props.flipBeyond)} ${frame.margin.top + 6})`}>
        <rect width={props.width} height={props.height} rx={6} />
        {props.lines.map((line, index) => (
          <text key={index} x={10} y={18 + index * 18}>
            {line}
          </text>
        ))}
      </g>
    </g>
  );
}

interface ChartProps {
  points: readonly SeriesPoint[];
  activeIndex: number | null;
  setActiveIndex(index: number | null): void;
  text: CatalogCopy;
}

export function CatalogPerformanceChart(props: ChartProps) {
  const { points, text } = props;
  const frame = performanceFrame;
  if (points.length < 2) return <div className="catalog-chart-empty" style={{ height: frame.height }} aria-label="Strategy public performance chart" role="img" />;
  const stats = windowStats(points);
  const { min, max } = rangeWithZero([...stats.strategyReturns, ...stats.benchmarkReturns]);
  const n = points.length;
  const hasBenchmark = stats.benchmarkReturns.some((value) => value !== null);
  const active = props.activeIndex === null ? null : Math.min(Math.max(props.activeIndex, 0), n - 1);
  const x = active === null ? 0 : xAt(frame, active, n);
  const benchmarkAtActive = active === null ? null : stats.benchmarkReturns[active];
  const cardHeight = benchmarkAtActive === null ? 48 : 66;
  return (
    <svg
      className="catalog-performance-svg"
      viewBox={`0 0 ${chartWidth} ${frame.height}`}
      role="img"
      aria-label="Strategy public performance chart"
      onPointerMove={(event) => props.setActiveIndex(indexAtSvgX(frame, svgX(event), n))}
      onPointerLeave={() => props.setActiveIndex(null)}
    >
      <GridLines values={gridValues(min, max, 5)} frame={frame} min={min} max={max} />
      <DateTickLabels dates={points.map((p) => p.date)} frame={frame} y={frame.height - 8} />
      {min < 0 && max > 0 ? (
        <line className="catalog-zero-line" x1={frame.margin.left} x2={chartWidth - frame.margin.right} y1={yAt(frame, 0, min, max)} y2={yAt(frame, 0, min, max)} />
      ) : null}
      {hasBenchmark ? <path className="benchmark-line" d={chartPath(stats.benchmarkReturns, frame, min, max)} /> : null}
      <path className="strategy-line" d={chartPath(stats.strategyReturns, frame, min, max)} />
      {active !== null ? (
        <HoverCard
          x={x}
          frame={frame}
          width={178}
          height={cardHeight}
          flipBeyond={210}
          lines={[
            points[active].date,
            `${text.strategy}: ${formatChartPercent(stats.strategyReturns[active])}`,
            ...(benchmarkAtActive !== null ? [`${text.benchmarkLine}: ${formatChartPercent(benchmarkAtActive)}`] : []),
          ]}
        >
          <circle className="catalog-hover-point strategy" cx={x} cy={yAt(frame, stats.strategyReturns[active], min, max)} r={4} />
          {benchmarkAtActive !== null ? <circle className="catalog-hover-point benchmark" cx={x} cy={yAt(frame, benchmarkAtActive, min, max)} r={3.5} /> : null}
        </HoverCard>
      ) : null}
    </svg>
  );
}

export function CatalogDrawdownChart(props: ChartProps) {
  const { points } = props;
  const frame = drawdownFrame;
  if (points.length < 2) return <div className="catalog-chart-empty compact" aria-label="Selected-window drawdown chart" role="img" />;
  const { drawdowns } = windowStats(points);
  const min = Math.min(...drawdowns, 0);
  const max = Math.max(...drawdowns, 0);
  const n = points.length;
  const active = props.activeIndex === null ? null : Math.min(Math.max(props.activeIndex, 0), n - 1);
  const x = active === null ? 0 : xAt(frame, active, n);
  return (
    <svg
      className="catalog-drawdown-svg"
      viewBox={`0 0 ${chartWidth} ${frame.height}`}
      role="img"
      aria-label="Selected-window drawdown chart"
      onPointerMove={(event) => props.setActiveIndex(indexAtSvgX(frame, svgX(event), n))}
      onPointerLeave={() => props.setActiveIndex(null)}
    >
      <GridLines values={[max, (max + min) / 2, min]} frame={frame} min={min} max={max} />
      <DateTickLabels dates={points.map((p) => p.date)} frame={frame} y={frame.height - 8} />
      <path className="drawdown-line" d={chartPath(drawdowns, frame, min, max)} />
      {active !== null ? (
        <HoverCard x={x} frame={frame} width={138} height={46} flipBeyond={170} lines={[points[active].date, formatChartPercent(drawdowns[active])]}>
          <circle className="catalog-hover-point drawdown" cx={x} cy={yAt(frame, drawdowns[active], min, max)} r={4} />
        </HoverCard>
      ) : null}
    </svg>
  );
}

const presetText: Record<WindowPresetKey, keyof CatalogCopy> = {
  "3m": "window3m",
  "6m": "window6m",
  "1y": "window1y",
  "2y": "window2y",
  "3y": "window3y",
  "5y": "window5y",
  all: "windowAll",
};

export function CatalogWindowSelector(props: {
  points: readonly SeriesPoint[];
  window: IndexWindow;
  preset: WindowPresetKey | null;
  setPreset(key: WindowPresetKey): void;
  setWindow(window: IndexWindow): void;
  text: CatalogCopy;
}) {
  const { points, text } = props;
  const n = points.length;
  const last = Math.max(n - 1, 0);
  const minimumSpan = minimumWindowSpan(last);
  const strip = useRef<HTMLDivElement>(null);
  const drag = useRef<WindowDrag | null>(null);
  const { start, end } = props.window;
  const stats = windowStats(points);
  const { min, max } = rangeWithZero([...stats.strategyReturns, ...stats.benchmarkReturns]);

  const pointerIndex = (clientX: number) => {
    const box = strip.current?.getBoundingClientRect();
    if (!box) return 0;
    const margin = (overviewFrame.margin.left / chartWidth) * box.width;
    return stripPointerIndex({ left: box.left, width: box.width }, clientX, last, { left: margin, right: margin });
  };
  const press = (mode: DragMode) => (event: PointerEvent<HTMLElement>) => {
    event.preventDefault();
    event.stopPropagation();
    drag.current = beginWindowDrag(mode, pointerIndex(event.clientX), props.window);
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const move = (event: PointerEvent<HTMLElement>) => {
    if (!drag.current) return;
    props.setWindow(dragWindow(drag.current, pointerIndex(event.clientX), props.window, last, minimumSpan));
  };
  const release = () => {
    drag.current = null;
  };
  const keyNudge = (mode: DragMode) => (event: KeyboardEvent<HTMLElement>) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    event.preventDefault();
    const proposed = mode === "move" ? { start: start + step, end: end + step } : mode === "start" ? { start: start + step, end } : { start, end: end + step };
    if (mode === "move" && (proposed.start < 0 || proposed.end > last)) return;
    props.setWindow(applyWindow(proposed, last, minimumSpan, mode));
  };
  const left = stripPercent(start, last);
  const right = stripPercent(end, last);
  const handlers = { onPointerMove: move, onPointerUp: release, onPointerCancel: release };
  return (
    <div className="catalog-window-selector">
      <div className="catalog-window-header">
        <span className="catalog-window-title">
          {text.window} {points[start]?.date ?? "--"} {text.toLabel} {points[end]?.date ?? "--"}
        </span>
        <span>
          {n === 0 ? 0 : end - start + 1} {text.dataPoints}
        </span>
      </div>
      <div className="catalog-window-presets" role="group" aria-label={text.window}>
        {windowPresets.map((preset) => (
          <button
            key={preset.key}
            type="button"
            className={props.preset === preset.key ? "active" : ""}
            aria-pressed={props.preset === preset.key}
            onClick={() => props.setPreset(preset.key)}
          >
            {text[presetText[preset.key]] as string}
          </button>
        ))}
      </div>
      <div className="catalog-overview-selector" ref={strip}>
        <svg className="catalog-overview-svg" viewBox={`0 0 ${chartWidth} ${overviewFrame.height}`} preserveAspectRatio="none" aria-hidden="true">
          {stats.benchmarkReturns.some((value) => value !== null) ? <path className="benchmark-line" d={chartPath(stats.benchmarkReturns, overviewFrame, min, max)} /> : null}
          <path className="strategy-line" d={chartPath(stats.strategyReturns, overviewFrame, min, max)} />
        </svg>
        <div className="catalog-window-shade" style={{ left: 0, width: `${left}%` }} />
        <div className="catalog-window-shade" style={{ left: `${right}%`, right: 0 }} />
        <div
          className="catalog-overview-window"
          style={{ left: `${left}%`, width: `${Math.max(right - left, 0)}%` }}
          onPointerDown={press("move")}
          {...handlers}
        >
          <span
            className="catalog-overview-handle start"
            role="slider"
            tabIndex={0}
            aria-label={text.adjustStart}
            aria-valuemin={0}
            aria-valuemax={last}
            aria-valuenow={start}
            onPointerDown={press("start")}
            onKeyDown={keyNudge("start")}
            {...handlers}
          />
          <span className="catalog-overview-grip" role="slider" tabIndex={0} aria-label={text.slideWindow} aria-valuemin={0} aria-valuemax={last} aria-valuenow={start} onPointerDown={press("move")} onKeyDown={keyNudge("move")} {...handlers}>
            <GripVertical size={12} aria-hidden="true" />
          </span>
          <span
            className="catalog-overview-handle end"
            role="slider"
            tabIndex={0}
            aria-label={text.adjustEnd}
            aria-valuemin={0}
            aria-valuemax={last}
            aria-valuenow={end}
            onPointerDown={press("end")}
            onKeyDown={keyNudge("end")}
            {...handlers}
          />
        </div>
      </div>
    </div>
  );
}

export function CatalogHoldingCard(props: { label: string; holding: StrategyHolding | null; locked?: string; locale: string; text: CatalogCopy }) {
  const { holding, text } = props;
  return (
    <div className="catalog-holding-card">
      <small>{props.label}</small>
      {holding ? (
        <>
          <strong>{holdingLabel(holding)}</strong>
          <span>{catalogDateLabel(holding.date, props.locale)}</span>
          <ul>
            {holding.positions.slice(0, 3).map((position) => (
              <li key={position.asset}>
                <span>{position.asset}</span>
                <span>{formatRatioPercent(position.weight)}</span>
              </li>
            ))}
          </ul>
        </>
      ) : (
        <>
          <strong>{text.noHolding}</strong>
          {props.locked ? <p>{props.locked}</p> : null}
        </>
      )}
    </div>
  );
}

export function CatalogResearchPanel(props: { busy: boolean; issue: string | null; locale: string; research: StrategyResearch | null; text: CatalogCopy }) {
  const { research, text } = props;
  const series = research?.series ?? [];
  const n = series.length;
  const [window, setWindowState] = useState<IndexWindow>({ start: 0, end: Math.max(n - 1, 0) });
  const [preset, setPresetState] = useState<WindowPresetKey | null>("all");
  const [activeIndex, setActiveIndex] = useState<number | null>(null);
  useEffect(() => {
    setWindowState({ start: 0, end: Math.max(n - 1, 0) });
    setPresetState("all");
    setActiveIndex(null);
  }, [n]);

  if (props.busy) return <div className="catalog-research-state">{text.researchLoading}</div>;
  if (props.issue) return <div className="catalog-research-state">{`${text.researchUnavailable}: ${props.issue}`}</div>;
  if (!research) return <div className="catalog-research-state">{text.researchUnavailable}</div>;

  const shown = clampWindow(window, n);
  const points = series.slice(shown.start, shown.end + 1);
  const stats = windowStats(points);
  const setWindow = (next: IndexWindow) => {
    setWindowState(next);
    setPresetState(null);
    setActiveIndex(null);
  };
  const setPreset = (key: WindowPresetKey) => {
    const lastIndex = Math.max(n - 1, 0);
    setWindowState({ start: key === "all" ? 0 : presetStartIndex(series, key), end: lastIndex });
    setPresetState(key);
    setActiveIndex(null);
  };
  return (
    <div className="catalog-research-preview catalog-backtest-workbench">
      <section className="catalog-performance-panel">
        <div className="catalog-performance-heading">
          <h3>{text.netValue}</h3>
          <div className="catalog-chart-legend">
            <span className="strategy">{text.strategy}</span>
            <span className="benchmark">{text.benchmarkLine}</span>
          </div>
        </div>
        <CatalogPerformanceChart points={points} activeIndex={activeIndex} setActiveIndex={setActiveIndex} text={text} />
      </section>
      <CatalogWindowSelector points={series} window={shown} preset={preset} setPreset={setPreset} setWindow={setWindow} text={text} />
      <section className="catalog-drawdown-panel">
        <div className="catalog-drawdown-heading">
          <h3>{text.selectedDrawdown}</h3>
          <strong>{formatChartPercent(stats.maxDrawdown)}</strong>
        </div>
        <CatalogDrawdownChart points={points} activeIndex={activeIndex} setActiveIndex={setActiveIndex} text={text} />
      </section>
      <div className="catalog-holding-preview">
        <CatalogHoldingCard label={text.currentHolding} holding={research.currentHolding} locale={props.locale} text={text} />
        <CatalogHoldingCard label={text.nextHolding} holding={research.prediction} locked={text.predictionLocked} locale={props.locale} text={text} />
      </div>
    </div>
  );
}
