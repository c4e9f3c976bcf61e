// The page shell: owns the page state, restores and persists the workspace, keeps language and
// theme, shows one of six views inside the sidebar and top-bar frame, hears the host's lifecycle
// events, keeps the tray status current, and runs the sign-in, sign-out and quit flows.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  Activity,
  BookOpen,
  Cable,
  ChartPie,
  Database,
  ExternalLink,
  LockKeyhole,
  LogIn,
  LogOut,
  PanelLeftClose,
  PanelLeftOpen,
  ShieldCheck,
} from "lucide-react";
import brandMarkPath from "../assets/kestrova-mark.png";
import { buildChannel, isStagingBuild, serviceOrigin, storageKey } from "../config";
import { createApiContext } from "../api/context";
import { errorMessage, isUnauthorized } from "../api/errors";
import type { BootstrapInfo, DesktopStrategy, ExecutionSignal, KillSwitchState } from "../api/records";
import { clearDesktopSession, loadDesktopSession, saveDesktopSession, waitForDeviceApproval } from "../auth/session";
import {
  type BrokerType,
  type Unlisten,
  isNativeShell,
  onAppBackgrounded,
  onAppLifecycle,
  onQuitConfirmationRequested,
} from "../host/bridge";
import { confirmExplicitQuit, openDesktopAuthUrl, updateBackgroundStatus } from "../host/hostPort";
import { copyFor, type Locale, pageTitle, pick, type ViewId } from "../i18n/copy";
import { PendingView } from "../views/PendingView";
import { QuitDialog, SignOutDialog } from "./dialogs";
import {
  type AuditLevel,
  type LocalState,
  brokerAllocations,
  claimWorkspaceOwner,
  createAppStartRecorder,
  effectiveSchedule,
  makeAuditEvent,
  nextBoundary,
  nextServerClockOffset,
  serverClockOffsetRefusedMessage,
  withAuditEvent,
} from "../engine";
import { createIbkrAdapter, createLongbridgeAdapter, loadLocalState, persistLocalState } from "./engine";
import { LanguageSwitch, NavItem, StatusLine, ThemeSwitch } from "./widgets";

export const sidebarCollapsedKey = () => storageKey("sidebar.collapsed");

const brokerLabels: Record<BrokerType, string> = { ibkr: "IBKR", longbridge: "Longbridge" };
const brokerFullNames: Record<BrokerType, string> = { ibkr: "Interactive Brokers", longbridge: "Longbridge" };

type SignalMap = Record<string, ExecutionSignal>;
type IssueMap = Record<string, { message: string; status?: number }>;

/** The text the tray shows for the current automation state. */
export function backgroundStatusText(input: {
  allocations: LocalState["allocations"];
  brokerType: BrokerType;
  connected: Record<BrokerType, boolean>;
  latestSignals: SignalMap;
  locale: string;
  now: Date;
}): string {
  const { locale } = input;
  const label = brokerLabels[input.brokerType];
  const automated = brokerAllocations(input.allocations, input.brokerType).filter((allocation) => allocation.automationEnabled && allocation.paused !== true);
  if (automated.length === 0) return pick(locale, "Automatic execution is paused", "自动执行已暂停");
  if (!input.connected[input.brokerType]) {
    return pick(locale, `Automatic execution paused: ${label} disconnected`, `自动执行暂停：${label} 未连接`);
  }
  let earliest: number | null = null;
  for (const allocation of automated) {
    try {
      const schedule = effectiveSchedule(allocation, input.latestSignals[allocation.strategyId]);
      const boundary = nextBoundary(schedule.scheduledTime ?? "10:05", input.now, schedule.executionSession ?? "regular");
      const at = Date.parse(boundary.scheduledAt);
      if (earliest === null || at < earliest) earliest = at;
    } catch {
      // A stored time that does not parse has no next run.
    }
  }
  if (earliest === null) return pick(locale, "Automatic execution is paused", "自动执行已暂停");
  const time = new Intl.DateTimeFormat(locale === "zh-CN" ? "zh-CN" : "en-US", {
    timeZone: "America/New_York",
    month: "numeric",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(new Date(earliest));
  return pick(locale, `Running in background · Next ${time} ET`, `后台运行中 · 下次 ${time} ET`);
}

export function App() {
  // ---- Workspace and start-up --------------------------------------------------------------------
  const [workspace, setWorkspace] = useState<LocalState>(() => loadLocalState());
  const [restored, setRestored] = useState(false);
  const locale: Locale = workspace.locale === "en" ? "en" : "zh-CN";
  const copy = copyFor(locale);

  // ---- Session ------------------------------------------------------------------------------------
  const [token, setToken] = useState<string | null>(null);
  const api = useMemo(() => createApiContext(token), [token]);
  const [bootstrap, setBootstrap] = useState<BootstrapInfo | null>(null);
  const [executableStrategies, setExecutableStrategies] = useState<DesktopStrategy[]>([]);
  const [killSwitch, setKillSwitch] = useState<KillSwitchState | null>(null);
  const [authMessage, setAuthMessage] = useState<string | null>(null);
  const [loginBusy, setLoginBusy] = useState(false);
  const loginRunning = useRef(false);
  const [verificationUrl, setVerificationUrl] = useState<string | null>(null);
  const [signOutOpen, setSignOutOpen] = useState(false);
  const [reloadCounter, setReloadCounter] = useState(0);
  const [serverClockOffset, setServerClockOffset] = useState(0);
  const serverClockOffsetRef = useRef(0);
  // Set when sign-out could not remove the stored session; shown until the next sign-in starts.
  const [storedSessionWarning, setStoredSessionWarning] = useState<string | null>(null);
  // An expired session keeps its message over the signed-out prompt until the next sign-in.
  const sessionExpired = useRef(false);

  // ---- Brokers and engine state held by the shell -------------------------------------------------
  const adapters = useRef<{ ibkr: ReturnType<typeof createIbkrAdapter>; longbridge: ReturnType<typeof createLongbridgeAdapter> } | null>(null);
  if (adapters.current === null) {
    adapters.current = { ibkr: createIbkrAdapter(), longbridge: createLongbridgeAdapter() };
  }
  const [adoptedSignals, setAdoptedSignals] = useState<SignalMap>(
    () => (workspace.activeSignalsByBroker[workspace.brokerType] ?? {}) as SignalMap,
  );
  const [latestSignals, setLatestSignals] = useState<SignalMap>({});
  const [signalIssues, setSignalIssues] = useState<IssueMap>({});
  const [connected, setConnected] = useState<Record<BrokerType, boolean>>({ ibkr: false, longbridge: false });
  const [snapshots, setSnapshots] = useState<Partial<Record<BrokerType, unknown>>>({});
  const [, setPreparedExecution] = useState<unknown>(null);
  // Raised to forget every loaded strategy research (the catalog's cache follows it).
  const [, setResearchGeneration] = useState(0);

  // ---- Shell ----------------------------------------------------------------------------------------
  const [view, setView] = useState<ViewId>("workspace");
  const [collapsed, setCollapsed] = useState(() => {
    try {
      return window.localStorage.getItem(sidebarCollapsedKey()) === "true";
    } catch {
      return false;
    }
  });
  const [quitOpen, setQuitOpen] = useState(false);

  const appendAuditEvent = useCallback((message: string, level: AuditLevel = "info") => {
    setWorkspace((state) => withAuditEvent(state, makeAuditEvent(message, level)));
  }, []);

  const resetResearchCache = useCallback(() => setResearchGeneration((generation) => generation + 1), []);

  // Restore: the stored workspace and the stored session together.
  useEffect(() => {
    let cancelled = false;
    Promise.all([Promise.resolve().then(loadLocalState), loadDesktopSession()])
      .then(
        ([loaded, session]) => {
          if (cancelled) return;
          setWorkspace(loaded);
          setAdoptedSignals((loaded.activeSignalsByBroker[loaded.brokerType] ?? {}) as SignalMap);
          setToken(session?.accessToken ?? null);
        },
        (error: unknown) => {
          if (cancelled) return;
          console.error("Unable to restore secure desktop state", error);
          setAuthMessage(errorMessage(error));
        },
      )
      .finally(() => {
        if (!cancelled) setRestored(true);
      });
    return () => {
      cancelled = true;
    };
  }, []);

  // Persistence: one write per workspace change, in order, once restored.
  const persistQueue = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    if (!restored) return;
    persistQueue.current = persistQueue.current
      .catch(() => {})
      .then(() => persistLocalState(workspace))
      .catch((error: unknown) => console.error("Unable to persist secure desktop state", error));
  }, [workspace, restored]);

  // Theme before paint.
  useLayoutEffect(() => {
    document.documentElement.setAttribute("data-theme", workspace.theme === "light" ? "light" : "dark");
  }, [workspace.theme]);

  useEffect(() => {
    try {
      window.localStorage.setItem(sidebarCollapsedKey(), collapsed ? "true" : "false");
    } catch {
      // Storage refused: the flag stays in memory.
    }
  }, [collapsed]);

  // Lifecycle events of the host, registered again on every language change.
  useEffect(() => {
    let active = true;
    const stops: Unlisten[] = [];
    const register = (registration: Promise<Unlisten>) =>
      registration.then(
        (stop) => {
          if (active) stops.push(stop);
          else Promise.resolve().then(stop).catch(() => {});
        },
        (error: unknown) => console.warn("Unable to listen to a desktop event", error),
      );
    register(
      onAppBackgrounded(() =>
        appendAuditEvent(pick(locale, "Window closed; automatic execution continues in the menu bar", "窗口已关闭，自动执行继续在菜单栏后台运行")),
      ),
    );
    register(
      onAppLifecycle((payload) => {
        const message =
          payload === "autostart_enabled"
            ? pick(locale, "Launch at login enabled", "已开启登录时自动启动")
            : payload === "autostart_disabled"
              ? pick(locale, "Launch at login disabled", "已关闭登录时自动启动")
              : pick(locale, "Unable to update launch-at-login setting", "无法更新登录时自动启动设置");
        appendAuditEvent(message, payload === "autostart_failed" ? "warn" : "info");
      }),
    );
    register(onQuitConfirmationRequested(() => setQuitOpen(true)));
    return () => {
      active = false;
      for (const stop of stops) Promise.resolve().then(stop).catch(() => {});
    };
  }, [locale, appendAuditEvent]);

  // Tray status.
  const activeAllocationsKey = JSON.stringify(brokerAllocations(workspace.allocations, workspace.brokerType));
  useEffect(() => {
    const text = backgroundStatusText({
      allocations: workspace.allocations,
      brokerType: workspace.brokerType,
      connected,
      latestSignals,
      locale,
      now: new Date(Date.now() + serverClockOffset),
    });
    updateBackgroundStatus(text).catch((error: unknown) => console.warn("Unable to update background executor status", error));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeAllocationsKey, connected, latestSignals, workspace.brokerType, locale]);

  // ---- Session flows --------------------------------------------------------------------------------

  const expireSession = useCallback(() => {
    clearDesktopSession().catch((error: unknown) => console.error("Unable to clear the stored desktop session", error));
    resetResearchCache();
    setToken(null);
    setBootstrap(null);
    setExecutableStrategies([]);
    setAdoptedSignals({});
    setLatestSignals({});
    setSignalIssues({});
    setKillSwitch(null);
    setWorkspace((state) => ({ ...state, activeSignalsByBroker: {}, symbolOwnershipByBroker: {} }));
    sessionExpired.current = true;
    setAuthMessage(copy.authMessages.sessionExpired);
  }, [copy, resetResearchCache]);

  // Loading the signed-in state.
  useEffect(() => {
    if (!restored) return;
    let cancelled = false;
    if (api.mode === "remote" && !api.authenticated) {
      setBootstrap(null);
      setExecutableStrategies([]);
      setAdoptedSignals({});
      setSignalIssues({});
      setKillSwitch(null);
      setAuthMessage(sessionExpired.current ? copy.authMessages.sessionExpired : copy.authMessages.signInToLoadStrategies);
      return;
    }
    Promise.all([api.client.bootstrap(), api.client.listStrategies()]).then(
      ([info, strategies]) => {
        if (cancelled) return;
        const offset = nextServerClockOffset(info.serverTime, Date.now(), serverClockOffsetRef.current);
        serverClockOffsetRef.current = offset.offset;
        setServerClockOffset(offset.offset);
        if (offset.refusedOffsetMs !== null) appendAuditEvent(serverClockOffsetRefusedMessage(offset.refusedOffsetMs, locale), "warn");
        setBootstrap(info);
        setExecutableStrategies(strategies);
        setKillSwitch(info.killSwitch);
        setAuthMessage(null);
      },
      (error: unknown) => {
        if (cancelled) return;
        if (isUnauthorized(error)) {
          expireSession();
          return;
        }
        setAuthMessage(errorMessage(error));
        setAdoptedSignals({});
        setSignalIssues({});
      },
    );
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [restored, api, locale, reloadCounter]);

  // Owner of the workspace.
  useEffect(() => {
    if (!bootstrap) return;
    if (claimWorkspaceOwner(workspace, bootstrap.userId).userChanged) {
      setAdoptedSignals({});
      setLatestSignals({});
      setSignalIssues({});
    }
    setWorkspace((state) => claimWorkspaceOwner(state, bootstrap.userId).state);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bootstrap]);

  // Start record: one "app_started" entry per enabled allocation, once per user and page life.
  const recordAppStarted = useRef(createAppStartRecorder());
  useEffect(() => {
    if (!restored || !bootstrap || workspace.ownerUserId !== bootstrap.userId) return;
    const context = { restored, bootstrapUserId: bootstrap.userId, buildChannel, now: Date.now() };
    setWorkspace((state) => recordAppStarted.current(state, context));
  }, [restored, bootstrap, workspace.ownerUserId]);

  const signIn = useCallback(async () => {
    if (loginRunning.current) return;
    const auth = api.auth;
    if (!auth) {
      setAuthMessage(copy.authMessages.remoteLoginUnavailable);
      return;
    }
    loginRunning.current = true;
    setStoredSessionWarning(null);
    sessionExpired.current = false;
    setLoginBusy(true);
    setVerificationUrl(null);
    setAuthMessage(copy.authMessages.openingBrowserSignIn);
    let step = "request_authorization";
    try {
      const authorization = await auth.startDeviceAuthorization();
      step = "open_browser";
      setVerificationUrl(authorization.verificationUriComplete);
      setAuthMessage(copy.authMessages.waitingBrowserApproval(authorization.userCode));
      try {
        await openDesktopAuthUrl(authorization.verificationUriComplete);
      } catch (error) {
        appendAuditEvent(`Login browser open failed: ${errorMessage(error)}`, "warn");
        setAuthMessage(pick(locale, "Browser could not open. Use Reopen authorization page.", "浏览器未能打开，请点击「重新打开授权页」"));
      }
      step = "wait_for_approval";
      const session = await waitForDeviceApproval(
        () => auth.pollDeviceAuthorization(authorization.deviceCode),
        authorization.expiresAt,
        authorization.intervalSeconds * 1000,
        () => setAuthMessage(pick(locale, "Connection interrupted; still waiting for approval…", "连接暂时中断，正在继续等待授权…")),
      );
      step = "save_session";
      await saveDesktopSession(session);
      resetResearchCache();
      setToken(session.accessToken);
      setAuthMessage(copy.authMessages.signedInAs(session.user.email || "Kestrova user"));
      setSignalIssues({});
      appendAuditEvent(copy.auditMessages.signedIn, "info");
      setVerificationUrl(null);
    } catch (error) {
      setAuthMessage(errorMessage(error));
      appendAuditEvent(`Desktop login failed (${step}): ${errorMessage(error)}`, "warn");
    } finally {
      setLoginBusy(false);
      loginRunning.current = false;
    }
  }, [api, copy, locale, appendAuditEvent, resetResearchCache]);

  const reopenAuthorizationPage = useCallback(() => {
    if (!verificationUrl) return;
    openDesktopAuthUrl(verificationUrl).catch((error: unknown) => setAuthMessage(errorMessage(error)));
  }, [verificationUrl]);

  const signOut = useCallback(async () => {
    setLoginBusy(true);
    let storedSessionError: unknown = null;
    try {
      if (token && api.auth) {
        try {
          await api.auth.revokeSession(token, false);
        } catch (error) {
          appendAuditEvent(
            pick(
              locale,
              `Server session revocation failed; local credentials will still be cleared: ${errorMessage(error)}`,
              `服务端会话撤销失败，本地凭据仍会清除：${errorMessage(error)}`,
            ),
            "warn",
          );
        }
      }
      const brokers = adapters.current!;
      await Promise.allSettled([brokers.ibkr.disconnect(), brokers.longbridge.disconnect()]);
      try {
        await clearDesktopSession();
      } catch (error) {
        storedSessionError = error;
      }
    } finally {
      // The page is signed out whatever the host answered.
      resetResearchCache();
      setToken(null);
      setBootstrap(null);
      setExecutableStrategies([]);
      setAdoptedSignals({});
      setLatestSignals({});
      setSignalIssues({});
      setKillSwitch(null);
      setConnected({ ibkr: false, longbridge: false });
      setSnapshots({});
      setPreparedExecution(null);
      setWorkspace((state) => ({ ...state, activeSignalsByBroker: {}, lastActivationBoundaryByBroker: {}, symbolOwnershipByBroker: {} }));
      appendAuditEvent(copy.auditMessages.signedOut, "warn");
      if (storedSessionError !== null) {
        const message = pick(
          locale,
          `Signed out on this page, but the stored sign-in could not be removed and may remain on this computer: ${errorMessage(storedSessionError)}`,
          `已在页面中退出，但本机保存的登录会话未能删除，可能仍保留在这台电脑上：${errorMessage(storedSessionError)}`,
        );
        appendAuditEvent(message, "error");
        setStoredSessionWarning(message);
      }
      setSignOutOpen(false);
      setLoginBusy(false);
    }
  }, [token, api, locale, copy, appendAuditEvent, resetResearchCache]);

  const quit = useCallback(() => {
    confirmExplicitQuit().catch((error: unknown) =>
      appendAuditEvent(pick(locale, `Unable to quit the desktop app: ${errorMessage(error)}`, `无法退出客户端：${errorMessage(error)}`), "error"),
    );
  }, [locale, appendAuditEvent]);

  // ---- Actions of the frame -------------------------------------------------------------------------

  const setTheme = (theme: "dark" | "light") => setWorkspace((state) => ({ ...state, theme }));
  const setLocale = (next: Locale) => setWorkspace((state) => ({ ...state, locale: next }));
  const selectBroker = (broker: BrokerType) => {
    setWorkspace((state) => ({ ...state, brokerType: broker }));
    setAdoptedSignals((workspace.activeSignalsByBroker[broker] ?? {}) as SignalMap);
    setLatestSignals({});
    setSignalIssues({});
  };

  // ---- Render ------------------------------------------------------------------------------------

  const broker = workspace.brokerType;
  const brokerConnected = connected[broker];
  const connectionText = brokerConnected ? copy.status.brokerConnected : copy.status.brokerDisconnected;
  const userLine = bootstrap
    ? { label: bootstrap.userEmail, tone: "good" as const }
    : {
        label: storedSessionWarning || authMessage || (token ? copy.status.signedIn : loginBusy ? copy.status.waiting : copy.status.notSignedIn),
        tone: "muted" as const,
      };
  const apiLine =
    api.mode === "remote"
      ? { label: serviceOrigin.includes("kestrova-staging") ? copy.status.stagingApi : copy.status.remoteApi, tone: "good" as const }
      : { label: copy.status.mockApi, tone: "muted" as const };
  const collapseLabel = collapsed ? pick(locale, "Expand sidebar", "展开侧栏") : pick(locale, "Collapse sidebar", "收起侧栏");
  const supportLabel = pick(locale, "Support and diagnostics", "支持与诊断");

  let signInButton = null;
  if (api.mode === "remote") {
    const signedIn = bootstrap !== null;
    const label = signedIn ? copy.status.signOut : loginBusy ? copy.status.waiting : token ? pick(locale, "Reconnect", "重新连接") : copy.status.signIn;
    const onClick = signedIn ? () => setSignOutOpen(true) : token ? () => setReloadCounter((count) => count + 1) : () => void signIn();
    signInButton = (
      <button
        type="button"
        className="sidebar-action sign-in"
        disabled={loginBusy}
        title={signedIn ? copy.status.signOut : copy.status.signIn}
        onClick={onClick}
      >
        {signedIn ? <LogOut size={16} aria-hidden="true" /> : <LogIn size={16} aria-hidden="true" />}
        <span>{label}</span>
      </button>
    );
  }

  return (
    <div className={collapsed ? "app-shell sidebar-collapsed" : "app-shell"} data-restored={restored}>
      <aside className="sidebar">
        <div className="brand-block">
          <img className="brand-mark" src={brandMarkPath} alt="" />
          <div className="brand-copy">
            <strong>Kestrova</strong>
            <span>{copy.brandSubtitle}</span>
          </div>
          <button type="button" className="sidebar-toggle" aria-label={collapseLabel} title={collapseLabel} onClick={() => setCollapsed((value) => !value)}>
            {collapsed ? <PanelLeftOpen size={16} aria-hidden="true" /> : <PanelLeftClose size={16} aria-hidden="true" />}
          </button>
        </div>
        <nav className="nav-list" aria-label={copy.navAria}>
          <NavItem label={copy.nav.workspace} icon={Activity} active={view === "workspace"} onClick={() => setView("workspace")} />
          <NavItem label={copy.nav.catalog} icon={BookOpen} active={view === "catalog"} onClick={() => setView("catalog")} />
          <NavItem label={copy.nav.simulation} icon={ChartPie} active={view === "simulation"} onClick={() => setView("simulation")} />
          <NavItem label={pick(locale, "Brokers", "券商配置")} icon={Cable} active={view === "brokers"} onClick={() => setView("brokers")} />
          <NavItem label={copy.nav.risk} icon={ShieldCheck} active={view === "risk"} onClick={() => setView("risk")} />
        </nav>
        <div className="sidebar-context" title={`${brokerFullNames[broker]} · ${connectionText}`}>
          <Cable className="sidebar-context-icon" size={16} aria-hidden="true" />
          <div className="sidebar-context-copy">
            <small>{pick(locale, "Active broker", "当前券商")}</small>
            <strong>{brokerFullNames[broker]}</strong>
            <span>{connectionText}</span>
          </div>
        </div>
        <div className="sidebar-footer">
          <button
            type="button"
            className={view === "audit" ? "sidebar-action support active" : "sidebar-action support"}
            title={supportLabel}
            onClick={() => setView("audit")}
          >
            <Database size={16} aria-hidden="true" />
            <span>{pick(locale, "Support & diagnostics", "支持与诊断")}</span>
          </button>
          <StatusLine icon={LockKeyhole} label={userLine.label} tone={userLine.tone} />
          <StatusLine icon={Database} label={apiLine.label} tone={apiLine.tone} />
          {api.mode === "remote" && loginBusy && verificationUrl ? (
            <button type="button" className="sidebar-action reopen-authorization" onClick={reopenAuthorizationPage}>
              <ExternalLink size={16} aria-hidden="true" />
              <span>{pick(locale, "Reopen authorization page", "重新打开授权页")}</span>
            </button>
          ) : null}
          {signInButton}
        </div>
      </aside>
      <main className="workspace">
        <header className={view === "simulation" ? "topbar redesigned-topbar simulation-topbar" : "topbar redesigned-topbar"}>
          <div className="page-title-block">
            <div className="page-title-meta">
              <span className="eyebrow">{view === "simulation" ? pick(locale, "Independent of broker accounts", "独立于券商账户") : copy.topbar.eyebrow}</span>
              {isStagingBuild ? (
                <span className="environment-badge" title="Staging environment">
                  {buildChannel}
                </span>
              ) : null}
            </div>
            <h1>{pageTitle[view][locale]}</h1>
          </div>
          {view !== "simulation" ? (
            <div className="broker-tabs" role="group" aria-label={pick(locale, "Select broker", "选择券商")}>
              {(["ibkr", "longbridge"] as const).map((type) => (
                <button key={type} type="button" className={broker === type ? "active" : ""} aria-pressed={broker === type} onClick={() => selectBroker(type)}>
                  <span className={connected[type] ? "broker-status-dot online" : "broker-status-dot"} aria-hidden="true" />
                  <span>{brokerLabels[type]}</span>
                  <small>{connected[type] ? copy.status.connected : copy.status.disconnected}</small>
                </button>
              ))}
            </div>
          ) : null}
          <div className="topbar-actions">
            <ThemeSwitch copy={copy} theme={workspace.theme === "light" ? "light" : "dark"} setTheme={setTheme} />
            <LanguageSwitch copy={copy} locale={locale} setLocale={setLocale} />
          </div>
        </header>
        <PendingView key={view} view={view} locale={locale} />
      </main>
      {signOutOpen && bootstrap ? (
        <SignOutDialog
          copy={copy}
          email={bootstrap.userEmail || copy.status.signedIn}
          busy={loginBusy}
          onClose={() => setSignOutOpen(false)}
          onConfirm={() => void signOut()}
        />
      ) : null}
      {quitOpen ? <QuitDialog locale={locale} onKeepRunning={() => setQuitOpen(false)} onQuit={quit} /> : null}
    </div>
  );
}
