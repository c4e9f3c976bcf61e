// The strategy catalog (view "catalog"): the searchable public strategy list and, for the shown
// strategy, its profile, headline metrics, research charts and holdings.
import { useEffect, useMemo, useState } from "react";
import { Activity, Gauge, Search, ShieldCheck, TrendingDown, TrendingUp } from "lucide-react";
import type { DesktopStrategy, PublicStrategy, StrategyResearch } from "../../api/records";
import type { Locale } from "../../engine";
import { catalogCopyFor } from "../../i18n/catalogCopy";
import { CatalogMetric } from "../../shell/widgets";
import { accessBadge, accessLevelLabel, catalogMarketLabel, catalogStatusLabel, difficultyLabel, filterStrategies, formatRatio, formatRatioPercent, shownStrategy } from "./catalogModel";
import { CatalogResearchPanel } from "./ResearchCharts";
import "./catalog.css";

export interface CatalogViewProps {
  busy: boolean;
  executableStrategies: readonly DesktopStrategy[];
  locale: Locale;
  message: string | null;
  onSelectStrategy(id: string): void;
  research: StrategyResearch | null;
  researchBusy: boolean;
  researchIssue: string | null;
  selectedStrategyId: string;
  strategies: readonly PublicStrategy[];
}

export function CatalogView(props: CatalogViewProps) {
  const { locale } = props;
  const text = catalogCopyFor(locale);
  const [search, setSearch] = useState("");
  const filtered = useMemo(() => filterStrategies(props.strategies, search), [props.strategies, search]);
  const shown = shownStrategy(props.strategies, filtered, props.selectedStrategyId);
  const { onSelectStrategy } = props;
  useEffect(() => {
    if (shown && shown.id !== props.selectedStrategyId) onSelectStrategy(shown.id);
  }, [shown?.id, props.selectedStrategyId, onSelectStrategy]); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <section className="catalog-page" data-view="catalog">
      <aside className="catalog-list-panel panel">
        <div className="catalog-panel-heading">
          <div>
            <span className="eyebrow">{text.eyebrow}</span>
            <h2>{text.title}</h2>
          </div>
          <span className="count-badge">{props.busy ? text.loading : text.count(filtered.length)}</span>
        </div>
        <label className="catalog-search search-field">
          <Search size={15} aria-hidden="true" />
          <input type="search" value={search} placeholder={text.search} aria-label={text.search} onChange={(event) => setSearch(event.target.value)} />
        </label>
        <div className="catalog-list" role="listbox" aria-label={text.title}>
          {filtered.map((strategy) => (
            <button
              key={strategy.id}
              type="button"
              role="option"
              aria-selected={shown?.id === strategy.id}
              className={shown?.id === strategy.id ? "active" : ""}
              onClick={() => onSelectStrategy(strategy.id)}
            >
              <span className="catalog-row-name">
                <strong>{strategy.name}</strong>
                <small>
                  {catalogMarketLabel(strategy.market, locale)} · {strategy.category}
                </small>
              </span>
              <span className="catalog-row-metrics">
                <span className="good">{formatRatioPercent(strategy.cagr)}</span>
                <span className="warn">{formatRatioPercent(strategy.maxDrawdown)}</span>
              </span>
            </button>
          ))}
          {!props.busy && filtered.length === 0 ? <p className="catalog-note">{text.noResults}</p> : null}
          {props.message ? <p className="catalog-note error">{props.message}</p> : null}
        </div>
      </aside>
      {shown ? (
        <CatalogDetail strategy={shown} {...props} text={text} />
      ) : (
        <div className="catalog-detail-panel panel empty-state">
          <h2>{text.empty}</h2>
          <p>{text.emptyDetail}</p>
        </div>
      )}
    </section>
  );
}

function CatalogDetail(props: CatalogViewProps & { strategy: PublicStrategy; text: ReturnType<typeof catalogCopyFor> }) {
  const { strategy, text, locale } = props;
  const badge = accessBadge(
    props.executableStrategies.find((entry) => entry.id === strategy.id),
    text,
  );
  return (
    <article className="catalog-detail-panel panel" aria-label={strategy.name}>
      <header className="catalog-detail-hero">
        <span className="catalog-market-pill">{catalogMarketLabel(strategy.market, locale)}</span>
        <h2>{strategy.name}</h2>
        <p>{strategy.summary}</p>
        <span className={`catalog-permission ${badge.tone}`}>
          <ShieldCheck size={14} aria-hidden="true" />
          {badge.label}
        </span>
      </header>
      <div className="catalog-detail-grid profile">
        <div>
          <small>{text.riskLevel}</small>
          <strong>{strategy.riskLevel || "--"}</strong>
        </div>
        <div>
          <small>{text.difficulty}</small>
          <strong>{difficultyLabel(strategy.difficulty, locale) || "--"}</strong>
        </div>
        <div>
          <small>{text.benchmark}</small>
          <strong>{strategy.benchmarkLabel || "--"}</strong>
        </div>
        <div>
          <small>{text.status}</small>
          <strong>{catalogStatusLabel(strategy.status, locale) || "--"}</strong>
        </div>
      </div>
      <div className="catalog-metric-grid">
        <CatalogMetric icon={TrendingUp} label={text.annualized} value={formatRatioPercent(strategy.cagr)} tone="good" />
        <CatalogMetric icon={TrendingDown} label={text.drawdown} value={formatRatioPercent(strategy.maxDrawdown)} tone="warn" />
        <CatalogMetric icon={Activity} label="Sharpe" value={formatRatio(strategy.sharpe)} />
        <CatalogMetric icon={Gauge} label="Calmar" value={formatRatio(strategy.calmar)} />
      </div>
      <CatalogResearchPanel busy={props.researchBusy} issue={props.researchIssue} locale={locale} research={props.research} text={text} />
      <div className="catalog-detail-grid secondary">
        <div>
          <small>{text.accessLevel}</small>
          <strong>{accessLevelLabel(strategy.accessLevel, locale)}</strong>
        </div>
        <div>
          <small>{text.updatedAt}</small>
          <strong>{strategy.sourceUpdatedAt || "--"}</strong>
        </div>
      </div>
      <div className="catalog-note scope">
        <strong>{text.publicScope}</strong>
        <p>{text.publicScopeDetail}</p>
      </div>
    </article>
  );
}
