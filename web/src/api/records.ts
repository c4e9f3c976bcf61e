// Service records and the page records made from them.

export interface ServiceKillSwitch {
  disabled: boolean;
  disabledStrategyIds: string[];
  revokedSignalIds: string[];
  minClientVersion: string;
  serverTime: string;
}

export interface KillSwitchState {
  globalExecutionDisabled: boolean;
  disabledStrategyIds: string[];
  revokedSignalIds: string[];
  minClientVersion: string;
  checkedAt: string;
}

export interface BootstrapInfo {
  userId: string;
  userEmail: string;
  clientId: string;
  minClientVersion: string;
  executionEnabled: boolean;
  killSwitch: KillSwitchState;
  serverTime: string;
}

export type AccessSource = "platform_membership" | "strategy_access" | "public_research";

export interface DesktopStrategy {
  id: string;
  name: string;
  market: string;
  accessSource: AccessSource;
  executionAvailable: boolean;
  reasonCode?: string;
}

export interface PublicStrategy {
  accessLevel: string;
  benchmarkLabel: string;
  cagr: number;
  calmar: number;
  category: string;
  difficulty: string;
  id: string;
  market: string;
  maxDrawdown: number;
  name: string;
  publishedAt: string;
  riskLevel: string;
  sharpe: number;
  sourceUpdatedAt: string;
  status: string;
  summary: string;
}

export interface StrategyHolding {
  action: string;
  date: string;
  note: string | null;
  positions: { asset: string; weight: number }[];
  releasedAt: string;
  releaseLabel: string;
  selectedAsset: string;
  targetWeight: number;
}

export interface SeriesPoint {
  date: string;
  equityValue: number;
  benchmarkValue: number | null;
  drawdownValue: number;
}

export interface StrategyResearch {
  access: string;
  chartHoldings: StrategyHolding[];
  currentHolding: StrategyHolding | null;
  generatedAt: string;
  prediction: StrategyHolding | null;
  recentHoldings: StrategyHolding[];
  series: SeriesPoint[];
}

export interface SignedExecutionSignal {
  signal_id: string;
  strategy_id: string;
  signal_version: number;
  market: string;
  target_mode: string;
  target_positions: { symbol: string; weight: number }[];
  cash_weight: number;
  allowed_instruments: string[];
  policy_hash: string;
  source_updated_at: string;
  effective_at: string;
  expires_at: string;
  payload_hash: string;
  signature: { algorithm: string; key_id: string; value: string };
  signal_phase?: string | null;
  market_session_date?: string | null;
  data_cutoff_at?: string | null;
  execution_window_start?: string | null;
  execution_window_end?: string | null;
  strategy_release_sha?: string | null;
  market_snapshot_hash?: string | null;
  execution_profile?: string | null;
  supersedes_signal_id?: string | null;
  [field: string]: unknown;
}

export interface ExecutionSignal {
  signalId: string;
  strategyId: string;
  signalVersion: number;
  sourceUpdatedAt: string;
  effectiveAt: string;
  expiresAt: string;
  market: string;
  targetMode: string;
  targetPositions: { symbol: string; weight: number }[];
  cashWeight: number;
  allowedInstruments: string[];
  policyHash: string;
  payloadHash: string;
  signalPhase?: string;
  marketSessionDate?: string;
  dataCutoffAt?: string;
  strategyReleaseSha?: string;
  marketSnapshotHash?: string;
  executionProfile?: string;
  executionWindowStart?: string | null;
  executionWindowEnd?: string | null;
  supersedesSignalId?: string | null;
  signatureAlgorithm: "Ed25519";
  signatureKeyId: string;
  signature: string;
  signatureVerified: boolean;
  revoked: boolean;
}

export interface ExecutionContextItem {
  asOf?: string;
  mode: "none" | "as_of" | "latest";
  signalPreference: "tail" | "completed";
  strategyId: string;
}

export interface ExecutionContextResult {
  strategyId: string;
  activeSignal?: ExecutionSignal;
  latestSignal?: ExecutionSignal;
  issue?: { message: string; status: number };
}

export interface ExecutionAuthorization {
  payload: string;
  payloadHash: string;
  signature: string;
  signatureAlgorithm: string;
  signatureKeyId: string;
}

export interface ExecutionContextResponse {
  results: ExecutionContextResult[];
  killSwitch: KillSwitchState;
  executionAuthorization?: ExecutionAuthorization;
}

export interface ServiceExecutionContextResponse {
  results: {
    strategyId: string;
    activeSignal?: SignedExecutionSignal;
    latestSignal?: SignedExecutionSignal;
    issue?: { reason: string; status: number };
  }[];
  killSwitch: ServiceKillSwitch;
  executionAuthorization?: { payload: string; payload_hash: string; signature: { algorithm: string; key_id: string; value: string } };
}

export interface DeviceAuthorization {
  deviceCode: string;
  userCode: string;
  verificationUriComplete: string;
  expiresAt: string;
  intervalSeconds: number;
}

export interface DesktopSession {
  accessToken: string;
  expiresAt: string;
  user: { id: string; email?: string; [field: string]: unknown };
}

export type DevicePollResult = { status: "pending" } | { status: "approved"; session: DesktopSession };

// ---- Mapping -------------------------------------------------------------------------------------

export const executableMarkets = ["US", "US_ETF"];

export function isExecutableMarket(market: unknown): boolean {
  return typeof market === "string" && executableMarkets.includes(market.trim().toUpperCase());
}

export function toKillSwitchState(killSwitch: ServiceKillSwitch): KillSwitchState {
  return {
    globalExecutionDisabled: killSwitch.disabled,
    disabledStrategyIds: killSwitch.disabledStrategyIds,
    revokedSignalIds: killSwitch.revokedSignalIds,
    minClientVersion: killSwitch.minClientVersion,
    checkedAt: killSwitch.serverTime,
  };
}

export function toBootstrapInfo(body: { user: { id: string; email?: string }; killSwitch: ServiceKillSwitch }): BootstrapInfo {
  return {
    userId: body.user.id,
    userEmail: body.user.email ?? "desktop-user",
    clientId: "server-authenticated-client",
    minClientVersion: body.killSwitch.minClientVersion,
    executionEnabled: !body.killSwitch.disabled,
    killSwitch: toKillSwitchState(body.killSwitch),
    serverTime: body.killSwitch.serverTime,
  };
}

export function toDesktopStrategy(record: {
  id: string;
  name: string;
  market: string;
  accessSource: AccessSource;
  executionAvailable: boolean;
  executionUnavailableReason?: string;
}): DesktopStrategy {
  const strategy: DesktopStrategy = {
    id: record.id,
    name: record.name,
    market: record.market,
    accessSource: record.accessSource,
    executionAvailable: record.executionAvailable,
  };
  if (record.executionUnavailableReason !== undefined && record.executionUnavailableReason !== null) {
    strategy.reasonCode = record.executionUnavailableReason;
  }
  return strategy;
}

const publicStrategyFields = [
  "accessLevel",
  "benchmarkLabel",
  "cagr",
  "calmar",
  "category",
  "difficulty",
  "id",
  "market",
  "maxDrawdown",
  "name",
  "publishedAt",
  "riskLevel",
  "sharpe",
  "sourceUpdatedAt",
  "status",
  "summary",
] as const;

export function toPublicStrategy(record: Record<string, unknown>): PublicStrategy {
  const result: Record<string, unknown> = {};
  for (const field of publicStrategyFields) result[field] = record[field];
  return result as unknown as PublicStrategy;
}

export function toStrategyResearch(record: Record<string, unknown>): StrategyResearch {
  return {
    access: record.access as string,
    chartHoldings: record.chartHoldings as StrategyHolding[],
    currentHolding: (record.currentHolding ?? null) as StrategyHolding | null,
    generatedAt: record.generatedAt as string,
    prediction: (record.prediction ?? null) as StrategyHolding | null,
    recentHoldings: record.recentHoldings as StrategyHolding[],
    series: record.series as SeriesPoint[],
  };
}

/** Maps a signal that the engine's verifier has accepted. */
export function toExecutionSignal(signed: SignedExecutionSignal): ExecutionSignal {
  const signal: ExecutionSignal = {
    signalId: signed.signal_id,
    strategyId: signed.strategy_id,
    signalVersion: signed.signal_version,
    sourceUpdatedAt: signed.source_updated_at,
    effectiveAt: signed.effective_at,
    expiresAt: signed.expires_at,
    market: signed.market,
    targetMode: signed.target_mode,
    targetPositions: signed.target_positions,
    cashWeight: signed.cash_weight,
    allowedInstruments: signed.allowed_instruments,
    policyHash: signed.policy_hash,
    payloadHash: signed.payload_hash,
    signatureAlgorithm: "Ed25519",
    signatureKeyId: signed.signature.key_id,
    signature: signed.signature.value,
    signatureVerified: true,
    revoked: false,
  };
  const copyIfText = (from: keyof SignedExecutionSignal, to: keyof ExecutionSignal) => {
    const value = signed[from];
    if (typeof value === "string" && value !== "") (signal as unknown as Record<string, unknown>)[to] = value;
  };
  copyIfText("signal_phase", "signalPhase");
  copyIfText("market_session_date", "marketSessionDate");
  copyIfText("data_cutoff_at", "dataCutoffAt");
  copyIfText("strategy_release_sha", "strategyReleaseSha");
  copyIfText("market_snapshot_hash", "marketSnapshotHash");
  copyIfText("execution_profile", "executionProfile");
  if ("execution_window_start" in signed) signal.executionWindowStart = signed.execution_window_start ?? null;
  if ("execution_window_end" in signed) signal.executionWindowEnd = signed.execution_window_end ?? null;
  if ("supersedes_signal_id" in signed) signal.supersedesSignalId = signed.supersedes_signal_id ?? null;
  return signal;
}
