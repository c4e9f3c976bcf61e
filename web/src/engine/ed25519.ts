// Ed25519 signature checks under the ZIP-215 rules (cofactored equation, lenient point encodings).
//
// The browser's own Ed25519 (WebCrypto) answers in a fraction of the script library's time. A "valid"
// from it is taken only where every verifier agrees with ZIP-215: S below the group order, and R and
// A in their canonical encodings (then the hashed bytes are the same everywhere, and the cofactorless
// equation that strict verifiers check implies the cofactored one). Everything else — no WebCrypto
// Ed25519, a key it refuses, a "not valid", an unusual encoding — is decided by the script library,
// which is loaded only when it is first needed.

type VerifyAsync = (signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array) => Promise<boolean>;

const fieldPrime = 2n ** 255n - 19n;
const groupOrder = 2n ** 252n + 27742317777372353535851937790883648493n;
const yMask = 2n ** 255n - 1n;

function littleEndian(bytes: Uint8Array): bigint {
  let value = 0n;
  for (let index = bytes.length - 1; index >= 0; index -= 1) value = (value << 8n) | BigInt(bytes[index]);
  return value;
}

/** True for the one canonical encoding of a point: y below the field prime, no sign bit on x = 0. */
export function isCanonicalPointEncoding(bytes: Uint8Array): boolean {
  if (bytes.length !== 32) return false;
  const y = littleEndian(bytes) & yMask;
  if (y >= fieldPrime) return false;
  const signBit = (bytes[31] & 0x80) !== 0;
  return !(signBit && (y === 1n || y === fieldPrime - 1n));
}

/** True when the signature's S half is below the group order. */
export function hasReducedScalar(signature: Uint8Array): boolean {
  return signature.length === 64 && littleEndian(signature.subarray(32)) < groupOrder;
}

let library: Promise<VerifyAsync> | null = null;

function libraryVerify(): Promise<VerifyAsync> {
  library ??= import("@noble/ed25519").then((module) => module.verifyAsync);
  return library;
}

// Imported platform keys by their bytes; the trusted keys are few, so the map stays small.
const platformKeys = new Map<string, Promise<CryptoKey | null>>();

function platformKey(subtle: SubtleCrypto, publicKey: Uint8Array): Promise<CryptoKey | null> {
  const id = Array.from(publicKey, (byte) => byte.toString(16).padStart(2, "0")).join("");
  let key = platformKeys.get(id);
  if (!key) {
    key = subtle
      .importKey("raw", new Uint8Array(publicKey), { name: "Ed25519" }, false, ["verify"])
      .then((imported) => imported, () => null);
    platformKeys.set(id, key);
  }
  return key;
}

async function platformHolds(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): Promise<boolean> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return false;
  try {
    const key = await platformKey(subtle, publicKey);
    if (!key) return false;
    return await subtle.verify({ name: "Ed25519" }, key, new Uint8Array(signature), new Uint8Array(message));
  } catch {
    return false;
  }
}

/** Checks an Ed25519 signature under the ZIP-215 rules. */
export async function verifyEd25519(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): Promise<boolean> {
  if (signature.length !== 64 || publicKey.length !== 32) return false;
  const agreed =
    hasReducedScalar(signature) && isCanonicalPointEncoding(signature.subarray(0, 32)) && isCanonicalPointEncoding(publicKey);
  if (agreed && (await platformHolds(signature, message, publicKey))) return true;
  return (await libraryVerify())(signature, message, publicKey);
}
