// The account panels of the operations tabs as plain data: the valuation and management scope of
// each held position, the local execution batches and the broker's other open orders, the display
// status of a child order, the quote line and the quote-recovery banner.
import {
  formatUsdWhole,
  hasBrokerOrderId,
  parseInstant,
  type BrokerQuote,
  type BrokerSnapshot,
  type ExecutionIntent,
  type ExecutionPlan,
  type ExecutionSignal,
  type IntentChildOrder,
  type PlanRow,
  type QuoteIssue,
} from "../../../engine";
import { formatUsd } from "../../../host/bridge";
import { pick } from "../../../i18n/copy";
import { formatEasternDateTime, formatLocalDateTime } from "../../shared/format";

// ---- Quotes -------------------------------------------------------------------------------------

/** A quote older than this many seconds is stale. */
export const staleQuoteSeconds = 300;

export function quoteOf(snapshot: Pick<BrokerSnapshot, "quotes"> | null | undefined, symbol: string): BrokerQuote | undefined {
  return snapshot?.quotes?.find((quote) => quote.symbol === symbol);
}

/** The price line of a symbol: the snapshot's quote (else the fallback price), its age and time. */
export function quoteLine(
  snapshot: Pick<BrokerSnapshot, "quotes"> | null | undefined,
  symbol: string,
  fallbackPrice: number | null | undefined,
  nowMs: number,
  locale: string,
): string {
  const quote = quoteOf(snapshot, symbol);
  const price = typeof quote?.price === "number" && Number.isFinite(quote.price) ? quote.price : (fallbackPrice ?? 0);
  if (!(price > 0)) return pick(locale, "No current quote", "当前无可用行情");
  const money = formatUsd(price);
  const at = parseInstant(quote?.asOf);
  if (at === null) return pick(locale, `Reference ${money} · time unavailable`, `参考价 ${money} · 时间未知`);
  const time = formatEasternDateTime(at, locale);
  if (nowMs - at > staleQuoteSeconds * 1000) return pick(locale, `Stale quote · last ${money} · ${time}`, `行情已过期 · 最后 ${money} · ${time}`);
  return pick(locale, `Reference ${money} · ${time}`, `参考价 ${money} · ${time}`);
}

// ---- Ownership ----------------------------------------------------------------------------------

export type OwnershipTarget = { kind: "combined"; targetQuantity: number; side: "buy" | "sell" | null; quantity: number } | { kind: "waiting" } | null;

export interface OwnershipRow {
  symbol: string;
  quantity: number;
  averageCost: number | null;
  value: number | null;
  /** The valuation source when the value is not a live one. */
  source: string | null;
  weight: number | null;
  managed: boolean;
  target: OwnershipTarget;
}

function scopeOf(signals: readonly (ExecutionSignal | undefined)[]): Set<string> {
  const scope = new Set<string>();
  for (const signal of signals) for (const symbol of signal?.allowedInstruments ?? []) scope.add(symbol);
  return scope;
}

/** Value, weight and management scope of every position of the snapshot, in the snapshot's order. */
export function ownershipRows(
  account: BrokerSnapshot | null | undefined,
  latest: Readonly<Record<string, ExecutionSignal | undefined>>,
  adopted: Readonly<Record<string, ExecutionSignal | undefined>>,
  plan: Pick<ExecutionPlan, "rows"> | null | undefined,
  locale: string,
): OwnershipRow[] {
  if (!account || !account.positions?.length) return [];
  const strategyIds = new Set([...Object.keys(adopted), ...Object.keys(latest)]);
  const strategyScope = scopeOf([...strategyIds].map((id) => adopted[id] ?? latest[id]));
  const adoptedScope = scopeOf(Object.values(adopted));
  const session = account.marketClock?.session;
  const net = account.netLiquidation;
  return account.positions.map((position) => {
    const quote = quoteOf(account, position.symbol);
    const p = typeof quote?.price === "number" && quote.price > 0 ? quote.price : 0;
    const usable = session !== "closed" && (!quote?.session || quote.session === session) ? p : 0;
    const brokerValue = typeof position.marketValue === "number" && Number.isFinite(position.marketValue) ? position.marketValue : 0;
    let value: number | null = null;
    let source: string | null = null;
    if (usable > 0) value = usable * position.quantity;
    else if (brokerValue !== 0) {
      value = brokerValue;
      const asOf = position.marketValueAsOf ? ` · ${formatLocalDateTime(position.marketValueAsOf, locale)}` : "";
      source = pick(locale, "Latest IBKR valuation", "IBKR 最近估值") + asOf;
    } else if (p > 0) {
      value = p * position.quantity;
      source = `${pick(locale, "Latest quote valuation", "最近行情估值")} · ${formatLocalDateTime(quote?.asOf, locale)}`;
    }
    const weight = value !== null && typeof net === "number" && net > 0 ? (value / net) * 100 : value !== null ? 0 : null;
    const managed = strategyScope.has(position.symbol);
    let target: OwnershipTarget = null;
    if (managed && adoptedScope.has(position.symbol)) {
      const row = plan?.rows.find((r: PlanRow) => r.symbol === position.symbol);
      if (row) target = { kind: "combined", targetQuantity: row.targetQuantity, side: row.side === "hold" || !(row.quantity > 0) ? null : row.side, quantity: row.quantity };
    } else if (managed) {
      target = { kind: "waiting" };
    }
    return {
      symbol: position.symbol,
      quantity: position.quantity,
      averageCost: typeof position.averageCost === "number" && Number.isFinite(position.averageCost) ? position.averageCost : null,
      value,
      source,
      weight,
      managed,
      target,
    };
  });
}

// ---- Order history ------------------------------------------------------------------------------

export type ChildDisplayStatus = IntentChildOrder["status"] | "not_submitted";

const settledWithoutSend = new Set(["filled", "cancelled", "failed", "skipped", "expired", "reconciled"]);
const openChild = new Set(["submitted", "partially_filled", "cancelling"]);

/** What a child order is shown as, given its batch's status. */
export function childDisplayStatus(intentStatus: string, child: IntentChildOrder): ChildDisplayStatus {
  const sent = hasBrokerOrderId(child);
  if (child.status === "planned" && !sent && settledWithoutSend.has(intentStatus)) return "not_submitted";
  if (sent && intentStatus === "reconciled" && openChild.has(child.status)) {
    return child.filledQuantity >= child.requestedQuantity ? "filled" : "cancelled";
  }
  return child.status;
}

const childStatusTexts: Record<ChildDisplayStatus, [string, string]> = {
  planned: ["Planned", "计划中"],
  not_submitted: ["Not submitted", "未提交"],
  submitted: ["Submitted", "已提交"],
  partially_filled: ["Partially filled", "部分成交"],
  filled: ["Filled", "已成交"],
  cancelling: ["Cancelling", "撤单中"],
  cancelled: ["Cancelled", "已撤单"],
  rejected: ["Rejected", "已拒绝"],
  failed: ["Failed", "失败"],
};

export function childStatusLabel(status: string, locale: string): string {
  const texts = childStatusTexts[status as ChildDisplayStatus];
  return texts ? texts[locale === "zh-CN" ? 1 : 0] : status;
}

/** The local batches of the account: the broker's, with the snapshot's fingerprint (or none), in stored order. */
export function accountBatches(intents: readonly ExecutionIntent[], brokerType: string, account: Pick<BrokerSnapshot, "localAccountHash"> | null | undefined): ExecutionIntent[] {
  return intents.filter(
    (intent) =>
      (intent.brokerType ?? "ibkr") === brokerType && (!account || !intent.localAccountHash || intent.localAccountHash === account.localAccountHash),
  );
}

/** Open orders of the snapshot that no local child placed. */
export function externalOrders(account: Pick<BrokerSnapshot, "openOrders"> | null | undefined, batches: readonly ExecutionIntent[]): BrokerSnapshot["openOrders"] {
  const ours = new Set<string>();
  for (const intent of batches) for (const child of intent.children ?? []) if (hasBrokerOrderId(child)) ours.add(String(child.brokerOrderId));
  return (account?.openOrders ?? []).filter((order) => order.orderId === null || order.orderId === undefined || order.orderId === "" || !ours.has(String(order.orderId)));
}

export interface BatchSummary {
  sells: number;
  buys: number;
  submitted: number;
  notSubmitted: number;
  gross: string;
  intervalSeconds: number;
  strategies: string;
}

export function batchSummary(intent: ExecutionIntent): BatchSummary {
  const children = intent.children ?? [];
  const names = (intent.strategyContributions ?? []).map((c) => c.strategyName || c.strategyId).filter(Boolean);
  return {
    sells: children.filter((c) => c.side === "sell").length,
    buys: children.filter((c) => c.side === "buy").length,
    submitted: children.filter((c) => hasBrokerOrderId(c)).length,
    notSubmitted: children.filter((c) => childDisplayStatus(intent.status, c) === "not_submitted").length,
    gross: formatUsdWhole((intent.totalBuyNotional ?? 0) + (intent.totalSellNotional ?? 0)),
    intervalSeconds: intent.riskSnapshot?.childOrderIntervalSeconds ?? 0,
    strategies: names.length ? names.join(" · ") : intent.strategyId,
  };
}

// ---- Quote recovery banner ----------------------------------------------------------------------

/** The engine's quote recovery record, as far as the banner reads it. */
export interface QuoteRecoveryView {
  status: string;
  missingSymbols: readonly string[];
  issues: readonly QuoteIssue[];
  nextRetryAt?: number | string | null;
}

/** Whole seconds to the next retry (ceiling, at least 0), or null when none is planned. */
export function secondsToRetry(state: QuoteRecoveryView, nowMs: number): number | null {
  const at = parseInstant(state.nextRetryAt ?? null);
  if (at === null) return null;
  return Math.max(0, Math.ceil((at - nowMs) / 1000));
}
