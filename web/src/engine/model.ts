// The engine's records: the persisted workspace (LocalState) and every record it holds or the
// engine's modules hand each other (allocations and risk limits, signals, intents, run outcomes, run
// logs, audit events, symbol ownership). Declarations only: this module imports nothing but the host
// port's wire types, so every module of the engine can use it without importing another.

import type { BrokerType, ExecutionResult } from "./ports/host";

/** The page's language. */
export type Locale = "zh-CN" | "en";

// The workspace.

export interface IbkrConnection {
  host: string;
  port: number;
  clientId: number;
  account: string;
}

export type BrokerMap<T> = Partial<Record<BrokerType, T>>;

export interface LocalState {
  ownerUserId: string | null;
  locale: Locale;
  theme: "dark" | "light";
  brokerType: BrokerType;
  ibkrConnection: IbkrConnection;
  allocations: Allocation[];
  accountHashByBroker: BrokerMap<string>;
  activeSignalsByBroker: BrokerMap<Record<string, ExecutionSignal>>;
  lastActivationBoundaryByBroker: BrokerMap<Record<string, string>>;
  symbolOwnershipByBroker: BrokerMap<SymbolOwnership[]>;
  riskSettingsVersion: number;
  riskLimits: RiskLimits;
  intents: ExecutionIntent[];
  automaticRunOutcomes: RunOutcome[];
  strategyRunLogs: StrategyRunLog[];
  auditEvents: AuditEvent[];
  /** Stored keys this version does not know survive loading and the next write. */
  [unknownKey: string]: unknown;
}

// Allocations and local risk limits.

export type ExecutionSession = "pre_market" | "regular" | "after_hours" | "overnight";
export type ExecutionTiming = "fixed" | "pre_close";
export type ExistingPositionPolicy = "preserve" | "adopt";

/** One strategy deployed on one broker. */
export interface Allocation {
  strategyId: string;
  strategyName?: string;
  /** Missing reads as "ibkr". */
  brokerType?: BrokerType;
  allocationPercent: number;
  enabled: boolean;
  automationEnabled: boolean;
  existingPositionPolicy?: ExistingPositionPolicy;
  ownershipModelVersion?: 2;
  /** Missing reads as "regular". */
  executionSession?: ExecutionSession;
  /** Missing reads as "fixed". */
  executionTiming?: ExecutionTiming;
  paused?: boolean;
  /** Instant of the last resume; boundaries at or before it are skipped. */
  resumedAt?: string;
  /** HH:MM, New York, 24-hour. */
  scheduledTime?: string;
}

export interface RiskLimits {
  maxAllocationPercent: number;
  maxSingleOrderNotional: number;
  minimumRebalanceNotional: number;
  cashBufferPercent: number;
  driftPercent: number;
  limitPriceBandPercent: number;
  childOrderIntervalSeconds: number;
}

// Signed execution signals.

export interface SignedTargetPosition {
  symbol: string;
  weight: number;
  [member: string]: unknown;
}

export interface SignalSignature {
  algorithm: string;
  key_id: string;
  value: string;
}

export type SignalPhase = "pre_close" | "close_final" | "reconciled";

/** A signal as the service sends and signs it. */
export interface SignedExecutionSignal {
  signal_id: string;
  strategy_id: string;
  signal_version: number;
  market: string;
  target_mode: string;
  target_positions: SignedTargetPosition[];
  cash_weight: number;
  allowed_instruments: string[];
  policy_hash: string;
  source_updated_at: string;
  effective_at: string;
  expires_at: string;
  payload_hash: string;
  signature: SignalSignature;
  signal_phase?: string;
  market_session_date?: string;
  data_cutoff_at?: string;
  execution_profile?: string;
  execution_window_start?: string | null;
  execution_window_end?: string | null;
  market_snapshot_hash?: string;
  strategy_release_sha?: string;
  supersedes_signal_id?: string | null;
}

/** The page's record of a verified signal. */
export interface ExecutionSignal {
  signalId: string;
  strategyId: string;
  signalVersion: number;
  signalPhase?: string;
  marketSessionDate?: string;
  dataCutoffAt?: string;
  sourceUpdatedAt: string;
  effectiveAt: string;
  expiresAt: string;
  executionWindowStart?: string | null;
  executionWindowEnd?: string | null;
  strategyReleaseSha?: string;
  marketSnapshotHash?: string;
  executionProfile?: string;
  supersedesSignalId?: string | null;
  market: string;
  targetMode: string;
  targetPositions: SignedTargetPosition[];
  cashWeight: number;
  allowedInstruments: string[];
  policyHash: string;
  payloadHash: string;
  signatureAlgorithm: "Ed25519";
  signatureKeyId: string;
  signature: string;
  signatureVerified: boolean;
  revoked: boolean;
}

// The execution intent ledger.

export type PlanSide = "buy" | "sell" | "hold";

export type ChildStatus = "planned" | "submitted" | "partially_filled" | "cancelling" | "filled" | "cancelled" | "rejected" | "failed";

export type IntentStatus =
  | "planned"
  | "risk_checked"
  | "submitted"
  | "partially_filled"
  | "cancel_requested"
  | "filled"
  | "failed"
  | "reconciled"
  | "cancelled"
  | "skipped"
  | "expired";

export type IntentContribution = {
  strategyId: string;
  strategyName: string;
  signalId: string;
  allocationPercent: number;
  targetMode: string;
  targetPositions: SignedTargetPosition[];
  cashWeight: number;
};

export type IntentTargetRow = {
  symbol: string;
  side: PlanSide;
  currentQuantity: number;
  targetQuantity: number;
  expectedQuantity?: number;
  requestedQuantity: number;
  /** Written by earlier schema versions instead of `expectedQuantity`. */
  preservedQuantity?: number;
};

export type IntentRiskSnapshot = {
  maxSingleOrderNotional: number;
  minimumRebalanceNotional: number;
  limitPriceBandPercent: number;
  childOrderIntervalSeconds: number;
};

export type IntentChildOrder = {
  id: string;
  sequence: number;
  side: "buy" | "sell";
  symbol: string;
  requestedQuantity: number;
  limitPrice: number;
  protectedNotional: number;
  orderType: string;
  status: ChildStatus;
  filledQuantity: number;
  averageFillPrice: number;
  brokerOrderId?: number | string;
  submittedAt?: string;
  completedAt?: string;
  message?: string | null;
  executionSession?: string;
  route?: string;
  primaryExchange?: string;
  contractId?: number;
};

export type ExecutionIntent = {
  schemaVersion: number;
  id: string;
  strategyId: string;
  signalId: string;
  brokerType: BrokerType;
  executionSession: string;
  localAccountHash: string;
  status: IntentStatus;
  createdAt: string;
  updatedAt: string;
  startedAt: string;
  completedAt?: string;
  scheduledAt: string;
  totalBuyNotional: number;
  totalSellNotional: number;
  estimatedPacingSeconds: number;
  strategyContributions: IntentContribution[];
  targetRows: IntentTargetRow[];
  riskSnapshot: IntentRiskSnapshot;
  children: IntentChildOrder[];
  message?: string;
  brokerReceipt?: ExecutionResult;
  /**
   * The desktop host process under which the batch was stored (its instance id, as the host tells
   * it), when the page knew it. The host can say only of its own process that it never received a
   * batch's execution.
   */
  hostInstance?: string;
};

// Run outcomes.

export type RunOutcomeStatus = "blocked" | "no_trade" | "preparing" | "submitted" | "skipped";

export type RunOutcome = {
  id: string;
  brokerType: BrokerType;
  boundaryIds: string[];
  strategyIds: string[];
  gateIds?: string[];
  status: RunOutcomeStatus;
  recordedAt: string;
  message: string;
};

// Strategy run logs.

export const runLogKinds = [
  "app_started",
  "strategy_added",
  "allocation_changed",
  "schedule_changed",
  "strategy_paused",
  "strategy_resumed",
  "strategy_removed",
  "signal_refresh_started",
  "signal_received",
  "signal_failed",
  "signal_batch_failed",
  "quote_recovery_started",
  "quote_recovery_succeeded",
  "quote_recovery_degraded",
  "execution_plan_ready",
  "execution_blocked",
  "execution_no_trade",
  "order_submitted",
  "order_status",
  "execution_completed",
  "execution_failed",
  "execution_unresolved",
] as const;

export type RunLogKind = (typeof runLogKinds)[number];
export type RunLogLevel = "info" | "success" | "warn" | "error";
export type RunLogDetails = Record<string, string | number | boolean>;

export interface StrategyRunLog {
  id: string;
  strategyId: string;
  brokerType: BrokerType;
  at: string;
  type: RunLogKind;
  level: RunLogLevel;
  details: RunLogDetails;
  executionIntentId?: string;
}

// The audit log.

export type AuditLevel = "info" | "warn" | "error";

export interface AuditEvent {
  id: string;
  at: string;
  level: AuditLevel;
  message: string;
}

// Symbol ownership.

export type SymbolOwnershipStatus = "managed" | "manual" | "review_required";

export type SymbolOwnership = {
  symbol: string;
  status: SymbolOwnershipStatus;
  updatedAt?: string;
  legacyPreservedQuantity?: number;
};
