import { describe, expect, it } from "vitest";
import { verifiedSignal } from "./coreFixtures";
import { makeRunLogEntry } from "./runLog";
import { formatLogPercent, formatLogQuantity, planSummary, runLogText, targetSummary } from "./runLogTexts";
import type { PlanRow } from "./planner";
import type { RunLogKind } from "./model";

const entry = (type: RunLogKind, details: Record<string, unknown> = {}, brokerType: "ibkr" | "longbridge" = "ibkr") =>
  makeRunLogEntry({ strategyId: "alpha", brokerType, type, details, at: "2026-03-02T15:00:00.000Z", id: "x" });

describe("runLogText", () => {
  const cases: [RunLogKind, Record<string, unknown>, string, string, string, string][] = [
    ["app_started", { channel: "production" }, "Desktop executor started", "IBKR · production · Waiting for the scheduled strategy time", "桌面执行器已启动", "IBKR · production · 正在等待策略计划时间"],
    ["app_started", {}, "Desktop executor started", "IBKR · Production · Waiting for the scheduled strategy time", "桌面执行器已启动", "IBKR · Production · 正在等待策略计划时间"],
    ["strategy_added", { allocationPercent: 12.5, executionSession: "pre_market", scheduledTime: "08:00" }, "Strategy added", "Allocation 12.5% · Pre-market 08:00 ET · IBKR", "策略已添加", "分配比例 12.5% · 盘前 08:00 ET · IBKR"],
    ["allocation_changed", { previousAllocationPercent: 0, allocationPercent: 35 }, "Strategy allocation changed", "0% → 35%", "策略比例已调整", "0% → 35%"],
    ["allocation_changed", { allocationPercent: 35 }, "Strategy allocation changed", "-- → 35%", "策略比例已调整", "-- → 35%"],
    ["schedule_changed", { previousExecutionSession: "regular", previousScheduledTime: "10:05", executionSession: "overnight", scheduledTime: "" }, "Execution schedule changed", "Regular session 10:05 ET → Overnight -- ET", "运行时间已调整", "美股盘中 10:05 ET → 夜盘 -- ET"],
    ["strategy_resumed", { scheduledTime: "10:05" }, "Strategy resumed", "Waiting for the next scheduled time at 10:05 ET; missed windows are not backfilled", "策略已恢复", "等待下一个计划时间 10:05 ET，不补执行错过的窗口"],
    ["strategy_removed", { allocationPercent: 12.34 }, "Strategy removed", "Released 12.34% allocation; no broker order was sent", "策略已移除", "已释放 12.34% 分配比例；未因此向券商发送订单"],
    ["signal_refresh_started", { purpose: "scheduled_reverification" }, "Fetching execution signal", "Merged-plan signal reverification", "开始获取执行信号", "账户合并计划信号复核"],
    ["signal_received", { targetSummary: "SPY 60.0%", effectiveAt: "bad", adopted: true }, "Execution signal adopted", "SPY 60.0%", "执行信号已采用", "SPY 60.0%"],
    ["signal_failed", {}, "Execution signal fetch failed", "No verifiable execution signal was returned", "执行信号获取失败", "服务未返回可验证的执行信号"],
    ["signal_batch_failed", { affectedStrategyCount: 3, message: "boom" }, "Signal batch connection failed", "The shared request for 3 strategies failed · boom", "策略信号批次连接失败", "3 个策略共用的请求失败 · boom"],
    ["quote_recovery_started", { symbols: "SPY,QQQ" }, "Recovering market data", "SPY,QQQ · IBKR has not returned a usable quote; retrying automatically", "行情恢复中", "SPY,QQQ · IBKR 暂未返回有效报价，正在自动重试"],
    ["quote_recovery_succeeded", {}, "Market data recovered", "-- · Fresh IBKR quotes are available", "行情已恢复", "-- · 已获取新的 IBKR 行情"],
    ["execution_plan_ready", { orderCount: 0, planSummary: "" }, "Execution plan calculated", "0 planned order(s)", "执行计划已计算", "0 笔计划订单"],
    ["execution_plan_ready", { orderCount: 2, mergedPortfolio: true, planSummary: "BUY 1 SPY MKT" }, "Execution plan calculated", "2 planned order(s) · Account-level merged plan · BUY 1 SPY MKT", "执行计划已计算", "2 笔计划订单 · 账户合并计划 · BUY 1 SPY MKT"],
    ["execution_blocked", {}, "Execution blocked", "Preflight checks failed; no broker order was submitted", "本次未执行", "执行前检查未通过；未提交券商订单"],
    ["execution_no_trade", {}, "No trade required", "Current holdings are within the target range", "本次无需交易", "当前持仓已在目标范围内"],
    ["execution_unresolved", {}, "Broker outcome requires reconciliation", "Submission evidence exists, but the final status is not confirmed", "券商结果待核对", "存在提交证据，但最终状态尚未确认"],
    ["execution_failed", { message: "x" }, "Strategy execution failed", "x", "策略执行失败", "x"],
  ];
  it.each(cases)("%s", (type, details, titleEn, detailEn, titleZh, detailZh) => {
    expect(runLogText(entry(type, details), "en")).toEqual({ title: titleEn, detail: detailEn });
    expect(runLogText(entry(type, details), "zh-CN")).toEqual({ title: titleZh, detail: detailZh });
  });

  it("orders: titles and details", () => {
    const partial = entry("order_status", { status: "PartiallyFilled", side: "sell", quantity: 1200, symbol: "TLT", orderType: "LMT", limitPrice: 92.1, filledQuantity: 0, orderId: "lb-1" });
    expect(runLogText(partial, "en")).toEqual({ title: "Order partially filled · SELL 1,200 TLT", detail: "Limit $92.10" });
    const market = entry("order_status", { status: "Filled", side: "buy", quantity: 10, symbol: "SPY", orderType: "MKT", filledQuantity: 10, averageFillPrice: 512.34, orderId: 42, mergedPortfolio: true, message: "done" });
    expect(runLogText(market, "en").detail).toBe("IBKR #42 · Market order · Filled 10 @ $512.34 · Account-level merged order · done");
    expect(runLogText(market, "zh-CN")).toEqual({ title: "订单已成交 · 买入 10 SPY", detail: "IBKR #42 · 市价单 · 已成交 10 @ $512.34 · 账户合并订单 · done" });
    expect(runLogText(entry("order_submitted", { side: "buy", symbol: "SPY" }), "en").title).toBe("Order submitted · BUY -- SPY");
  });

  it("names the broker of a completed execution", () => {
    expect(runLogText(entry("execution_completed", { submittedOrderCount: 2 }, "longbridge"), "en").detail).toBe("LONGBRIDGE created 2 order(s)");
    expect(runLogText(entry("execution_completed", { message: "ok" }), "zh-CN").detail).toBe("IBKR 已创建 0 笔订单 · ok");
  });

  it("shows the effective time in New York", () => {
    const received = entry("signal_received", { targetSummary: "SPY 60.0%", effectiveAt: "2026-03-02T14:35:00Z" });
    expect(runLogText(received, "en").detail).toMatch(/^SPY 60\.0% · Effective Mar 2, 09:35 AM ET$/);
    expect(runLogText(received, "zh-CN").detail).toMatch(/^SPY 60\.0% · 生效时间 .*09:35 ET$/);
  });
});

describe("summaries and formats", () => {
  it("target summaries", () => {
    expect(targetSummary(verifiedSignal({ targetPositions: [{ symbol: "SPY", weight: 0.6 }, { symbol: "QQQ", weight: 0.4 }], cashWeight: 0 }))).toBe("SPY 60.0% + QQQ 40.0%");
    expect(targetSummary(verifiedSignal({ targetPositions: [{ symbol: "SPY", weight: 0.6 }], cashWeight: 0.4 }))).toBe("SPY 60.0% + CASH 40.0%");
    expect(targetSummary(verifiedSignal({ targetPositions: [], cashWeight: 1 }))).toBe("CASH 100.0%");
  });

  it("plan summary of trading rows", () => {
    const row = (symbol: string, side: PlanRow["side"], quantity: number, orderType: PlanRow["orderType"], limitPrice: number) => ({ symbol, side, quantity, orderType, limitPrice }) as PlanRow;
    expect(planSummary({ rows: [row("SPY", "buy", 10, "limit", 512.344), row("TLT", "hold", 0, "limit", 1), row("QQQ", "sell", 1234, "market", 5)] })).toBe(
      "BUY 10 SPY LMT @ $512.34; SELL 1,234 QQQ MKT",
    );
  });

  it("percent and quantity formats", () => {
    expect([35, 12.5, 12.34, 0.001, undefined].map(formatLogPercent)).toEqual(["35%", "12.5%", "12.34%", "0%", "--"]);
    expect([1234, 2.5, 0.123456, 1234567].map(formatLogQuantity)).toEqual(["1,234", "2.5", "0.1235", "1,234,567"]);
  });
});
