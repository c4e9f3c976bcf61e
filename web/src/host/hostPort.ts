// The engine's way to the desktop host, over the page's bridge wrappers.
import type { HostCommand, HostCommands, HostEvents, HostPort, ProgressChannel } from "../engine/ports/host";
import { createChannel, invoke, isNativeShell, listenHostEvent } from "./bridge";

/** Refused outside the desktop app: the engine tests `isNativeShell` before it calls anything. */
const outsideShell = (what: string) => `${what} needs the desktop app`;

export function createHostPort(): HostPort {
  const inShell = isNativeShell();
  return {
    isNativeShell: inShell,
    invoke<C extends HostCommand>(command: C, args: HostCommands[C]["args"]): Promise<HostCommands[C]["result"]> {
      if (!inShell) return Promise.reject(outsideShell(`Command ${command}`));
      return invoke<HostCommands[C]["result"]>(command, args as Record<string, unknown>);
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
