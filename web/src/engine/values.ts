// Small readers of stored and outside values shared by the engine's modules: plain records, finite
// numbers, code-unit order of texts and decimal rounding.

/** A plain object, not null and not a list. */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * A stored map of maps (broker type to strategy id to value) read entry by entry: every outer key is
 * kept, an inner value that is not a map counts as empty, and each inner entry is kept as `read`
 * returns it, or dropped when it returns undefined. Anything but a map gives an empty map.
 */
export function readNestedMap<T>(stored: unknown, read: (value: unknown) => T | undefined): Record<string, Record<string, T>> {
  if (!isRecord(stored)) return {};
  const result: Record<string, Record<string, T>> = {};
  for (const [outer, inner] of Object.entries(stored)) {
    const entries: Record<string, T> = {};
    if (isRecord(inner)) {
      for (const [key, value] of Object.entries(inner)) {
        const kept = read(value);
        if (kept !== undefined) entries[key] = kept;
      }
    }
    result[outer] = entries;
  }
  return result;
}

/** A number that is neither NaN nor infinite. */
export function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** Plain code-unit order of texts. */
export function compareCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** A sorted copy in code-unit order; an empty list for anything that is not a list. */
export function codeUnitSorted(list: readonly string[] | null | undefined): string[] {
  return (Array.isArray(list) ? [...list] : []).sort(compareCodeUnits);
}

/**
 * A JSON string literal: only the quotation mark, the backslash and the control characters escaped
 * (\b, \t, \n, \f, \r, others as \u and four lowercase hexadecimal digits); every other character,
 * non-ASCII included, written as it is.
 */
export function jsonQuote(text: string): string {
  let out = '"';
  for (let i = 0; i < text.length; i += 1) {
    const char = text[i];
    const unit = text.charCodeAt(i);
    if (char === '"') out += '\\"';
    else if (char === "\\") out += "\\\\";
    else if (char === "\b") out += "\\b";
    else if (char === "\t") out += "\\t";
    else if (char === "\n") out += "\\n";
    else if (char === "\f") out += "\\f";
    else if (char === "\r") out += "\\r";
    else if (unit < 0x20) out += `\\u${unit.toString(16).padStart(4, "0")}`;
    else out += char;
  }
  return `${out}"`;
}

/** The value rounded to the given number of decimals, halves upward. */
export function roundToDecimals(value: number, decimals: number): number {
  const scale = 10 ** decimals;
  return Math.round(value * scale) / scale;
}
