// Small widgets of the page shell, shared with the views.
import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { CircleCheck, CircleX, Languages, Moon, Sun, TriangleAlert } from "lucide-react";
import { languages, type Locale, type UiCopy } from "../i18n/copy";

export function NavItem(props: { label: string; icon: LucideIcon; active: boolean; onClick: () => void }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      className={props.active ? "nav-item active" : "nav-item"}
      aria-label={props.label}
      title={props.label}
      aria-current={props.active ? "page" : undefined}
      onClick={props.onClick}
    >
      <Icon size={18} aria-hidden="true" />
      <span>{props.label}</span>
    </button>
  );
}

export function ThemeSwitch(props: { copy: UiCopy; theme: "dark" | "light"; setTheme: (theme: "dark" | "light") => void }) {
  const { copy, theme, setTheme } = props;
  return (
    <div className="theme-switch" role="group" aria-label={copy.theme.label}>
      <button
        type="button"
        className={theme === "dark" ? "active" : ""}
        aria-label={copy.theme.dark}
        title={copy.theme.dark}
        aria-pressed={theme === "dark"}
        onClick={() => setTheme("dark")}
      >
        <Moon size={15} aria-hidden="true" />
      </button>
      <button
        type="button"
        className={theme === "light" ? "active" : ""}
        aria-label={copy.theme.light}
        title={copy.theme.light}
        aria-pressed={theme === "light"}
        onClick={() => setTheme("light")}
      >
        <Sun size={15} aria-hidden="true" />
      </button>
    </div>
  );
}

export function LanguageSwitch(props: { copy: UiCopy; locale: string; setLocale: (locale: Locale) => void }) {
  return (
    <div className="language-switch" role="group" aria-label={props.copy.language}>
      <Languages size={16} aria-hidden="true" />
      {languages.map((language) => (
        <button
          key={language.locale}
          type="button"
          className={props.locale === language.locale ? "language-option active" : "language-option"}
          aria-pressed={props.locale === language.locale}
          title={language.label}
          onClick={() => props.setLocale(language.locale)}
        >
          {language.shortLabel}
        </button>
      ))}
    </div>
  );
}

export type Tone = "good" | "warn" | "muted";

export function StatusLine(props: { icon: LucideIcon; label: string; tone: Tone }) {
  const Icon = props.icon;
  return (
    <div className={`status-line ${props.tone}`} title={props.label}>
      <Icon size={15} aria-hidden="true" />
      <span>{props.label}</span>
    </div>
  );
}

export function GateIcon(props: { status: string }) {
  if (props.status === "pass") return <CircleCheck className="gate-icon pass" size={20} aria-hidden="true" />;
  if (props.status === "warn") return <TriangleAlert className="gate-icon warn" size={20} aria-hidden="true" />;
  return <CircleX className="gate-icon fail" size={20} aria-hidden="true" />;
}

export function PanelTitle(props: { icon: LucideIcon; title: string }) {
  const Icon = props.icon;
  return (
    <div className="panel-title">
      <Icon size={17} aria-hidden="true" />
      <h2>{props.title}</h2>
    </div>
  );
}

export function NumberSetting(props: {
  label: string;
  value: number;
  onChange: (value: number) => void;
  min?: number;
  max?: number;
  step?: number;
  prefix?: string;
  suffix?: string;
  disabled?: boolean;
}) {
  return (
    <label className={props.disabled ? "number-setting disabled" : "number-setting"}>
      <span>{props.label}</span>
      {props.prefix ? <small>{props.prefix}</small> : null}
      <input
        type="number"
        value={props.value}
        min={props.min}
        max={props.max}
        step={props.step ?? 1}
        disabled={props.disabled}
        onChange={(event) => props.onChange(Number(event.target.value))}
      />
      {props.suffix ? <small>{props.suffix}</small> : null}
    </label>
  );
}

export function CatalogMetric(props: { icon: LucideIcon; label: string; value: ReactNode; tone?: Tone }) {
  const Icon = props.icon;
  return (
    <div className={props.tone ? `catalog-metric ${props.tone}` : "catalog-metric"}>
      <Icon size={16} aria-hidden="true" />
      <span>{props.label}</span>
      <strong>{props.value}</strong>
    </div>
  );
}

export function CatalogSummaryRow(props: { label: string; value: ReactNode }) {
  return (
    <div className="summary-row">
      <span>{props.label}</span>
      <strong>{props.value}</strong>
    </div>
  );
}
