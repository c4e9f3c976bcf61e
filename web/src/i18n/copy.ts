// Text tables of the page: the main bilingual table, label tables by code, the Chinese texts of the
// preflight gates and the reconciliation result texts. Chinese ("zh-CN") is the default language.

import type { SaveProblemCode } from "../host/bridge";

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

// ---- Broker settings, local risk, portfolio simulation, support, notifications -----------------

export interface BrokerSettingsCopy {
  eyebrow: string;
  title: string;
  subtitle: string;
  ibkrTitle: string;
  ibkrDetail: string;
  longbridgeTitle: string;
  longbridgeDetail: string;
  longbridgeConnect: string;
  forgetAuthorization: string;
  longbridgeNoSnapshot: string;
  tradingEnabled: string;
  capabilityAccount: string;
  capabilityOrders: string;
  capabilityExecution: string;
  advancedSettings: string;
  gatewaySettings: string;
  connected: string;
  disconnected: string;
  connect: string;
  disconnect: string;
  connecting: string;
  host: string;
  port: string;
  clientId: string;
  account: string;
  accountHint: string;
  accountSnapshot: string;
  noSnapshot: string;
  /** Beside the IBKR connect button when the page refused the port it was asked to connect with. */
  portRefused: string;
}

export const brokerSettingsCopy: Record<Locale, BrokerSettingsCopy> = {
  en: {
    eyebrow: "Broker connections",
    title: "Broker settings",
    subtitle: "Configure local connectivity here. Strategy monitoring stays in the workspace.",
    ibkrTitle: "Interactive Brokers",
    ibkrDetail: "Connect through the local IB Gateway or TWS API.",
    longbridgeTitle: "Longbridge",
    longbridgeDetail:
      "Production OAuth enables account access, order lookup, and trade execution for this run. Authorization is cleared when the app quits.",
    longbridgeConnect: "Connect Longbridge",
    forgetAuthorization: "End authorization",
    longbridgeNoSnapshot: "Connect to read the Longbridge account snapshot.",
    tradingEnabled: "Trading enabled",
    capabilityAccount: "Account access",
    capabilityOrders: "Order lookup",
    capabilityExecution: "Trade execution",
    advancedSettings: "Advanced connection settings",
    gatewaySettings: "Local Gateway / TWS",
    connected: "Connected",
    disconnected: "Disconnected",
    connect: "Connect",
    disconnect: "Disconnect",
    connecting: "Connecting...",
    host: "Host",
    port: "API port",
    clientId: "Client ID",
    account: "Optional account filter",
    accountHint: "Optional. Leave blank to use the first account returned by Gateway/TWS.",
    accountSnapshot: "Account snapshot",
    noSnapshot: "Connect to verify the Gateway/TWS account snapshot.",
    portRefused: "Not connected: the API port must be a whole number from 1 to 65535.",
  },
  "zh-CN": {
    eyebrow: "券商连接",
    title: "券商配置",
    subtitle: "本地连接参数统一放在这里，策略监控留在工作台。",
    ibkrTitle: "Interactive Brokers",
    ibkrDetail: "通过本机 IB Gateway 或 TWS API 连接。",
    longbridgeTitle: "长桥证券",
    longbridgeDetail: "Production OAuth 支持账户、订单查询与交易执行；授权仅本次运行有效，退出后需重新授权。",
    longbridgeConnect: "连接长桥",
    forgetAuthorization: "退出授权",
    longbridgeNoSnapshot: "连接后会在这里读取长桥账户快照。",
    tradingEnabled: "交易已启用",
    capabilityAccount: "账户访问",
    capabilityOrders: "订单查询",
    capabilityExecution: "交易执行",
    advancedSettings: "高级连接设置",
    gatewaySettings: "本机 Gateway / TWS",
    connected: "已连接",
    disconnected: "未连接",
    connect: "连接",
    disconnect: "断开",
    connecting: "连接中...",
    host: "主机",
    port: "API 端口",
    clientId: "Client ID",
    account: "账户筛选（可选）",
    accountHint: "可选。留空时使用 Gateway/TWS 返回的第一个账户。",
    accountSnapshot: "账户快照",
    noSnapshot: "连接后会在这里验证 Gateway/TWS 返回的账户。",
    portRefused: "未连接：API 端口必须是 1 到 65535 之间的整数。",
  },
};

/** The banner of a simulated portfolio that waits for a broker. */
export function pendingPortfolioText(locale: string, brokerLabel: string, count: number): { title: string; detail: string } {
  return locale === "zh-CN"
    ? { title: "组合已保存，等待券商连接", detail: `完成 ${brokerLabel} 连接并读取账户后，将自动应用 ${count} 个策略并返回工作台。` }
    : {
        title: "Portfolio saved, waiting for broker connection",
        detail: `After ${brokerLabel} connects and loads the account, ${count} strategies will apply automatically and the workspace will reopen.`,
      };
}

/** The managed-gateway panel speaks Chinese in both languages. */
export const managedGatewayTexts = {
  summary: "Desktop 自动管理本机 IB Gateway（只读）",
  externalLabel: "外部 Gateway：",
  externalText:
    "如果 IB Gateway 由 WSL、服务器服务或其他程序管理，请保持这里停止，配置 127.0.0.1 与对应端口后直接点击“连接”。Desktop 不会启动、停止或注入凭据到外部 Gateway。",
  behaviour:
    "异常断开后恢复连接。关闭窗口后继续在后台运行；主动停止或退出应用后不再启动。登录信息保存在限制本机用户访问的本地文件中，不使用钥匙串，也不需要 Mac 密码。每台电脑需单独设置。",
  mode: "交易环境",
  paperOption: "模拟盘 · 4002",
  liveOption: "实盘只读 · 4001",
  path: "IB Gateway 应用路径",
  pathPlaceholder: "选择已安装的 IB Gateway 路径",
  username: "登录名",
  usernameSaved: "已保存，留空继续使用",
  usernamePlaceholder: "IBKR 登录名",
  password: "密码",
  totp: "验证器密钥（可选）",
  paperNotice: "我已阅读模拟盘提示，允许以后自动确认该提示",
  start: "保存并启动",
  stop: "停止自动管理",
  busy: "处理中…",
  download: "下载 IB Gateway",
  hint: "本机托管仅用于账户查看，不提交订单；它与外部 WSL/服务器 Gateway 二选一。未安装本机 Gateway 时无需填写路径。",
} as const;

/** The managed gateway's status line by phase word. */
export const gatewayPhaseTexts: Readonly<Record<string, string>> = {
  stopped: "已停止",
  starting: "正在启动",
  recovering: "正在恢复连接",
  ready: "已连接 · 只读",
  login_required: "正在登录",
  authentication_pending: "正在验证登录",
  second_factor_required: "请在 Gateway 完成二次验证",
  configuration_required: "正在设置只读访问",
  configuring: "正在验证只读设置",
  readonly_verified: "正在验证账户连接",
  user_action_required: "请在 Gateway 完成提示操作",
  authentication_failed: "登录失败，请停止后检查凭据",
  external_gateway_running: "检测到外部 Gateway；请直接使用上方连接按钮，Desktop 不会接管它",
  paper_notice_requires_confirmation: "请在 Gateway 确认模拟盘提示",
  api_unavailable: "正在等待 Gateway API",
  api_session_incomplete: "正在等待完整账户会话",
  broker_disconnected: "券商网络中断，等待恢复",
  account_mode_mismatch: "账户与所选环境不一致，连接已阻止",
  credentials_required: "请保存登录信息",
};

/** The panel's error line for the gateway codes it explains; other texts are shown as they come. */
export const gatewayErrorTexts: Readonly<Record<string, string>> = {
  gateway_path_must_be_absolute:
    "本机托管需要 IB Gateway 的绝对路径；若使用 WSL 或其他外部 Gateway，请保持托管停止并直接连接 127.0.0.1。",
  gateway_not_installed: "所选路径没有 IB Gateway；若使用 WSL 或其他外部 Gateway，请保持托管停止并直接连接。",
  select_ib_gateway_application: "请选择本机安装的 IB Gateway 应用；外部 Gateway 不需要填写此路径。",
  external_gateway_running: "已检测到外部 Gateway。为避免重复进程，Desktop 不会启动本机 Gateway；请直接使用上方连接按钮。",
};

export interface RiskPageCopy {
  limitsTitle: string;
  restoreAllocation: string;
  note: string;
  readyTitle: string;
  readyDetail: string;
  passedSummary: (count: number) => string;
  recheckedSummary: (count: number) => string;
  diagnosticsTitle: string;
  diagnosticsDetail: string;
  openSupport: string;
  /** The refusal under a field whose value is outside its bounds; the bounds carry their units. */
  outOfBounds: (min: string, max: string | null) => string;
}

export const riskPageCopy: Record<Locale, RiskPageCopy> = {
  en: {
    limitsTitle: "Local risk limits",
    restoreAllocation: "Set strategy cap to 100%",
    note: "Changes are saved locally and applied to the next preflight. Ordinary rebalances below the minimum are skipped; liquidations to a zero target remain allowed.",
    readyTitle: "Ready to execute",
    readyDetail: "There are no blocking checks to resolve.",
    passedSummary: (count) => `${count} checks passed`,
    recheckedSummary: (count) => `${count} checks run automatically before execution`,
    diagnosticsTitle: "Need technical diagnostics?",
    diagnosticsDetail: "Raw events, intent IDs, and exports are under Support.",
    openSupport: "Open support",
    outOfBounds: (min, max) => (max === null ? `Not saved: enter ${min} or more.` : `Not saved: enter a value from ${min} to ${max}.`),
  },
  "zh-CN": {
    limitsTitle: "本地风控参数",
    restoreAllocation: "单策略上限设为 100%",
    note: "参数修改后立即保存在本机，并用于下一次执行前检查。低于最小调仓金额的普通买卖不会提交；目标降为零的清仓不受此限制。",
    readyTitle: "可以执行",
    readyDetail: "当前没有需要处理的阻断项。",
    passedSummary: (count) => `${count} 项检查已通过`,
    recheckedSummary: (count) => `${count} 项将在执行前自动复核`,
    diagnosticsTitle: "仍需技术排查？",
    diagnosticsDetail: "原始事件、执行 ID 和诊断导出已移到支持页面。",
    openSupport: "打开支持与诊断",
    outOfBounds: (min, max) => (max === null ? `未保存：请输入不低于 ${min} 的数值。` : `未保存：请输入 ${min} 到 ${max} 之间的数值。`),
  },
};

export interface SupportPageCopy {
  title: string;
  exportReport: string;
  searchLabel: string;
  searchPlaceholder: string;
  filterLabel: string;
  filterAll: string;
  displayNote: (shown: number, total: number) => string;
  noMatches: string;
  clearTitle: string;
  clearDetail: string;
  clearConfirm: string;
  clearCancel: string;
  markResolved: string;
  resolveTitle: (intentId: string) => string;
  resolveDetail: string;
  resolveConfirm: string;
  showMore: string;
  exportSaved: (path: string) => string;
  exportFailed: (reason: string) => string;
  /** Why a report was not saved, naming the folder; `detail` is the host's own words (English). */
  exportProblems: Record<SaveProblemCode, (folder: string, detail: string) => string>;
}

export const supportPageCopy: Record<Locale, SupportPageCopy> = {
  en: {
    title: "Support and diagnostics",
    exportReport: "Export report",
    searchLabel: "Search audit events",
    searchPlaceholder: "Search events",
    filterLabel: "Filter severity",
    filterAll: "All",
    displayNote: (shown, total) => `Grouped by day. Showing the latest ${shown} matching events; exports include all ${total}.`,
    noMatches: "No matching events",
    clearTitle: "Clear completed records?",
    clearDetail:
      "Finished, failed and unattached local execution records are removed. Unresolved orders of an account and every audit event stay.",
    clearConfirm: "Clear records",
    clearCancel: "Cancel",
    markResolved: "Mark as resolved",
    resolveTitle: (id) => `Mark ${id} as resolved?`,
    resolveDetail:
      "Do this only after checking the broker account: the batch is recorded as resolved by you and stops blocking new runs of this account.",
    resolveConfirm: "Mark as resolved",
    showMore: "Show more",
    exportSaved: (path) => `Report saved to ${path}`,
    exportFailed: (reason) => `The report could not be saved: ${reason}`,
    exportProblems: {
      folder_unknown: () => "the download folder is unknown (no home folder is set).",
      folder_cannot_be_made: (folder) => `the folder ${folder} does not exist and could not be made.`,
      not_a_folder: (folder) => `${folder} is not a folder of your own (it is a file, or a link that others can change).`,
      no_permission: (folder) => `Kestrova Desktop is not allowed to write in ${folder}.`,
      read_only: (folder) => `${folder} is on a read-only disk.`,
      no_space: (folder) => `there is not enough free space in ${folder}.`,
      no_free_name: (folder) => `every numbered file name for it in ${folder} is taken.`,
      failed: (folder, detail) => `writing in ${folder} failed (${detail}).`,
    },
  },
  "zh-CN": {
    title: "支持与诊断",
    exportReport: "导出诊断报告",
    searchLabel: "搜索审计记录",
    searchPlaceholder: "搜索记录",
    filterLabel: "筛选级别",
    filterAll: "全部",
    displayNote: (shown, total) => `按日期分组，界面显示最近 ${shown} 条匹配记录；导出报告包含全部 ${total} 条。`,
    noMatches: "没有匹配的记录",
    clearTitle: "清除已完成记录？",
    clearDetail: "将删除已完成、失败及未关联账户的本地执行记录；账户中尚未了结的订单和全部审计记录会保留。",
    clearConfirm: "确认清除",
    clearCancel: "取消",
    markResolved: "标记为已处理",
    resolveTitle: (id) => `将 ${id} 标记为已处理？`,
    resolveDetail: "请先在券商账户中核对：该批次将记录为由你确认已处理，不再阻止此账户的新执行。",
    resolveConfirm: "确认标记",
    showMore: "显示更多",
    exportSaved: (path) => `诊断报告已保存到 ${path}`,
    exportFailed: (reason) => `诊断报告未能保存：${reason}`,
    exportProblems: {
      folder_unknown: () => "无法确定下载文件夹（未设置主文件夹）。",
      folder_cannot_be_made: (folder) => `文件夹 ${folder} 不存在，且无法创建。`,
      not_a_folder: (folder) => `${folder} 不是你自己的文件夹（它是一个文件，或是他人可更改的链接）。`,
      no_permission: (folder) => `没有在 ${folder} 中写入文件的权限。`,
      read_only: (folder) => `${folder} 位于只读磁盘上。`,
      no_space: (folder) => `${folder} 所在磁盘空间不足。`,
      no_free_name: (folder) => `${folder} 中该报告的编号文件名已全部被占用。`,
      failed: (folder, detail) => `写入 ${folder} 失败（${detail}）。`,
    },
  },
};

export interface SimulationCopy {
  eyebrow: string;
  title: string;
  subtitle: string;
  recipe: string;
  recipeDetail: string;
  search: string;
  equalize: string;
  clear: string;
  apply: string;
  applyDetail: string;
  applyChoose: string;
  applySafety: string;
  applyRequirement: { account_loading: string; broker_connection_required: string; sign_in_required: string };
  allocated: string;
  cash: string;
  overweight: string;
  empty: string;
  loading: string;
  unavailable: string;
  dataIssue: string;
  resultEyebrow: string;
  resultTitle: string;
  totalReturn: string;
  annualized: string;
  drawdown: string;
  latestDay: string;
  volatility: string;
  positiveDays: string;
  history: string;
  slidingWindow: string;
  selectedDrawdown: string;
  toLabel: string;
  sessions: string;
  dailyReturn: string;
  strategyMix: string;
  strategyPeriodReturn: string;
  refresh: string;
  methodology: string;
  methodologyDetail: string;
  disclaimer: string;
  threeMonths: string;
  sixMonths: string;
  oneYear: string;
  twoYears: string;
  threeYears: string;
  fiveYears: string;
  all: string;
}

export const simulationCopy: Record<Locale, SimulationCopy> = {
  en: {
    eyebrow: "Historical portfolio lab",
    title: "Build a simulated strategy mix",
    subtitle: "Combine published backtest curves by target weight. No broker account, positions, or orders are used.",
    recipe: "Portfolio recipe",
    recipeDetail: "Select strategies and assign up to 100%",
    search: "Search strategies",
    equalize: "Equal weight",
    clear: "Clear",
    apply: "Apply portfolio",
    applyDetail: "Replace {broker} workspace strategies · automation stays off",
    applyChoose: "Choose a connected broker · automation stays off",
    applySafety: "Workspace configuration only. No broker order is submitted.",
    applyRequirement: {
      account_loading: "The portfolio will apply automatically when the {broker} account is ready.",
      broker_connection_required: "Open broker settings; apply automatically after {broker} connects.",
      sign_in_required: "Sign in to Kestrova before applying this portfolio.",
    },
    allocated: "Allocated",
    cash: "Simulation cash",
    overweight: "Reduce allocation to 100% or less before calculating.",
    empty: "Select at least one strategy to build a simulation.",
    loading: "Loading published historical curves…",
    unavailable: "The selected strategies do not have enough common history.",
    dataIssue: "Some historical curves are unavailable.",
    resultEyebrow: "Fixed-weight historical simulation",
    resultTitle: "Simulated portfolio return",
    totalReturn: "Cumulative return",
    annualized: "Annualized return",
    drawdown: "Maximum drawdown",
    latestDay: "Latest day",
    volatility: "Annualized volatility",
    positiveDays: "Positive days",
    history: "Common history",
    slidingWindow: "Sliding window",
    selectedDrawdown: "Drawdown in selected range",
    toLabel: "to",
    sessions: "sessions",
    dailyReturn: "Daily return",
    strategyMix: "Strategy mix",
    strategyPeriodReturn: "Strategy period return",
    refresh: "Refresh selected curves",
    methodology: "Simulation assumptions",
    methodologyDetail:
      "Daily fixed-target weighting; unallocated capital earns 0%. Each strategy curve already carries its own published backtest methodology and costs. Portfolio-level rebalancing costs are not deducted.",
    disclaimer: "Historical simulation only · Not broker-account performance · Not an execution forecast",
    threeMonths: "3M",
    sixMonths: "6M",
    oneYear: "1Y",
    twoYears: "2Y",
    threeYears: "3Y",
    fiveYears: "5Y",
    all: "All",
  },
  "zh-CN": {
    eyebrow: "历史组合实验室",
    title: "搭建你的策略模拟组合",
    subtitle: "按目标比例组合已发布的回测曲线，不读取券商账户、持仓或订单。",
    recipe: "组合配方",
    recipeDetail: "选择策略并分配不超过 100% 的比例",
    search: "搜索策略",
    equalize: "平均分配",
    clear: "清空",
    apply: "应用组合",
    applyDetail: "替换 {broker} 工作台策略 · 自动执行保持关闭",
    applyChoose: "选择已连接的目标券商 · 自动执行保持关闭",
    applySafety: "仅更新工作台配置，不会提交券商订单。",
    applyRequirement: {
      account_loading: "{broker} 账户信息就绪后将自动应用这个组合。",
      broker_connection_required: "点击后前往券商配置；{broker} 连接成功后自动应用。",
      sign_in_required: "请先登录 Kestrova 账号，再应用这个组合。",
    },
    allocated: "已分配",
    cash: "模拟现金",
    overweight: "总比例超过 100%，调整后才能计算。",
    empty: "至少选择一个策略后生成模拟组合。",
    loading: "正在加载已发布的历史曲线…",
    unavailable: "所选策略没有足够的共同历史区间。",
    dataIssue: "部分策略的历史曲线暂不可用。",
    resultEyebrow: "固定权重历史模拟",
    resultTitle: "模拟组合收益率",
    totalReturn: "累计收益",
    annualized: "年化收益",
    drawdown: "最大回撤",
    latestDay: "最近一日",
    volatility: "年化波动",
    positiveDays: "上涨交易日",
    history: "共同历史区间",
    slidingWindow: "滑动窗口",
    selectedDrawdown: "所选区间回撤",
    toLabel: "至",
    sessions: "个交易日",
    dailyReturn: "每日收益",
    strategyMix: "策略构成",
    strategyPeriodReturn: "策略区间收益",
    refresh: "刷新已选曲线",
    methodology: "模拟口径",
    methodologyDetail:
      "每日按目标比例模拟重平衡；未分配资金收益按 0% 处理。单策略沿用其已发布回测口径和成本，组合层调仓成本暂未扣除。",
    disclaimer: "仅为历史模拟 · 不是券商账户收益 · 不代表未来执行结果",
    threeMonths: "3月",
    sixMonths: "6月",
    oneYear: "1年",
    twoYears: "2年",
    threeYears: "3年",
    fiveYears: "5年",
    all: "全部",
  },
};

/** The simulation's texts for a language; other codes read as Chinese. */
export function simulationCopyFor(locale: string): SimulationCopy {
  return locale === "en" ? simulationCopy.en : simulationCopy["zh-CN"];
}

/** A text with its {broker} mark filled. */
export function withBroker(text: string, brokerLabel: string): string {
  return text.split("{broker}").join(brokerLabel);
}

export const portfolioChoiceCopy: Record<
  Locale,
  { title: string; subtitle: string; detail: string; ready: string; loading: string; cancel: string; close: string }
> = {
  en: {
    title: "Choose a broker for this portfolio",
    subtitle: "Multiple connected brokers were found",
    detail: "Only the selected broker workspace is replaced. The other broker is unchanged, automation stays off, and no order is submitted.",
    ready: "Account ready · apply now",
    loading: "Account loading · apply when ready",
    cancel: "Cancel",
    close: "Close",
  },
  "zh-CN": {
    title: "选择应用组合的券商",
    subtitle: "检测到多个已连接券商",
    detail: "只替换所选券商工作台里的策略；另一个券商不受影响，自动执行保持关闭，也不会立即提交订单。",
    ready: "账户已就绪，立即应用",
    loading: "账户读取中，就绪后自动应用",
    cancel: "取消",
    close: "关闭",
  },
};

/** Titles of the run-log kinds that raise a desktop notification. */
export const notificationTitles = {
  signal_failed: { "zh-CN": "信号异常", en: "Signal failure" },
  quote_recovery_degraded: { "zh-CN": "行情异常", en: "Quote failure" },
  execution_blocked: { "zh-CN": "执行已阻止", en: "Execution blocked" },
  order_submitted: { "zh-CN": "订单已提交", en: "Order submitted" },
  execution_completed: { "zh-CN": "执行完成", en: "Execution completed" },
  execution_failed: { "zh-CN": "执行失败", en: "Execution failed" },
  execution_unresolved: { "zh-CN": "订单待对账", en: "Order reconciliation required" },
} as const satisfies Record<string, Record<Locale, string>>;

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
