import { getPublicKeyAsync, signAsync, verifyAsync } from "@noble/ed25519";
import { afterEach, describe, expect, it, vi } from "vitest";
import { hasReducedScalar, isCanonicalPointEncoding, verifyEd25519 } from "./ed25519";

const groupOrder = 2n ** 252n + 27742317777372353535851937790883648493n;
const fieldPrime = 2n ** 255n - 19n;

function toLittleEndian(value: bigint, length = 32): Uint8Array {
  const bytes = new Uint8Array(length);
  for (let index = 0; index < length; index += 1) bytes[index] = Number((value >> BigInt(8 * index)) & 0xffn);
  return bytes;
}

function fromLittleEndian(bytes: Uint8Array): bigint {
  return bytes.reduceRight((value, byte) => (value << 8n) | BigInt(byte), 0n);
}

const secret = new Uint8Array(32).fill(7);
const message = new TextEncoder().encode('{"signal_id":"s-1","target_mode":"positions"}');

async function signed() {
  return { signature: await signAsync(message, secret), publicKey: await getPublicKeyAsync(secret) };
}

// The encoding of the neutral point (y = 1): small order, so under ZIP-215 it verifies any message
// with S = 0 and a small-order R; strict verifiers refuse it.
const neutral = toLittleEndian(1n);

afterEach(() => vi.restoreAllMocks());

describe("Ed25519 under the ZIP-215 rules", () => {
  it("accepts a good signature and refuses a changed message, key or signature", async () => {
    const { signature, publicKey } = await signed();
    expect(await verifyEd25519(signature, message, publicKey)).toBe(true);
    expect(await verifyEd25519(signature, new TextEncoder().encode("other"), publicKey)).toBe(false);
    expect(await verifyEd25519(signature, message, await getPublicKeyAsync(new Uint8Array(32).fill(8)))).toBe(false);
    const flipped = signature.slice();
    flipped[10] ^= 1;
    expect(await verifyEd25519(flipped, message, publicKey)).toBe(false);
    expect(await verifyEd25519(signature.subarray(0, 63), message, publicKey)).toBe(false);
  });

  it("answers a good signature from the platform's Ed25519 where it has one", async () => {
    const verify = vi.spyOn(crypto.subtle, "verify");
    const { signature, publicKey } = await signed();
    expect(await verifyEd25519(signature, message, publicKey)).toBe(true);
    expect(verify).toHaveBeenCalledWith({ name: "Ed25519" }, expect.anything(), signature, message);
  });

  it("falls back to the library when the platform has no Ed25519", async () => {
    vi.spyOn(crypto.subtle, "verify").mockRejectedValue(new DOMException("not supported", "NotSupportedError"));
    const { signature, publicKey } = await signed();
    expect(await verifyEd25519(signature, message, publicKey)).toBe(true);
    expect(await verifyEd25519(signature, new TextEncoder().encode("other"), publicKey)).toBe(false);
  });

  it("keeps the ZIP-215 answer where strict verifiers refuse: a small-order key", async () => {
    const signature = new Uint8Array(64);
    signature.set(neutral, 0);
    expect(await verifyAsync(signature, message, neutral)).toBe(true);
    expect(await verifyEd25519(signature, message, neutral)).toBe(true);
  });

  it.each([
    ["S at or above the group order", async () => {
      const { signature, publicKey } = await signed();
      const unreduced = signature.slice();
      unreduced.set(toLittleEndian(fromLittleEndian(signature.subarray(32)) + groupOrder), 32);
      return { signature: unreduced, publicKey };
    }],
    ["a non-canonical R (y at or above the field prime)", async () => {
      const { signature, publicKey } = await signed();
      const odd = signature.slice();
      odd.set(toLittleEndian(fieldPrime + 1n), 0);
      return { signature: odd, publicKey };
    }],
  ])("does not take the platform's word for %s", async (_name, make) => {
    const { signature, publicKey } = await make();
    vi.spyOn(crypto.subtle, "verify").mockResolvedValue(true);
    expect(await verifyEd25519(signature, message, publicKey)).toBe(await verifyAsync(signature, message, publicKey));
    expect(await verifyEd25519(signature, message, publicKey)).toBe(false);
  });

  it.each([
    ["y = 0", toLittleEndian(0n), true],
    ["y = p - 1", toLittleEndian(fieldPrime - 1n), true],
    ["y = p", toLittleEndian(fieldPrime), false],
    ["y = 2^255 - 1", toLittleEndian(2n ** 255n - 1n), false],
    ["x = 0 with the sign bit (y = 1)", toLittleEndian(1n | (1n << 255n)), false],
    ["a sign bit on another y", toLittleEndian(9n | (1n << 255n)), true],
    ["31 bytes", new Uint8Array(31), false],
  ])("point encoding %s canonical: %s", (_name, bytes, canonical) => {
    expect(isCanonicalPointEncoding(bytes)).toBe(canonical);
  });

  it("reads S as reduced only below the group order", () => {
    const signature = new Uint8Array(64);
    signature.set(toLittleEndian(groupOrder - 1n), 32);
    expect(hasReducedScalar(signature)).toBe(true);
    signature.set(toLittleEndian(groupOrder), 32);
    expect(hasReducedScalar(signature)).toBe(false);
  });
});
