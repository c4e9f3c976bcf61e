// The scheduler's clock and its pure rules: the ticker that fires every few seconds and on every
// native tick of the host, the choice of the one due group to work on, and the texts of the
// outcomes the tick records. The tick itself, over the engine's state, is in schedulerFlow.ts.

import type { BrokerType, HostPort } from "./ports/host";
import type { Locale } from "./model";
import { brokerDisplayName } from "./brokerAdapters";
import { parseInstant } from "./time";
import { codeUnitSorted } from "./values";

/** Interval of the scheduler tick. */
export const schedulerTickInterval = 5_000;
/** Interval of the pre-close signal poll. */
export const preClosePollInterval = 15_000;
/** Least time between two starts of the same group. */
export const groupRestartBlock = 30_000;
/** Entries of the group start map older than this are dropped. */
export const groupStartMaxAge = 86_400_000;

/** The key of one strategy's boundary: the strategy id, "@", the boundary's instant text. */
export function boundaryKey(strategyId: string, boundaryId: string): string {
  return `${strategyId}@${boundaryId}`;
}

/** The key of a group: its boundary keys sorted by code unit and joined with "|". */
export function groupKey(boundaryIds: readonly string[]): string {
  return codeUnitSorted(boundaryIds).join("|");
}

type Unsubscribe = () => void | Promise<void>;

/**
 * Subscribes the handler to the host's native schedule ticks inside the desktop window; outside it
 * the operation does nothing. The tick's payload is not read.
 */
export async function subscribeNativeTicks(host: Pick<HostPort, "isNativeShell" | "listen">, handler: () => void): Promise<Unsubscribe> {
  if (!host.isNativeShell) return () => undefined;
  return host.listen("zrk://native-schedule-tick", () => handler());
}

export interface ScheduleTickerOptions {
  intervalMs: number;
  onTick: () => void;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
  /** Subscribes to native ticks; resolves with the unsubscribe operation. */
  subscribeNativeTicks?: (handler: () => void) => Promise<Unsubscribe>;
}

/**
 * Calls `onTick` at once, then every `intervalMs` and on every native tick, until the returned stop
 * operation runs. After the stop no late timer or event reaches `onTick`; a subscription that
 * completes after the stop is ended at once.
 */
export function startScheduleTicker(options: ScheduleTickerOptions): () => void {
  const setIntervalFn = options.setInterval ?? ((run: () => void, ms: number) => globalThis.setInterval(run, ms));
  const clearIntervalFn = options.clearInterval ?? ((handle: unknown) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>));
  let stopped = false;
  let unsubscribe: Unsubscribe | null = null;
  const tick = () => {
    if (!stopped) options.onTick();
  };
  const end = (stop: Unsubscribe) => {
    try {
      Promise.resolve(stop()).catch(() => undefined);
    } catch {
      // An unsubscribe that fails leaves nothing to do: the handler ignores ticks once stopped.
    }
  };

  tick();
  const handle = stopped ? null : setIntervalFn(tick, options.intervalMs);
  if (options.subscribeNativeTicks && !stopped) {
    options.subscribeNativeTicks(tick).then(
      (stop) => {
        if (stopped) end(stop);
        else unsubscribe = stop;
      },
      () => undefined,
    );
  }
  return () => {
    if (stopped) return;
    stopped = true;
    if (handle !== null) clearIntervalFn(handle);
    if (unsubscribe) end(unsubscribe);
    unsubscribe = null;
  };
}

export interface DueGroupInput {
  /** Candidate boundary keys. */
  boundaryIds: readonly string[];
  intents: readonly { scheduledAt?: unknown; localAccountHash?: unknown }[];
  localAccountHash?: string | null;
  /** Group keys already settled by a run outcome. */
  settledScheduleKeys?: readonly string[];
}

/**
 * The boundary keys of the earliest group that is not settled, sorted; empty when every group is
 * settled. A group is the keys of one boundary instant; it is settled by a settling outcome or by an
 * intent of the same group key (of the same account when both fingerprints are known).
 */
export function selectDueGroup(input: DueGroupInput): string[] {
  const byInstant = new Map<string, { at: number; keys: string[] }>();
  for (const key of input.boundaryIds) {
    const at = key.lastIndexOf("@");
    if (at < 0) continue;
    const text = key.slice(at + 1);
    const instant = parseInstant(text);
    if (instant === null) continue;
    const group = byInstant.get(text) ?? { at: instant, keys: [] };
    if (!group.keys.includes(key)) group.keys.push(key);
    byInstant.set(text, group);
  }
  const settled = new Set(input.settledScheduleKeys ?? []);
  const account = input.localAccountHash || null;
  const groups = [...byInstant.values()].sort((a, b) => a.at - b.at);
  for (const group of groups) {
    const keys = codeUnitSorted(group.keys);
    const key = keys.join("|");
    if (settled.has(key)) continue;
    const byIntent = input.intents.some(
      (intent) =>
        intent?.scheduledAt === key &&
        (account === null || typeof intent.localAccountHash !== "string" || !intent.localAccountHash || intent.localAccountHash === account),
    );
    if (byIntent) continue;
    return keys;
  }
  return [];
}

/** The texts of the outcomes the scheduler tick records. */
export function schedulerOutcomeText(
  kind: "missed" | "not_executable" | "unresolved" | "not_connected" | "preparing" | "mismatch",
  locale: Locale,
  params: { ids?: readonly string[]; broker?: BrokerType } = {},
): string {
  const zh = locale === "zh-CN";
  switch (kind) {
    case "missed":
      return zh ? "未执行：已错过本次自动执行窗口，系统不会补单" : "Not executed: the automatic execution window was missed and no backfill will be submitted";
    case "not_executable": {
      const ids = (params.ids ?? []).join(zh ? "、" : ", ");
      return zh ? `未执行：策略当前不可执行（${ids}）` : `Not executed: strategies are currently unavailable (${ids})`;
    }
    case "unresolved":
      return zh ? "未执行：账户仍有上一笔券商执行待核对" : "Not executed: a previous broker execution still requires reconciliation";
    case "not_connected": {
      const broker = brokerDisplayName(params.broker ?? "ibkr");
      return zh ? `未执行：${broker} 未连接` : `Not executed: ${broker} is not connected`;
    }
    case "preparing":
      return zh ? "正在刷新信号、验签并核对券商账户" : "Refreshing signals, verifying signatures, and checking the broker account";
    case "mismatch":
      return zh ? "未执行：执行计划与启用策略不一致" : "Not executed: the execution plan does not match the enabled strategies";
  }
}
