// Small display widgets of the workspace and its panels.
import { type ReactNode, useState } from "react";
import type { LucideIcon } from "lucide-react";
import type { BrokerSnapshot } from "../../engine";
import { pick } from "../../i18n/copy";

export function SummaryRow(props: { label: string; value: ReactNode; tone?: "accent" }) {
  return (
    <div className="summary-row">
      <span>{props.label}</span>
      <strong className={props.tone === "accent" ? "accent" : undefined}>{props.value}</strong>
    </div>
  );
}

export function AccountDetailSection(props: { title: string; children: ReactNode }) {
  return (
    <section className="account-detail-section">
      <h4>{props.title}</h4>
      {props.children}
    </section>
  );
}

export function SummaryMetric(props: { label: string; value: ReactNode; tone?: "accent" }) {
  return (
    <div className={props.tone === "accent" ? "summary-metric accent" : "summary-metric"}>
      <span>{props.label}</span>
      <strong>{props.value}</strong>
    </div>
  );
}

export function OperationsTab(props: { active: boolean; count?: number; icon: LucideIcon; label: string; onClick: () => void; controls: string; id: string }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      role="tab"
      id={props.id}
      aria-selected={props.active}
      aria-controls={props.controls}
      tabIndex={props.active ? 0 : -1}
      className={props.active ? "active" : ""}
      onClick={props.onClick}
    >
      <Icon size={15} aria-hidden="true" />
      <span>{props.label}</span>
      {props.count !== undefined ? <span className="count-badge">{props.count}</span> : null}
    </button>
  );
}

export function TextSetting(props: { label: string; placeholder?: string; value: string; onChange: (text: string) => void }) {
  return (
    <label className="text-setting">
      <span>{props.label}</span>
      <input type="text" value={props.value} placeholder={props.placeholder} onChange={(event) => props.onChange(event.target.value)} />
    </label>
  );
}

/**
 * A number field that keeps what the user types: an emptied field stays empty (and passes 0) until
 * the next keystroke, and the field follows the stored value only when that changes elsewhere.
 */
export function NumberInputSetting(props: { label: string; value: number; onChange: (value: number) => void }) {
  const [typed, setTyped] = useState(String(props.value));
  const shown = Number(typed) === props.value ? typed : String(props.value);
  return (
    <label className="text-setting">
      <span>{props.label}</span>
      <input
        type="number"
        min={0}
        value={shown}
        onChange={(event) => {
          setTyped(event.target.value);
          props.onChange(Number(event.target.value));
        }}
      />
    </label>
  );
}

/** "Paper" or "Live" for the snapshot's environment; nothing for any other. */
export function AccountEnvironmentBadge(props: { account: Pick<BrokerSnapshot, "accountEnvironment"> | null; locale: string }) {
  const environment = props.account?.accountEnvironment;
  if (environment !== "paper" && environment !== "live") return null;
  const text = environment === "paper" ? pick(props.locale, "Paper", "模拟盘") : pick(props.locale, "Live", "实盘");
  return <span className={`account-environment-badge ${environment}`}>{text}</span>;
}
