// One local risk limit: a labelled number field with its bounds. A value outside the bounds (or
// no number) is refused at the field with the bounds in the message and never stored; the field
// keeps what was typed until it is corrected or the stored limit changes elsewhere.
import { useEffect, useId, useState } from "react";
import type { RiskPageCopy } from "../../i18n/copy";
import { checkRiskField, type RiskField } from "./riskFields";

function boundText(field: RiskField, value: number, locale: string): string {
  const number = new Intl.NumberFormat(locale === "zh-CN" ? "zh-CN" : "en-US", { maximumFractionDigits: 2 }).format(value);
  return `${field.prefix ?? ""}${number}${field.suffix ?? ""}`;
}

export function RiskLimitField(props: {
  field: RiskField;
  label: string;
  value: number;
  locale: string;
  text: RiskPageCopy;
  onStore: (value: number) => void;
}) {
  const { field } = props;
  const [typed, setTyped] = useState(String(props.value));
  const [refused, setRefused] = useState(false);
  const errorId = useId();

  // A stored value that changes elsewhere (the restore button, another window state) replaces the field.
  useEffect(() => {
    setTyped(String(props.value));
    setRefused(false);
  }, [props.value]);

  const change = (text: string) => {
    setTyped(text);
    const check = checkRiskField(field, text);
    setRefused(!check.ok);
    if (check.ok && check.value !== props.value) props.onStore(check.value);
  };

  const message = refused
    ? props.text.outOfBounds(boundText(field, field.min, props.locale), field.max === undefined ? null : boundText(field, field.max, props.locale))
    : null;

  return (
    <label className="risk-limit-field" data-field={field.key}>
      <span>{props.label}</span>
      <span className="risk-limit-input">
        {field.prefix ? <small>{field.prefix}</small> : null}
        <input
          type="number"
          inputMode="decimal"
          value={typed}
          min={field.min}
          max={field.max}
          step={field.step}
          aria-invalid={refused}
          aria-describedby={message ? errorId : undefined}
          onChange={(event) => change(event.target.value)}
        />
        {field.suffix ? <small>{field.suffix}</small> : null}
      </span>
      {message ? (
        <span className="risk-limit-error" id={errorId} role="alert">
          {message}
        </span>
      ) : null}
    </label>
  );
}
