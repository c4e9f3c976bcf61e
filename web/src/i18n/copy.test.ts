import { describe, expect, it } from "vitest";
import {
  accessSourceLabel,
  blockedRunMessage,
  gateTextsZh,
  intentStatusLabel,
  languages,
  localizeGate,
  marketLabel,
  orderSideLabel,
  pageTitle,
  type PreflightGate,
  reconciliationOutcomeText,
  uiCopy,
} from "./copy";

const gate = (id: string, status: PreflightGate["status"], detail: string): PreflightGate => ({ id, label: "English label", status, detail });
const zh = (g: PreflightGate) => localizeGate(g, "zh-CN").detail;

function shape(value: unknown): unknown {
  if (typeof value === "function") return "fn";
  if (typeof value === "object" && value !== null) {
    return Object.fromEntries(Object.entries(value).map(([key, inner]) => [key, shape(inner)]).sort());
  }
  return typeof value;
}

describe("text tables", () => {
  it("have the same keys in both languages and no empty text", () => {
    expect(shape(uiCopy.en)).toEqual(shape(uiCopy["zh-CN"]));
    const texts = (value: unknown): string[] =>
      typeof value === "string" ? [value] : typeof value === "object" && value ? Object.values(value).flatMap(texts) : [];
    for (const text of [...texts(uiCopy.en), ...texts(uiCopy["zh-CN"])]) expect(text.trim()).not.toBe("");
  });

  it("form texts from their arguments", () => {
    expect(uiCopy.en.status.signOutDetail("a@b.c")).toBe("This will sign out a@b.c and disconnect the broker view on this Mac.");
    expect(uiCopy["zh-CN"].status.signOutDetail("a@b.c")).toBe("将退出 a@b.c，并断开这台 Mac 上显示的券商账户。");
    expect(uiCopy.en.authMessages.waitingBrowserApproval("ABCD-EFGH")).toBe("Waiting for browser approval. Code ABCD-EFGH");
    expect(uiCopy["zh-CN"].authMessages.waitingBrowserApproval("ABCD-EFGH")).toBe("等待浏览器确认，验证码 ABCD-EFGH");
    expect(uiCopy.en.auditMessages.fetchedSignals(2, 3)).toBe("Refreshed strategy states 2/3");
    expect(uiCopy["zh-CN"].auditMessages.fetchedSignals(2, 3)).toBe("已更新策略状态 2/3");
    expect(uiCopy["zh-CN"].authMessages.signedInAs("a@b.c")).toBe("已登录 a@b.c");
  });

  it("list English then Chinese, and title all six views", () => {
    expect(languages.map((language) => [language.locale, language.shortLabel])).toEqual([
      ["en", "EN"],
      ["zh-CN", "简中"],
    ]);
    expect(Object.keys(pageTitle)).toEqual(["workspace", "catalog", "simulation", "brokers", "risk", "audit"]);
    expect(pageTitle.audit["zh-CN"]).toBe("支持与诊断");
  });

  it.each([
    [orderSideLabel, "sell", "sell", "卖出"],
    [intentStatusLabel, "risk_checked", "risk checked", "已风控"],
    [intentStatusLabel, "reconciled", "reconciled", "状态已恢复"],
    [accessSourceLabel, "public_research", "public research", "公开研究"],
    [marketLabel, "US", "US", "美股"],
  ])("label %#", (label, code, en, chinese) => {
    expect(label(code, "en")).toBe(en);
    expect(label(code, "zh-CN")).toBe(chinese);
  });

  it("shows nothing for an unknown code, except market codes which show themselves", () => {
    expect(orderSideLabel("short", "en")).toBeUndefined();
    expect(intentStatusLabel("toString", "zh-CN")).toBeUndefined();
    expect(marketLabel("US_ETF", "en")).toBe("US_ETF");
    expect(marketLabel("US_ETF", "zh-CN")).toBe("US_ETF");
  });
});

describe("localizeGate", () => {
  it("returns the very gate in English and leaves unknown gates alone in Chinese", () => {
    const g = gate("signal", "fail", "Signal expired");
    expect(localizeGate(g, "en")).toBe(g);
    const unknown = gate("custom", "fail", "Something");
    expect(localizeGate(unknown, "zh-CN")).toEqual(unknown);
  });

  it("gives every one of the sixteen gates its Chinese label and keeps id and status", () => {
    expect(Object.keys(gateTextsZh)).toHaveLength(16);
    const shown = localizeGate(gate("kill_switch", "pass", "Server allows execution"), "zh-CN");
    expect(shown).toEqual({ id: "kill_switch", label: "服务端执行开关", status: "pass", detail: "服务端允许执行" });
  });

  it.each([
    ["signal", "fail", "Strategy states resolved 2/3", "当前可执行信号 2/3；其余策略会在下一执行窗口前刷新，本次不会补单"],
    ["signal", "fail", "Signal expired", "信号已过有效期，执行前需取得新信号"],
    ["signal", "fail", "Signal revoked", "服务端已撤销该信号，禁止执行"],
    ["signal", "fail", "Signal validation failed: signature is not verified", "本机缓存信号尚未重新验签，当前禁止自动下单；App 将在执行前重新校验已采用目标"],
    ["signal", "fail", "Signal validation failed: Execution signal has expired.", "信号校验失败，禁止执行：Execution signal has expired."],
    ["signal", "fail", "0 signed target(s) are available", "执行前会自动获取并校验最新信号"],
    ["signal", "pass", "3 signed target(s) are available", "全部策略均有有效签名目标"],
    ["release_stage", "pass", "Broker environment will be verified after connection", "连接券商后会确认当前构建是否支持该账户环境"],
    ["release_stage", "pass", "Automatic execution is enabled for the connected IBKR paper account", "当前账户支持此执行模式"],
    ["quotes", "fail", "Quote validation failed: SPY quote is 412 seconds old", "SPY 行情已过期（412 秒），自动下单已阻止；请检查 IBKR 实时行情"],
    ["quotes", "fail", "Quote validation failed: QQQ delayed market data cannot authorize overnight execution", "QQQ 当前没有夜盘实时行情，自动夜盘下单已阻止"],
    ["quotes", "fail", "Quote validation failed: TLT delayed market data cannot authorize pre_market execution", "TLT 当前没有盘前实时行情，自动盘前下单已阻止"],
    ["quotes", "fail", "Quote validation failed: VIG market data is delayed_frozen", "VIG 当前仅有冻结行情，自动下单已阻止；请等待实时行情恢复"],
    ["quotes", "fail", "Quote validation failed: SHV quote is missing", "SHV 未返回行情，自动下单已阻止；请检查 IBKR 行情订阅及模拟账户共享设置"],
    ["quotes", "fail", "Quote validation failed: SPY quote time is invalid", "行情校验失败：SPY quote time is invalid"],
    ["quotes", "fail", "Quotes are stale", "真正提交前会自动刷新最新价格并重新计算订单"],
    ["quotes", "warn", "Delayed quotes in use", "当前为延迟行情；正常盘允许自动实盘并使用市价单，买入力按延迟价格额外预留 3%"],
    ["allocation", "fail", "120.0% total, largest sleeve 60.0%, max 50.0% per strategy", "当前总分配 120.0%，最大单策略 60.0%，本地单策略上限 50.0%。点击此项可直接调整。"],
    ["allocation", "fail", "Allocations exceed the limit", "总仓位或单策略仓位超过本地上限"],
    ["notional", "fail", "SPY order quantity is not a whole number; automatic execution stopped", "SPY 订单数量非整数，已停止自动执行"],
    ["notional", "fail", "SPY costs more than the single-order limit", "SPY 单股保护价已超过单笔订单金额上限"],
    ["notional", "fail", "An instrument costs more than the single-order limit", "订单无法按当前单笔金额上限拆分"],
    ["cash", "warn", "Buys are covered with planned sells", "现金不足；不会使用保证金完成策略买入"],
    ["market", "fail", "Market is closed", "软件可随时使用；真正提交前会自动确认可交易时段"],
    ["open_orders", "fail", "2 open orders", "真正提交前会自动核对相关未完成订单，避免重复下单"],
  ] as const)("%s %s: %s", (id, status, detail, expected) => {
    expect(zh(gate(id, status, detail))).toBe(expected);
  });

  it("names the real cause of a failing release stage and no other", () => {
    const disabled = zh(gate("release_stage", "fail", "Live automatic execution is disabled for this build"));
    expect(disabled).toBe("此构建未开放实盘自动下单，实盘账户的订单不会提交；连接模拟（Paper）账户可测试自动执行");
    expect(disabled).not.toContain("IBKR");
    expect(zh(gate("release_stage", "fail", "Something else"))).toBe("实盘自动下单检查未通过：Something else");
  });

  it("builds the message of a blocked run in both languages", () => {
    const gates = [gate("signal", "fail", "Signal expired"), gate("market", "fail", "Market is closed")];
    expect(blockedRunMessage(gates, "en")).toBe("Not executed: Signal expired; Market is closed");
    expect(blockedRunMessage(gates, "zh-CN")).toBe("未执行：信号已过有效期，执行前需取得新信号；软件可随时使用；真正提交前会自动确认可交易时段");
  });
});

describe("reconciliationOutcomeText", () => {
  const child = (requestedQuantity: number, filledQuantity: number, submitted = true) => ({ requestedQuantity, filledQuantity, submitted });

  it.each([
    [[child(1200, 1500), child(300, 300)], false, "success", "Fill confirmed", "IBKR confirmed 1,500/1,500 shares filled with no related open order."],
    [[child(10, 4)], false, "warning", "Partial fill confirmed", "IBKR confirmed 4/10 shares filled. The remaining delta has no open order and will be recalculated next time."],
    [[child(10, 0)], true, "success", "Position matches target", "The current IBKR position matches this batch's frozen target and no related order remains open."],
    [[child(10, 0, true)], false, "neutral", "Submitted without a fill", expect.stringContaining("received an IBKR order ID")],
    [[], false, "neutral", "Batch not submitted", expect.stringContaining("never received an IBKR order ID")],
  ])("case %#", (children, targetsReached, tone, label, detail) => {
    expect(reconciliationOutcomeText({ children, targetsReached }, "en")).toEqual({ tone, label, detail });
  });

  it("writes Chinese with its digit grouping", () => {
    expect(reconciliationOutcomeText({ children: [child(2000, 1200)], targetsReached: false }, "zh-CN")).toEqual({
      tone: "warning",
      label: "确认部分成交",
      detail: "IBKR 已确认 1,200/2,000 股成交；其余数量当前没有未完成订单，将在下次执行时重新计算。",
    });
    expect(reconciliationOutcomeText({ children: [], targetsReached: false }, "zh-CN").label).toBe("本批次未提交");
  });
});
