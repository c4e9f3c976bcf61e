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

export type GateStatus = "pass" | "warn" | "fail";

export interface PreflightGate {
  id: string;
  label: string;
  status: GateStatus;
  detail: string;
}

interface GateTextZh {
  label: string;
  pass: string;
  fail: string;
  warn?: string;
}

export const gateTextsZh: Record<string, GateTextZh> = {
  auth: { label: "登录会话", pass: "本地客户端已有有效登录", fail: "需要先登录" },
  strategy: { label: "策略执行权限", pass: "策略允许桌面端执行", fail: "当前策略不可执行" },
  strategy_sessions: { label: "策略交易时段", pass: "本次到点策略组使用同一交易时段", fail: "本次到点策略组的交易时段不一致" },
  kill_switch: { label: "服务端执行开关", pass: "服务端允许执行", fail: "服务端执行状态不可用或已关闭" },
  signal: { label: "策略信号状态", pass: "全部策略均有有效签名目标", fail: "执行前会自动获取并校验最新信号" },
  broker: { label: "券商连接", pass: "已连接 IBKR Gateway/TWS 快照", fail: "券商账户快照不可用" },
  market: { label: "交易时间", pass: "券商快照显示美股市场开放", fail: "软件可随时使用；真正提交前会自动确认可交易时段" },
  quotes: {
    label: "下单价格",
    pass: "行情在五分钟内",
    warn: "当前为延迟行情；正常盘允许自动实盘并使用市价单，买入力按延迟价格额外预留 3%",
    fail: "真正提交前会自动刷新最新价格并重新计算订单",
  },
  allocation: { label: "资金比例限制", pass: "总仓位和单策略仓位在本地上限内", fail: "总仓位或单策略仓位超过本地上限" },
  cash: { label: "现金资金检查", pass: "买入金额可由现金和计划卖出回款覆盖", fail: "现金不足；不会使用保证金完成策略买入" },
  notional: { label: "子订单金额与拆单", pass: "每个子订单金额均在单笔上限内", fail: "订单无法按当前单笔金额上限拆分" },
  instrument_universe: { label: "ETF 做多白名单", pass: "计划订单都在信号白名单内", fail: "计划包含不在白名单内的标的" },
  open_orders: { label: "重复订单保护", pass: "券商快照中没有未完成订单", fail: "真正提交前会自动核对相关未完成订单，避免重复下单" },
  intent: { label: "重复执行拦截", pass: "此 Mac 上是新的执行意图", fail: "相同账户/信号/时间的意图已存在" },
  confirmation: { label: "用户确认", pass: "已满足当前模式的确认要求", fail: "需要确认账户归属" },
  // The release stage fails for one reason only: this build does not enable live automatic
  // execution (any broker). The text names that cause and nothing else; an unknown failing detail
  // is shown as it is rather than given a guessed cause.
  release_stage: {
    label: "实盘自动下单",
    pass: "当前账户支持此执行模式",
    fail: "实盘自动下单检查未通过",
  },
};

const releaseStageBuildDisabledZh = "此构建未开放实盘自动下单，实盘账户的订单不会提交；连接模拟（Paper）账户可测试自动执行";

const sessionWordsZh: Record<string, string> = { pre_market: "盘前", after_hours: "盘后", overnight: "夜盘" };

function translateQuoteProblem(rest: string): string {
  let match = /^(\S+) delayed market data cannot authorize (pre_market|after_hours|overnight) execution$/.exec(rest);
  if (match) {
    const session = sessionWordsZh[match[2]];
    return `${match[1]} 当前没有${session}实时行情，自动${session}下单已阻止`;
  }
  match = /^(\S+) market data is (delayed|frozen|delayed_frozen)$/.exec(rest);
  if (match) return `${match[1]} 当前仅有冻结行情，自动下单已阻止；请等待实时行情恢复`;
  match = /^(\S+) quote is missing$/.exec(rest);
  if (match) return `${match[1]} 未返回行情，自动下单已阻止；请检查 IBKR 行情订阅及模拟账户共享设置`;
  match = /^(\S+) quote is (\d+) seconds old$/.exec(rest);
  if (match) return `${match[1]} 行情已过期（${match[2]} 秒），自动下单已阻止；请检查 IBKR 实时行情`;
  return `行情校验失败：${rest}`;
}

/** The Chinese detail of a gate that has a row in the table. */
export function translateGateDetail(gate: PreflightGate): string {
  const texts = gateTextsZh[gate.id];
  const failing = gate.status === "fail";
  const detail = gate.detail ?? "";
  if (gate.id === "signal" && failing) {
    if (detail.startsWith("Strategy states resolved ")) {
      return `当前可执行信号 ${detail.slice("Strategy states resolved ".length)}；其余策略会在下一执行窗口前刷新，本次不会补单`;
    }
    if (detail === "Signal expired") return "信号已过有效期，执行前需取得新信号";
    if (detail === "Signal revoked") return "服务端已撤销该信号，禁止执行";
    if (detail.startsWith("Signal validation failed: ")) {
      const reason = detail.slice("Signal validation failed: ".length);
      if (reason === "signature is not verified") {
        return "本机缓存信号尚未重新验签，当前禁止自动下单；App 将在执行前重新校验已采用目标";
      }
      return `信号校验失败，禁止执行：${reason}`;
    }
  }
  if (gate.id === "release_stage") {
    if (detail === "Broker environment will be verified after connection") return "连接券商后会确认当前构建是否支持该账户环境";
    if (failing) {
      if (detail === "Live automatic execution is disabled for this build") return releaseStageBuildDisabledZh;
      return detail ? `${texts.fail}：${detail}` : texts.fail;
    }
  }
  if (gate.id === "quotes" && failing) {
    if (detail.startsWith("Quote validation failed: ")) return translateQuoteProblem(detail.slice("Quote validation failed: ".length));
    return texts.fail;
  }
  if (gate.id === "allocation" && failing) {
    const match = /^(\S+) total, largest sleeve (\S+), max (\S+) per strategy$/.exec(detail);
    if (match) return `当前总分配 ${match[1]}，最大单策略 ${match[2]}，本地单策略上限 ${match[3]}。点击此项可直接调整。`;
  }
  if (gate.id === "notional" && failing) {
    let match = /^(\S+) order quantity is not a whole number; automatic execution stopped$/.exec(detail);
    if (match) return `${match[1]} 订单数量非整数，已停止自动执行`;
    match = /^(\S+) costs more than the single-order limit$/.exec(detail);
    if (match) return `${match[1]} 单股保护价已超过单笔订单金额上限`;
  }
  if (gate.status === "pass") return texts.pass;
  if (gate.status === "warn") return texts.warn ?? texts.fail;
  return texts.fail;
}

/** The gate as shown: unchanged in English; in Chinese with the Chinese label and detail. */
export function localizeGate(gate: PreflightGate, locale: string): PreflightGate {
  if (locale === "en") return gate;
  const texts = Object.prototype.hasOwnProperty.call(gateTextsZh, gate.id) ? gateTextsZh[gate.id] : undefined;
  if (!texts) return gate;
  return { ...gate, label: texts.label, detail: translateGateDetail(gate) };
}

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
