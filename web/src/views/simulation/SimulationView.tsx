// The strategy portfolio simulation (view "simulation"): a composer that mixes published strategies
// at fixed weights, and the results of that mix over the strategies' common history with a window
// selector. "Apply portfolio" hands the mix to the shell, which turns it into one broker workspace's
// allocations with automation paused; no order is sent.
import { type CSSProperties, useEffect, useMemo, useState } from "react";
import { ChartPie, Check, LoaderCircle, RefreshCw, Search, ShieldCheck, TriangleAlert, WandSparkles } from "lucide-react";
import type { PublicStrategy, StrategyResearch } from "../../api/records";
import type { ApplicationReadiness } from "../../engine";
import { type Locale, type SimulationCopy, simulationCopyFor, withBroker } from "../../i18n/copy";
import { presetStartIndex, type WindowPresetKey } from "../shared/windowSelection";
import {
  type SimulationAllocation,
  type SimulationResult,
  allocationsKey,
  clampSimulationWindow,
  equalWeights,
  fractionPercentText,
  hasPositiveWeight,
  initialWeights,
  isOverweight,
  rebaseWindow,
  searchStrategies,
  selectedStrategies,
  signedPercent,
  simulatePortfolio,
  simulationIdentity,
  simulationMetrics,
  strategyColor,
  strategyPeriodReturn,
  toggledWeights,
  typedWeight,
  type Weights,
  weightPercentText,
} from "./model";
import { SimulationDrawdownChart, SimulationEquityChart, SimulationReturnBars, SimulationWindowSelector } from "./SimulationCharts";
import "./simulation.css";

export interface SimulationViewProps {
  applyBusy: boolean;
  applicationReadiness: ApplicationReadiness;
  brokerChoiceRequired: boolean;
  brokerLabel: string;
  catalogBusy: boolean;
  catalogMessage: string | null;
  loadResearch: (strategyId: string, force?: boolean) => void;
  locale: Locale;
  onApplyPortfolio: (portfolio: SimulationAllocation[]) => void;
  researchBusyByStrategyId: Readonly<Record<string, boolean>>;
  researchByStrategyId: Readonly<Record<string, StrategyResearch>>;
  researchIssuesByStrategyId: Readonly<Record<string, string>>;
  strategies: readonly PublicStrategy[];
  /** The active broker's enabled allocations above 0 %, by strategy id. */
  workspaceAllocations: readonly SimulationAllocation[];
}

const wholeWindow = { start: 0, end: Number.MAX_SAFE_INTEGER };

export function SimulationView(props: SimulationViewProps) {
  const { strategies, workspaceAllocations, locale } = props;
  const text = simulationCopyFor(locale);
  const [weights, setWeights] = useState<Weights>(() => initialWeights(strategies, workspaceAllocations));
  const [search, setSearch] = useState("");
  const [chosenWindow, setWindowState] = useState(wholeWindow);
  const [preset, setPresetState] = useState<WindowPresetKey | null>("all");
  const [hovered, setHovered] = useState(0);

  // A new list or new workspace allocations set the weights up again, unless the user has some.
  const listKey = strategies.map((strategy) => strategy.id).join("|");
  const workspaceKey = allocationsKey(workspaceAllocations);
  useEffect(() => {
    if (strategies.length === 0) return;
    setWeights((current) => (hasPositiveWeight(current) ? current : initialWeights(strategies, workspaceAllocations)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listKey, workspaceKey]);

  const selected = selectedStrategies(strategies, weights);
  const selectedKey = selected.map((strategy) => strategy.id).join("|");
  useEffect(() => {
    for (const strategy of selected) props.loadResearch(strategy.id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedKey]);

  const allocations = selected.map((strategy) => ({ strategyId: strategy.id, weightPercent: weights[strategy.id] }));
  const seriesKey = selected.map((strategy) => `${strategy.id}:${weights[strategy.id]}`).join("|");
  const researchOf = props.researchByStrategyId;
  const result = useMemo(
    () => simulatePortfolio(allocations, Object.fromEntries(selected.map((strategy) => [strategy.id, researchOf[strategy.id]?.series]))),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [seriesKey, researchOf],
  );
  const identity = simulationIdentity(result);
  const points = result.status === "ready" ? result.points : [];
  const last = result.status === "ready" ? Math.max(points.length - 1, 0) : 0;

  useEffect(() => {
    setWindowState(result.status === "ready" ? { start: 0, end: last } : wholeWindow);
    setPresetState("all");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [identity]);

  const clamped = clampSimulationWindow(chosenWindow, last);
  const shown = useMemo(() => rebaseWindow(points, clamped.start, clamped.end), [points, clamped.start, clamped.end]);
  useEffect(() => setHovered(Math.max(shown.length - 1, 0)), [identity, clamped.start, clamped.end, shown.length]);

  const loading = selected.some((strategy) => props.researchBusyByStrategyId[strategy.id]);
  const failed = selected.some((strategy) => props.researchIssuesByStrategyId[strategy.id]);
  const total = allocations.reduce((sum, entry) => sum + entry.weightPercent, 0);
  const cash = Math.max(0, 100 - total);

  const setPreset = (key: WindowPresetKey) => {
    setWindowState({ start: key === "all" ? 0 : presetStartIndex(points, key), end: last });
    setPresetState(key);
  };
  const setWindow = (start: number, end: number) => {
    setWindowState({ start, end });
    setPresetState(null);
  };

  const refreshSelected = () => {
    for (const strategy of selected) props.loadResearch(strategy.id, true);
  };
  const filtered = searchStrategies(strategies, search);
  const readinessText =
    props.applicationReadiness === "ready" ? null : withBroker(text.applyRequirement[props.applicationReadiness], props.brokerLabel);
  const applyDisabled =
    props.applyBusy || props.applicationReadiness === "sign_in_required" || result.status !== "ready" || loading || failed;
  const applyDetail = readinessText ?? (props.brokerChoiceRequired ? text.applyChoose : withBroker(text.applyDetail, props.brokerLabel));

  return (
    <section className="simulation-page" data-view="simulation">
      <aside className="simulation-composer" aria-label={text.recipe}>
        <div className="simulation-composer-header">
          <div>
            <span className="simulation-kicker">{text.eyebrow}</span>
            <h2>{text.recipe}</h2>
            <p>{text.recipeDetail}</p>
          </div>
          <div className={isOverweight(total) ? "simulation-weight-orb invalid" : "simulation-weight-orb"}>
            <strong>{weightPercentText(total)}</strong>
            <small>{text.allocated}</small>
          </div>
        </div>
        <div className="simulation-allocation-track" aria-hidden="true">
          {selected.map((strategy, index) => (
            <span key={strategy.id} style={{ width: `${Math.min(weights[strategy.id], 100)}%`, background: strategyColor(index) }} />
          ))}
          <span className="remaining" style={{ width: `${cash}%` }} />
        </div>
        <div className="simulation-cash-row">
          <span>{text.cash}</span>
          <strong>{weightPercentText(cash)}</strong>
        </div>
        <label className="simulation-search">
          <Search size={15} aria-hidden="true" />
          <input type="search" value={search} aria-label={text.search} placeholder={text.search} onChange={(event) => setSearch(event.target.value)} />
        </label>
        <div className="simulation-composer-actions simulation-utility-actions">
          <button
            type="button"
            className="secondary-button compact"
            onClick={() => {
              const next = equalWeights(
                selected.map((strategy) => strategy.id),
                strategies,
              );
              if (next) setWeights(next);
            }}
          >
            <WandSparkles size={14} aria-hidden="true" />
            <span>{text.equalize}</span>
          </button>
          <button type="button" className="secondary-button compact simulation-clear-button" onClick={() => setWeights({})}>
            {text.clear}
          </button>
        </div>
        <ul className="simulation-strategy-list">
          {filtered.map((strategy) => {
            const position = selected.findIndex((entry) => entry.id === strategy.id);
            const isSelected = position >= 0;
            const weight = isSelected ? weights[strategy.id] : 0;
            return (
              <li key={strategy.id} className="simulation-strategy-row" data-strategy={strategy.id}>
                <button
                  type="button"
                  className={isSelected ? "simulation-strategy-toggle selected" : "simulation-strategy-toggle"}
                  style={isSelected ? ({ "--strategy-color": strategyColor(position) } as CSSProperties) : undefined}
                  aria-label={`${isSelected ? "Remove" : "Add"} ${strategy.name}`}
                  aria-pressed={isSelected}
                  onClick={() => setWeights((current) => toggledWeights(current, strategy.id))}
                >
                  {isSelected ? <Check size={13} aria-hidden="true" /> : null}
                </button>
                <div className="simulation-strategy-copy">
                  <strong>{strategy.name}</strong>
                  <small>
                    {strategy.category} · {fractionPercentText(strategy.cagr)} CAGR
                  </small>
                </div>
                <label className="simulation-weight-input">
                  <input
                    type="number"
                    min={0}
                    max={100}
                    step={1}
                    value={weight}
                    disabled={!isSelected}
                    aria-label={`${strategy.name} %`}
                    onChange={(event) => {
                      const next = typedWeight(event.target.value);
                      setWeights((current) => ({ ...current, [strategy.id]: next }));
                    }}
                  />
                  <span>%</span>
                </label>
              </li>
            );
          })}
        </ul>
        {!props.catalogBusy && filtered.length === 0 && props.catalogMessage ? <p className="simulation-list-empty">{props.catalogMessage}</p> : null}
        <button
          type="button"
          className="simulation-apply-button"
          disabled={applyDisabled}
          onClick={() => props.onApplyPortfolio(allocations.map((entry) => ({ ...entry })))}
        >
          <ChartPie className="simulation-apply-icon" size={20} aria-hidden="true" />
          <span>
            <strong>{text.apply}</strong>
            <small>{applyDetail}</small>
          </span>
        </button>
        <p className={readinessText ? "simulation-apply-safety blocked" : "simulation-apply-safety"}>
          {readinessText ? <TriangleAlert size={14} aria-hidden="true" /> : <ShieldCheck size={14} aria-hidden="true" />}
          <span>{readinessText ?? text.applySafety}</span>
        </p>
      </aside>
      <div className="simulation-results">
        <header className="simulation-hero">
          <div>
            <span className="simulation-kicker">{text.resultEyebrow}</span>
            <h2>{text.title}</h2>
            <p>{text.subtitle}</p>
          </div>
          <span className="simulation-disclaimer">{text.disclaimer}</span>
        </header>
        {result.status === "ready" && !loading && !failed ? (
          <SimulationResults
            text={text}
            locale={locale}
            result={result}
            shown={shown}
            window={clamped}
            preset={preset}
            hovered={hovered}
            setHovered={setHovered}
            setPreset={setPreset}
            setWindow={setWindow}
            selected={selected}
            weights={weights}
            cash={cash}
            research={researchOf}
            refresh={refreshSelected}
          />
        ) : (
          <SimulationState
            text={text}
            result={result}
            loading={props.catalogBusy || loading || (result.status === "missing_series" && !failed)}
            failed={failed}
            refresh={refreshSelected}
          />
        )}
      </div>
    </section>
  );
}

function SimulationState(props: { text: SimulationCopy; result: SimulationResult; loading: boolean; failed: boolean; refresh: () => void }) {
  const { text, result } = props;
  let tone = "";
  let icon = <ChartPie size={26} aria-hidden="true" />;
  let message = text.unavailable;
  let retry = false;
  if (result.status === "overweight") {
    tone = "warn";
    icon = <TriangleAlert size={26} aria-hidden="true" />;
    message = text.overweight;
  } else if (result.status === "empty") {
    message = text.empty;
  } else if (props.loading) {
    icon = <LoaderCircle className="refresh-spinning" size={26} aria-hidden="true" />;
    message = text.loading;
  } else if (props.failed) {
    tone = "warn";
    icon = <TriangleAlert size={26} aria-hidden="true" />;
    message = text.dataIssue;
    retry = true;
  }
  return (
    <div className={tone ? `simulation-state ${tone}` : "simulation-state"} role="status" data-state={result.status}>
      {icon}
      <strong>{message}</strong>
      {retry ? (
        // The results stay hidden while a curve is missing, so the way to load it again is here too.
        <button type="button" className="secondary-button compact" onClick={props.refresh}>
          <RefreshCw size={14} aria-hidden="true" />
          <span>{text.refresh}</span>
        </button>
      ) : null}
      <small className="simulation-disclaimer">{text.disclaimer}</small>
    </div>
  );
}

function Metric(props: { label: string; value: number; negative?: boolean }) {
  const tone = props.negative || props.value < 0 ? "negative" : "positive";
  return (
    <div className={`simulation-metric ${tone}`}>
      <span>{props.label}</span>
      <strong>{signedPercent(props.value)}</strong>
    </div>
  );
}

function SimulationResults(props: {
  text: SimulationCopy;
  locale: Locale;
  result: Extract<SimulationResult, { status: "ready" }>;
  shown: ReturnType<typeof rebaseWindow>;
  window: { start: number; end: number };
  preset: WindowPresetKey | null;
  hovered: number;
  setHovered: (index: number) => void;
  setPreset: (key: WindowPresetKey) => void;
  setWindow: (start: number, end: number) => void;
  selected: readonly PublicStrategy[];
  weights: Weights;
  cash: number;
  research: Readonly<Record<string, StrategyResearch>>;
  refresh: () => void;
}) {
  const { text, result, shown } = props;
  const metrics = simulationMetrics(shown);
  const first = shown[0]?.date ?? result.startDate;
  const lastDate = shown[shown.length - 1]?.date ?? result.endDate;
  return (
    <>
      <div className="simulation-metric-grid">
        <Metric label={text.totalReturn} value={metrics.totalReturn} />
        <Metric label={text.annualized} value={metrics.annualizedReturn} />
        <Metric label={text.drawdown} value={metrics.maxDrawdown} negative />
        <Metric label={text.latestDay} value={metrics.latestDailyReturn} />
      </div>
      <div className="simulation-chart-card">
        <div className="simulation-chart-heading">
          <span>{text.resultTitle}</span>
          <div className="simulation-equity-reading">
            <strong className={metrics.totalReturn >= 0 ? "positive" : "negative"}>{signedPercent(metrics.totalReturn)}</strong>
            <small>
              {first} — {lastDate}
            </small>
          </div>
        </div>
        <SimulationEquityChart activeIndex={props.hovered} locale={props.locale} onActiveIndexChange={props.setHovered} points={shown} />
        <div className="simulation-chart-foot">
          <span>
            {text.history}: {result.startDate} — {result.endDate}
          </span>
          <span>
            {result.points.length - 1} {text.sessions}
          </span>
        </div>
        <SimulationWindowSelector
          activePreset={props.preset}
          endIndex={props.window.end}
          points={result.points}
          setPreset={props.setPreset}
          setWindow={props.setWindow}
          startIndex={props.window.start}
          text={text}
        />
        <SimulationDrawdownChart activeIndex={props.hovered} onActiveIndexChange={props.setHovered} points={shown} text={text} />
      </div>
      <div className="simulation-detail-grid">
        <div className="simulation-daily-card">
          <div className="simulation-chart-heading">
            <span>{text.dailyReturn}</span>
            <small>
              {text.positiveDays} {fractionPercentText(metrics.positiveDayRatio)}
            </small>
          </div>
          <SimulationReturnBars points={shown} />
          <div className="simulation-stat-strip">
            <span>
              {text.volatility} <strong>{fractionPercentText(metrics.volatility)}</strong>
            </span>
            <span>
              {text.drawdown} <strong>{fractionPercentText(metrics.maxDrawdown)}</strong>
            </span>
          </div>
        </div>
        <div className="simulation-mix-card">
          <div className="simulation-chart-heading">
            <span>{text.strategyMix}</span>
            <button type="button" className="icon-button secondary" aria-label={text.refresh} title={text.refresh} onClick={props.refresh}>
              <RefreshCw size={15} aria-hidden="true" />
            </button>
          </div>
          <ul className="simulation-mix-list">
            {props.selected.map((strategy, index) => {
              const own = strategyPeriodReturn(props.research[strategy.id]?.series, first, lastDate);
              return (
                <li key={strategy.id}>
                  <i style={{ background: strategyColor(index) }} aria-hidden="true" />
                  <div>
                    <strong>{strategy.name}</strong>
                    <small>{text.strategyPeriodReturn}</small>
                  </div>
                  <b>{weightPercentText(props.weights[strategy.id])}</b>
                  <span className={own === null ? "" : own >= 0 ? "positive" : "negative"}>{own === null ? "—" : signedPercent(own)}</span>
                </li>
              );
            })}
            {props.cash > 0 ? (
              <li className="simulation-cash-row">
                <i style={{ background: "var(--line-strong)" }} aria-hidden="true" />
                <div>
                  <strong>{text.cash}</strong>
                  <small>0% return</small>
                </div>
                <b>{weightPercentText(props.cash)}</b>
                <span>0.00%</span>
              </li>
            ) : null}
          </ul>
        </div>
      </div>
      <div className="simulation-methodology-note">
        <strong>{text.methodology}</strong>
        <p>{text.methodologyDetail}</p>
      </div>
    </>
  );
}
