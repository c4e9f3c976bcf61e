import { describe, expect, it } from "vitest";
import { sliceChildOrders, slicingIssueMessage, type SliceableRow } from "./slicing";

const limits = { maxSingleOrderNotional: 15000, childOrderIntervalSeconds: 5 };
const row = (symbol: string, side: SliceableRow["side"], quantity: number, limitPrice = 100.3, orderType: SliceableRow["orderType"] = "limit"): SliceableRow => ({
  symbol,
  side,
  quantity,
  limitPrice,
  orderType,
});

describe("sliceChildOrders", () => {
  it("cuts 400 shares at 100.30 into 149, 149 and 102", () => {
    const result = sliceChildOrders("intent_1", [row("SPY", "buy", 400)], limits);
    expect(result.childOrders.map((c) => [c.id, c.sequence, c.quantity])).toEqual([
      ["intent_1:buy:SPY:1", 1, 149],
      ["intent_1:buy:SPY:2", 2, 149],
      ["intent_1:buy:SPY:3", 3, 102],
    ]);
    expect(result.childOrders.map((c) => c.notional)).toEqual([149 * 100.3, 149 * 100.3, 102 * 100.3]);
    expect(result.childOrders[0].notional).toBeCloseTo(14944.7, 9);
    expect(result.childOrders[2].notional).toBeCloseTo(10230.6, 9);
    expect(result.estimatedPacingSeconds).toBe(10);
    expect(result.slicingIssue).toBeNull();
  });

  it("cuts 298 shares into exactly two children", () => {
    expect(sliceChildOrders("i", [row("SPY", "buy", 298)], limits).childOrders.map((c) => c.quantity)).toEqual([149, 149]);
  });

  it("submits sells before buys, numbering across rows", () => {
    const result = sliceChildOrders("i", [row("AGG", "buy", 10), row("SPY", "sell", 200), row("TLT", "hold", 0)], limits);
    expect(result.childOrders.map((c) => `${c.sequence}:${c.side}:${c.symbol}:${c.quantity}`)).toEqual([
      "1:sell:SPY:149",
      "2:sell:SPY:51",
      "3:buy:AGG:10",
    ]);
  });

  it("one row above the limit per share stops the whole plan", () => {
    const result = sliceChildOrders("i", [row("AGG", "buy", 10), row("BRK.A", "buy", 1, 15000.01)], limits);
    expect(result).toEqual({ childOrders: [], estimatedPacingSeconds: 0, slicingIssue: { code: "single_share_above_limit", symbol: "BRK.A" } });
  });

  it("a fractional quantity stops the plan", () => {
    expect(sliceChildOrders("i", [row("SPY", "sell", 2.5)], limits).slicingIssue).toEqual({ code: "non_integer_order_quantity", symbol: "SPY" });
  });

  it("pacing: four children at 5 s take 15 s, one child 0 s, holds nothing", () => {
    expect(sliceChildOrders("i", [row("A", "buy", 4, 5000)], { ...limits, maxSingleOrderNotional: 5000 }).estimatedPacingSeconds).toBe(15);
    expect(sliceChildOrders("i", [row("A", "buy", 1)], limits).estimatedPacingSeconds).toBe(0);
    expect(sliceChildOrders("i", [row("A", "hold", 0)], limits)).toEqual({ childOrders: [], estimatedPacingSeconds: 0, slicingIssue: null });
  });

  it("sizes a market row against its reserve price", () => {
    const result = sliceChildOrders("i", [row("SPY", "buy", 200, 127.16, "market")], limits);
    expect(result.childOrders.map((c) => [c.quantity, c.orderType])).toEqual([
      [117, "market"],
      [83, "market"],
    ]);
  });

  it("issue texts", () => {
    expect(slicingIssueMessage({ code: "single_share_above_limit", symbol: "SPY" })).toBe("SPY costs more than the single-order limit");
    expect(slicingIssueMessage({ code: "non_integer_order_quantity", symbol: "" })).toBe(
      "An instrument order quantity is not a whole number; automatic execution stopped",
    );
  });
});
