// The local risk limits as the risk view shows them, with the bounds each field accepts, and the
// sorting of the preflight checks into what blocks, what is checked again at run time, and what passed.
import { isRuntimeCheckedGate, type PreflightGate, type RiskLimits } from "../../engine";
import type { UiCopy } from "../../i18n/copy";

export interface RiskField {
  key: keyof RiskLimits;
  label: keyof UiCopy["riskSettings"];
  prefix?: string;
  suffix?: string;
  min: number;
  max?: number;
  step: number;
}

export const riskFields: readonly RiskField[] = [
  { key: "maxAllocationPercent", label: "maxAllocation", suffix: "%", min: 1, max: 100, step: 1 },
  { key: "maxSingleOrderNotional", label: "singleOrder", prefix: "$", min: 1000, step: 500 },
  { key: "minimumRebalanceNotional", label: "minimumRebalance", prefix: "$", min: 0, max: 100000, step: 100 },
  { key: "cashBufferPercent", label: "cashBuffer", suffix: "%", min: 0, max: 25, step: 0.5 },
  { key: "driftPercent", label: "drift", suffix: "%", min: 0, max: 10, step: 0.25 },
  { key: "limitPriceBandPercent", label: "limitBand", suffix: "%", min: 0.1, max: 5, step: 0.1 },
  { key: "childOrderIntervalSeconds", label: "childInterval", suffix: "s", min: 1, max: 60, step: 1 },
];

export type RiskFieldCheck = { ok: true; value: number } | { ok: false; reason: "empty" | "below" | "above" };

/**
 * A typed value is stored only when it is a number within the field's bounds; anything else is
 * refused at the field and the stored limit stays as it was.
 */
export function checkRiskField(field: RiskField, text: string): RiskFieldCheck {
  const trimmed = text.trim();
  if (trimmed === "") return { ok: false, reason: "empty" };
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return { ok: false, reason: "empty" };
  if (value < field.min) return { ok: false, reason: "below" };
  if (field.max !== undefined && value > field.max) return { ok: false, reason: "above" };
  return { ok: true, value };
}

export interface GateGroups {
  blocking: PreflightGate[];
  recheckedBeforeExecution: PreflightGate[];
  passed: PreflightGate[];
}

/** Sorts the gates, keeping their order: a cash warning and the run-time gates do not block now. */
export function groupRiskGates(gates: readonly PreflightGate[]): GateGroups {
  const groups: GateGroups = { blocking: [], recheckedBeforeExecution: [], passed: [] };
  for (const gate of gates) {
    if (gate.status === "pass") groups.passed.push(gate);
    else if (isRuntimeCheckedGate(gate.id) || (gate.id === "cash" && gate.status === "warn")) groups.recheckedBeforeExecution.push(gate);
    else groups.blocking.push(gate);
  }
  return groups;
}
