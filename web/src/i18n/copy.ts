// Text tables of the page: the main bilingual table, label tables by code, the Chinese texts of the
// preflight gates and the reconciliation result texts. Chinese ("zh-CN") is the default language.

export type Locale = "en" | "zh-CN";

export const languages: readonly { locale: Locale; label: string; shortLabel: string }[] = [
  { locale: "en", label: "English", shortLabel: "EN" },
  { locale: "zh-CN", label: "简体中文", shortLabel: "简中" },
];

/** The locale tag of the web view's formatters for a language code. */
export function formatLocale(locale: string): "zh-CN" | "en-US" {
  return locale === "zh-CN" ? "zh-CN" : "en-US";
}

/** An inline text pair: Chinese for "zh-CN", English for any other code. */
export function pick(locale: string, en: string, zh: string): string {
  return locale === "zh-CN" ? zh : en;
}

export interface UiCopy {
  brandSubtitle: string;
  language: string;
  navAria: string;
  theme: { label: string; dark: string; light: string };
  nav: { workspace: string; catalog: string; simulation: string; risk: string };
  status: {
    signedIn: string;
    waiting: string;
    notSignedIn: string;
    stagingApi: string;
    remoteApi: string;
    mockApi: string;
    brokerConnected: string;
    brokerDisconnected: string;
    signOut: string;
    signOutTitle: string;
    signOutDetail: (email: string) => string;
    signOutLocalData: string;
    cancelSignOut: string;
    confirmSignOut: string;
    signIn: string;
    connected: string;
    disconnected: string;
  };
  topbar: { eyebrow: string };
  riskSettings: {
    maxAllocation: string;
    singleOrder: string;
    minimumRebalance: string;
    cashBuffer: string;
    drift: string;
    limitBand: string;
    childInterval: string;
  };
  review: { riskGates: string; clearIntents: string; localIntents: string; noLocalIntents: string };
  authMessages: {
    signInToLoadStrategies: string;
    sessionExpired: string;
    remoteLoginUnavailable: string;
    openingBrowserSignIn: string;
    waitingBrowserApproval: (userCode: string) => string;
    signedInAs: (email: string) => string;
  };
  auditMessages: {
    enabledStrategy: (strategyId: string) => string;
    disabledStrategy: (strategyId: string) => string;
    signedIn: string;
    signedOut: string;
    fetchedSignals: (received: number, requested: number) => string;
    clearedIntents: string;
  };
}

export const uiCopy: Record<Locale, UiCopy> = {
  en: {
    brandSubtitle: "Execution Terminal",
    language: "Language",
    navAria: "Primary views",
    theme: { label: "Appearance", dark: "Night theme", light: "Day theme" },
    nav: { workspace: "Workspace", catalog: "Strategy Catalog", simulation: "Portfolio Simulator", risk: "Risk Settings" },
    status: {
      signedIn: "Signed in",
      waiting: "Waiting...",
      notSignedIn: "Not signed in",
      stagingApi: "Staging API",
      remoteApi: "Remote API",
      mockApi: "API mock mode",
      brokerConnected: "Broker connected",
      brokerDisconnected: "Broker disconnected",
      signOut: "Sign out",
      signOutTitle: "Sign out of Kestrova?",
      signOutDetail: (email) => `This will sign out ${email} and disconnect the broker view on this Mac.`,
      signOutLocalData: "Strategy allocations, execution history, and local audit records will remain on this Mac.",
      cancelSignOut: "Stay signed in",
      confirmSignOut: "Sign out",
      signIn: "Sign in",
      connected: "connected",
      disconnected: "Disconnected",
    },
    topbar: { eyebrow: "Local Mac execution boundary" },
    riskSettings: {
      maxAllocation: "Max per strategy",
      singleOrder: "Single order",
      minimumRebalance: "Minimum rebalance",
      cashBuffer: "Cash buffer",
      drift: "Drift",
      limitBand: "Limit band",
      childInterval: "Child interval",
    },
    review: {
      riskGates: "Preflight Checks",
      clearIntents: "Clear completed records",
      localIntents: "Local Intents",
      noLocalIntents: "No local execution intents.",
    },
    authMessages: {
      signInToLoadStrategies: "Sign in to load your executable strategies.",
      sessionExpired: "Desktop session expired. Sign in again.",
      remoteLoginUnavailable: "Remote API is not configured for desktop login.",
      openingBrowserSignIn: "Opening browser sign-in...",
      waitingBrowserApproval: (code) => `Waiting for browser approval. Code ${code}`,
      signedInAs: (email) => `Signed in as ${email}`,
    },
    auditMessages: {
      enabledStrategy: (id) => `Enabled strategy ${id}`,
      disabledStrategy: (id) => `Disabled strategy ${id}`,
      signedIn: "Signed in to Kestrova Desktop API",
      signedOut: "Signed out of Kestrova Desktop API",
      fetchedSignals: (k, n) => `Refreshed strategy states ${k}/${n}`,
      clearedIntents: "Cleared completed local execution records",
    },
  },
  "zh-CN": {
    brandSubtitle: "执行终端",
    language: "语言",
    navAria: "主导航",
    theme: { label: "外观主题", dark: "夜色主题", light: "日间主题" },
    nav: { workspace: "工作台", catalog: "策略库", simulation: "模拟组合", risk: "风控设置" },
    status: {
      signedIn: "已登录",
      waiting: "等待中...",
      notSignedIn: "未登录",
      stagingApi: "Staging API",
      remoteApi: "远端 API",
      mockApi: "模拟 API",
      brokerConnected: "券商已连接",
      brokerDisconnected: "券商未连接",
      signOut: "退出登录",
      signOutTitle: "确认退出 Kestrova？",
      signOutDetail: (email) => `将退出 ${email}，并断开这台 Mac 上显示的券商账户。`,
      signOutLocalData: "策略分配、执行记录和本地审计仍会保留在这台 Mac 上。",
      cancelSignOut: "继续使用",
      confirmSignOut: "确认退出",
      signIn: "登录",
      connected: "已连接",
      disconnected: "未连接",
    },
    topbar: { eyebrow: "本地 Mac 执行边界" },
    riskSettings: {
      maxAllocation: "单策略上限",
      singleOrder: "单笔上限",
      minimumRebalance: "最小调仓金额",
      cashBuffer: "现金预留",
      drift: "漂移阈值",
      limitBand: "限价保护",
      childInterval: "拆单间隔",
    },
    review: {
      riskGates: "执行前检查",
      clearIntents: "清除已完成记录",
      localIntents: "本地执行意图",
      noLocalIntents: "暂无本地执行意图。",
    },
    authMessages: {
      signInToLoadStrategies: "请先登录以加载可执行策略。",
      sessionExpired: "桌面端登录已过期，请重新登录。",
      remoteLoginUnavailable: "远端 API 未配置桌面登录。",
      openingBrowserSignIn: "正在打开浏览器登录...",
      waitingBrowserApproval: (code) => `等待浏览器确认，验证码 ${code}`,
      signedInAs: (email) => `已登录 ${email}`,
    },
    auditMessages: {
      enabledStrategy: (id) => `已启用策略 ${id}`,
      disabledStrategy: (id) => `已停用策略 ${id}`,
      signedIn: "已登录 Kestrova 桌面 API",
      signedOut: "已退出 Kestrova 桌面 API",
      fetchedSignals: (k, n) => `已更新策略状态 ${k}/${n}`,
      clearedIntents: "已清除本地已完成执行记录",
    },
  },
};

/** The main table of a language; a code other than the two reads as Chinese, the default. */
export function copyFor(locale: string): UiCopy {
  return locale === "en" ? uiCopy.en : uiCopy["zh-CN"];
}

export type ViewId = "workspace" | "catalog" | "simulation" | "brokers" | "risk" | "audit";

export const pageTitle: Record<ViewId, Record<Locale, string>> = {
  workspace: { en: "Portfolio execution", "zh-CN": "组合执行" },
  catalog: { en: "Strategy catalog", "zh-CN": "策略库" },
  simulation: { en: "Strategy portfolio simulation", "zh-CN": "策略组合模拟" },
  brokers: { en: "Broker settings", "zh-CN": "券商配置" },
  risk: { en: "Local risk", "zh-CN": "本地风控" },
  audit: { en: "Support and diagnostics", "zh-CN": "支持与诊断" },
};

// ---- Label tables by code -----------------------------------------------------------------------

type LabelTable = Record<string, Record<Locale, string>>;

export const orderSideLabels: LabelTable = {
  buy: { en: "buy", "zh-CN": "买入" },
  sell: { en: "sell", "zh-CN": "卖出" },
  hold: { en: "hold", "zh-CN": "持有" },
};

export const intentStatusLabels: LabelTable = {
  planned: { en: "planned", "zh-CN": "已计划" },
  risk_checked: { en: "risk checked", "zh-CN": "已风控" },
  submitted: { en: "submitted", "zh-CN": "已提交" },
  partially_filled: { en: "partially filled", "zh-CN": "部分成交" },
  filled: { en: "filled", "zh-CN": "已成交" },
  cancel_requested: { en: "cancel requested", "zh-CN": "撤单请求" },
  cancelled: { en: "cancelled", "zh-CN": "已撤单" },
  failed: { en: "failed", "zh-CN": "失败" },
  skipped: { en: "skipped", "zh-CN": "已跳过" },
  expired: { en: "expired", "zh-CN": "已过期" },
  reconciled: { en: "reconciled", "zh-CN": "状态已恢复" },
};

export const accessSourceLabels: LabelTable = {
  platform_membership: { en: "platform membership", "zh-CN": "平台会员" },
  strategy_access: { en: "strategy access", "zh-CN": "策略权限" },
  public_research: { en: "public research", "zh-CN": "公开研究" },
};

export const marketLabels: LabelTable = {
  US: { en: "US", "zh-CN": "美股" },
};

function lookup(table: LabelTable, code: string, locale: string): string | undefined {
  if (!Object.prototype.hasOwnProperty.call(table, code)) return undefined;
  const row = table[code];
  return locale === "en" || locale === "zh-CN" ? row[locale] : undefined;
}

export const orderSideLabel = (code: string, locale: string) => lookup(orderSideLabels, code, locale);
export const intentStatusLabel = (code: string, locale: string) => lookup(intentStatusLabels, code, locale);
export const accessSourceLabel = (code: string, locale: string) => lookup(accessSourceLabels, code, locale);
export const marketLabel = (code: string, locale: string) => lookup(marketLabels, code, locale) ?? code;

// ---- Preflight gates in Chinese -----------------------------------------------------------------

// The gates and their Chinese texts live in the engine; the page shows them through these.
import { localizeGate, type PreflightGate } from "../engine";
export { gateDetailZh as translateGateDetail, gateTextsZh, localizeGate } from "../engine";
export type { GateStatus, PreflightGate } from "../engine";

/** The message of a blocked run from its failing gates. */
export function blockedRunMessage(gates: readonly PreflightGate[], locale: string): string {
  const details = gates.map((gate) => localizeGate(gate, locale).detail);
  return locale === "en" ? `Not executed: ${details.join("; ")}` : `未执行：${details.join("；")}`;
}

// ---- Reconciliation result ----------------------------------------------------------------------

export interface ReconciliationBatch {
  children: { requestedQuantity: number; filledQuantity: number; submitted: boolean }[];
  targetsReached: boolean;
}

export interface ReconciliationOutcome {
  label: string;
  detail: string;
  tone: "success" | "warning" | "neutral";
}

export function reconciliationOutcomeText(batch: ReconciliationBatch, locale: string): ReconciliationOutcome {
  const zh = locale === "zh-CN";
  const requested = batch.children.reduce((sum, child) => sum + child.requestedQuantity, 0);
  const filled = batch.children.reduce((sum, child) => sum + Math.min(child.filledQuantity, child.requestedQuantity), 0);
  const number = new Intl.NumberFormat(formatLocale(locale));
  const f = number.format(filled);
  const r = number.format(requested);
  if (requested > 0 && filled >= requested) {
    return zh
      ? { tone: "success", label: "已确认成交", detail: `IBKR 已确认 ${f}/${r} 股成交，且没有相关未完成订单。` }
      : { tone: "success", label: "Fill confirmed", detail: `IBKR confirmed ${f}/${r} shares filled with no related open order.` };
  }
  if (filled > 0) {
    return zh
      ? { tone: "warning", label: "确认部分成交", detail: `IBKR 已确认 ${f}/${r} 股成交；其余数量当前没有未完成订单，将在下次执行时重新计算。` }
      : {
          tone: "warning",
          label: "Partial fill confirmed",
          detail: `IBKR confirmed ${f}/${r} shares filled. The remaining delta has no open order and will be recalculated next time.`,
        };
  }
  if (batch.targetsReached) {
    return zh
      ? { tone: "success", label: "持仓已符合目标", detail: "IBKR 当前持仓已达到该批次的冻结目标，且没有相关未完成订单。" }
      : {
          tone: "success",
          label: "Position matches target",
          detail: "The current IBKR position matches this batch's frozen target and no related order remains open.",
        };
  }
  if (batch.children.some((child) => child.submitted)) {
    return zh
      ? {
          tone: "neutral",
          label: "已提交但未成交",
          detail: "该批次曾获得 IBKR 订单号，但未确认成交且当前已无相关未完成订单；剩余差额会在下次执行时重新计算。",
        }
      : {
          tone: "neutral",
          label: "Submitted without a fill",
          detail:
            "This batch received an IBKR order ID, but no fill was confirmed and no related order remains open. Any remaining delta will be recalculated next time.",
        };
  }
  return zh
    ? {
        tone: "neutral",
        label: "本批次未提交",
        detail: "该批次没有获得 IBKR 订单号，当前也没有相关未完成订单；剩余差额会在下次执行时重新计算。",
      }
    : {
        tone: "neutral",
        label: "Batch not submitted",
        detail: "This batch never received an IBKR order ID and has no related open order. Any remaining delta will be recalculated next time.",
      };
}
