// The server-corrected clock: the engine's "now" is the local clock plus the service's time minus
// the local clock, as last read from a kill switch. A time that does not parse leaves the offset as
// it was; an offset of more than 24 hours is refused and reported, since a clock that far off
// would move every schedule by days.

import type { Clock } from "./ports/page";
import { appendAuditEvent, type LocalStateStore } from "./state";
import { parseInstant } from "./time";
import type { Locale } from "./model";

export const maximumServerClockOffsetMs = 24 * 60 * 60 * 1000;

export interface ServerClockOffsetUpdate {
  /** The offset to use from now on. */
  offset: number;
  /** The offset that was refused for being beyond 24 hours, else null. */
  refusedOffsetMs: number | null;
}

/** The offset after reading the service's time `serverTime` at local time `localNowMs`. */
export function nextServerClockOffset(serverTime: unknown, localNowMs: number, previousOffset: number): ServerClockOffsetUpdate {
  const serverMs = parseInstant(serverTime);
  if (serverMs === null || !Number.isFinite(localNowMs)) return { offset: previousOffset, refusedOffsetMs: null };
  const candidate = serverMs - localNowMs;
  if (Math.abs(candidate) > maximumServerClockOffsetMs) return { offset: previousOffset, refusedOffsetMs: candidate };
  return { offset: candidate, refusedOffsetMs: null };
}

/** The audit text of a refused offset. */
export function serverClockOffsetRefusedMessage(offsetMs: number, locale: Locale): string {
  const seconds = Math.round(offsetMs / 1000);
  return locale === "en"
    ? `Ignored a service clock offset of ${seconds} s (more than 24 hours); the previous offset stays`
    : `已忽略超过 24 小时的服务时钟偏差 ${seconds} 秒，继续使用之前的偏差`;
}

export interface ServerClock {
  /** The local clock plus the offset, read afresh. */
  now(): number;
  offset(): number;
  /** Takes the offset from a service time; returns the refused offset, if any. */
  update(serverTime: unknown): ServerClockOffsetUpdate;
}

/** A server-corrected clock whose refusals go to `onRefused` (the audit log). */
export function createServerClock(local: Clock, onRefused: (offsetMs: number) => void = () => {}): ServerClock {
  let offset = 0;
  return {
    now: () => local.now() + offset,
    offset: () => offset,
    update(serverTime) {
      const result = nextServerClockOffset(serverTime, local.now(), offset);
      offset = result.offset;
      if (result.refusedOffsetMs !== null) onRefused(result.refusedOffsetMs);
      return result;
    },
  };
}

/** A server-corrected clock that writes each refused offset to the workspace's audit log as a warning. */
export function createAuditedServerClock(local: Clock, store: Pick<LocalStateStore, "update">): ServerClock {
  return createServerClock(local, (offsetMs) =>
    store.update((state) => appendAuditEvent(state, serverClockOffsetRefusedMessage(offsetMs, state.locale), "warn", local.now())),
  );
}
