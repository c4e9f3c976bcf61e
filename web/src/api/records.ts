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

export type { ExecutionSignal, SignedExecutionSignal } from "../engine";
import type { ExecutionSignal, SignedExecutionSignal } from "../engine";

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
