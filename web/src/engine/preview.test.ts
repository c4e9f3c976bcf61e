import { describe, expect, it } from "vitest";
import { allocation, betaSignal, demoSnapshot, verifiedSignal } from "./coreFixtures";
import type { ExecutionIntent, LocalState } from "./model";
import { derivePreview, type PreviewInput } from "./preview";
import { defaultLocalState } from "./state";

const now = Date.parse("2026-03-02T15:06:00.000Z");
const alpha = verifiedSignal({ payloadHash: "a1" });
const beta = betaSignal({ payloadHash: "b1" });

function input(overrides: Partial<PreviewInput> = {}, state: Partial<LocalState> = {}): PreviewInput {
  return {
    state: { ...defaultLocalState(now), allocations: [allocation("alpha", 50), allocation("beta", 40, { automationEnabled: false })], ...state },
    userId: "u1",
    strategies: [
      { id: "alpha", executionAvailable: true },
      { id: "beta", executionAvailable: true },
    ],
    killSwitch: { globalExecutionDisabled: false, disabledStrategyIds: [], revokedSignalIds: [], minClientVersion: "0.1.0" },
    adoptedSignals: { alpha },
    latestSignals: { beta },
    snapshot: demoSnapshot(),
    brokerConnected: true,
    liveExecutionEnabled: true,
    now,
    ...overrides,
  };
}

const gate = (preview: ReturnType<typeof derivePreview>, id: string) => preview.previewGates.find((g) => g.id === id);

describe("the preview", () => {
  it("judges the preview signals but sizes with adopted signals only", () => {
    const preview = derivePreview(input());
    expect(Object.keys(preview.previewSignals)).toEqual(["alpha", "beta"]);
    expect(preview.previewPlan.rows.some((row) => row.symbol === "QQQ")).toBe(true);
    // Beta has no adopted signal: the gate plan stays empty.
    expect(preview.gatePlan.rows.filter((row) => row.quantity > 0)).toEqual([]);
    expect(gate(preview, "signal")?.status).toBe("pass");
    expect(gate(preview, "strategy_sessions")?.status).toBe("pass");
    expect(preview.totalAllocationPercent).toBe(90);
    expect(preview.executionMode).toBe("scheduled_automatic");
    expect(preview.quoteSymbols).toEqual(["QQQ", "SPY", "TLT"]);
    expect(preview.previewGates).toHaveLength(16);
  });

  it("a strategy the service no longer lists gets a placeholder that fails the strategy gate", () => {
    const preview = derivePreview(input({ strategies: [{ id: "alpha", executionAvailable: true }] }));
    expect(preview.selectedStrategies[1]).toMatchObject({ id: "beta", name: "Strategy beta", executionAvailable: false, reasonCode: "missing_from_current_entitlements" });
    expect(gate(preview, "strategy")?.status).toBe("fail");
  });

  it("without a user or a snapshot the auth and broker gates fail; the plan is sized for anonymous", () => {
    const preview = derivePreview(input({ userId: null, snapshot: null, brokerConnected: false }));
    expect(gate(preview, "auth")?.status).toBe("fail");
    expect(gate(preview, "broker")?.status).toBe("fail");
    expect(preview.planSession).toBe("regular");
  });

  it.each([
    ["an unresolved batch of the IBKR account", "ibkr", "acct_hash_ibkr_demo", "ibkr", "fail"],
    ["an unresolved batch of another IBKR account", "ibkr", "other", "ibkr", "pass"],
    ["any unresolved Longbridge batch with a Longbridge snapshot", "longbridge", "other", "longbridge", "fail"],
  ] as const)("%s", (_name, snapshotBroker, intentAccount, intentBroker, status) => {
    const intents = [{ id: "i1", status: "submitted", localAccountHash: intentAccount, brokerType: intentBroker } as ExecutionIntent];
    const preview = derivePreview(input({ snapshot: demoSnapshot({ brokerType: snapshotBroker }) }, { intents }));
    expect(gate(preview, "intent")?.status).toBe(status);
  });
});
