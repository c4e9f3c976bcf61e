// The page's side of the desktop host's bridge: whether the page runs inside the desktop shell,
// ordered channels and host events. Commands go through the typed host port (./hostPort), the only
// caller of the bridge's `invoke`. Every function tests first whether the page runs inside the
// desktop shell and otherwise behaves as a browser page would (do nothing, resolve to a no-op).
import type { DownloadOutcome } from "../engine/ports/host";
import type { KestrovaBridge, KestrovaChannel, KestrovaHostEvent } from "./shell-globals";

export type Unlisten = () => void | Promise<void>;

export const hostEvents = {
  nativeScheduleTick: "zrk://native-schedule-tick",
  appBackgrounded: "zrk://app-backgrounded",
  appLifecycle: "zrk://app-lifecycle",
  quitConfirmationRequested: "zrk://quit-confirmation-requested",
  downloadFinished: "zrk://download-finished",
} as const;

export type { DownloadOutcome, SaveProblemCode } from "../engine/ports/host";

/** The shell's bridge object, or undefined outside the desktop app. */
export function shellBridge(): KestrovaBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KESTROVA_BRIDGE__;
}

/** True when a window exists and the shell's bridge object is present on it. */
export function isNativeShell(): boolean {
  return shellBridge() !== undefined;
}

/** An ordered progress channel of the host; only inside the shell. */
export function createChannel<T>(onmessage: (message: T) => void): KestrovaChannel<T> {
  const host = shellBridge();
  if (!host) throw new Error("Progress channels need the desktop app");
  return new host.Channel<T>(onmessage);
}

/** Listens to a host event; the callback gets the payload. Outside the shell: a no-op unlisten. */
export async function listenHostEvent<T>(event: string, callback: (payload: T) => void): Promise<Unlisten> {
  const host = shellBridge();
  if (!host) return () => {};
  return host.listen<T>(event, (message: KestrovaHostEvent<T>) => callback(message.payload));
}

export function onAppBackgrounded(callback: (payload: string) => void): Promise<Unlisten> {
  return listenHostEvent<string>(hostEvents.appBackgrounded, callback);
}

export function onAppLifecycle(callback: (payload: string) => void): Promise<Unlisten> {
  return listenHostEvent<string>(hostEvents.appLifecycle, callback);
}

export function onQuitConfirmationRequested(callback: (payload: string) => void): Promise<Unlisten> {
  return listenHostEvent<string>(hostEvents.quitConfirmationRequested, callback);
}

/** Each file the page saved (a download of its own) as the host saved it or failed to. */
export function onDownloadFinished(callback: (outcome: DownloadOutcome) => void): Promise<Unlisten> {
  return listenHostEvent<DownloadOutcome>(hostEvents.downloadFinished, callback);
}

// ---- Small shared helpers ---------------------------------------------------------------------

function localeTag(locale: string): string {
  return locale === "zh-CN" ? "zh-CN" : "en-US";
}

export interface DatedEvent {
  at: string;
}

export interface EventDayGroup<T extends DatedEvent> {
  events: T[];
  key: string;
  label: string;
}

/** Groups events (newest first) by their local calendar day, groups in order of first appearance. */
export function groupEventsByDay<T extends DatedEvent>(events: readonly T[], locale: string): EventDayGroup<T>[] {
  const groups = new Map<string, EventDayGroup<T>>();
  const formatter = new Intl.DateTimeFormat(localeTag(locale), {
    weekday: "short",
    month: "long",
    day: "numeric",
    year: "numeric",
  });
  for (const event of events) {
    const date = new Date(event.at);
    const key = `${String(date.getFullYear()).padStart(4, "0")}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")}`;
    let group = groups.get(key);
    if (!group) {
      group = { events: [], key, label: formatter.format(date) };
      groups.set(key, group);
    }
    group.events.push(event);
  }
  return [...groups.values()];
}

const usdFormatter = new Intl.NumberFormat("en-US", {
  style: "currency",
  currency: "USD",
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

/** US dollars with exactly two decimals, for example -$1,234.50. */
export function formatUsd(value: number): string {
  return usdFormatter.format(value);
}

export function clamp01(value: number): number {
  return Math.min(1, Math.max(0, value));
}

/** Removes a trailing blank, number and "%" from a label, then trims. */
export function stripWeightSuffix(label: string): string {
  return label.replace(/\s\d+(?:\.\d+)?%$/, "").trim();
}

export interface HoldingLike {
  positions: { asset: string; weight: number }[];
  selectedAsset: string;
  targetWeight: number;
}

export function holdingLabel(holding: HoldingLike): string {
  if (holding.positions.length === 1) return stripWeightSuffix(holding.positions[0].asset);
  return stripWeightSuffix(holding.selectedAsset);
}

function holdingKey(holding: HoldingLike): string {
  const round = (value: number) => Math.round(value * 1e8) / 1e8;
  const positions = holding.positions
    .map((position) => [position.asset, round(position.weight)] as [string, number])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return JSON.stringify({ positions, selectedAsset: holding.selectedAsset, targetWeight: round(holding.targetWeight) });
}

export function sameHolding(a: HoldingLike | null | undefined, b: HoldingLike | null | undefined): boolean {
  if (!a || !b) return false;
  return holdingKey(a) === holdingKey(b);
}
