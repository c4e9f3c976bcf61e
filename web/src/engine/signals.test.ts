import { createHash } from "node:crypto";
import { Point, signAsync } from "@noble/ed25519";
import { describe, expect, it, vi } from "vitest";
import {
  SafeReadDeadlineError,
  SignalVerificationError,
  base64ToBytes,
  canonicalSignalPayload,
  checkSignalLifecycle,
  checkSignalTargets,
  loadTrustedSignalKeys,
  readBeforeDeadline,
  sha256Hex,
  toExecutionSignal,
  trustedSignalKeys,
  trustedSignalKeysSource,
  verifyExecutionSignal,
  type TrustedSignalKeys,
} from "./signals";
import {
  bytesToBase64,
  sampleV2Signal,
  sampleV3Signal,
  signTestSignal,
  testPublicKeyBase64,
  testSigningKeyId,
  testTrustedKeys,
  testTrustedKeysJson,
  type UnsignedSignal,
} from "./testing/signing";
import type { SignedExecutionSignal } from "./model";

async function rejection(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(SignalVerificationError);
    expect((error as Error).name).toBe("SignalVerificationError");
    return (error as Error).message;
  }
  return "passed";
}

async function verdict(signal: SignedExecutionSignal, keys?: TrustedSignalKeys): Promise<string> {
  return rejection(verifyExecutionSignal(signal, keys ?? (await testTrustedKeys())));
}

describe("canonical signal text", () => {
  it("writes the version-3 members in code-point order, compact", () => {
    const text = canonicalSignalPayload(sampleV3Signal() as SignedExecutionSignal);
    expect(Object.keys(JSON.parse(text))).toEqual([
      "allowed_instruments", "cash_weight", "data_cutoff_at", "effective_at", "execution_profile",
      "execution_window_end", "execution_window_start", "expires_at", "market", "market_session_date",
      "market_snapshot_hash", "policy_hash", "signal_id", "signal_phase", "signal_version",
      "source_updated_at", "strategy_id", "strategy_release_sha", "supersedes_signal_id", "target_mode",
      "target_positions",
    ]);
    expect(text).not.toMatch(/\s/);
    expect(text).toContain('"supersedes_signal_id":null');
    expect(text).toContain('"target_positions":[{"symbol":"SPY","weight":0.6},{"symbol":"TLT","weight":0.35}]');
  });

  it("keeps only the version-2 fields of a version-2 signal", () => {
    const signal = { ...sampleV2Signal(), signal_phase: "close_final", payload_hash: "x", signature: { algorithm: "Ed25519", key_id: "k", value: "v" } };
    expect(canonicalSignalPayload(signal as SignedExecutionSignal)).toBe(
      '{"allowed_instruments":["QQQ"],"cash_weight":0,"effective_at":"2026-03-02T21:05:00Z","expires_at":"2026-03-03T21:05:00Z",' +
        '"market":"US_ETF","policy_hash":"policy_77aa","signal_id":"sig_beta_20260302","signal_version":2,' +
        '"source_updated_at":"2026-03-02T21:00:00Z","strategy_id":"beta","target_mode":"positions",' +
        '"target_positions":[{"symbol":"QQQ","weight":1}]}',
    );
  });

  it("writes numbers and strings in their canonical forms", () => {
    const base = sampleV2Signal();
    const text = canonicalSignalPayload({
      ...base,
      cash_weight: 1.0,
      policy_hash: 'quote" back\\ tab\t nl\n ctl\u0001 é 中 😀',
      target_positions: [{ weight: 1e-7, symbol: "QQQ", note: 1e21 }],
      market: "\u007f",
    } as unknown as SignedExecutionSignal);
    expect(text).toContain('"cash_weight":1,');
    expect(text).toContain('"policy_hash":"quote\\" back\\\\ tab\\t nl\\n ctl\\u0001 é 中 😀"');
    expect(text).toContain('"target_positions":[{"note":1e+21,"symbol":"QQQ","weight":1e-7}]');
    expect(text).toContain('"market":"\u007f"');
  });

  it("hashes UTF-8 bytes as lowercase hexadecimal", async () => {
    expect(await sha256Hex("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expect(await sha256Hex("é 中")).toBe(createHash("sha256").update(Buffer.from("é 中", "utf8")).digest("hex"));
  });

  it("decodes only standard padded base64", () => {
    expect(Array.from(base64ToBytes("AQID"))).toEqual([1, 2, 3]);
    expect(Array.from(base64ToBytes("AQI="))).toEqual([1, 2]);
    for (const bad of ["AQI", "AQ-_", "A QID", "AQID=", "****"]) expect(() => base64ToBytes(bad)).toThrow();
  });
});

describe("signal verification", () => {
  it("accepts correctly signed signals and maps them", async () => {
    const keys = await testTrustedKeys();
    const v3 = await signTestSignal(sampleV3Signal());
    const record = await toExecutionSignal(v3, keys);
    expect(record).toMatchObject({
      signalId: "sig_alpha_20260302_preclose",
      strategyId: "alpha",
      signalVersion: 3,
      signalPhase: "pre_close",
      executionWindowStart: "2026-03-02T20:50:00Z",
      supersedesSignalId: null,
      cashWeight: 0.05,
      payloadHash: v3.payload_hash,
      signatureAlgorithm: "Ed25519",
      signatureKeyId: testSigningKeyId,
      signature: v3.signature.value,
      signatureVerified: true,
      revoked: false,
    });
    const v2 = await toExecutionSignal(await signTestSignal(sampleV2Signal()), keys);
    expect(v2).not.toHaveProperty("signalPhase");
    expect(v2).not.toHaveProperty("supersedesSignalId");
  });

  it("copies version-3 members of a version-2 signal without signing them", async () => {
    const signed = await signTestSignal({ ...sampleV2Signal(), signal_phase: "close_final", execution_window_start: null } as UnsignedSignal);
    const record = await toExecutionSignal(signed, await testTrustedKeys());
    expect(record.signalPhase).toBe("close_final");
    expect(record.executionWindowStart).toBeNull();
    expect(await verdict({ ...signed, signal_phase: "pre_close" })).toBe("passed");
  });

  it("accepts a payload hash in upper case and keeps its case", async () => {
    const signed = await signTestSignal(sampleV3Signal());
    const upper = { ...signed, payload_hash: signed.payload_hash.toUpperCase() };
    expect((await toExecutionSignal(upper, await testTrustedKeys())).payloadHash).toBe(upper.payload_hash);
  });

  it("applies the checks in their order", async () => {
    const good = await signTestSignal(sampleV3Signal());
    const otherKey = await signTestSignal(sampleV3Signal(), "signals-other-202601");
    const cases: [string, SignedExecutionSignal, string][] = [
      ["lifecycle before algorithm", { ...good, signal_version: 4, signature: { ...good.signature, algorithm: "RSA" } }, "signal version is unsupported"],
      ["algorithm before key", { ...good, signature: { ...good.signature, algorithm: "ed25519", key_id: "nobody" } }, "Unsupported execution signal signature algorithm."],
      ["no signature object", { ...good, signature: undefined } as unknown as SignedExecutionSignal, "Unsupported execution signal signature algorithm."],
      ["unknown key with a good signature", otherKey, "Execution signal was signed by an unknown key."],
      ["changed content", { ...good, policy_hash: "policy_other" }, "Execution signal payload hash does not match its content."],
      ["no hash text", { ...good, payload_hash: undefined } as unknown as SignedExecutionSignal, "Execution signal payload hash does not match its content."],
      ["signature not base64", { ...good, signature: { ...good.signature, value: "not base64!" } }, "Execution signal signature is invalid."],
      ["signature of 63 bytes", { ...good, signature: { ...good.signature, value: bytesToBase64(base64ToBytes(good.signature.value).slice(1)) } }, "Execution signal signature is invalid."],
      ["signature of another text", { ...good, signature: { ...good.signature, value: otherKey.signature.value.replace(/^./, (c) => (c === "A" ? "B" : "A")) } }, "Execution signal signature is invalid."],
    ];
    for (const [label, signal, message] of cases) expect(await verdict(signal), label).toBe(message);
  });

  it("refuses a hash of the same text with members out of order", async () => {
    const good = await signTestSignal(sampleV2Signal());
    const reordered = JSON.stringify({ signal_id: good.signal_id, ...JSON.parse(canonicalSignalPayload(good)) });
    expect(await verdict({ ...good, payload_hash: await sha256Hex(reordered) })).toBe("Execution signal payload hash does not match its content.");
  });

  it("judges targets only after a good signature", async () => {
    const badTargets = await signTestSignal(sampleV3Signal({ cash_weight: 0.5 }));
    expect(await verdict(badTargets)).toBe("signal target and cash weights do not total one");
    expect(await verdict({ ...badTargets, signature: { ...badTargets.signature, value: "AAAA" } })).toBe("Execution signal signature is invalid.");
  });

  it("turns a wrongly shaped signal into a verification error", async () => {
    const good = await signTestSignal(sampleV2Signal());
    expect(await verdict({ ...good, allowed_instruments: "QQQ" } as unknown as SignedExecutionSignal)).toBe(
      "Execution signal payload hash does not match its content.",
    );
    const notList = await signTestSignal({ ...sampleV2Signal(), target_positions: { symbol: "QQQ" } } as unknown as UnsignedSignal);
    expect(await verdict(notList)).toBe("signal target positions are invalid");
    expect(await verdict(null as unknown as SignedExecutionSignal)).toBe("Execution signal is malformed.");
  });

  it("follows the ZIP-215 rules", async () => {
    // Any signature R = sB, S = s holds for the identity point as public key under the cofactored
    // equation; its non-canonical encoding (y = 1 + p) is read leniently.
    const le = (value: bigint) => {
      const bytes = new Uint8Array(32);
      for (let i = 0, v = value; i < 32; i += 1, v >>= 8n) bytes[i] = Number(v & 255n);
      return bytes;
    };
    const s = 4242n;
    const signatureBytes = new Uint8Array(64);
    signatureBytes.set(Point.BASE.multiply(s).toBytes(), 0);
    signatureBytes.set(le(s), 32);
    const nonCanonicalIdentity = bytesToBase64(le(1n + (2n ** 255n - 19n)));
    const unsigned = sampleV2Signal() as SignedExecutionSignal;
    const payload = canonicalSignalPayload(unsigned);
    const lenient = {
      ...unsigned,
      payload_hash: await sha256Hex(payload),
      signature: { algorithm: "Ed25519", key_id: "signals-lenient-202601", value: bytesToBase64(signatureBytes) },
    };
    expect(await verdict(lenient, { "signals-lenient-202601": nonCanonicalIdentity })).toBe("passed");

    // S at or above the group order is refused even though S - L would verify.
    const order = 2n ** 252n + 27742317777372353535851937790883648493n;
    const good = await signTestSignal(sampleV2Signal());
    const bytes = base64ToBytes(good.signature.value);
    let sValue = 0n;
    for (let i = 63; i >= 32; i -= 1) sValue = (sValue << 8n) | BigInt(bytes[i]);
    const malleable = new Uint8Array(bytes);
    malleable.set(le(sValue + order), 32);
    expect(await verdict({ ...good, signature: { ...good.signature, value: bytesToBase64(malleable) } })).toBe(
      "Execution signal signature is invalid.",
    );
  });

  it("refuses a public key that is not a 32-byte key", async () => {
    const good = await signTestSignal(sampleV2Signal());
    expect(await verdict(good, { [testSigningKeyId]: "AQID" })).toBe("Execution signal signature is invalid.");
    expect(await verdict(good, { [testSigningKeyId]: "%%%" })).toBe("Execution signal signature is invalid.");
  });

  it("signs with the fixed test pair (RFC 8032 test 1)", async () => {
    expect(Array.from(base64ToBytes(await testPublicKeyBase64()), (b) => b.toString(16).padStart(2, "0")).join("")).toBe(
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
    );
    const direct = await signAsync(new Uint8Array(0), Uint8Array.from(Buffer.from("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "hex")));
    expect(Buffer.from(direct).toString("hex").slice(0, 16)).toBe("e5564300c360ac72");
  });
});

describe("lifecycle check", () => {
  const v3 = sampleV3Signal() as SignedExecutionSignal;
  const finalSignal = { ...v3, signal_phase: "close_final", execution_window_start: null, execution_window_end: null } as SignedExecutionSignal;
  const { execution_window_start: _s, execution_window_end: _e, ...finalWithoutWindow } = finalSignal;
  const { supersedes_signal_id: _x, ...withoutSupersedes } = v3;
  it.each<[string, object, string | null]>([
    ["v3 pre-close", v3, null],
    ["v2 without lifecycle", sampleV2Signal(), null],
    ["version 4", { ...v3, signal_version: 4 }, "signal version is unsupported"],
    ["version as text", { ...v3, signal_version: "3" }, "signal version is unsupported"],
    ["empty execution profile", { ...v3, execution_profile: "" }, "v3 signal lifecycle fields are incomplete"],
    ["missing supersedes member", withoutSupersedes, "v3 signal lifecycle fields are incomplete"],
    ["cutoff after effective", { ...v3, data_cutoff_at: "2026-03-02T20:51:00Z" }, "v3 signal lifecycle times are invalid"],
    ["effective equals expiry", { ...v3, expires_at: v3.effective_at }, "v3 signal lifecycle times are invalid"],
    ["unparsable effective", { ...v3, effective_at: "soon" }, "v3 signal lifecycle times are invalid"],
    ["expiry equals window end", { ...v3, expires_at: "2026-03-02T21:00:00Z" }, null],
    ["expiry one second after window end", { ...v3, expires_at: "2026-03-02T21:00:01Z" }, "v3 pre-close execution window is invalid"],
    ["window start before effective", { ...v3, execution_window_start: "2026-03-02T20:49:59Z" }, "v3 pre-close execution window is invalid"],
    ["window without end", { ...v3, execution_window_end: null }, "v3 pre-close execution window is invalid"],
    ["final with null window", finalSignal, null],
    ["final with window left out", finalWithoutWindow, "v3 final signals must not carry an execution window"],
    ["reconciled with a window", { ...v3, signal_phase: "reconciled" }, "v3 final signals must not carry an execution window"],
    ["unknown phase", { ...v3, signal_phase: "intraday" }, "v3 signal phase is invalid"],
  ])("%s", (_label, signal, expected) => {
    expect(checkSignalLifecycle(signal as SignedExecutionSignal)).toBe(expected);
  });
});

describe("target check", () => {
  const base = sampleV3Signal() as SignedExecutionSignal;
  it.each<[string, Partial<SignedExecutionSignal>, string | null]>([
    ["valid", {}, null],
    ["empty allowlist", { allowed_instruments: [] }, "signal instrument allowlist is empty"],
    ["lower-case entry", { allowed_instruments: ["spy", "TLT"] }, "signal instrument allowlist is not canonical"],
    ["entry with a leading blank", { allowed_instruments: [" SPY", "TLT"] }, "signal instrument allowlist is not canonical"],
    ["CASH entry", { allowed_instruments: ["SPY", "TLT", "CASH"] }, "signal instrument allowlist is not canonical"],
    ["duplicate entry", { allowed_instruments: ["SPY", "TLT", "SPY"] }, "signal instrument allowlist is not canonical"],
    ["target outside the allowlist", { allowed_instruments: ["SPY", "SHV"] }, "signal target positions are invalid"],
    ["duplicate target", { target_positions: [{ symbol: "SPY", weight: 0.5 }, { symbol: "SPY", weight: 0.45 }] }, "signal target positions are invalid"],
    ["zero weight", { target_positions: [{ symbol: "SPY", weight: 0 }, { symbol: "TLT", weight: 0.95 }] }, "signal target positions are invalid"],
    ["weight above one", { target_positions: [{ symbol: "SPY", weight: 1.5 }], cash_weight: 0 }, "signal target positions are invalid"],
    ["weight as text", { target_positions: [{ symbol: "SPY", weight: "0.95" as unknown as number }] }, "signal target positions are invalid"],
    ["negative cash", { cash_weight: -0.05 }, "signal cash weight is invalid"],
    ["weights short of one", { cash_weight: 0.04 }, "signal target and cash weights do not total one"],
    ["weights within a millionth", { cash_weight: 0.0500009 }, null],
    ["cash signal with a target", { target_mode: "cash", target_positions: [{ symbol: "SPY", weight: 0.5 }], cash_weight: 0.5 }, "cash signal contains invested positions"],
    ["cash signal all in cash", { target_mode: "cash", target_positions: [], cash_weight: 1 }, null],
    ["positions signal without targets", { target_positions: [], cash_weight: 1 }, "positions signal has no target positions"],
  ])("%s", (_label, change, expected) => {
    expect(checkSignalTargets({ ...base, ...change } as SignedExecutionSignal)).toBe(expected);
  });
});

describe("trusted keys", () => {
  it("keeps entries that suit the build channel", () => {
    const text = JSON.stringify({ "signals-202601": "AAAA", "signals-staging-202601": "BBBB", " ": "CCCC", "signals-202602": " ", "signals-202603": 7 });
    expect(loadTrustedSignalKeys(text, "production")).toEqual({ "signals-202601": "AAAA" });
    expect(loadTrustedSignalKeys(text, "staging")).toEqual({ "signals-staging-202601": "BBBB" });
    expect(loadTrustedSignalKeys("  ", "production")).toEqual({});
    expect(loadTrustedSignalKeys("{not json", "production")).toEqual({});
    expect(loadTrustedSignalKeys("[1]", "production")).toEqual({});
    expect(Object.isFrozen(loadTrustedSignalKeys(text, "production"))).toBe(true);
  });

  it("takes the build input when it is given, else the built-in table", () => {
    expect(trustedSignalKeysSource('{"a":"b"}')).toBe('{"a":"b"}');
    expect(trustedSignalKeysSource("")).toBe(trustedSignalKeysSource(undefined));
    expect(Object.isFrozen(trustedSignalKeys)).toBe(true);
  });

  it("trusts the keys the build passes in, and verifies with them by default", async () => {
    vi.stubEnv("VITE_KESTROVA_TRUSTED_SIGNING_KEYS", await testTrustedKeysJson());
    vi.resetModules();
    try {
      const built = await import("./signals");
      expect(Object.keys(built.trustedSignalKeys)).toEqual([testSigningKeyId]);
      const signal = await signTestSignal(sampleV3Signal());
      await expect(built.verifyExecutionSignal(signal)).resolves.toBeUndefined();
      await expect(verifyExecutionSignal(signal, {})).rejects.toThrow("Execution signal was signed by an unknown key.");
    } finally {
      vi.unstubAllEnvs();
      vi.resetModules();
    }
  });

  it("refuses a signal signed with a staging key in a production build", async () => {
    const keys = loadTrustedSignalKeys(JSON.stringify({ "signals-staging-202601": await testPublicKeyBase64() }), "production");
    expect(await verdict(await signTestSignal(sampleV2Signal(), "signals-staging-202601"), keys)).toBe(
      "Execution signal was signed by an unknown key.",
    );
  });
});

describe("deadline-bounded read", () => {
  function fakeClock(start: number) {
    const state = { now: start, sleeps: [] as number[] };
    return {
      state,
      deps: {
        now: () => state.now,
        sleep: async (ms: number) => {
          state.sleeps.push(ms);
          state.now += ms;
        },
        random: () => 0.999,
      },
    };
  }
  const start = Date.parse("2026-03-02T20:50:00Z");
  const deadlineAt = "2026-03-02T20:55:00Z";

  it("runs no attempt when the deadline has passed", async () => {
    const { deps } = fakeClock(Date.parse(deadlineAt));
    let calls = 0;
    const read = readBeforeDeadline({ deadlineAt, operation: async () => (calls += 1), shouldRetryError: () => true, shouldRetryValue: () => false }, deps);
    await expect(read).rejects.toThrow(new SafeReadDeadlineError());
    expect(calls).toBe(0);
  });

  it("refuses a deadline that does not parse", async () => {
    const read = readBeforeDeadline({ deadlineAt: "later", operation: async () => 1, shouldRetryError: () => true, shouldRetryValue: () => false });
    await expect(read).rejects.toMatchObject({ name: "SafeReadDeadlineError", message: "The signed execution-window deadline is invalid." });
  });

  it("passes on an error that is not worth a retry after one attempt", async () => {
    const { deps } = fakeClock(start);
    let calls = 0;
    const failure = new Error("Kestrova API returned 400");
    const read = readBeforeDeadline(
      { deadlineAt, operation: async () => { calls += 1; throw failure; }, shouldRetryError: () => false, shouldRetryValue: () => false },
      deps,
    );
    await expect(read).rejects.toBe(failure);
    expect(calls).toBe(1);
  });

  it("makes five attempts for values that ask for a retry and returns the last", async () => {
    const { deps, state } = fakeClock(start);
    const attempts: number[] = [];
    const value = await readBeforeDeadline(
      { deadlineAt, operation: async (n) => { attempts.push(n); return n; }, shouldRetryError: () => true, shouldRetryValue: () => true },
      deps,
    );
    expect(value).toBe(4);
    expect(attempts).toEqual([0, 1, 2, 3, 4]);
    expect(state.sleeps).toEqual([1249, 2249, 4249, 8249]);
  });

  it("fails with the last error after retryable failures", async () => {
    const { deps } = fakeClock(start);
    const read = readBeforeDeadline(
      { deadlineAt, operation: async (n) => { if (n === 0) return "early"; throw new Error(`attempt ${n}`); }, shouldRetryError: () => true, shouldRetryValue: () => true },
      deps,
    );
    await expect(read).rejects.toThrow("attempt 4");
  });

  it("drops a value that arrives after the deadline", async () => {
    const { deps, state } = fakeClock(start);
    const read = readBeforeDeadline(
      { deadlineAt, operation: async () => { state.now = Date.parse(deadlineAt) + 1; return "late"; }, shouldRetryError: () => true, shouldRetryValue: () => false },
      deps,
    );
    await expect(read).rejects.toThrow("The signed execution window expired before the signal could be read.");
  });

  it("stops before a wait that would reach the deadline and returns the latest value", async () => {
    const { deps, state } = fakeClock(Date.parse(deadlineAt) - 3000);
    const value = await readBeforeDeadline(
      { deadlineAt, operation: async (n) => `value ${n}`, shouldRetryError: () => true, shouldRetryValue: () => true },
      deps,
    );
    expect(value).toBe("value 1");
    expect(state.sleeps).toEqual([1249]);
  });

  it("passes on a deadline error of the operation at once", async () => {
    const { deps } = fakeClock(start);
    let calls = 0;
    const read = readBeforeDeadline(
      { deadlineAt, operation: async () => { calls += 1; throw new SafeReadDeadlineError(); }, shouldRetryError: () => true, shouldRetryValue: () => false },
      deps,
    );
    await expect(read).rejects.toBeInstanceOf(SafeReadDeadlineError);
    expect(calls).toBe(1);
  });
});
