// Desktop notifications of automatic trading: which run-log entries notify, their title and body,
// which entries are new since the page started, and sending them one at a time through the host.
import type { StrategyRunLog } from "../engine";
import { isNativeShell } from "../host/bridge";
import { notificationTitles } from "../i18n/copy";
import type { DesktopNotification, NotificationChannel } from "./types";

export type { DesktopNotification, NotificationChannel } from "./types";

type NotifyingKind = keyof typeof notificationTitles;

function isNotifyingKind(kind: string): kind is NotifyingKind {
  return Object.prototype.hasOwnProperty.call(notificationTitles, kind);
}

/**
 * Account numbers never reach the notification area: a broker account id (letters then five or
 * more digits, as DU1234567) or any run of seven or more digits keeps only its last four digits.
 */
export function maskAccountNumbers(text: string): string {
  return text
    .replace(/\b[A-Z]{1,3}\d{5,}\b/g, (match) => `••••${match.slice(-4)}`)
    .replace(/\d{7,}/g, (match) => `••••${match.slice(-4)}`);
}

/** The notification of a run-log entry, or null for kinds that stay in the run log only. */
export function toDesktopNotification(entry: StrategyRunLog, locale: string): DesktopNotification | null {
  if (!isNotifyingKind(entry.type)) return null;
  const details = entry.details ?? {};
  let detail: string;
  if (typeof details.message === "string") {
    detail = details.message;
  } else {
    const parts: string[] = [];
    if (typeof details.symbol === "string") parts.push(details.symbol);
    if (typeof details.side === "string") parts.push(details.side.toUpperCase());
    if (typeof details.quantity === "number") parts.push(details.quantity.toLocaleString());
    detail = parts.filter((part) => part !== "").join(" · ");
  }
  const titles = notificationTitles[entry.type];
  const title = `Kestrova · ${locale === "zh-CN" ? titles["zh-CN"] : titles.en}`;
  const body = [entry.strategyId.trim().toUpperCase(), detail].filter((part) => part !== "").join(" · ");
  return { title, body: maskAccountNumbers(body) };
}

export const seenIdLimit = 4000;

/**
 * The broker order an "order_submitted" entry reports, or null for other entries and for an order
 * whose id is not known yet. An order is reported as submitted several times (placed, pre-submitted,
 * submitted, a first fill while it is still working), each with an entry of its own.
 */
function submittedOrderKey(entry: StrategyRunLog): string | null {
  if (entry.type !== "order_submitted") return null;
  const orderId = entry.details?.orderId;
  if ((typeof orderId !== "number" && typeof orderId !== "string") || orderId === 0 || orderId === "") return null;
  return JSON.stringify([entry.brokerType, entry.executionIntentId ?? "", entry.strategyId, orderId]);
}

/**
 * Remembers the run-log ids already seen in this page's life. The first look only records; every
 * later look returns the entries not seen before, oldest first (the log is stored newest first).
 * An order's submission is announced once: a later "order_submitted" entry of an order already
 * seen as submitted is remembered but not returned.
 */
export class RunLogWatcher {
  private seen: Set<string> | null = null;
  private submittedOrders = new Set<string>();

  private remember(entries: readonly StrategyRunLog[]): void {
    this.seen = new Set(entries.map((entry) => entry.id));
    this.submittedOrders = new Set();
    for (const entry of entries) {
      const key = submittedOrderKey(entry);
      if (key !== null) this.submittedOrders.add(key);
    }
  }

  take(entries: readonly StrategyRunLog[]): StrategyRunLog[] {
    if (this.seen === null) {
      this.remember(entries);
      return [];
    }
    const fresh: StrategyRunLog[] = [];
    for (let index = entries.length - 1; index >= 0; index -= 1) {
      const entry = entries[index];
      if (this.seen.has(entry.id)) continue;
      this.seen.add(entry.id);
      const key = submittedOrderKey(entry);
      if (key !== null) {
        if (this.submittedOrders.has(key)) continue;
        this.submittedOrders.add(key);
      }
      fresh.push(entry);
    }
    if (this.seen.size > seenIdLimit) this.remember(entries);
    return fresh;
  }
}

let channel: Promise<NotificationChannel> | null = null;

function loadChannel(): Promise<NotificationChannel> {
  if (channel === null) {
    channel = import("./notificationChannel").then((module) => module.notificationChannel);
    // A failed load is tried again at the next notification.
    channel.catch(() => {
      channel = null;
    });
  }
  return channel;
}

/** Sends one notification; true when the host took it, false in every other case. Never rejects. */
export async function showDesktopNotification(
  notification: DesktopNotification,
  load: () => Promise<NotificationChannel> = loadChannel,
): Promise<boolean> {
  if (!isNativeShell()) return false;
  try {
    const notifications = await load();
    const granted = (await notifications.isPermissionGranted()) || (await notifications.requestPermission()) === "granted";
    if (!granted) return false;
    return await notifications.sendNotification(notification);
  } catch {
    return false;
  }
}

/**
 * Shows the notifications of new entries one at a time, oldest first. Entries that arrive while
 * others are shown wait behind them, so a run's completion is never dropped because another entry
 * came meanwhile; each is converted in the language of the moment its turn comes.
 */
export class NotificationQueue {
  private readonly waiting: StrategyRunLog[] = [];
  private locale = "";
  private draining = false;
  private drained: Promise<void> = Promise.resolve();

  constructor(private readonly show: (notification: DesktopNotification) => Promise<boolean> = showDesktopNotification) {}

  /** Queues the entries behind those waiting; resolves once nothing waits any more. */
  run(entries: readonly StrategyRunLog[], locale: string): Promise<void> {
    this.locale = locale;
    this.waiting.push(...entries);
    if (!this.draining) {
      this.draining = true;
      this.drained = this.drain();
    }
    return this.drained;
  }

  /** Drops what waits (the page goes away). */
  cancel(): void {
    this.waiting.length = 0;
  }

  private async drain(): Promise<void> {
    for (;;) {
      const entry = this.waiting.shift();
      if (entry === undefined) {
        // Set in the same step that found the queue empty: a later run starts a new drain.
        this.draining = false;
        return;
      }
      const notification = toDesktopNotification(entry, this.locale);
      if (notification === null) continue;
      try {
        await this.show(notification);
      } catch {
        // Dropped like any notification that was not sent; the run log keeps the entry.
      }
    }
  }
}
