// What the engine needs of the page around it: the service client's two calls and its error type,
// the page's storage, clocks, build constants and texts. The page wires the real implementations;
// tests use the fakes in ../testing/fakes.

import type { ExecutionSignal, Locale } from "../model";

export type SignalMode = "none" | "as_of" | "latest";

/** One strategy of an execution-context request. */
export interface ExecutionContextItem {
  /** Only with mode "as_of": the boundary whose signal is asked for. */
  asOf?: string;
  mode: SignalMode;
  signalPreference: "tail" | "completed";
  strategyId: string;
}

/** The service's signed authorization of an execution, as the client maps it. The page does not verify it. */
export interface ExecutionAuthorization {
  payload: string;
  payloadHash: string;
  signature: string;
  signatureAlgorithm: string;
  signatureKeyId: string;
}

export interface KillSwitchState {
  globalExecutionDisabled: boolean;
  disabledStrategyIds: string[];
  revokedSignalIds: string[];
  minClientVersion: string;
  /** The service's time of the answer. */
  checkedAt: string;
}

export interface SignalIssue {
  message: string;
  status?: number;
}

/** One strategy's result in an execution-context answer; every signal in it has been verified. */
export interface ExecutionContextResult {
  strategyId: string;
  issue?: SignalIssue;
  activeSignal?: ExecutionSignal;
  latestSignal?: ExecutionSignal;
}

export interface ExecutionContextAnswer {
  executionAuthorization?: ExecutionAuthorization;
  killSwitch: KillSwitchState;
  results: ExecutionContextResult[];
}

export interface ExecutionContextOptions {
  accountHash?: string;
  /** With a deadline the client reads through the deadline-bounded retry. */
  deadlineAt?: string;
}

/** The desktop API client's calls that the engine makes. */
export interface ServiceClientPort {
  executionContext(items: ExecutionContextItem[], options?: ExecutionContextOptions): Promise<ExecutionContextAnswer>;
  killSwitch(): Promise<KillSwitchState>;
}

/**
 * The service client's error, the one class of it for the page and the engine. Errors are also
 * recognised by their name and numeric status, so an error of the same shape made elsewhere is read
 * alike.
 */
export class KestrovaApiError extends Error {
  override readonly name = "KestrovaApiError";
  /** The HTTP status, or 408 / 503 for a transport failure. */
  readonly status: number;
  /** The service's `X-ZRK-Request-ID`, when it sent one. */
  readonly requestId: string | null;
  /** Status code of the service's answer; null for time-outs and transport failures. */
  readonly responseStatus: number | null;

  constructor(message: string, status: number, requestId: string | null = null, responseStatus: number | null = status) {
    super(requestId ? `${message} [request ${requestId}]` : message);
    this.status = status;
    this.requestId = requestId;
    this.responseStatus = responseStatus;
  }

  /** A failure of the transport (time-out, interrupted body, deadline): responseStatus is null. */
  static transport(message: string, status: number, requestId: string | null = null): KestrovaApiError {
    return new KestrovaApiError(message, status, requestId, null);
  }
}

/** True for the service client's error. */
export function isKestrovaApiError(error: unknown): error is KestrovaApiError {
  return error instanceof KestrovaApiError || (error instanceof Error && error.name === "KestrovaApiError" && typeof (error as { status?: unknown }).status === "number");
}

/** True for service statuses worth another attempt. */
export function isRetryableStatus(status: number): boolean {
  return status === 404 || status === 408 || status === 425 || status === 429 || status >= 500;
}

/** True for a retryable service error and for every error that is not a service error. */
export function isRetryableError(error: unknown): boolean {
  return isKestrovaApiError(error) ? isRetryableStatus(error.status) : true;
}

/** True for a service error with status 401: the session has ended. */
export function isUnauthorized(error: unknown): boolean {
  return isKestrovaApiError(error) && error.status === 401;
}

/** The message of an error; a non-blank text itself; else "Desktop API unavailable.". */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string" && error.trim()) return error;
  return "Desktop API unavailable.";
}

/** The page's persistent text store (the web view's local storage). */
export interface KeyValueStore {
  getItem(key: string): string | null;
  /** Throws when the store refuses the write (for example when it is full). */
  setItem(key: string, value: string): void;
}

/** The page's local clock. */
export interface Clock {
  /** Milliseconds since 1970-01-01 UTC. */
  now(): number;
}

export const systemClock: Clock = { now: () => Date.now() };

/** Build constants of the page. */
export interface BuildConstants {
  desktopClientVersion: string;
  /** "production" in the released build, "staging" in a staging build. */
  buildChannel: string;
}

/** Where the page reports failures that only a developer reads. */
export interface DeveloperConsole {
  error(message: string, cause?: unknown): void;
}

export const browserConsole: DeveloperConsole = {
  error: (message, cause) => console.error(message, cause),
};

/** Audit texts of the page's text table that the engine writes. */
export interface AuditMessages {
  fetchedSignals(done: number, total: number): string;
  enabledStrategy(strategyId: string): string;
  disabledStrategy(strategyId: string): string;
  clearedIntents: string;
}

export const auditMessages: Readonly<Record<Locale, AuditMessages>> = {
  "zh-CN": {
    fetchedSignals: (done, total) => `已更新策略状态 ${done}/${total}`,
    enabledStrategy: (id) => `已启用策略 ${id}`,
    disabledStrategy: (id) => `已停用策略 ${id}`,
    clearedIntents: "已清除本地已完成执行记录",
  },
  en: {
    fetchedSignals: (done, total) => `Refreshed strategy states ${done}/${total}`,
    enabledStrategy: (id) => `Enabled strategy ${id}`,
    disabledStrategy: (id) => `Disabled strategy ${id}`,
    clearedIntents: "Cleared completed local execution records",
  },
};

/** The signed-in user's bootstrap answer, as far as the engine reads it. */
export interface BootstrapInfo {
  userId: string;
}

/** A strategy of the user's service list, as far as the engine reads it. */
export interface DesktopStrategy {
  id: string;
  name: string;
  market?: string;
  accessSource?: string;
  executionAvailable: boolean;
  reasonCode?: string | null;
}

export interface DesktopNotification {
  title: string;
  body: string;
}

/** Desktop notifications through the window shell; false outside it or without permission. */
export interface NotificationPort {
  show(notification: DesktopNotification): Promise<boolean>;
}
