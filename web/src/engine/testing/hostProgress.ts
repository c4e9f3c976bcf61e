// The progress records of the host's IBKR execution, in the order it sends them for a child that
// fills: "PendingSubmit" when the order is placed, then the gateway's "Submitted", the execution
// report (the fill, the status still "Submitted"), the gateway repeating that status, and "Filled".
// The host stamps every record with this machine's clock.

import type { ChildOrderResult, ExecutionProgress } from "../ports/host";

export interface HostChild {
  intentId: string;
  childId: string;
  sequence: number;
  orderId: number;
  symbol: string;
  side: "buy" | "sell";
  requestedQuantity: number;
  limitPrice: number;
}

/** The records of one child placed at `placedAt` (ms) that fills completely at its limit price. */
export function filledChildProgress(child: HostChild, placedAt: number): ExecutionProgress[] {
  const base = {
    ...child,
    orderType: "LMT",
    averageFillPrice: 0,
    filledQuantity: 0,
    message: null,
    executionSession: "regular",
    route: "SMART",
  } as const;
  const filled = { filledQuantity: child.requestedQuantity, averageFillPrice: child.limitPrice };
  const at = (ms: number) => new Date(placedAt + ms).toISOString();
  return [
    { ...base, status: "PendingSubmit", at: at(0) },
    { ...base, status: "Submitted", at: at(150) },
    { ...base, ...filled, status: "Submitted", at: at(900) },
    { ...base, ...filled, status: "Submitted", at: at(910) },
    { ...base, ...filled, status: "Filled", at: at(920) },
  ] as ExecutionProgress[];
}

/** The child as the host's final result lists it after the records of `filledChildProgress`. */
export function filledChildResult(child: HostChild, placedAt: number): ChildOrderResult {
  const { at, intentId: _intentId, ...last } = filledChildProgress(child, placedAt).at(-1)!;
  return { ...last, orderType: "LMT", submittedAt: new Date(placedAt).toISOString(), completedAt: at };
}
