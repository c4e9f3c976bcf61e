import { describe, expect, it } from "vitest";
import { verifiedSignal } from "./coreFixtures";
import { recheckExecutionSignal } from "./recheck";
import type { ExecutionSignal } from "./model";

const now = Date.parse("2026-03-02T20:55:00Z");

function v3(overrides: Partial<ExecutionSignal> = {}): ExecutionSignal {
  return verifiedSignal({
    signalVersion: 3,
    signalPhase: "pre_close",
    marketSessionDate: "2026-03-02",
    dataCutoffAt: "2026-03-02T20:45:00Z",
    effectiveAt: "2026-03-02T20:50:00Z",
    expiresAt: "2026-03-02T21:00:00Z",
    executionProfile: "ibkr_preclose_protected_v1",
    executionWindowStart: "2026-03-02T20:50:00Z",
    executionWindowEnd: "2026-03-02T21:00:00Z",
    strategyReleaseSha: "3e1f9a0",
    marketSnapshotHash: "snap_91ab",
    supersedesSignalId: null,
    ...overrides,
  });
}

const closeFinal = (overrides: Partial<ExecutionSignal> = {}) =>
  v3({ signalPhase: "close_final", executionProfile: "reference_only", executionWindowStart: null, executionWindowEnd: null, ...overrides });

describe("recheckExecutionSignal", () => {
  it("passes verified version-2 and version-3 signals", () => {
    expect(recheckExecutionSignal(verifiedSignal(), "alpha", now)).toBeNull();
    expect(recheckExecutionSignal(v3(), "alpha", now)).toBeNull();
    expect(recheckExecutionSignal(closeFinal(), "alpha", now)).toBeNull();
    expect(recheckExecutionSignal(closeFinal({ executionProfile: "ibkr_close_final_v1", executionWindowStart: "" }), "alpha", now)).toBeNull();
  });

  const windowStart = Date.parse("2026-03-02T20:50:00Z");
  const windowEnd = Date.parse("2026-03-02T21:00:00Z");
  const cases: [string, ExecutionSignal, number, string | null][] = [
    ["unsupported version", verifiedSignal({ signalVersion: 4 }), now, "unsupported signal version"],
    ["other strategy", verifiedSignal({ strategyId: "beta" }), now, "strategy ID mismatch"],
    ["restored from storage", verifiedSignal({ signatureVerified: false }), now, "signature is not verified"],
    ["unreadable time", verifiedSignal({ expiresAt: "tomorrow" }), now, "effective or expiry time is invalid"],
    ["expiry before effective", verifiedSignal({ expiresAt: "2026-03-02T14:30:00Z" }), now, "expiry must follow effective time"],
    ["no supersedes field", (() => { const s = v3(); delete (s as Partial<ExecutionSignal>).supersedesSignalId; return s; })(), now, "v3 signal lifecycle fields are incomplete"],
    ["cutoff equal to effective", v3({ dataCutoffAt: "2026-03-02T20:50:00Z" }), now, null],
    ["cutoff after effective", v3({ dataCutoffAt: "2026-03-02T20:50:00.001Z" }), now, "v3 data cutoff is invalid"],
    ["pre-close wrong profile", v3({ executionProfile: "reference_only" }), now, "v3 execution profile is not approved for IBKR"],
    ["expiry after window end", v3({ expiresAt: "2026-03-02T21:00:01Z" }), now, "v3 pre-close execution window is invalid"],
    ["missing window end", v3({ executionWindowEnd: null }), now, "v3 pre-close execution window is invalid"],
    ["1 ms before the window", v3(), windowStart - 1, "v3 pre-close execution window is not active"],
    ["at the window start", v3(), windowStart, null],
    ["at the window end", v3(), windowEnd, "v3 pre-close execution window is not active"],
    ["close-final with a pre-close profile", closeFinal({ executionProfile: "ibkr_preclose_protected_v1" }), now, "v3 completed-close execution profile is not approved for IBKR"],
    ["close-final with a window", closeFinal({ executionWindowEnd: "2026-03-02T21:00:00Z" }), now, "v3 completed-close signal must not carry an execution window"],
    ["reconciled phase", v3({ signalPhase: "reconciled" }), now, "v3 signal phase is not executable"],
    ["blank in allowlist", verifiedSignal({ allowedInstruments: [" SPY", "TLT"] }), now, "instrument allowlist is not canonical"],
    ["lower case allowlist", verifiedSignal({ allowedInstruments: ["spy"] }), now, "instrument allowlist is not canonical"],
    ["CASH in allowlist", verifiedSignal({ allowedInstruments: ["SPY", "TLT", "CASH"] }), now, "instrument allowlist is not canonical"],
    ["non-text allowlist entry", verifiedSignal({ allowedInstruments: ["SPY", 7 as never] }), now, "instrument allowlist is not canonical"],
    ["duplicate allowlist", verifiedSignal({ allowedInstruments: ["SPY", "TLT", "SPY"] }), now, "instrument allowlist contains duplicates"],
    ["duplicate targets", verifiedSignal({ targetPositions: [{ symbol: "SPY", weight: 0.5 }, { symbol: "spy", weight: 0.45 }] }), now, "target positions contain duplicate symbols"],
    ["target outside allowlist", verifiedSignal({ allowedInstruments: ["SPY"] }), now, "target symbol is outside the canonical allowlist"],
    ["weight above one", verifiedSignal({ targetPositions: [{ symbol: "SPY", weight: 1.2 }], cashWeight: 0 }), now, "target or cash weight is outside zero to one"],
    ["weights within tolerance", verifiedSignal({ targetPositions: [{ symbol: "SPY", weight: 0.6 }, { symbol: "TLT", weight: 0.3 }], cashWeight: 0.1000001 }), now, null],
    ["weights off", verifiedSignal({ targetPositions: [{ symbol: "SPY", weight: 0.6 }, { symbol: "TLT", weight: 0.3 }], cashWeight: 0.11 }), now, "target and cash weights do not total one"],
    ["cash target", verifiedSignal({ targetMode: "cash", targetPositions: [], cashWeight: 1 }), now, null],
    ["positions target without positions", verifiedSignal({ targetPositions: [], cashWeight: 1 }), now, "positions target is empty"],
  ];
  it.each(cases)("%s", (_name, signal, at, expected) => {
    expect(recheckExecutionSignal(signal, "alpha", at)).toBe(expected);
  });
});
