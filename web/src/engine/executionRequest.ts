// The execution request: the one record through which the page asks the host to carry out a
// prepared run, the same for both brokers. The signed payload of every strategy is rebuilt from the
// kept signal so that it is, byte for byte, the canonical text that was verified.

import { allocationSession } from "./allocations";
import type { ExecutionPlan } from "./planner";
import type {
  BrokerSnapshot,
  ExecutionProgress,
  IbkrExecutionRequest,
  SignedExecutionAuthorizationInput,
  SignedStrategyExecutionInput,
  TradingSession,
} from "./ports/host";
import type { ExecutionAuthorization } from "./ports/page";
import { canonicalSignalPayload, signalFor } from "./signals";
import type { Allocation, ExecutionSignal, RiskLimits, SignedExecutionSignal } from "./model";

/** The workspace's IBKR connection settings as the request reads them. */
export interface ExecutionConnectionSettings {
  host: string;
  port: number;
  clientId: number;
  account?: string | null;
}

export interface ExecutePlanInput {
  allocations: readonly Allocation[];
  /** The service's signed authorizations, passed on unchanged. */
  executionAuthorizations: readonly ExecutionAuthorization[];
  executionStrategyIds: readonly string[];
  executionSymbols: readonly string[];
  settings: ExecutionConnectionSettings | null | undefined;
  account: Pick<BrokerSnapshot, "localAccountHash">;
  executionSession: TradingSession;
  plan: Pick<ExecutionPlan, "intentId" | "rows">;
  riskLimits: RiskLimits;
  signalsByStrategyId: Readonly<Record<string, ExecutionSignal | null | undefined>>;
  onProgress?: (progress: ExecutionProgress) => void;
}

export const defaultExecutionHost = "127.0.0.1";
export const defaultExecutionPort = 4002;
export const defaultExecutionClientId = 92;
export const fillTimeoutSeconds = 60;
export const sessionSafetyBufferSeconds = 120;

const signedFieldSources: readonly [keyof SignedExecutionSignal, keyof ExecutionSignal][] = [
  ["allowed_instruments", "allowedInstruments"],
  ["cash_weight", "cashWeight"],
  ["effective_at", "effectiveAt"],
  ["expires_at", "expiresAt"],
  ["market", "market"],
  ["policy_hash", "policyHash"],
  ["signal_id", "signalId"],
  ["signal_version", "signalVersion"],
  ["source_updated_at", "sourceUpdatedAt"],
  ["strategy_id", "strategyId"],
  ["target_mode", "targetMode"],
  ["target_positions", "targetPositions"],
  ["data_cutoff_at", "dataCutoffAt"],
  ["execution_profile", "executionProfile"],
  ["execution_window_end", "executionWindowEnd"],
  ["execution_window_start", "executionWindowStart"],
  ["market_session_date", "marketSessionDate"],
  ["market_snapshot_hash", "marketSnapshotHash"],
  ["signal_phase", "signalPhase"],
  ["strategy_release_sha", "strategyReleaseSha"],
  ["supersedes_signal_id", "supersedesSignalId"],
];

/** The canonical signed text of a kept signal, written back in the service's form. */
export function signalPayload(signal: ExecutionSignal): string {
  const source = signal as unknown as Record<string, unknown>;
  const signed: Record<string, unknown> = {};
  for (const [to, from] of signedFieldSources) {
    if (Object.prototype.hasOwnProperty.call(source, from) && source[from] !== undefined) signed[to] = source[from];
  }
  return canonicalSignalPayload(signed as unknown as SignedExecutionSignal);
}

function trimmed(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

/** Builds the host's execution request; fails when an enabled strategy has no signal. */
export function buildExecutionRequest(input: ExecutePlanInput): IbkrExecutionRequest {
  const settings = input.settings ?? null;
  const signedStrategies: SignedStrategyExecutionInput[] = [];
  for (const allocation of input.allocations) {
    if (allocation.enabled !== true || !(allocation.allocationPercent > 0)) continue;
    const signal = signalFor(input.signalsByStrategyId, allocation.strategyId);
    if (!signal) throw new Error(`Missing signed signal for ${allocation.strategyId}`);
    signedStrategies.push({
      allocationPercent: allocation.allocationPercent,
      executionSession: allocationSession(allocation),
      payload: signalPayload(signal),
      payloadHash: signal.payloadHash,
      signature: signal.signature,
      signatureAlgorithm: signal.signatureAlgorithm,
      signatureKeyId: signal.signatureKeyId,
    });
  }
  const signedAuthorizations: SignedExecutionAuthorizationInput[] = input.executionAuthorizations.map((a) => ({
    payload: a.payload,
    payloadHash: a.payloadHash,
    signature: a.signature,
    signatureAlgorithm: a.signatureAlgorithm,
    signatureKeyId: a.signatureKeyId,
  }));
  return {
    host: settings ? trimmed(settings.host) || defaultExecutionHost : defaultExecutionHost,
    port: settings ? settings.port : defaultExecutionPort,
    clientId: settings ? settings.clientId : defaultExecutionClientId,
    account: settings ? trimmed(settings.account) || null : null,
    localAccountHash: input.account.localAccountHash,
    intentId: input.plan.intentId,
    executionSession: input.executionSession,
    executionStrategyIds: [...input.executionStrategyIds],
    executionSymbols: [...input.executionSymbols],
    signedAuthorizations,
    signedStrategies,
    targets: input.plan.rows.filter((row) => row.quote > 0).map((row) => ({ symbol: row.symbol, targetQuantity: row.targetQuantity })),
    cashBufferPercent: input.riskLimits.cashBufferPercent,
    driftPercent: input.riskLimits.driftPercent,
    maxSingleOrderNotional: input.riskLimits.maxSingleOrderNotional,
    minimumRebalanceNotional: input.riskLimits.minimumRebalanceNotional,
    limitPriceBandPercent: input.riskLimits.limitPriceBandPercent,
    childOrderIntervalSeconds: input.riskLimits.childOrderIntervalSeconds,
    fillTimeoutSeconds,
    sessionSafetyBufferSeconds,
  };
}
