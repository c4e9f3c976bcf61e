// The host's lifecycle events as the page shell hears them: a closed window and a launch-at-login
// change become audit lines, a quit request opens the quit dialog; and the confirmed quit.
import { useCallback, useEffect, useState } from "react";
import { errorMessage } from "../../api/errors";
import { onAppBackgrounded, onAppLifecycle, onQuitConfirmationRequested, type Unlisten } from "../../host/bridge";
import { confirmExplicitQuit } from "../../host/hostPort";
import { pick } from "../../i18n/copy";
import type { Workspace } from "./useWorkspace";

export interface HostLifecycle {
  quitOpen: boolean;
  /** The host's events are heard: the first registrations have ended. */
  listening: boolean;
  /** Opens the quit dialog, as the host's quit request does. */
  askToQuit(): void;
  /** Closes the quit dialog; the program keeps running. */
  keepRunning(): void;
  /** Asks the host to quit; a refusal is an audit line and the dialog stays. */
  quit(): void;
}

export function useHostLifecycle({ locale, appendAuditEvent }: Pick<Workspace, "locale" | "appendAuditEvent">): HostLifecycle {
  const [quitOpen, setQuitOpen] = useState(false);
  const [listening, setListening] = useState(false);

  // Registered again on every language change; a registration that ends after its clean-up is
  // undone at once.
  useEffect(() => {
    let active = true;
    const stops: Unlisten[] = [];
    const registrations: Promise<unknown>[] = [];
    const register = (registration: Promise<Unlisten>) =>
      registrations.push(
        registration.then(
        (stop) => {
          if (active) stops.push(stop);
          else Promise.resolve().then(stop).catch(() => {});
        },
        (error: unknown) => console.warn("Unable to listen to a desktop event", error),
        ),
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
    void Promise.all(registrations).then(() => {
      if (active) setListening(true);
    });
    return () => {
      active = false;
      for (const stop of stops) Promise.resolve().then(stop).catch(() => {});
    };
  }, [locale, appendAuditEvent]);

  const quit = useCallback(() => {
    confirmExplicitQuit().catch((error: unknown) =>
      appendAuditEvent(pick(locale, `Unable to quit the desktop app: ${errorMessage(error)}`, `无法退出客户端：${errorMessage(error)}`), "error"),
    );
  }, [locale, appendAuditEvent]);

  const askToQuit = useCallback(() => setQuitOpen(true), []);

  return { quitOpen, listening, askToQuit, keepRunning: () => setQuitOpen(false), quit };
}
