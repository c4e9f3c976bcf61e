import { describe, expect, it } from "vitest";
import { allocation, betaSignal, demoSnapshot, verifiedSignal } from "./coreFixtures";
import { jsonEqual, normalizeSymbolOwnership, refreshSymbolOwnership, updateSymbolOwnership } from "./symbolOwnership";
import { defaultLocalState } from "./state";

const now = Date.parse("2026-03-02T15:00:00.000Z");
const at = "2026-03-02T15:00:00.000Z";

describe("updateSymbolOwnership", () => {
  it("marks allowlist symbols managed, replacing review entries, paused allocations included", () => {
    const result = updateSymbolOwnership({
      account: demoSnapshot(),
      allocations: [allocation("alpha", 40, { paused: true, enabled: false }), allocation("beta", 10, { brokerType: "longbridge" })],
      brokerType: "ibkr",
      existing: [{ symbol: "SPY", status: "review_required", legacyPreservedQuantity: 12.5 }, { symbol: "AAA", status: "manual" }],
      newSignals: { alpha: verifiedSignal({ allowedInstruments: [" tlt ", "", "SPY"] }), beta: betaSignal() },
      now,
    });
    expect(result).toEqual([
      { symbol: "AAA", status: "manual" },
      { symbol: "SPY", status: "managed", updatedAt: at },
      { symbol: "TLT", status: "managed", updatedAt: at },
    ]);
  });

  it("without a snapshot the list stays as it was", () => {
    const existing = [{ symbol: "ZZZ", status: "manual" as const }, { symbol: "AAA", status: "manual" as const }];
    expect(updateSymbolOwnership({ account: null, allocations: [allocation("alpha", 40)], brokerType: "ibkr", existing, newSignals: { alpha: verifiedSignal() } })).toEqual(existing);
  });

  it("refresh returns the very same workspace when nothing changes", () => {
    const state = defaultLocalState(0);
    expect(refreshSymbolOwnership({ state, brokerType: "ibkr", account: null, allocations: [], newSignals: {} })).toBe(state);
    const next = refreshSymbolOwnership({ state, brokerType: "ibkr", account: demoSnapshot(), allocations: [allocation("alpha", 40)], newSignals: { alpha: verifiedSignal() }, now });
    expect(next.symbolOwnershipByBroker.ibkr?.map((e) => e.symbol)).toEqual(["SHV", "SPY", "TLT"]);
  });
});

describe("jsonEqual", () => {
  it("compares JSON texts, an absent value counting as an empty list", () => {
    expect(jsonEqual(undefined, [])).toBe(true);
    expect(jsonEqual([{ symbol: "SPY", status: "managed" }], [{ symbol: "SPY", status: "managed" }])).toBe(true);
    expect(jsonEqual([{ symbol: "SPY", status: "managed" }], [{ status: "managed", symbol: "SPY" }])).toBe(false);
    expect(jsonEqual(null, [])).toBe(false);
  });
});

describe("normalizeSymbolOwnership", () => {
  it("normalises stored entries and folds in legacy preserved positions", () => {
    const result = normalizeSymbolOwnership(
      {
        ibkr: [
          { symbol: "spy ", status: "manual" },
          { symbol: "SPY", status: "managed", updatedAt: at },
          { symbol: "QQQ", status: "unknown" },
          { symbol: 5, status: "manual" },
        ],
        longbridge: "nope",
      },
      { ibkr: [{ symbol: "vig", quantity: 0.123456789 }, { symbol: "SPY", quantity: 3 }, { symbol: "TLT", quantity: 0 }] },
    );
    expect(result).toEqual({
      ibkr: [
        { symbol: "SPY", status: "managed", updatedAt: at },
        { symbol: "VIG", status: "review_required", legacyPreservedQuantity: 0.12345679 },
      ],
      longbridge: [],
    });
    expect(normalizeSymbolOwnership(undefined, undefined)).toEqual({});
  });
});
