// What a due group's preparation verified and what it hands the run: the approval (a fingerprint of
// the account, the service's execution switch, the plan and the signals, valid for 45 seconds), the
// prepared execution, and the small rules that judge a preparation: may the group go on after a
// signal refresh, one signal per enabled strategy, and does an approval still hold. The refusals a
// preparation records, with their statuses, gates and texts in both languages.

import type { Allocation, ExecutionSignal, Locale } from "./model";
import { brokerDisplayName } from "./brokerAdapters";
import type { ExecutionPlan } from "./planner";
import type { BrokerSnapshot, BrokerType, TradingSession } from "./ports/host";
import type { ExecutionAuthorization } from "./ports/page";
import { signalRefreshFailureKind, signalRefreshFailureMessage } from "./signalRefresh";
import { compareCodeUnits } from "./values";

/** The greatest age, in ms, at which an approval holds. */
export const approvalMaxAge = 45_000;

export interface ExecutionApproval {
  accountHash: string;
  boundaryIds: string[];
  gateFingerprint: string;
  intentId: string;
  signalPayloadHashes: string[];
  /** The page's own clock (not corrected by the server clock offset) when the approval was made. */
  verifiedAt: number;
}

export interface PreparedExecution {
  /** The broker the group was prepared on; the run is refused on any other. */
  brokerType: BrokerType;
  account: BrokerSnapshot;
  /** The broker's active allocations when the preparation began. */
  allocations: Allocation[];
  /** The due allocations as the scheduler handed them over. */
  executionAllocations: Allocation[];
  executionAuthorizations: ExecutionAuthorization[];
  executionSymbols: string[];
  approval: ExecutionApproval;
  executionSession: TradingSession;
  plan: ExecutionPlan;
  signalsByStrategyId: Record<string, ExecutionSignal>;
}

export interface RefreshCheckInput {
  brokerConnected: boolean;
  executionAuthorizationPresent: boolean;
  failedStrategyIds: readonly string[];
  failureReasonsByStrategyId: Readonly<Record<string, string>>;
  killSwitchPresent: boolean;
  locale: Locale | string;
  /** Absent for the due refresh. */
  operation?: "adopted_reverification";
  requestedStrategyIds: readonly string[];
  returnedStrategyIds: readonly string[];
  strategyNamesById: Readonly<Record<string, string>>;
}

export type PreparationRefusalRow = "R1" | "R2" | "R3" | "R4" | "R5" | "R6" | "R7" | "R8" | "R9" | "R10" | "R11" | "R12";

export interface PreparationRefusal {
  row: PreparationRefusalRow;
  status: "skipped" | "blocked";
  gateIds: string[];
  message: string;
}

function nameOf(names: Readonly<Record<string, string>>, id: string): string {
  return Object.prototype.hasOwnProperty.call(names, id) && names[id] ? names[id] : id;
}

function joined(zh: boolean, items: readonly string[]): string {
  return items.join(zh ? "、" : ", ");
}

/** The refusal of a row whose text depends only on the language and the broker. */
export function preparationRefusal(
  row: Exclude<PreparationRefusalRow, "R3" | "R6" | "R7" | "R9" | "R10" | "R12">,
  locale: Locale | string,
  broker: BrokerType = "ibkr",
): PreparationRefusal {
  const zh = locale === "zh-CN";
  const name = brokerDisplayName(broker);
  switch (row) {
    case "R1":
      return { row, status: "skipped", gateIds: ["schedule"], message: zh ? "未执行：尾盘执行窗口无效" : "Not executed: the pre-close execution window is invalid" };
    case "R2":
      return { row, status: "blocked", gateIds: ["broker"], message: zh ? `未执行：${name} 未连接` : `Not executed: ${name} is not connected` };
    case "R4":
      return {
        row,
        status: "skipped",
        gateIds: ["broker"],
        message: zh ? "未执行：券商连接在执行预检期间中断" : "Not executed: the broker connection was lost during execution preflight",
      };
    case "R5":
      return {
        row,
        status: "skipped",
        gateIds: ["kill-switch"],
        message: zh ? "未执行：未取得最新执行安全开关状态" : "Not executed: the latest execution safety switch state is unavailable",
      };
    case "R8":
      return {
        row,
        status: "skipped",
        gateIds: ["authorization"],
        message: zh ? "未执行：未取得当前券商账户的签名执行授权" : "Not executed: signed execution authorization was not issued for the current broker account",
      };
    case "R11":
      return {
        row,
        status: "blocked",
        gateIds: ["broker"],
        message: zh ? `未执行：无法刷新 ${name} 账户快照` : `Not executed: unable to refresh the ${name} account snapshot`,
      };
  }
}

/** R3 and R9: a refresh that gave no result, for all the strategies it asked about. */
export function refreshMissingRefusal(
  operation: "due_refresh" | "adopted_reverification",
  strategyIds: readonly string[],
  names: Readonly<Record<string, string>>,
  locale: Locale | string,
): PreparationRefusal {
  const message = signalRefreshFailureMessage({ failedStrategyIds: strategyIds, reasonsByStrategyId: {}, locale, strategyNamesById: names, operation });
  return { row: operation === "due_refresh" ? "R3" : "R9", status: "skipped", gateIds: ["signal"], message };
}

/** R10: enabled strategies without a signal to trade on. */
export function missingTargetRefusal(ids: readonly string[], locale: Locale | string): PreparationRefusal {
  const zh = locale === "zh-CN";
  return {
    row: "R10",
    status: "skipped",
    gateIds: ["signal"],
    message: zh ? `未执行：其他策略尚无已采用目标（${ids.join(", ")}）` : `Not executed: other strategies have no adopted target (${ids.join(", ")})`,
  };
}

/** R12: a failure of the preparation, with the failure's text. */
export function preparationFailureRefusal(error: string, locale: Locale | string): PreparationRefusal {
  return { row: "R12", status: "blocked", gateIds: ["broker"], message: locale === "zh-CN" ? `未执行：${error}` : `Not executed: ${error}` };
}

/**
 * May the group go on after a signal refresh: the first refusal that applies, or null. A signal
 * failure whose text promises a retry within the window (the service timed out or could not be
 * reached) is "blocked", so the scheduler starts the group again while it is due; every other
 * signal failure settles the group as "skipped".
 */
export function preflightRefreshBlock(input: RefreshCheckInput): PreparationRefusal | null {
  const zh = input.locale === "zh-CN";
  if (!input.brokerConnected) return preparationRefusal("R4", input.locale);
  if (!input.killSwitchPresent) return preparationRefusal("R5", input.locale);
  if (input.failedStrategyIds.length > 0) {
    const failure = {
      failedStrategyIds: input.failedStrategyIds,
      reasonsByStrategyId: input.failureReasonsByStrategyId,
      locale: input.locale,
      strategyNamesById: input.strategyNamesById,
      operation: input.operation ?? ("due_refresh" as const),
    };
    const retries = signalRefreshFailureKind(failure) !== "failed";
    return { row: "R6", status: retries ? "blocked" : "skipped", gateIds: ["signal"], message: signalRefreshFailureMessage(failure) };
  }
  const returned = new Set(input.returnedStrategyIds);
  const missing = input.requestedStrategyIds.filter((id) => !returned.has(id));
  if (missing.length > 0) {
    const names = joined(
      zh,
      missing.map((id) => nameOf(input.strategyNamesById, id)),
    );
    return {
      row: "R7",
      status: "skipped",
      gateIds: ["signal"],
      message: zh ? `未执行：缺少已验签目标（${names}）` : `Not executed: verified targets are missing (${names})`,
    };
  }
  if (!input.executionAuthorizationPresent) return preparationRefusal("R8", input.locale);
  return null;
}

export interface AssembleInput {
  activeStrategyIds: readonly string[];
  adoptedSignalsByStrategyId: Readonly<Record<string, ExecutionSignal | null | undefined>>;
  dueStrategyIds: readonly string[];
  refreshedSignalsByStrategyId: Readonly<Record<string, ExecutionSignal | null | undefined>>;
}

function own<T>(map: Readonly<Record<string, T | null | undefined>>, id: string): T | undefined {
  return Object.prototype.hasOwnProperty.call(map, id) ? (map[id] ?? undefined) : undefined;
}

/** One signal per active strategy: the refreshed one for a due strategy, else the adopted one. */
export function assembleGroupSignals(input: AssembleInput): { missingStrategyIds: string[]; signalsByStrategyId: Record<string, ExecutionSignal> } {
  const due = new Set(input.dueStrategyIds);
  const missingStrategyIds: string[] = [];
  const signalsByStrategyId: Record<string, ExecutionSignal> = {};
  for (const id of [...input.activeStrategyIds].sort(compareCodeUnits)) {
    const signal = due.has(id) ? own(input.refreshedSignalsByStrategyId, id) : own(input.adoptedSignalsByStrategyId, id);
    if (signal) signalsByStrategyId[id] = signal;
    else missingStrategyIds.push(id);
  }
  return { missingStrategyIds, signalsByStrategyId };
}

/** The same entries in any order, the same number of each. */
export function sameHashSet(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false;
  const left = [...a].sort(compareCodeUnits);
  const right = [...b].sort(compareCodeUnits);
  return left.every((value, index) => value === right[index]);
}

export interface ApprovalCheck {
  approval: ExecutionApproval | null | undefined;
  accountHash: string | null | undefined;
  boundaryIds: readonly string[];
  gateFingerprint: string;
  intentId: string;
  maxAgeMs: number;
  /** The page's own clock; Date.now() when absent. */
  now?: number;
  signalPayloadHashes: readonly string[];
}

/** True while the approval still holds for the account, switch state, plan, signals and keys asked about. */
export function isApprovalValid(check: ApprovalCheck): boolean {
  const approval = check.approval;
  if (!approval || typeof check.accountHash !== "string" || check.accountHash === "") return false;
  if (approval.accountHash !== check.accountHash || approval.gateFingerprint !== check.gateFingerprint || approval.intentId !== check.intentId) {
    return false;
  }
  if (!sameHashSet(approval.signalPayloadHashes, check.signalPayloadHashes)) return false;
  const age = (check.now ?? Date.now()) - approval.verifiedAt;
  if (!Number.isFinite(age) || age < 0 || age > check.maxAgeMs) return false;
  return check.boundaryIds.every((key) => approval.boundaryIds.includes(key));
}
