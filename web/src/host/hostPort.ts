// The typed host port over the page's bridge: the one way of the page, the engine and the shell
// alike, to the host's commands (declared in ../engine/ports/host). The shell's own small calls are
// at the end.
import type { HostCommand, HostCommandArgs, HostCommands, HostEvents, HostPort, ProgressChannel } from "../engine/ports/host";
import { createChannel, isNativeShell, listenHostEvent, shellBridge } from "./bridge";

/** Refused outside the desktop app: callers test `isNativeShell` before they call anything. */
const outsideShell = (what: string) => `${what} needs the desktop app`;

/**
 * A seam of the end-to-end tests' page build only (left out of every other bundle): when the page's
 * storage holds "zrk.e2e.holdExecution" = "1", the next execute command is neither sent nor settled
 * (and the mark is taken away), so that a test can end the page between storing a run's intent and
 * calling the host.
 */
function heldForTest(command: HostCommand): boolean {
  if (!__KESTROVA_E2E_HOOKS__) return false;
  if (command !== "ibkr_execute_plan" && command !== "longbridge_execute_plan") return false;
  try {
    if (window.localStorage.getItem("zrk.e2e.holdExecution") !== "1") return false;
    window.localStorage.removeItem("zrk.e2e.holdExecution");
  } catch {
    return false;
  }
  (window as unknown as { __kestrovaExecutionHeld?: boolean }).__kestrovaExecutionHeld = true;
  return true;
}

export function createHostPort(): HostPort {
  const inShell = isNativeShell();
  return {
    isNativeShell: inShell,
    invoke<C extends HostCommand>(command: C, ...[args]: HostCommandArgs<C>): Promise<HostCommands[C]["result"]> {
      const bridge = inShell ? shellBridge() : undefined;
      if (!bridge) return Promise.reject(outsideShell(`Command ${command}`));
      if (heldForTest(command)) return new Promise<never>(() => {});
      type Result = HostCommands[C]["result"];
      // A command without arguments is sent without an argument object, as the host's table reads it.
      return args === undefined ? bridge.invoke<Result>(command) : bridge.invoke<Result>(command, args as Record<string, unknown>);
    },
    createChannel<T>(onMessage: (message: T) => void): ProgressChannel<T> {
      if (!inShell) throw new Error(outsideShell("A progress channel"));
      return createChannel<T>(onMessage);
    },
    listen<E extends keyof HostEvents>(event: E, handler: (payload: HostEvents[E]) => void) {
      return listenHostEvent<HostEvents[E]>(event, handler);
    },
  };
}

// ---- The shell's own calls -----------------------------------------------------------------------

/** Opens the desktop sign-in page: by the host inside the app, in a new window in a browser. */
export async function openDesktopAuthUrl(url: string, host: HostPort = createHostPort()): Promise<void> {
  if (host.isNativeShell) {
    await host.invoke("open_desktop_auth_url", { url });
    return;
  }
  if (typeof window !== "undefined") window.open(url, "_blank", "noopener,noreferrer");
}

/** Hands the tray its status line; nothing outside the app. */
export async function updateBackgroundStatus(status: string, host: HostPort = createHostPort()): Promise<void> {
  if (!host.isNativeShell) return;
  await host.invoke("update_background_status", { status });
}

/** Tells the host that the user confirmed quitting; nothing outside the app. */
export async function confirmExplicitQuit(host: HostPort = createHostPort()): Promise<void> {
  if (!host.isNativeShell) return;
  await host.invoke("confirm_explicit_quit");
}
