// The texts of run-log entries in both languages, produced when an entry is shown, and the two
// summary texts that recorders store in details.

import type { ExecutionPlan } from "./planner";
import { parseInstant } from "./time";
import { roundToDecimals } from "./values";
import type { ExecutionSignal, StrategyRunLog } from "./model";

export interface RunLogText {
  title: string;
  detail: string;
}

function textDetail(entry: StrategyRunLog, key: string): string {
  const value = entry.details?.[key];
  return typeof value === "string" ? value : "";
}

function numberDetail(entry: StrategyRunLog, key: string): number | undefined {
  const value = entry.details?.[key];
  return typeof value === "number" ? value : undefined;
}

function flagDetail(entry: StrategyRunLog, key: string): boolean {
  return entry.details?.[key] === true;
}

function join(parts: readonly string[]): string {
  return parts.filter((part) => part !== "").join(" · ");
}

function trimDecimals(text: string): string {
  return text.includes(".") ? text.replace(/0+$/, "").replace(/\.$/, "") : text;
}

/** A percentage with at most two decimals and no trailing zeros; "--" when absent. */
export function formatLogPercent(value: number | undefined): string {
  if (value === undefined) return "--";
  let text = roundToDecimals(value, 2).toFixed(2);
  if (text.endsWith(".00")) text = text.slice(0, -3);
  else if (/\.\d0$/.test(text)) text = text.slice(0, -1);
  return `${text}%`;
}

const wholeQuantity = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

/** Whole numbers with thousands separators; other numbers to four decimals without trailing zeros. */
export function formatLogQuantity(value: number): string {
  if (Number.isInteger(value)) return wholeQuantity.format(value);
  return trimDecimals(roundToDecimals(value, 4).toFixed(4));
}

export function sessionLabel(session: string, locale: string): string {
  const zh = locale === "zh-CN";
  switch (session) {
    case "pre_market":
      return zh ? "盘前" : "Pre-market";
    case "after_hours":
      return zh ? "盘后" : "After-hours";
    case "overnight":
      return zh ? "夜盘" : "Overnight";
    default:
      return zh ? "美股盘中" : "Regular session";
  }
}

export function refreshPurposeLabel(purpose: string, locale: string): string {
  const zh = locale === "zh-CN";
  switch (purpose) {
    case "manual":
      return zh ? "用户手动刷新" : "Manual refresh";
    case "scheduled_preflight":
      return zh ? "计划运行前刷新" : "Scheduled preflight refresh";
    case "scheduled_reverification":
      return zh ? "账户合并计划信号复核" : "Merged-plan signal reverification";
    default:
      return zh ? "应用启动或后台刷新" : "App startup or background refresh";
  }
}

const effectiveFormats: Record<"zh" | "en", Intl.DateTimeFormat> = {
  zh: new Intl.DateTimeFormat("zh-CN", { timeZone: "America/New_York", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hour12: false }),
  en: new Intl.DateTimeFormat("en-US", { timeZone: "America/New_York", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hour12: true }),
};

/** The instant in New York time, framed as an effective time; empty for an unreadable text. */
export function effectiveTimeLabel(text: string, locale: string): string {
  const ms = text ? parseInstant(text) : null;
  if (ms === null) return "";
  const zh = locale === "zh-CN";
  const formatted = effectiveFormats[zh ? "zh" : "en"].format(ms);
  return zh ? `生效时间 ${formatted} ET` : `Effective ${formatted} ET`;
}

export function orderStatusTitle(status: string, locale: string): string {
  const zh = locale === "zh-CN";
  const text = status.toLowerCase();
  if (text.includes("partial") && text.includes("fill")) return zh ? "订单部分成交" : "Order partially filled";
  if (text.includes("fill")) return zh ? "订单已成交" : "Order filled";
  if (text.includes("reject")) return zh ? "订单被拒绝" : "Order rejected";
  if (text.includes("cancel")) return zh ? "订单已取消" : "Order cancelled";
  if (text.includes("fail")) return zh ? "订单失败" : "Order failed";
  return zh ? "订单状态已更新" : "Order status updated";
}

export function orderTitle(entry: StrategyRunLog, title: string, locale: string): string {
  const zh = locale === "zh-CN";
  const sell = textDetail(entry, "side").toUpperCase() === "SELL";
  const side = sell ? (zh ? "卖出" : "SELL") : zh ? "买入" : "BUY";
  const quantity = numberDetail(entry, "quantity");
  return `${title} · ${side} ${quantity === undefined ? "--" : formatLogQuantity(quantity)} ${textDetail(entry, "symbol")}`;
}

export function orderDetail(entry: StrategyRunLog, locale: string): string {
  const zh = locale === "zh-CN";
  const parts: string[] = [];
  const orderId = numberDetail(entry, "orderId");
  if (orderId !== undefined) parts.push(`IBKR #${orderId}`);
  const orderType = textDetail(entry, "orderType");
  const limitPrice = numberDetail(entry, "limitPrice");
  if (orderType === "MKT") parts.push(zh ? "市价单" : "Market order");
  else if (limitPrice !== undefined) parts.push(`${zh ? "限价" : "Limit"} $${limitPrice.toFixed(2)}`);
  else parts.push(orderType);
  const filled = numberDetail(entry, "filledQuantity");
  if (filled !== undefined && filled > 0) {
    let text = `${zh ? "已成交" : "Filled"} ${formatLogQuantity(filled)}`;
    const average = numberDetail(entry, "averageFillPrice");
    if (average !== undefined && average > 0) text += ` @ $${trimDecimals(roundToDecimals(average, 4).toFixed(4))}`;
    parts.push(text);
  }
  if (flagDetail(entry, "mergedPortfolio")) parts.push(zh ? "账户合并订单" : "Account-level merged order");
  parts.push(textDetail(entry, "message"));
  return join(parts);
}

/** The title and one-line detail of an entry in the page's language. */
export function runLogText(entry: StrategyRunLog, locale: string): RunLogText {
  const zh = locale === "zh-CN";
  const t = (z: string, e: string) => (zh ? z : e);
  const broker = String(entry.brokerType ?? "").toUpperCase();
  const message = textDetail(entry, "message");
  const time = (key: string) => textDetail(entry, key) || "--";
  switch (entry.type) {
    case "app_started": {
      const channel = textDetail(entry, "channel") || "Production";
      return {
        title: t("桌面执行器已启动", "Desktop executor started"),
        detail: `${broker} · ${channel} · ${t("正在等待策略计划时间", "Waiting for the scheduled strategy time")}`,
      };
    }
    case "strategy_added":
      return {
        title: t("策略已添加", "Strategy added"),
        detail: `${t("分配比例", "Allocation")} ${formatLogPercent(numberDetail(entry, "allocationPercent"))} · ${sessionLabel(
          textDetail(entry, "executionSession"),
          locale,
        )} ${time("scheduledTime")} ET · ${broker}`,
      };
    case "allocation_changed":
      return {
        title: t("策略比例已调整", "Strategy allocation changed"),
        detail: `${formatLogPercent(numberDetail(entry, "previousAllocationPercent"))} → ${formatLogPercent(numberDetail(entry, "allocationPercent"))}`,
      };
    case "schedule_changed":
      return {
        title: t("运行时间已调整", "Execution schedule changed"),
        detail: `${sessionLabel(textDetail(entry, "previousExecutionSession"), locale)} ${time("previousScheduledTime")} ET → ${sessionLabel(
          textDetail(entry, "executionSession"),
          locale,
        )} ${time("scheduledTime")} ET`,
      };
    case "strategy_paused":
      return { title: t("策略已暂停", "Strategy paused"), detail: t("暂停期间不会采用新目标，也不会创建新订单", "New targets and orders are disabled while paused") };
    case "strategy_resumed":
      return {
        title: t("策略已恢复", "Strategy resumed"),
        detail: zh
          ? `等待下一个计划时间 ${time("scheduledTime")} ET，不补执行错过的窗口`
          : `Waiting for the next scheduled time at ${time("scheduledTime")} ET; missed windows are not backfilled`,
      };
    case "strategy_removed": {
      const percent = formatLogPercent(numberDetail(entry, "allocationPercent"));
      return {
        title: t("策略已移除", "Strategy removed"),
        detail: zh ? `已释放 ${percent} 分配比例；未因此向券商发送订单` : `Released ${percent} allocation; no broker order was sent`,
      };
    }
    case "signal_refresh_started":
      return { title: t("开始获取执行信号", "Fetching execution signal"), detail: refreshPurposeLabel(textDetail(entry, "purpose"), locale) };
    case "signal_received":
      return {
        title: flagDetail(entry, "adopted") ? t("执行信号已采用", "Execution signal adopted") : t("最新信号已获取", "Latest signal fetched"),
        detail: join([textDetail(entry, "targetSummary"), effectiveTimeLabel(textDetail(entry, "effectiveAt"), locale)]),
      };
    case "signal_failed":
      return {
        title: t("执行信号获取失败", "Execution signal fetch failed"),
        detail: message || t("服务未返回可验证的执行信号", "No verifiable execution signal was returned"),
      };
    case "signal_batch_failed": {
      const count = numberDetail(entry, "affectedStrategyCount");
      const countText = count === undefined ? "--" : String(count);
      const base = zh ? `${countText} 个策略共用的请求失败` : `The shared request for ${countText} strategies failed`;
      return { title: t("策略信号批次连接失败", "Signal batch connection failed"), detail: message ? `${base} · ${message}` : base };
    }
    case "quote_recovery_started": {
      const symbols = textDetail(entry, "symbols") || "--";
      return {
        title: t("行情恢复中", "Recovering market data"),
        detail: zh
          ? `${symbols} · ${broker} 暂未返回有效报价，正在自动重试`
          : `${symbols} · ${broker} has not returned a usable quote; retrying automatically`,
      };
    }
    case "quote_recovery_succeeded": {
      const symbols = textDetail(entry, "symbols") || "--";
      return {
        title: t("行情已恢复", "Market data recovered"),
        detail: zh ? `${symbols} · 已获取新的 ${broker} 行情` : `${symbols} · Fresh ${broker} quotes are available`,
      };
    }
    case "quote_recovery_degraded":
      return {
        title: t("行情仍不可用", "Market data remains unavailable"),
        detail: message || t("系统会继续自动重试；缺少有效行情时不会提交订单", "Automatic retries will continue; no order is submitted without valid quotes"),
      };
    case "execution_plan_ready": {
      const orders = numberDetail(entry, "orderCount") ?? 0;
      return {
        title: t("执行计划已计算", "Execution plan calculated"),
        detail: join([
          zh ? `${orders} 笔计划订单` : `${orders} planned order(s)`,
          flagDetail(entry, "mergedPortfolio") ? t("账户合并计划", "Account-level merged plan") : "",
          textDetail(entry, "planSummary"),
        ]),
      };
    }
    case "execution_blocked":
      return {
        title: t("本次未执行", "Execution blocked"),
        detail: message || t("执行前检查未通过；未提交券商订单", "Preflight checks failed; no broker order was submitted"),
      };
    case "execution_no_trade":
      return {
        title: t("本次无需交易", "No trade required"),
        detail: message || t("当前持仓已在目标范围内", "Current holdings are within the target range"),
      };
    case "order_submitted":
      return { title: orderTitle(entry, t("订单已提交", "Order submitted"), locale), detail: orderDetail(entry, locale) };
    case "order_status":
      return { title: orderTitle(entry, orderStatusTitle(textDetail(entry, "status"), locale), locale), detail: orderDetail(entry, locale) };
    case "execution_completed": {
      const submitted = numberDetail(entry, "submittedOrderCount") ?? 0;
      return {
        title: t("本次策略执行已完成", "Strategy execution completed"),
        detail: join([zh ? `${broker} 已创建 ${submitted} 笔订单` : `${broker} created ${submitted} order(s)`, message]),
      };
    }
    case "execution_unresolved":
      return {
        title: t("券商结果待核对", "Broker outcome requires reconciliation"),
        detail: message || t("存在提交证据，但最终状态尚未确认", "Submission evidence exists, but the final status is not confirmed"),
      };
    case "execution_failed":
      if (textDetail(entry, "reason") === "page_ended_before_host_call") {
        const name = entry.brokerType === "longbridge" ? "Longbridge" : "IBKR";
        return {
          title: t("策略执行失败", "Strategy execution failed"),
          detail: zh
            ? `页面在将本批次交给桌面主机之前已结束，主机从未收到该批次；未提交任何 ${name} 订单`
            : `The page ended before it handed this batch to the desktop host, which never received it; no order was submitted to ${name}`,
        };
      }
      return { title: t("策略执行失败", "Strategy execution failed"), detail: message || t("未完成本次执行", "The execution did not complete") };
    default:
      return { title: String(entry.type ?? ""), detail: message };
  }
}

/** The target of a signal as text: SPY 60.0% + CASH 40.0%. */
export function targetSummary(signal: Pick<ExecutionSignal, "targetPositions" | "cashWeight">): string {
  const positions = Array.isArray(signal.targetPositions) ? signal.targetPositions : [];
  const parts = positions.map((position) => `${position.symbol} ${(position.weight * 100).toFixed(1)}%`);
  if (signal.cashWeight > 0 || positions.length === 0) parts.push(`CASH ${(signal.cashWeight * 100).toFixed(1)}%`);
  return parts.join(" + ");
}

/** One trading row as text: BUY 10 SPY LMT @ $512.34. */
export function orderSummary(side: string, quantity: number, symbol: string, market: boolean, limitPrice: number): string {
  return `${side.toUpperCase()} ${formatLogQuantity(quantity)} ${symbol} ${market ? "MKT" : `LMT @ $${limitPrice.toFixed(2)}`}`;
}

/** The trading rows of a plan as text, joined by "; ". */
export function planSummary(plan: Pick<ExecutionPlan, "rows">): string {
  return plan.rows
    .filter((row) => row.side !== "hold" && row.quantity > 0)
    .map((row) => orderSummary(row.side, row.quantity, row.symbol, row.orderType === "market", row.limitPrice))
    .join("; ");
}
