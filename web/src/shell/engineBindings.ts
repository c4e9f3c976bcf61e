// The execution engine's workspace load and persist bound to the page's storage, host bridge and
// build channel. The broker adapters are still small local forms here.
import { buildChannel } from "../config";
import {
  type HostPort,
  type KeyValueStore,
  type LocalState,
  loadLocalState as loadStoredState,
  persistLocalState as persistState,
  systemClock,
} from "../engine";
import { createHostPort } from "../host/hostPort";

/** The page's local storage, or null where there is none (or it cannot be reached). */
export function pageStorage(): KeyValueStore | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

const pageStartedAt = Date.now();

/** The stored workspace, or the fresh one; never throws. */
export function loadLocalState(): LocalState {
  return loadStoredState(pageStorage(), buildChannel, pageStartedAt);
}

/** Writes the workspace, then inside the desktop app hands the host its audit snapshot. */
export function persistLocalState(state: LocalState): Promise<void> {
  return persistState({ storage: pageStorage(), host: createHostPort(), clock: systemClock, buildChannel }, state);
}

/** The broker adapters' disconnect, the only adapter call the shell makes itself (at sign-out). */
export interface BrokerAdapterLike {
  disconnect(): Promise<void>;
}

export function createIbkrAdapter(): BrokerAdapterLike {
  // Forgets the adapter's snapshot; no host command is sent.
  return { disconnect: async () => {} };
}

export function createLongbridgeAdapter(host: HostPort = createHostPort()): BrokerAdapterLike {
  return {
    disconnect: async () => {
      if (host.isNativeShell) await host.invoke("longbridge_disconnect");
    },
  };
}
