import { describe, expect, it } from "vitest";
import { catalogCopy } from "./catalogCopy";
import { workspaceCopy, workspaceCopyFor } from "./workspaceCopy";

const tableOrder = "activeAccount, accountUnavailable, brokerDisconnectedTitle, brokerDisconnectedDetail, reconnectBroker, reconnectingBroker, configureBroker, netLiquidation, accountFunds, hideFunds, showFunds, brokerTime, currentSession, localTime, sessionEnds, tradingDate, accountType, totalCash, availableCash, securitiesValue, accruedCash, buyingPower, margin, initialMargin, maintenanceMargin, excessLiquidity, cushion, pdt, allocationLedger, allocationRatio, portfolioCash, strategyCash, noAllocations, strategies, noStrategyAction, addStrategy, emptyTitle, emptyDetail, allocation, managedCapital, status, running, paused, pause, resume, pausedLocalDetail, pauseTitle, pauseDetail, pauseLocalOnly, pauseFrozenTarget, pauseResumeRule, pauseAllocation, confirmPause, remove, removeTitle, removeDetail, removeAllocation, confirmRemove, runLog, runLogTitle, runLogSubtitle, runLogAll, runLogConfiguration, runLogSignals, runLogTrading, runLogExecutions, combinedExecution, runLogEmpty, symbol, targetAmount, targetQuantity, holdingQuantity, holdingMarketValue, targetMarketValue, cashTarget, holdingLoading, holdingLoadFailed, currentHolding, rebalanceRequired, qty, avgCost, executionPlan, executionTime, scheduleInvalid, scheduleSaved, executionSession, sessionRegular, sessionRegularPreClose, sessionPreMarket, sessionAfterHours, sessionClosed, sessionOvernight, paperValidation, easternTime, deployAutomation, ownership, managedSymbol, waitingExecutableSignal, outsideStrategyUniverse, currentMarketValue, accountWeight, strategyTarget, combinedTarget, noChange, orderPreview, portfolioAtTarget, latestTargetPreview, waitingForSchedule, waitingForSignal, waitingForSignalDetail, missingStrategyTarget, strategyCapital, orderHistory, childInterval, contract, route, childOrders, localHistoryNote, noOrderHistory, externalOrders, noChildren, riskChecks, attentionChecks, automaticChecks, automaticChecksDetail, passedChecks, setupReady, setupReadyDetail, holdings, holdingsDetail, refreshPositions, refreshingPositions, positionsAutoRefresh, positionsUpdatedAt, marketClosedTitle, marketClosedDetail, marketClosedRetryNow, marketClosedRetrying, marketClosedNextCheck, marketClosedNoOrder, quoteRecoveringTitle, quoteDegradedTitle, quoteRecoveringDetail, quoteRetryNow, quoteRetrying, quoteNextRetry, quoteNoOrder, noPositions, plannedSellChildren, plannedBuyChildren, submittedChildren, notSubmittedChildren, plannedGrossNotional, notSubmittedChildrenDetail, addTitle, addSubtitle, search, strategyLibrary, noSearchResults, unavailable, alreadyDeployed, broker, brokerRequired, allocationPercent, remainingBefore, remainingAfter, deployedAfter, percentOfEquity, cancel, confirmDeploy, deploymentImpact, firstRunPreview, signalReady, signalReadyDetail, strategyRunning, strategyRunningDetail, signalLoading, noPublishedSignal, signalExpired, signalRevoked, signalUnavailable, signalAccessDenied, signalPaused, signalServiceDown, signalInvalidTarget, signalLoadFailed, noPublishedSignalDetail, signalExpiredDetail, signalRevokedDetail, signalUnavailableDetail, signalAccessDeniedDetail, signalPausedDetail, signalServiceDownDetail, signalInvalidTargetDetail, signalLoadFailedDetail, disabledDetail, loadingDetail, refresh".split(", ");

describe("workspace text table", () => {
  it("has the same keys in the same order in both languages, in table order", () => {
    expect(tableOrder).toHaveLength(198);
    expect(Object.keys(workspaceCopy.en)).toEqual(tableOrder);
    expect(Object.keys(workspaceCopy["zh-CN"])).toEqual(tableOrder);
  });

  it("inserts one value into exactly four texts, and every other value is a non-blank text", () => {
    for (const locale of ["en", "zh-CN"] as const) {
      const table = workspaceCopy[locale] as unknown as Record<string, unknown>;
      const functions = Object.keys(table).filter((key) => typeof table[key] === "function");
      expect(functions).toEqual(["pauseDetail", "removeDetail", "signalReadyDetail", "strategyRunningDetail"]);
      for (const key of Object.keys(table)) {
        if (typeof table[key] === "string") expect((table[key] as string).trim(), key).not.toBe("");
      }
    }
  });

  it.each([
    ["en", "strategyRunningDetail", "11:00", "Latest signal every U.S. trading day at 11:00 ET."],
    ["zh-CN", "strategyRunningDetail", "11:00", "每个美股交易日 11:00（美国东部时间）自动获取最新信号。"],
    ["en", "signalReadyDetail", "SPY 60.0%", "Current target: SPY 60.0%"],
    ["zh-CN", "signalReadyDetail", "SPY 60.0%", "当前目标：SPY 60.0%"],
    ["zh-CN", "removeDetail", "Alpha", "移除后，Alpha 将停止使用当前券商账户，对应资金比例会立即释放；移除策略本身不会下单。"],
    ["zh-CN", "pauseDetail", "Alpha", "Alpha 暂停后仍会正常接收 Kestrova 信号用于展示，但这台 Mac 不会采用新目标，也不会为它创建订单。"],
  ] as const)("%s %s of %s reads %s", (locale, key, value, expected) => {
    expect(workspaceCopy[locale][key](value)).toBe(expected);
  });

  it("any language code but en reads as Chinese", () => {
    expect(workspaceCopyFor("fr")).toBe(workspaceCopy["zh-CN"]);
    expect(workspaceCopyFor("en")).toBe(workspaceCopy.en);
  });
});

describe("catalog text table", () => {
  it("has the same keys in both languages and counts strategies in each", () => {
    expect(Object.keys(catalogCopy["zh-CN"])).toEqual(Object.keys(catalogCopy.en));
    expect(catalogCopy.en.count(3)).toBe("3 strategies");
    expect(catalogCopy["zh-CN"].count(3)).toBe("3 个策略");
  });
});
