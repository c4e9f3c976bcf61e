// The frame's top bar: the view's eyebrow and title (with the staging badge), the broker tabs on
// every view but the simulation, and the theme and language switches.
import { buildChannel, isStagingBuild } from "../config";
import { pageTitle, pick } from "../i18n/copy";
import { brokerLabels } from "./brokerNames";
import { useShell } from "./ShellContext";
import { LanguageSwitch, ThemeSwitch } from "./widgets";

export function TopBar() {
  const { workspace, engine, view } = useShell();
  const { locale, copy, state, setState } = workspace;
  const broker = state.brokerType;
  const connected = engine.connected;
  return (
    <header className={view === "simulation" ? "topbar redesigned-topbar simulation-topbar" : "topbar redesigned-topbar"}>
      <div className="page-title-block">
        <div className="page-title-meta">
          <span className="eyebrow">{view === "simulation" ? pick(locale, "Independent of broker accounts", "独立于券商账户") : copy.topbar.eyebrow}</span>
          {isStagingBuild ? (
            <span className="environment-badge" title="Staging environment">
              {buildChannel}
            </span>
          ) : null}
        </div>
        <h1>{pageTitle[view][locale]}</h1>
      </div>
      {view !== "simulation" ? (
        <div className="broker-tabs" role="group" aria-label={pick(locale, "Select broker", "选择券商")}>
          {(["ibkr", "longbridge"] as const).map((type) => (
            <button key={type} type="button" className={broker === type ? "active" : ""} aria-pressed={broker === type} onClick={() => engine.selectBroker(type)}>
              <span className={connected[type] ? "broker-status-dot online" : "broker-status-dot"} aria-hidden="true" />
              <span>{brokerLabels[type]}</span>
              <small>{connected[type] ? copy.status.connected : copy.status.disconnected}</small>
            </button>
          ))}
        </div>
      ) : null}
      <div className="topbar-actions">
        <ThemeSwitch copy={copy} theme={state.theme === "light" ? "light" : "dark"} setTheme={(theme) => setState((current) => ({ ...current, theme }))} />
        <LanguageSwitch copy={copy} locale={locale} setLocale={(next) => setState((current) => ({ ...current, locale: next }))} />
      </div>
    </header>
  );
}
