// The web service session as the page shell holds it: the token and the service context made from
// it, the bootstrap and strategy list loaded once restored, the owner rule and the start record on
// every new bootstrap, the server clock offset, and the sign-in, sign-out and expiry flows.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { buildChannel } from "../../config";
import { type ApiContext, createApiContext } from "../../api/context";
import { errorMessage, isUnauthorized } from "../../api/errors";
import type { BootstrapInfo, DesktopSession, DesktopStrategy, KillSwitchState } from "../../api/records";
import { clearDesktopSession, saveDesktopSession, waitForDeviceApproval } from "../../auth/session";
import { claimWorkspaceOwner, createAppStartRecorder, nextServerClockOffset, serverClockOffsetRefusedMessage } from "../../engine";
import { openDesktopAuthUrl } from "../../host/hostPort";
import { pick } from "../../i18n/copy";
import type { EngineState } from "./useEngineState";
import type { Workspace } from "./useWorkspace";

export interface Session {
  token: string | null;
  api: ApiContext;
  bootstrap: BootstrapInfo | null;
  executableStrategies: DesktopStrategy[];
  killSwitch: KillSwitchState | null;
  authMessage: string | null;
  loginBusy: boolean;
  verificationUrl: string | null;
  /** Set when sign-out could not remove the stored session; shown until the next sign-in starts. */
  storedSessionWarning: string | null;
  /** The service's time minus the local time, in ms. */
  serverClockOffset: number;
  signOutOpen: boolean;
  setSignOutOpen(open: boolean): void;
  /** Loads the bootstrap again with the token held. */
  reload(): void;
  signIn(): Promise<void>;
  reopenAuthorizationPage(): void;
  signOut(): Promise<void>;
  /** The restore's stored session (or none). */
  restore(session: DesktopSession | null): void;
  /** The restore failed: its error becomes the sign-in message. */
  restoreFailed(error: unknown): void;
}

export function useSession(workspace: Workspace, engine: EngineState): Session {
  const { state, setState, restored, locale, copy, appendAuditEvent } = workspace;
  const { resetResearchCache, engine: core, setServiceClient, onSessionExpired } = engine;
  const [token, setToken] = useState<string | null>(null);
  const api = useMemo(() => createApiContext(token), [token]);
  const [bootstrap, setBootstrap] = useState<BootstrapInfo | null>(null);
  const [executableStrategies, setExecutableStrategies] = useState<DesktopStrategy[]>([]);
  const [authMessage, setAuthMessage] = useState<string | null>(null);
  const [loginBusy, setLoginBusy] = useState(false);
  const loginRunning = useRef(false);
  const [verificationUrl, setVerificationUrl] = useState<string | null>(null);
  const [signOutOpen, setSignOutOpen] = useState(false);
  const [reloadCounter, setReloadCounter] = useState(0);
  const [storedSessionWarning, setStoredSessionWarning] = useState<string | null>(null);
  // An expired session keeps its message over the signed-out prompt until the next sign-in.
  const sessionExpired = useRef(false);

  // What a signed-out page no longer holds: the token, the service's answers and the signals.
  const forgetSignedInState = useCallback(() => {
    resetResearchCache();
    setToken(null);
    setBootstrap(null);
    setExecutableStrategies([]);
    core.setStrategies([]);
    core.setUser(null);
    core.clearSignalView("all");
  }, [resetResearchCache, core]);

  const expireSession = useCallback(() => {
    clearDesktopSession().catch((error: unknown) => console.error("Unable to clear the stored desktop session", error));
    forgetSignedInState();
    setState((current) => ({ ...current, activeSignalsByBroker: {}, symbolOwnershipByBroker: {} }));
    sessionExpired.current = true;
    setAuthMessage(copy.authMessages.sessionExpired);
  }, [copy, forgetSignedInState, setState]);

  // A refresh of the engine that the service answers 401 ends the session the same way.
  useEffect(() => onSessionExpired(expireSession), [onSessionExpired, expireSession]);

  // The engine's refreshes use the service client of the session held.
  useEffect(() => setServiceClient(api.client), [setServiceClient, api]);

  // Loading the signed-in state.
  useEffect(() => {
    if (!restored) return;
    let cancelled = false;
    if (api.mode === "remote" && !api.authenticated) {
      setBootstrap(null);
      setExecutableStrategies([]);
      core.setStrategies([]);
      core.setUser(null);
      setAuthMessage(sessionExpired.current ? copy.authMessages.sessionExpired : copy.authMessages.signInToLoadStrategies);
      return;
    }
    Promise.all([api.client.bootstrap(), api.client.listStrategies()]).then(
      ([info, strategies]) => {
        if (cancelled) return;
        const offset = nextServerClockOffset(info.serverTime, Date.now(), core.getView().serverClockOffset);
        core.setServerClockOffset(offset.offset);
        if (offset.refusedOffsetMs !== null) appendAuditEvent(serverClockOffsetRefusedMessage(offset.refusedOffsetMs, locale), "warn");
        setServiceClient(api.client);
        core.setKillSwitch(info.killSwitch);
        core.setStrategies(strategies);
        setBootstrap(info);
        setExecutableStrategies(strategies);
        setAuthMessage(null);
      },
      (error: unknown) => {
        if (cancelled) return;
        if (isUnauthorized(error)) {
          expireSession();
          return;
        }
        setAuthMessage(errorMessage(error));
        core.clearSignalView("adopted_and_issues");
      },
    );
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [restored, api, locale, reloadCounter]);

  // Owner of the workspace; then the engine works for the signed-in user (it refreshes the signals
  // and connects IBKR).
  useEffect(() => {
    if (!bootstrap) return;
    if (claimWorkspaceOwner(state, bootstrap.userId).userChanged) core.clearSignalView("signals");
    setState((current) => claimWorkspaceOwner(current, bootstrap.userId).state);
    core.setUser(bootstrap.userId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bootstrap]);

  // Start record: one "app_started" entry per enabled allocation, once per user and page life.
  const recordAppStarted = useRef(createAppStartRecorder());
  useEffect(() => {
    if (!restored || !bootstrap || state.ownerUserId !== bootstrap.userId) return;
    const context = { restored, bootstrapUserId: bootstrap.userId, buildChannel, now: Date.now() };
    setState((current) => recordAppStarted.current(current, context));
  }, [restored, bootstrap, state.ownerUserId]);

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
      core.clearSignalView("adopted_and_issues");
      appendAuditEvent(copy.auditMessages.signedIn, "info");
      setVerificationUrl(null);
    } catch (error) {
      setAuthMessage(errorMessage(error));
      appendAuditEvent(`Desktop login failed (${step}): ${errorMessage(error)}`, "warn");
    } finally {
      setLoginBusy(false);
      loginRunning.current = false;
    }
  }, [api, copy, locale, appendAuditEvent, resetResearchCache, core]);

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
      await core.signOutBrokers();
      try {
        await clearDesktopSession();
      } catch (error) {
        storedSessionError = error;
      }
    } finally {
      // The page is signed out whatever the host answered.
      forgetSignedInState();
      setState((current) => ({ ...current, activeSignalsByBroker: {}, lastActivationBoundaryByBroker: {}, symbolOwnershipByBroker: {} }));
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
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [token, api, locale, copy, appendAuditEvent, forgetSignedInState]);

  return {
    token,
    api,
    bootstrap,
    executableStrategies,
    killSwitch: engine.view.killSwitch,
    authMessage,
    loginBusy,
    verificationUrl,
    storedSessionWarning,
    serverClockOffset: engine.view.serverClockOffset,
    signOutOpen,
    setSignOutOpen,
    reload: () => setReloadCounter((count) => count + 1),
    signIn,
    reopenAuthorizationPage,
    signOut,
    restore: (session) => setToken(session?.accessToken ?? null),
    restoreFailed: (error) => setAuthMessage(errorMessage(error)),
  };
}
