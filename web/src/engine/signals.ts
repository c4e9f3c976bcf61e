// Signed execution signals: the canonical text the service signs, the page's own checks of every
// signal before it is kept, the trusted signing keys, and the deadline-bounded read of signals.

import { buildChannel } from "../config";
import { verifyEd25519 } from "./ed25519";
import { parseInstant } from "./time";
import { isRecord, jsonQuote, readNestedMap } from "./values";
import type { ExecutionSignal, SignedExecutionSignal, SignedTargetPosition } from "./model";

/** Key id to the standard base64 text of a 32-byte Ed25519 public key. */
export type TrustedSignalKeys = Readonly<Record<string, string>>;

export class SignalVerificationError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SignalVerificationError";
  }
}

export const safeReadDeadlineMessage = "The signed execution window expired before the signal could be read.";
export const invalidDeadlineMessage = "The signed execution-window deadline is invalid.";

export class SafeReadDeadlineError extends Error {
  constructor(message: string = safeReadDeadlineMessage) {
    super(message);
    this.name = "SafeReadDeadlineError";
  }
}

export const signalVerificationMessages = {
  unsupportedAlgorithm: "Unsupported execution signal signature algorithm.",
  unknownKey: "Execution signal was signed by an unknown key.",
  hashMismatch: "Execution signal payload hash does not match its content.",
  invalidSignature: "Execution signal signature is invalid.",
  malformed: "Execution signal is malformed.",
} as const;

const v2SignedFields = [
  "signal_id",
  "strategy_id",
  "signal_version",
  "market",
  "target_mode",
  "target_positions",
  "cash_weight",
  "allowed_instruments",
  "policy_hash",
  "source_updated_at",
  "effective_at",
  "expires_at",
] as const;

const v3LifecycleFields = [
  "signal_phase",
  "market_session_date",
  "data_cutoff_at",
  "execution_profile",
  "execution_window_start",
  "execution_window_end",
  "market_snapshot_hash",
  "strategy_release_sha",
  "supersedes_signal_id",
] as const;

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

function has(record: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(record, key) && (record as Record<string, unknown>)[key] !== undefined;
}

/** The signed members of a signal: the version-2 fields, and the lifecycle fields from version 3 on. */
export function signedSignalFields(signal: SignedExecutionSignal): Record<string, unknown> {
  const source = signal as unknown as Record<string, unknown>;
  const version = source.signal_version;
  const names: readonly string[] =
    typeof version === "number" && version >= 3 ? [...v2SignedFields, ...v3LifecycleFields] : v2SignedFields;
  const picked: Record<string, unknown> = {};
  for (const name of names) {
    if (has(source, name)) picked[name] = source[name];
  }
  return picked;
}

function compareCodePoints(a: string, b: string): number {
  const left = Array.from(a);
  const right = Array.from(b);
  const length = Math.min(left.length, right.length);
  for (let i = 0; i < length; i += 1) {
    const difference = (left[i].codePointAt(0) ?? 0) - (right[i].codePointAt(0) ?? 0);
    if (difference !== 0) return difference;
  }
  return left.length - right.length;
}

function canonicalNumber(value: number): string {
  if (!Number.isFinite(value)) throw new TypeError("non-finite number in a signed payload");
  // The language's shortest round-trip form is the one the canonicalization scheme prescribes.
  return Object.is(value, -0) ? "0" : String(value);
}

function canonicalJson(value: unknown): string {
  if (value === null) return "null";
  if (typeof value === "boolean") return value ? "true" : "false";
  if (typeof value === "number") return canonicalNumber(value);
  if (typeof value === "string") return jsonQuote(value);
  if (Array.isArray(value)) return `[${value.map((item) => canonicalJson(item)).join(",")}]`;
  if (isRecord(value)) {
    const keys = Object.keys(value)
      .filter((key) => value[key] !== undefined)
      .sort(compareCodePoints);
    return `{${keys.map((key) => `${jsonQuote(key)}:${canonicalJson(value[key])}`).join(",")}}`;
  }
  throw new TypeError("value cannot be written in a signed payload");
}

/** The canonical text of a signal's signed fields: the bytes that are hashed, signed and sent on. */
export function canonicalSignalPayload(signal: SignedExecutionSignal): string {
  return canonicalJson(signedSignalFields(signal) as Json);
}

/** SHA-256 of the UTF-8 bytes of a text, as 64 lowercase hexadecimal digits. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

const base64Pattern = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The bytes of a standard base64 text ("+" and "/", "=" padding); throws on anything else. */
export function base64ToBytes(text: string): Uint8Array {
  if (typeof text !== "string" || !base64Pattern.test(text)) throw new TypeError("text is not base64");
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * The trusted key table from its JSON text: entries with a non-blank id and a non-blank text value
 * whose id suits the build channel (a staging build keeps only ids containing "staging", any other
 * build only ids without it). Empty or unreadable text gives an empty table. The table is frozen.
 */
export function loadTrustedSignalKeys(jsonText: string, buildChannel: string): TrustedSignalKeys {
  const keys: Record<string, string> = {};
  const text = typeof jsonText === "string" ? jsonText.trim() : "";
  if (text) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
    if (isRecord(parsed)) {
      const staging = buildChannel === "staging";
      for (const [id, value] of Object.entries(parsed)) {
        if (!id.trim() || typeof value !== "string" || !value.trim()) continue;
        if (id.includes("staging") !== staging) continue;
        keys[id] = value;
      }
    }
  }
  return Object.freeze(keys);
}

/**
 * The key table the page ships with. The service's production key ids and public keys are a build
 * setting; a build that does not name them trusts no key, and every signal is refused with the
 * unknown-key message, as the host's default table does.
 */
export const builtInTrustedSignalKeysJson = "";

/** The key table text of a build: the build input when it is given, else the built-in text. */
export function trustedSignalKeysSource(buildInput: string | undefined): string {
  return typeof buildInput === "string" && buildInput.trim() ? buildInput : builtInTrustedSignalKeysJson;
}

function trustedKeysBuildInput(): string | undefined {
  try {
    return import.meta.env?.VITE_KESTROVA_TRUSTED_SIGNING_KEYS;
  } catch {
    return undefined;
  }
}

/** The page's trusted signing keys, made once when the page loads, for the page's build channel. */
export const trustedSignalKeys: TrustedSignalKeys = loadTrustedSignalKeys(
  trustedSignalKeysSource(trustedKeysBuildInput()),
  buildChannel,
);

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

/** The first failed lifecycle rule of a signal, or null when it passes. */
export function checkSignalLifecycle(signal: SignedExecutionSignal): string | null {
  const source = signal as unknown as Record<string, unknown>;
  const version = source.signal_version;
  if (typeof version !== "number" || (version !== 2 && version !== 3)) return "signal version is unsupported";
  if (version === 2) return null;
  const required = ["data_cutoff_at", "execution_profile", "market_session_date", "market_snapshot_hash", "signal_phase", "strategy_release_sha"];
  if (required.some((name) => !nonEmptyText(source[name])) || !has(source, "supersedes_signal_id")) {
    return "v3 signal lifecycle fields are incomplete";
  }
  const cutoff = parseInstant(source.data_cutoff_at);
  const effective = parseInstant(source.effective_at);
  const expires = parseInstant(source.expires_at);
  if (cutoff === null || effective === null || expires === null || cutoff > effective || effective >= expires) {
    return "v3 signal lifecycle times are invalid";
  }
  const phase = source.signal_phase;
  if (phase === "pre_close") {
    const start = parseInstant(source.execution_window_start);
    const end = parseInstant(source.execution_window_end);
    if (start === null || end === null || start < effective || end <= start || expires > end) {
      return "v3 pre-close execution window is invalid";
    }
    return null;
  }
  if (phase === "close_final" || phase === "reconciled") {
    if (source.execution_window_start !== null || source.execution_window_end !== null) {
      return "v3 final signals must not carry an execution window";
    }
    return null;
  }
  return "v3 signal phase is invalid";
}

function canonicalSymbol(text: string): string {
  return text.trim().toUpperCase();
}

/** The first failed target or allowlist rule of a signal, or null when it passes. */
export function checkSignalTargets(signal: SignedExecutionSignal): string | null {
  const source = signal as unknown as Record<string, unknown>;
  const allowlist = source.allowed_instruments;
  if (!Array.isArray(allowlist)) return "signal instrument allowlist is not canonical";
  if (allowlist.length === 0) return "signal instrument allowlist is empty";
  const allowed = new Set<string>();
  for (const entry of allowlist) {
    if (typeof entry !== "string") return "signal instrument allowlist is not canonical";
    const canonical = canonicalSymbol(entry);
    if (!canonical || entry !== canonical || canonical === "CASH" || allowed.has(entry)) {
      return "signal instrument allowlist is not canonical";
    }
    allowed.add(entry);
  }
  const targets = source.target_positions;
  if (!Array.isArray(targets)) return "signal target positions are invalid";
  const seen = new Set<string>();
  for (const target of targets) {
    if (!isRecord(target) || typeof target.symbol !== "string") return "signal target positions are invalid";
    const symbol = target.symbol;
    const canonical = canonicalSymbol(symbol);
    const weight = target.weight;
    if (
      seen.has(canonical) ||
      !symbol ||
      symbol !== canonical ||
      canonical === "CASH" ||
      !allowed.has(symbol) ||
      typeof weight !== "number" ||
      !Number.isFinite(weight) ||
      weight <= 0 ||
      weight > 1
    ) {
      return "signal target positions are invalid";
    }
    seen.add(canonical);
  }
  const cash = source.cash_weight;
  if (typeof cash !== "number" || !Number.isFinite(cash) || cash < 0 || cash > 1) return "signal cash weight is invalid";
  let total = cash;
  for (const target of targets as SignedTargetPosition[]) total += target.weight;
  if (Math.abs(total - 1) > 0.000001) return "signal target and cash weights do not total one";
  if (source.target_mode === "cash") {
    if (targets.length > 0 || cash !== 1) return "cash signal contains invested positions";
  } else if (targets.length === 0) {
    return "positions signal has no target positions";
  }
  return null;
}

async function signatureHolds(signatureText: unknown, message: string, publicKeyText: string): Promise<boolean> {
  try {
    if (typeof signatureText !== "string") return false;
    const signature = base64ToBytes(signatureText);
    const publicKey = base64ToBytes(publicKeyText);
    if (signature.length !== 64 || publicKey.length !== 32) return false;
    return await verifyEd25519(signature, new TextEncoder().encode(message), publicKey);
  } catch {
    return false;
  }
}

async function verifySignal(signal: SignedExecutionSignal, keys: TrustedSignalKeys): Promise<void> {
  if (!isRecord(signal)) throw new SignalVerificationError(signalVerificationMessages.malformed);
  const lifecycle = checkSignalLifecycle(signal);
  if (lifecycle) throw new SignalVerificationError(lifecycle);
  const signature = (signal as unknown as Record<string, unknown>).signature;
  if (!isRecord(signature) || signature.algorithm !== "Ed25519") {
    throw new SignalVerificationError(signalVerificationMessages.unsupportedAlgorithm);
  }
  const keyId = signature.key_id;
  if (typeof keyId !== "string" || !Object.prototype.hasOwnProperty.call(keys, keyId)) {
    throw new SignalVerificationError(signalVerificationMessages.unknownKey);
  }
  const payload = canonicalSignalPayload(signal);
  const payloadHash = (signal as unknown as Record<string, unknown>).payload_hash;
  if (typeof payloadHash !== "string" || (await sha256Hex(payload)) !== payloadHash.toLowerCase()) {
    throw new SignalVerificationError(signalVerificationMessages.hashMismatch);
  }
  if (!(await signatureHolds(signature.value, payload, keys[keyId]))) {
    throw new SignalVerificationError(signalVerificationMessages.invalidSignature);
  }
  const targets = checkSignalTargets(signal);
  if (targets) throw new SignalVerificationError(targets);
}

/**
 * Checks one signal: lifecycle, algorithm, trusted key, payload hash, Ed25519 signature, targets.
 * Fails with a SignalVerificationError carrying the message of the first failed check.
 */
export async function verifyExecutionSignal(
  signal: SignedExecutionSignal,
  keys: TrustedSignalKeys = trustedSignalKeys,
): Promise<void> {
  try {
    await verifySignal(signal, keys);
  } catch (error) {
    if (error instanceof SignalVerificationError) throw error;
    throw new SignalVerificationError(signalVerificationMessages.malformed);
  }
}

/** Verifies a signal and returns the page's record of it. */
export async function toExecutionSignal(
  signal: SignedExecutionSignal,
  keys: TrustedSignalKeys = trustedSignalKeys,
): Promise<ExecutionSignal> {
  await verifyExecutionSignal(signal, keys);
  const source = signal as unknown as Record<string, unknown>;
  const result: ExecutionSignal = {
    signalId: signal.signal_id,
    strategyId: signal.strategy_id,
    signalVersion: signal.signal_version,
    sourceUpdatedAt: signal.source_updated_at,
    effectiveAt: signal.effective_at,
    expiresAt: signal.expires_at,
    market: signal.market,
    targetMode: signal.target_mode,
    targetPositions: signal.target_positions,
    cashWeight: signal.cash_weight,
    allowedInstruments: signal.allowed_instruments,
    policyHash: signal.policy_hash,
    payloadHash: signal.payload_hash,
    signatureAlgorithm: "Ed25519",
    signatureKeyId: signal.signature.key_id,
    signature: signal.signature.value,
    signatureVerified: true,
    revoked: false,
  };
  const whenText: [keyof ExecutionSignal, string][] = [
    ["signalPhase", "signal_phase"],
    ["marketSessionDate", "market_session_date"],
    ["dataCutoffAt", "data_cutoff_at"],
    ["strategyReleaseSha", "strategy_release_sha"],
    ["marketSnapshotHash", "market_snapshot_hash"],
    ["executionProfile", "execution_profile"],
  ];
  for (const [to, from] of whenText) {
    if (nonEmptyText(source[from])) (result as unknown as Record<string, unknown>)[to] = source[from];
  }
  const whenPresent: [keyof ExecutionSignal, string][] = [
    ["executionWindowStart", "execution_window_start"],
    ["executionWindowEnd", "execution_window_end"],
    ["supersedesSignalId", "supersedes_signal_id"],
  ];
  for (const [to, from] of whenPresent) {
    if (has(source, from)) (result as unknown as Record<string, unknown>)[to] = source[from];
  }
  return result;
}

function isAdoptedSignalRecord(value: unknown): value is Record<string, unknown> {
  if (!isRecord(value)) return false;
  return (
    (value.signalVersion === 2 || value.signalVersion === 3) &&
    (value.targetMode === "cash" || value.targetMode === "positions") &&
    typeof value.cashWeight === "number" &&
    Number.isFinite(value.cashWeight) &&
    Array.isArray(value.targetPositions) &&
    Array.isArray(value.allowedInstruments)
  );
}

/**
 * The adopted signals of a stored workspace, per broker: the entries of a readable layout, each
 * marked as not verified, so that none is traded on before a refresh has verified it again.
 */
export function normalizeAdoptedSignals(stored: unknown): Record<string, Record<string, ExecutionSignal>> {
  return readNestedMap(stored, (signal) =>
    isAdoptedSignalRecord(signal) ? { ...(signal as unknown as ExecutionSignal), signatureVerified: false } : undefined,
  );
}

/** The signal a map holds for a strategy; undefined when it holds none (inherited keys never count). */
export function signalFor(
  signals: Readonly<Record<string, ExecutionSignal | null | undefined>> | null | undefined,
  strategyId: string,
): ExecutionSignal | undefined {
  if (!signals || !Object.prototype.hasOwnProperty.call(signals, strategyId)) return undefined;
  return signals[strategyId] ?? undefined;
}

export interface ReadBeforeDeadlineOptions<T> {
  /** Instant text of the deadline. */
  deadlineAt: string;
  /** One attempt; given the attempt number counted from 0. */
  operation: (attempt: number) => Promise<T>;
  shouldRetryError: (error: unknown) => boolean;
  shouldRetryValue: (value: T) => boolean;
}

/** Clock, sleep and randomness of the deadline-bounded read (the local clock by default). */
export interface ReadBeforeDeadlineDeps {
  now: () => number;
  sleep: (ms: number) => Promise<void>;
  random: () => number;
}

const defaultReadDeps: ReadBeforeDeadlineDeps = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  random: () => Math.random(),
};

const readWaits = [0, 1000, 2000, 4000, 8000];

/**
 * Runs an operation up to five times, waiting 0, 1, 2, 4 and 8 s (plus up to 249 ms of jitter)
 * between attempts, and never past the deadline: a value that arrives after it is dropped.
 */
export async function readBeforeDeadline<T>(
  options: ReadBeforeDeadlineOptions<T>,
  deps: ReadBeforeDeadlineDeps = defaultReadDeps,
): Promise<T> {
  const deadline = parseInstant(options.deadlineAt);
  if (deadline === null) throw new SafeReadDeadlineError(invalidDeadlineMessage);
  let lastFailed = false;
  let lastError: unknown;
  let hasValue = false;
  let latestValue: T | undefined;
  for (let attempt = 0; attempt < readWaits.length; attempt += 1) {
    const wait = readWaits[attempt] === 0 ? 0 : readWaits[attempt] + Math.floor(deps.random() * 250);
    if (deps.now() + wait >= deadline) break;
    if (wait > 0) {
      await deps.sleep(wait);
      if (deps.now() >= deadline) break;
    }
    let value: T;
    try {
      value = await options.operation(attempt);
    } catch (error) {
      if (error instanceof SafeReadDeadlineError || !options.shouldRetryError(error)) throw error;
      lastFailed = true;
      lastError = error;
      continue;
    }
    if (deps.now() >= deadline) throw new SafeReadDeadlineError();
    if (!options.shouldRetryValue(value)) return value;
    lastFailed = false;
    hasValue = true;
    latestValue = value;
  }
  if (lastFailed) throw lastError;
  if (hasValue) return latestValue as T;
  throw new SafeReadDeadlineError();
}
