// Replacing one broker's strategies by a simulated portfolio: the entries checked, the broker's
// allocations replaced (every one paused, automation on), the run-log entries and the audit line,
// and the broker's adopted signals and boundaries kept only for the portfolio's strategies. Nothing
// is sent to a broker.

import { allocationBrokerType, applyPortfolioAllocations, type PortfolioEntry } from "./allocations";
import { brokerDisplayName } from "./brokerAdapters";
import type { LocalState, StrategyRunLog } from "./model";
import type { BrokerType } from "./ports/host";
import { makeRunLogEntry } from "./runLog";
import { appendAuditEvent, appendRunLogs } from "./state";

/** One entry of a simulated portfolio, as the simulation view hands it over. */
export interface SimulatedPortfolioEntry {
  strategyId: string;
  weightPercent: number;
}

export interface PendingPortfolioApplication {
  brokerType: BrokerType;
  portfolio: SimulatedPortfolioEntry[];
}

/** The audit lines of applying a portfolio, in the workspace's language. */
export const portfolioAuditMessages = {
  notSignedIn: (zh: boolean) => (zh ? "未应用模拟组合：请先完成 Kestrova 账号登录" : "Simulated portfolio not applied: sign in to Kestrova first"),
  busy: (zh: boolean) => (zh ? "组合执行处理中，暂不能替换工作台策略" : "Portfolio execution is busy; workspace strategies were not replaced"),
  queued: (zh: boolean, broker: BrokerType) =>
    zh
      ? `已保存待应用组合；${brokerDisplayName(broker)} 连接并读取账户后将自动应用`
      : `Portfolio saved for application after ${brokerDisplayName(broker)} connects and loads its account`,
  invalid: (zh: boolean, message: string) => (zh ? `无法应用模拟组合：${message}` : `Unable to apply simulated portfolio: ${message}`),
  applied: (zh: boolean, broker: BrokerType) =>
    zh
      ? `已将模拟组合应用到 ${brokerDisplayName(broker)} 工作台；自动执行保持关闭，未提交券商订单`
      : `Applied the simulated portfolio to the ${brokerDisplayName(broker)} workspace; automation remains off and no broker order was submitted`,
};

function isChinese(state: LocalState): boolean {
  return state.locale !== "en";
}

export type PortfolioApplicationResult = { applied: true; state: LocalState } | { applied: false; state: LocalState };

/**
 * Applies a portfolio to a broker's workspace in one update of `state`. An invalid portfolio
 * changes nothing but the invalid-portfolio audit line. `names` gives the catalog's strategy names.
 */
export function applySimulatedPortfolio(
  state: LocalState,
  portfolio: readonly SimulatedPortfolioEntry[],
  brokerType: BrokerType,
  names: Readonly<Record<string, string>>,
  now: number,
): PortfolioApplicationResult {
  const zh = isChinese(state);
  const entries: PortfolioEntry[] = portfolio.map((entry) => {
    const name = Object.prototype.hasOwnProperty.call(names, entry.strategyId) ? names[entry.strategyId] : undefined;
    return name === undefined ? { strategyId: entry.strategyId, percent: entry.weightPercent } : { strategyId: entry.strategyId, percent: entry.weightPercent, strategyName: name };
  });
  let allocations;
  try {
    allocations = applyPortfolioAllocations(state.allocations, brokerType, entries);
  } catch (error) {
    if (!(error instanceof RangeError)) throw error;
    return { applied: false, state: appendAuditEvent(state, portfolioAuditMessages.invalid(zh, error.message), "warn", now) };
  }

  const previous = state.allocations.filter((allocation) => allocationBrokerType(allocation) === brokerType);
  const kept = new Set(portfolio.map((entry) => entry.strategyId));
  const logs: StrategyRunLog[] = [];
  for (const allocation of previous) {
    if (kept.has(allocation.strategyId)) continue;
    logs.push(
      makeRunLogEntry(
        {
          strategyId: allocation.strategyId,
          brokerType,
          type: "strategy_removed",
          level: "warn",
          details: { allocationPercent: allocation.allocationPercent, source: "portfolio_simulation" },
        },
        now,
      ),
    );
  }
  for (const entry of portfolio) {
    const before = previous.find((allocation) => allocation.strategyId === entry.strategyId);
    logs.push(
      makeRunLogEntry(
        {
          strategyId: entry.strategyId,
          brokerType,
          type: before ? "allocation_changed" : "strategy_added",
          level: "info",
          details: {
            allocationPercent: entry.weightPercent,
            automaticExecution: false,
            previousAllocationPercent: before ? before.allocationPercent : 0,
            source: "portfolio_simulation",
          },
        },
        now,
      ),
    );
  }

  const keepOnly = <T>(map: Readonly<Record<string, T>> | undefined): Record<string, T> =>
    Object.fromEntries(Object.entries(map ?? {}).filter(([strategyId]) => kept.has(strategyId)));
  let next: LocalState = {
    ...state,
    allocations,
    brokerType,
    activeSignalsByBroker: { ...state.activeSignalsByBroker, [brokerType]: keepOnly(state.activeSignalsByBroker[brokerType]) },
    lastActivationBoundaryByBroker: {
      ...state.lastActivationBoundaryByBroker,
      [brokerType]: keepOnly(state.lastActivationBoundaryByBroker[brokerType]),
    },
  };
  next = appendRunLogs(next, logs);
  next = appendAuditEvent(next, portfolioAuditMessages.applied(zh, brokerType), "info", now);
  return { applied: true, state: next };
}

// ---- Where a simulated portfolio goes ------------------------------------------------------------

const brokerOrder: readonly BrokerType[] = ["ibkr", "longbridge"];

export type PortfolioTarget = { kind: "choose"; brokerTypes: BrokerType[] } | { kind: "apply" | "queue"; brokerType: BrokerType };

/**
 * Both brokers connected: the user chooses. Otherwise the one connected broker, or the selected
 * broker when none is: applied at once when it is connected with its account loaded, else queued.
 */
export function choosePortfolioTarget(input: {
  accountReady: Record<BrokerType, boolean>;
  activeBroker: BrokerType;
  connectedBrokers: Record<BrokerType, boolean>;
}): PortfolioTarget {
  const connected = brokerOrder.filter((broker) => input.connectedBrokers[broker]);
  if (connected.length > 1) return { kind: "choose", brokerTypes: connected };
  const broker = connected[0] ?? input.activeBroker;
  if (input.connectedBrokers[broker] && input.accountReady[broker]) return { kind: "apply", brokerType: broker };
  return { kind: "queue", brokerType: broker };
}

export type ApplicationReadiness = "sign_in_required" | "ready" | "account_loading" | "broker_connection_required";

/** What the simulation view is told about applying a portfolio now. */
export function portfolioApplication(input: {
  signedIn: boolean;
  accountReady: Record<BrokerType, boolean>;
  activeBroker: BrokerType;
  connectedBrokers: Record<BrokerType, boolean>;
}): { applicationReadiness: ApplicationReadiness; brokerChoiceRequired: boolean; brokerLabel: string; target: PortfolioTarget } {
  const target = choosePortfolioTarget(input);
  const brokerChoiceRequired = target.kind === "choose";
  const brokerLabel = brokerDisplayName(target.kind === "choose" ? input.activeBroker : target.brokerType);
  let applicationReadiness: ApplicationReadiness;
  if (!input.signedIn) applicationReadiness = "sign_in_required";
  else if (target.kind !== "queue") applicationReadiness = "ready";
  else if (input.connectedBrokers[target.brokerType]) applicationReadiness = "account_loading";
  else applicationReadiness = "broker_connection_required";
  return { applicationReadiness, brokerChoiceRequired, brokerLabel, target };
}
