import { describe, expect, it } from "vitest";
import { allocation, demoSnapshot, limits } from "./coreFixtures";
import { buildExecutionRequest, signalPayload, type ExecutePlanInput } from "./executionRequest";
import { buildRebalancePlan } from "./planner";
import { canonicalSignalPayload, sha256Hex, toExecutionSignal } from "./signals";
import { sampleV2Signal, sampleV3Signal, signTestSignal, testTrustedKeys } from "./testing/signing";

async function kept(fields: Parameters<typeof signTestSignal>[0]) {
  const signed = await signTestSignal(fields);
  // A kept signal travels through storage as JSON.
  const signal = JSON.parse(JSON.stringify(await toExecutionSignal(signed, await testTrustedKeys())));
  return { signed, signal };
}

async function requestInput(overrides: Partial<ExecutePlanInput> = {}): Promise<ExecutePlanInput> {
  const alpha = await kept(sampleV3Signal({ target_positions: [{ symbol: "SPY", weight: 0.6 }, { symbol: "TLT", weight: 0.35 }], signal_id: "sig_ü_1" }));
  const beta = await kept(sampleV2Signal());
  const allocations = [allocation("alpha", 40), allocation("beta", 25, { executionSession: undefined })];
  const signalsByStrategyId = { alpha: alpha.signal, beta: beta.signal };
  const plan = buildRebalancePlan({
    userId: "u",
    brokerType: "ibkr",
    account: demoSnapshot(),
    signalsByStrategyId,
    allocations,
    riskLimits: limits(),
    scheduledAt: "s",
  });
  return {
    allocations,
    executionAuthorizations: [],
    executionStrategyIds: ["alpha"],
    executionSymbols: ["SPY", "TLT"],
    settings: { host: " 10.0.0.5 ", port: 4001, clientId: 7, account: "  DU123 " },
    account: demoSnapshot(),
    executionSession: "regular",
    plan,
    riskLimits: limits(),
    signalsByStrategyId,
    ...overrides,
  };
}

describe("buildExecutionRequest", () => {
  it("carries each signed payload byte for byte as verified", async () => {
    const alphaSigned = await signTestSignal(sampleV3Signal({ target_positions: [{ symbol: "SPY", weight: 0.6 }, { symbol: "TLT", weight: 0.35 }], signal_id: "sig_ü_1" }));
    const input = await requestInput();
    const request = buildExecutionRequest(input);
    expect(request.signedStrategies).toHaveLength(2);
    const [alpha, beta] = request.signedStrategies;
    expect(alpha.payload).toBe(canonicalSignalPayload(alphaSigned));
    expect(await sha256Hex(alpha.payload)).toBe(alpha.payloadHash.toLowerCase());
    expect(await sha256Hex(beta.payload)).toBe(beta.payloadHash.toLowerCase());
    expect(alpha).toMatchObject({ allocationPercent: 40, executionSession: "regular", signatureAlgorithm: "Ed25519", signatureKeyId: "signals-test-202601" });
    expect(beta.executionSession).toBe("regular");
    expect(Object.keys(JSON.parse(beta.payload))).toHaveLength(12);
  });

  it("writes the null window of a final version-3 signal as null", async () => {
    const { signal } = await kept(
      sampleV3Signal({ signal_phase: "close_final", execution_profile: "reference_only", execution_window_start: null, execution_window_end: null, expires_at: "2026-03-03T21:00:00Z" }),
    );
    const payload = JSON.parse(signalPayload(signal));
    expect(payload.execution_window_start).toBeNull();
    expect(payload.execution_window_end).toBeNull();
    expect(payload.supersedes_signal_id).toBeNull();
    expect(Object.keys(payload)).toHaveLength(21);
  });

  it("fills connection, identity, targets and risk keys", async () => {
    const input = await requestInput({
      executionAuthorizations: [
        { payload: "p1", payloadHash: "h1", signature: "s1", signatureAlgorithm: "Ed25519", signatureKeyId: "k" },
        { payload: "p2", payloadHash: "h2", signature: "s2", signatureAlgorithm: "Ed25519", signatureKeyId: "k" },
      ],
    });
    input.plan = { ...input.plan, rows: [...input.plan.rows, { ...input.plan.rows[0], symbol: "ZZZ", quote: 0, targetQuantity: 0 }] };
    input.plan.rows[1] = { ...input.plan.rows[1], side: "hold", reason: "within_drift", quantity: 0 };
    const request = buildExecutionRequest(input);
    expect(request).toMatchObject({
      host: "10.0.0.5",
      port: 4001,
      clientId: 7,
      account: "DU123",
      localAccountHash: "acct_hash_ibkr_demo",
      intentId: input.plan.intentId,
      executionSession: "regular",
      executionStrategyIds: ["alpha"],
      executionSymbols: ["SPY", "TLT"],
      cashBufferPercent: 2,
      driftPercent: 1,
      maxSingleOrderNotional: 15000,
      minimumRebalanceNotional: 500,
      limitPriceBandPercent: 0.3,
      childOrderIntervalSeconds: 5,
      fillTimeoutSeconds: 60,
      sessionSafetyBufferSeconds: 120,
    });
    expect(request.signedAuthorizations.map((a) => a.payload)).toEqual(["p1", "p2"]);
    expect(request.targets).toEqual([
      { symbol: "QQQ", targetQuantity: 53 },
      { symbol: "SPY", targetQuantity: 47 },
      { symbol: "TLT", targetQuantity: 186 },
    ]);
    expect(Object.keys(request)).toHaveLength(20);
    expect("maxAllocationPercent" in request).toBe(false);
    expect(buildExecutionRequest(input)).toEqual(request);
  });

  it("defaults the connection keys and trims blanks away", async () => {
    expect(buildExecutionRequest(await requestInput({ settings: null }))).toMatchObject({ host: "127.0.0.1", port: 4002, clientId: 92, account: null });
    expect(buildExecutionRequest(await requestInput({ settings: { host: "  ", port: 1, clientId: 2, account: "   " } }))).toMatchObject({
      host: "127.0.0.1",
      account: null,
    });
  });

  it("needs a signal for every enabled strategy, and none for disabled or 0 % ones", async () => {
    const input = await requestInput();
    expect(() => buildExecutionRequest({ ...input, signalsByStrategyId: { alpha: input.signalsByStrategyId.alpha } })).toThrow("Missing signed signal for beta");
    const request = buildExecutionRequest({
      ...input,
      allocations: [...input.allocations, allocation("gamma", 10, { enabled: false }), allocation("delta", 0)],
    });
    expect(request.signedStrategies).toHaveLength(2);
  });
});
