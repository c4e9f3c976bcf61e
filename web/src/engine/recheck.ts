// The execution-time re-check of a kept signal: the rules that matter at the moment of a run (a
// signature verified in this page's life, an executable phase and profile, an open pre-close
// window) and the structural target rules again, since a kept signal may come from storage.

import { parseInstant } from "./time";
import type { ExecutionSignal } from "./model";

export const preCloseExecutionProfile = "ibkr_preclose_protected_v1";
export const closeFinalExecutionProfiles: readonly string[] = ["ibkr_close_final_v1", "reference_only"];

function nonEmpty(value: unknown): boolean {
  return typeof value === "string" && value !== "";
}

function hasValue(value: unknown): boolean {
  return value !== undefined && value !== null && value !== "";
}

/** The message of the first rule a signal breaks at `now`, or null when it may be executed. */
export function recheckExecutionSignal(signal: ExecutionSignal, expectedStrategyId: string, now: number | Date | string): string | null {
  const s = signal as unknown as Record<string, unknown>;
  if (s.signalVersion !== 2 && s.signalVersion !== 3) return "unsupported signal version";
  if (s.strategyId !== expectedStrategyId) return "strategy ID mismatch";
  if (s.signatureAlgorithm !== "Ed25519" || s.signatureVerified !== true) return "signature is not verified";
  const effective = parseInstant(s.effectiveAt);
  const expires = parseInstant(s.expiresAt);
  if (effective === null || expires === null) return "effective or expiry time is invalid";
  if (!(effective < expires)) return "expiry must follow effective time";

  if (s.signalVersion === 3) {
    const complete =
      ["signalPhase", "marketSessionDate", "dataCutoffAt", "executionProfile", "strategyReleaseSha", "marketSnapshotHash"].every((name) =>
        nonEmpty(s[name]),
      ) && Object.prototype.hasOwnProperty.call(s, "supersedesSignalId") && s.supersedesSignalId !== undefined;
    if (!complete) return "v3 signal lifecycle fields are incomplete";
    const cutoff = parseInstant(s.dataCutoffAt);
    if (cutoff === null || cutoff > effective) return "v3 data cutoff is invalid";
    if (s.signalPhase === "pre_close") {
      if (s.executionProfile !== preCloseExecutionProfile) return "v3 execution profile is not approved for IBKR";
      const start = typeof s.executionWindowStart === "string" ? parseInstant(s.executionWindowStart) : null;
      const end = typeof s.executionWindowEnd === "string" ? parseInstant(s.executionWindowEnd) : null;
      if (start === null || end === null || start < effective || !(end > start) || expires > end) {
        return "v3 pre-close execution window is invalid";
      }
      const at = parseInstant(now);
      if (at === null || !(start <= at && at < end)) return "v3 pre-close execution window is not active";
    } else if (s.signalPhase === "close_final") {
      if (!closeFinalExecutionProfiles.includes(s.executionProfile as string)) {
        return "v3 completed-close execution profile is not approved for IBKR";
      }
      if (hasValue(s.executionWindowStart) || hasValue(s.executionWindowEnd)) {
        return "v3 completed-close signal must not carry an execution window";
      }
    } else {
      return "v3 signal phase is not executable";
    }
  }

  const allowlist = s.allowedInstruments;
  if (!Array.isArray(allowlist)) return "instrument allowlist is not canonical";
  for (const entry of allowlist) {
    if (typeof entry !== "string") return "instrument allowlist is not canonical";
    const canonical = entry.trim().toUpperCase();
    if (!canonical || canonical === "CASH" || canonical !== entry) return "instrument allowlist is not canonical";
  }
  if (new Set(allowlist).size !== allowlist.length) return "instrument allowlist contains duplicates";
  const targets = s.targetPositions;
  if (!Array.isArray(targets)) return "target positions contain duplicate symbols";
  const seen = new Set<string>();
  for (const target of targets) {
    const symbol = target && typeof target.symbol === "string" ? target.symbol.trim().toUpperCase() : null;
    if (symbol === null) return "target symbol is outside the canonical allowlist";
    if (seen.has(symbol)) return "target positions contain duplicate symbols";
    seen.add(symbol);
  }
  const allowed = new Set(allowlist as string[]);
  for (const target of targets) {
    const symbol = target.symbol as string;
    if (symbol !== symbol.trim().toUpperCase() || symbol === "CASH" || !allowed.has(symbol)) {
      return "target symbol is outside the canonical allowlist";
    }
  }
  const finiteWeight = (w: unknown): w is number => typeof w === "number" && Number.isFinite(w);
  const cash = s.cashWeight;
  if (!targets.every((t) => finiteWeight(t.weight) && t.weight > 0 && t.weight <= 1) || !finiteWeight(cash) || cash < 0 || cash > 1) {
    return "target or cash weight is outside zero to one";
  }
  const total = targets.reduce((sum: number, t) => sum + (t.weight as number), cash);
  if (Math.abs(total - 1) > 0.000001) return "target and cash weights do not total one";
  if (s.targetMode === "cash") {
    if (targets.length > 0 || cash !== 1) return "cash target contains invested positions";
  } else if (targets.length === 0) {
    return "positions target is empty";
  }
  return null;
}
