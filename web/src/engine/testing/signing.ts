// Test-only signing: a fixed Ed25519 key pair whose secret half exists only here, for tests that need
// signals the engine accepts. Test builds of the page name the public half as their trusted key.

import { getPublicKeyAsync, signAsync } from "@noble/ed25519";
import { canonicalSignalPayload, loadTrustedSignalKeys, sha256Hex } from "../signals";
import type { SignedExecutionSignal } from "../model";

export const testSigningKeyId = "signals-test-202601";

/** Secret key of the test pair (32 bytes, hexadecimal). Never used outside tests. */
export const testSigningSecretKeyHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

function hexToBytes(hex: string): Uint8Array {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return bytes;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export async function testPublicKeyBase64(): Promise<string> {
  return bytesToBase64(await getPublicKeyAsync(hexToBytes(testSigningSecretKeyHex)));
}

/** The key table JSON text a test build passes to the page. */
export async function testTrustedKeysJson(): Promise<string> {
  return JSON.stringify({ [testSigningKeyId]: await testPublicKeyBase64() });
}

export async function testTrustedKeys() {
  return loadTrustedSignalKeys(await testTrustedKeysJson(), "production");
}

export type UnsignedSignal = Omit<SignedExecutionSignal, "payload_hash" | "signature">;

/** Signs a signal's canonical text with the test key; `keyId` names the key in the signature. */
export async function signTestSignal(fields: UnsignedSignal, keyId: string = testSigningKeyId): Promise<SignedExecutionSignal> {
  const unsigned = { ...fields } as SignedExecutionSignal;
  const payload = canonicalSignalPayload(unsigned);
  const signature = await signAsync(new TextEncoder().encode(payload), hexToBytes(testSigningSecretKeyHex));
  return {
    ...unsigned,
    payload_hash: await sha256Hex(payload),
    signature: { algorithm: "Ed25519", key_id: keyId, value: bytesToBase64(signature) },
  };
}

/** A valid version-3 pre-close signal of one strategy; fields may be overridden. */
export function sampleV3Signal(overrides: Partial<UnsignedSignal> = {}): UnsignedSignal {
  return {
    signal_id: "sig_alpha_20260302_preclose",
    strategy_id: "alpha",
    signal_version: 3,
    market: "US_ETF",
    target_mode: "positions",
    target_positions: [
      { symbol: "SPY", weight: 0.6 },
      { symbol: "TLT", weight: 0.35 },
    ],
    cash_weight: 0.05,
    allowed_instruments: ["SPY", "TLT", "SHV"],
    policy_hash: "policy_5f1c",
    source_updated_at: "2026-03-02T20:40:00Z",
    effective_at: "2026-03-02T20:50:00Z",
    expires_at: "2026-03-02T21:00:00Z",
    signal_phase: "pre_close",
    market_session_date: "2026-03-02",
    data_cutoff_at: "2026-03-02T20:45:00Z",
    execution_profile: "ibkr_preclose_protected_v1",
    execution_window_start: "2026-03-02T20:50:00Z",
    execution_window_end: "2026-03-02T21:00:00Z",
    market_snapshot_hash: "snap_91ab",
    strategy_release_sha: "3e1f9a0",
    supersedes_signal_id: null,
    ...overrides,
  };
}

/** A valid version-2 signal. */
export function sampleV2Signal(overrides: Partial<UnsignedSignal> = {}): UnsignedSignal {
  return {
    signal_id: "sig_beta_20260302",
    strategy_id: "beta",
    signal_version: 2,
    market: "US_ETF",
    target_mode: "positions",
    target_positions: [{ symbol: "QQQ", weight: 1 }],
    cash_weight: 0,
    allowed_instruments: ["QQQ"],
    policy_hash: "policy_77aa",
    source_updated_at: "2026-03-02T21:00:00Z",
    effective_at: "2026-03-02T21:05:00Z",
    expires_at: "2026-03-03T21:05:00Z",
    ...overrides,
  };
}
