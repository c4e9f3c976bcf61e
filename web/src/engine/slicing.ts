// Child-order slicing: every trading row of a plan is cut into child orders within the single-order
// limit, sells before buys, each with the stable id by which progress, results and reconciliation
// evidence find it again.

import { compareStrategyIds } from "./allocations";
import type { RiskLimits } from "./model";

export type OrderSide = "buy" | "sell";
export type OrderType = "market" | "limit";

export interface PlannedChildOrder {
  /** Intent id, side, symbol and the child's running number within its row, joined by ":". */
  id: string;
  sequence: number;
  symbol: string;
  side: OrderSide;
  quantity: number;
  limitPrice: number;
  notional: number;
  orderType: OrderType;
}

export type SlicingIssueCode = "single_share_above_limit" | "non_integer_order_quantity";

export interface SlicingIssue {
  code: SlicingIssueCode;
  symbol: string;
}

/** The part of a plan row that slicing reads. */
export interface SliceableRow {
  symbol: string;
  side: "buy" | "sell" | "hold";
  quantity: number;
  limitPrice: number;
  orderType: OrderType;
}

export interface SlicingResult {
  childOrders: PlannedChildOrder[];
  estimatedPacingSeconds: number;
  slicingIssue: SlicingIssue | null;
}

function stopped(code: SlicingIssueCode, symbol: string): SlicingResult {
  return { childOrders: [], estimatedPacingSeconds: 0, slicingIssue: { code, symbol } };
}

/** Cuts the trading rows into paced child orders; one row that cannot be cut stops the whole plan. */
export function sliceChildOrders(
  intentId: string,
  rows: readonly SliceableRow[],
  riskLimits: Pick<RiskLimits, "maxSingleOrderNotional" | "childOrderIntervalSeconds">,
): SlicingResult {
  const trading = rows
    .filter((row) => row.side !== "hold" && row.quantity > 0)
    .sort((a, b) => {
      if (a.side !== b.side) return a.side === "sell" ? -1 : 1;
      return compareStrategyIds(a.symbol, b.symbol);
    });
  const children: PlannedChildOrder[] = [];
  for (const row of trading) {
    if (!Number.isInteger(row.quantity)) return stopped("non_integer_order_quantity", row.symbol);
    const largest = Math.floor(riskLimits.maxSingleOrderNotional / row.limitPrice);
    if (!(largest >= 1)) return stopped("single_share_above_limit", row.symbol);
    const side = row.side as OrderSide;
    let remaining = row.quantity;
    let n = 1;
    while (remaining > 0) {
      const quantity = Math.min(largest, remaining);
      children.push({
        id: `${intentId}:${side}:${row.symbol}:${n}`,
        sequence: children.length + 1,
        symbol: row.symbol,
        side,
        quantity,
        limitPrice: row.limitPrice,
        notional: quantity * row.limitPrice,
        orderType: row.orderType,
      });
      remaining -= quantity;
      n += 1;
    }
  }
  return {
    childOrders: children,
    estimatedPacingSeconds: Math.max(0, children.length - 1) * riskLimits.childOrderIntervalSeconds,
    slicingIssue: null,
  };
}

/** The English text of a slicing issue. */
export function slicingIssueMessage(issue: Pick<SlicingIssue, "code"> & { symbol?: string | null }): string {
  const symbol = issue.symbol ? issue.symbol : "An instrument";
  return issue.code === "single_share_above_limit"
    ? `${symbol} costs more than the single-order limit`
    : `${symbol} order quantity is not a whole number; automatic execution stopped`;
}
