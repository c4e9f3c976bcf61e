// The local risk page (view "risk"): the seven local risk limits that every plan, preflight check
// and execution request uses, and the active broker's preflight checks split into what blocks now,
// what is checked again just before execution, and what passed.
import { Database, RefreshCw, RotateCcw, Settings2, ShieldCheck } from "lucide-react";
import { localizeGate, type PreflightGate, type RiskLimits } from "../../engine";
import { type Locale, riskPageCopy, type UiCopy } from "../../i18n/copy";
import { GateIcon, PanelTitle } from "../../shell/widgets";
import { RiskLimitField } from "./RiskLimitField";
import { groupRiskGates, riskFields } from "./riskFields";
import "./risk.css";

export interface RiskViewProps {
  copy: UiCopy;
  gates: readonly PreflightGate[];
  locale: Locale;
  openDiagnostics: () => void;
  restoreAllocationLimit: () => void;
  riskLimits: RiskLimits;
  updateRiskLimit: (key: keyof RiskLimits, value: number) => void;
}

function GateRow(props: { gate: PreflightGate; locale: Locale; recheck?: boolean }) {
  const shown = localizeGate(props.gate, props.locale);
  return (
    <li className="gate-row" data-gate={props.gate.id}>
      {props.recheck ? <RefreshCw className="gate-icon warn" size={20} aria-hidden="true" /> : <GateIcon status={props.gate.status} />}
      <div>
        <strong>{shown.label}</strong>
        <small>{shown.detail}</small>
      </div>
    </li>
  );
}

export function RiskView({ copy, gates, locale, openDiagnostics, restoreAllocationLimit, riskLimits, updateRiskLimit }: RiskViewProps) {
  const text = riskPageCopy[locale];
  const groups = groupRiskGates(gates);
  return (
    <section className="risk-page" data-view="risk">
      <div className="panel">
        <div className="panel-heading split">
          <PanelTitle icon={Settings2} title={text.limitsTitle} />
          <button type="button" className="secondary-button compact" onClick={restoreAllocationLimit}>
            <RotateCcw size={14} aria-hidden="true" />
            <span>{text.restoreAllocation}</span>
          </button>
        </div>
        <div className="risk-settings-grid">
          {riskFields.map((field) => (
            <RiskLimitField
              key={field.key}
              field={field}
              label={copy.riskSettings[field.label]}
              value={riskLimits[field.key]}
              locale={locale}
              text={text}
              onStore={(value) => updateRiskLimit(field.key, value)}
            />
          ))}
        </div>
        <p className="risk-settings-note">{text.note}</p>
      </div>
      <div className="panel">
        <div className="panel-heading">
          <PanelTitle icon={ShieldCheck} title={copy.review.riskGates} />
        </div>
        <ul className="gate-list" aria-label={copy.review.riskGates}>
          {groups.blocking.length === 0 ? (
            <li className="gate-row all-clear">
              <GateIcon status="pass" />
              <div>
                <strong>{text.readyTitle}</strong>
                <small>{text.readyDetail}</small>
              </div>
            </li>
          ) : (
            groups.blocking.map((gate) => <GateRow key={gate.id} gate={gate} locale={locale} />)
          )}
        </ul>
        <details className="risk-passed-details" data-group="passed">
          <summary>{text.passedSummary(groups.passed.length)}</summary>
          <ul className="gate-list compact">
            {groups.passed.map((gate) => (
              <GateRow key={gate.id} gate={gate} locale={locale} />
            ))}
          </ul>
        </details>
        <details className="risk-passed-details" data-group="rechecked">
          <summary>{text.recheckedSummary(groups.recheckedBeforeExecution.length)}</summary>
          <ul className="gate-list compact">
            {groups.recheckedBeforeExecution.map((gate) => (
              <GateRow key={gate.id} gate={gate} locale={locale} recheck />
            ))}
          </ul>
        </details>
        <div className="risk-diagnostics-link">
          <div>
            <strong>{text.diagnosticsTitle}</strong>
            <small>{text.diagnosticsDetail}</small>
          </div>
          <button type="button" className="secondary-button" onClick={openDiagnostics}>
            <Database size={16} aria-hidden="true" />
            <span>{text.openSupport}</span>
          </button>
        </div>
      </div>
    </section>
  );
}
