// Strategy schedules: the New York boundaries at which a strategy is due, the decision whether a
// boundary is a baseline, handled, missed or due now, display states, boundary and group keys, and
// the pre-close timing taken from a signal's execution window. Pure functions of their arguments.

import { allocationSession } from "./allocations";
import {
  addDays,
  easternMinuteOfDay,
  easternParts,
  easternWallTimeToInstant,
  dateKey,
  isTradingDay,
  sameEasternDate,
  weekdayOf,
  type CalendarDate,
  type Instant,
  type WallClockTime,
} from "./calendar";
import { instantMs as toMs, isoInstant, parseInstant } from "./time";
import type { Allocation, ExecutionSignal } from "./model";

/** A boundary is executable from its instant up to and including this many minutes after it. */
export const activationGraceMinutes = 5;
export const defaultScheduledTime = "10:05";
export const preCloseDefaultTime = "15:55";
export const preCloseLeadMinutes = 5;

export interface ScheduleBoundary {
  /** ISO instant of the boundary, UTC with milliseconds. */
  boundaryId: string;
  scheduledAt: string;
  /** Date key of the trading day the boundary serves. */
  tradingDate: string;
}

export type ScheduleDisplayState = "active_window" | "completed_today" | "missed_today" | "scheduled_today" | "next_trading_day";

export interface ScheduleState {
  currentBoundaryId: string;
  graceEndsAt: string;
  nextScheduledAt: string;
  secondsUntilNext: number;
  state: ScheduleDisplayState;
  todayScheduledAt: string | null;
  tradingDate: string;
}

export type ActivationAction = "baseline" | "wait" | "skip" | "activate";

export interface ActivationCheck extends ScheduleBoundary {
  action: ActivationAction;
}

export interface DueActivation extends ActivationCheck {
  strategyId: string;
}

export interface ActivationDecision {
  action: ActivationAction;
  /** A text for "activate"; null for no signal; absent for the latest signal. */
  asOf?: string | null;
  boundaryId: string;
}

/** Strategy id to the boundary instant text last handled for it. */
export type ActivationBoundaries = Readonly<Record<string, string>>;

type ScheduleSession = Allocation["executionSession"] | string;

/** Hour and minute of an HH:MM schedule time. */
export function parseScheduleTime(text: string): { hour: number; minute: number } {
  const pieces = typeof text === "string" ? text.split(":") : [];
  const read = (piece: string | undefined) => (piece !== undefined && /^\s*\d+(\.0*)?\s*$/.test(piece) ? Number(piece) : Number.NaN);
  const hour = read(pieces[0]);
  const minute = read(pieces[1]);
  if (!Number.isInteger(hour) || !Number.isInteger(minute) || hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    throw new Error(`Invalid strategy execution time: ${text}`);
  }
  return { hour, minute };
}

function isLateOvernight(session: ScheduleSession, minuteOfDay: number): boolean {
  return session === "overnight" && minuteOfDay >= 1200;
}

/** Whether a boundary may lie on a calendar day: late overnight times serve the next day. */
export function isSessionTradingDay(date: CalendarDate, session: ScheduleSession, minuteOfDay: number): boolean {
  return isLateOvernight(session, minuteOfDay) ? isTradingDay(addDays(date, 1)) : isTradingDay(date);
}

const maximumDayScan = 60;

function calendarDay(wall: CalendarDate): CalendarDate {
  return { year: wall.year, month: wall.month, day: wall.day };
}

/** Calendar day of the latest boundary at or before now. */
export function boundaryDayAtOrBefore(now: WallClockTime, session: ScheduleSession, hour: number, minute: number): CalendarDate {
  const scheduled = hour * 60 + minute;
  let day = now.hour * 60 + now.minute >= scheduled ? calendarDay(now) : addDays(now, -1);
  for (let step = 0; !isSessionTradingDay(day, session, scheduled); step += 1) {
    if (step > maximumDayScan) throw new Error("No trading day found for the schedule");
    day = addDays(day, -1);
  }
  return day;
}

/** Calendar day of the first boundary after now. */
export function boundaryDayAfter(now: WallClockTime, session: ScheduleSession, hour: number, minute: number): CalendarDate {
  const scheduled = hour * 60 + minute;
  let day = now.hour * 60 + now.minute < scheduled ? calendarDay(now) : addDays(now, 1);
  for (let step = 0; !isSessionTradingDay(day, session, scheduled); step += 1) {
    if (step > maximumDayScan) throw new Error("No trading day found for the schedule");
    day = addDays(day, 1);
  }
  return day;
}

function boundaryOn(day: CalendarDate, session: ScheduleSession, hour: number, minute: number): ScheduleBoundary {
  const instant = isoInstant(easternWallTimeToInstant({ ...day, hour, minute }));
  const tradingDay = isLateOvernight(session, hour * 60 + minute) ? addDays(day, 1) : day;
  return { boundaryId: instant, scheduledAt: instant, tradingDate: dateKey(tradingDay) };
}

/** The instant of a boundary this module built. */
function boundaryMs(boundary: ScheduleBoundary): number {
  return parseInstant(boundary.boundaryId) ?? Number.NaN;
}

/** The latest boundary at or before now (the whole scheduled minute counts as at the boundary). */
export function currentBoundary(scheduledTime: string, now: Instant = Date.now(), session: ScheduleSession = "regular"): ScheduleBoundary {
  const { hour, minute } = parseScheduleTime(scheduledTime);
  return boundaryOn(boundaryDayAtOrBefore(easternParts(toMs(now)), session, hour, minute), session, hour, minute);
}

/** The first boundary after now. */
export function nextBoundary(scheduledTime: string, now: Instant = Date.now(), session: ScheduleSession = "regular"): ScheduleBoundary {
  const { hour, minute } = parseScheduleTime(scheduledTime);
  return boundaryOn(boundaryDayAfter(easternParts(toMs(now)), session, hour, minute), session, hour, minute);
}

/** The display state of a schedule at now. */
export function scheduleState(
  scheduledTime: string,
  now: Instant = Date.now(),
  executionSession: ScheduleSession = "regular",
  lastBoundaryId?: string | null,
): ScheduleState {
  const nowMs = toMs(now);
  const current = currentBoundary(scheduledTime, nowMs, executionSession);
  const next = nextBoundary(scheduledTime, nowMs, executionSession);
  const currentMs = boundaryMs(current);
  const nextMs = boundaryMs(next);
  const recorded = parseInstant(lastBoundaryId);
  const handled = recorded !== null && recorded >= currentMs;
  const graceMs = activationGraceMinutes * 60_000;
  const currentToday = sameEasternDate(currentMs, nowMs);
  const nextToday = sameEasternDate(nextMs, nowMs);
  let state: ScheduleDisplayState;
  if (currentToday && nowMs >= currentMs && nowMs - currentMs <= graceMs && !handled) state = "active_window";
  else if (currentToday && nowMs >= currentMs && handled) state = "completed_today";
  else if (currentToday && nowMs - currentMs > graceMs) state = "missed_today";
  else if (nextToday) state = "scheduled_today";
  else state = "next_trading_day";
  return {
    currentBoundaryId: current.boundaryId,
    graceEndsAt: isoInstant(currentMs + graceMs),
    nextScheduledAt: next.scheduledAt,
    secondsUntilNext: Math.max(0, Math.ceil((nextMs - nowMs) / 1000)),
    state,
    todayScheduledAt: currentToday ? current.scheduledAt : nextToday ? next.scheduledAt : null,
    tradingDate: next.tradingDate,
  };
}

/** What to do about the current boundary of a schedule. */
export function activationAction(
  scheduledTime: string,
  now: Instant = Date.now(),
  executionSession: ScheduleSession = "regular",
  lastBoundaryId?: string | null,
  resumedAt?: string | null,
  graceMinutes: number = activationGraceMinutes,
): ActivationCheck {
  const nowMs = toMs(now);
  const boundary = currentBoundary(scheduledTime, nowMs, executionSession);
  const boundaryAt = boundaryMs(boundary);
  const recorded = parseInstant(lastBoundaryId);
  const resumed = parseInstant(resumedAt);
  let action: ActivationAction;
  if (recorded === null) action = "baseline";
  else if (boundaryAt <= recorded) action = "wait";
  else if (resumed !== null && boundaryAt <= resumed) action = "skip";
  else if (nowMs - boundaryAt >= 0 && nowMs - boundaryAt <= graceMinutes * 60_000) action = "activate";
  else action = "skip";
  return { ...boundary, action };
}

/** The automated, unpaused allocations whose current boundary is to be activated or skipped. */
export function dueActivations(
  allocations: readonly Allocation[],
  recorded: ActivationBoundaries,
  now: Instant,
): DueActivation[] {
  const due: DueActivation[] = [];
  for (const allocation of allocations) {
    if (allocation.automationEnabled !== true || allocation.paused === true) continue;
    const check = activationAction(
      allocation.scheduledTime ?? defaultScheduledTime,
      now,
      allocationSession(allocation),
      recorded[allocation.strategyId],
      allocation.resumedAt,
    );
    if (check.action === "activate" || check.action === "skip") due.push({ ...check, strategyId: allocation.strategyId });
  }
  return due;
}

/** The refresh decision of one strategy: which signal, if any, is to be adopted now. */
export function activationDecision(
  allocation: Allocation | null | undefined,
  recordedBoundary: string | null | undefined,
  now: Instant,
): ActivationDecision {
  if (!allocation || allocation.paused === true) return { action: "wait", asOf: null, boundaryId: "" };
  if (allocation.automationEnabled !== true) return { action: "wait", boundaryId: "" };
  const check = activationAction(
    allocation.scheduledTime ?? defaultScheduledTime,
    now,
    allocationSession(allocation),
    recordedBoundary,
    allocation.resumedAt,
  );
  return { action: check.action, asOf: check.action === "activate" ? check.scheduledAt : null, boundaryId: check.boundaryId };
}

/** Keys of the boundaries handled within the last five minutes for executable, automated strategies. */
export function activeWindowKeys(
  allocations: readonly Allocation[],
  recorded: ActivationBoundaries,
  executable: ReadonlySet<string>,
  nowMs: number,
): string[] {
  const keys: string[] = [];
  for (const allocation of allocations) {
    if (allocation.automationEnabled !== true || allocation.paused === true || !executable.has(allocation.strategyId)) continue;
    const text = recorded[allocation.strategyId];
    const recordedAt = parseInstant(text);
    if (recordedAt === null) continue;
    const age = nowMs - recordedAt;
    if (age >= 0 && age <= activationGraceMinutes * 60_000) keys.push(`${allocation.strategyId}@${text}`);
  }
  return keys.sort();
}

/** The strategy id of a boundary key (the text before its last "@"). */
export function strategyOfBoundaryKey(key: string): string {
  const at = key.lastIndexOf("@");
  return at < 0 ? key : key.slice(0, at);
}

/** The earliest boundary of the keys plus the grace, or null when a key has no readable instant. */
export function groupDeadline(keys: readonly string[], graceMinutes: number = activationGraceMinutes): string | null {
  if (keys.length === 0) return null;
  let earliest = Number.POSITIVE_INFINITY;
  for (const key of keys) {
    const at = key.lastIndexOf("@");
    if (at < 0) return null;
    const instant = parseInstant(key.slice(at + 1));
    if (instant === null) return null;
    earliest = Math.min(earliest, instant);
  }
  return isoInstant(earliest + graceMinutes * 60_000);
}

/** A text that changes whenever an automated strategy's session or recorded boundary changes. */
export function scheduleFingerprint(allocations: readonly Allocation[], recorded: ActivationBoundaries): string {
  const parts = allocations
    .filter((a) => a.automationEnabled === true)
    .map((a) => `${a.strategyId}@${allocationSession(a)}@${recorded[a.strategyId] ?? "uninitialized"}`)
    .sort();
  return parts.length > 0 ? `strategy-schedules:${parts.join("|")}` : "automation-paused";
}

function formatMinuteOfDay(minuteOfDay: number): string {
  return `${String(Math.floor(minuteOfDay / 60)).padStart(2, "0")}:${String(minuteOfDay % 60).padStart(2, "0")}`;
}

/** The run time of a pre-close signal: five minutes before its window ends, not before it starts. */
export function preCloseScheduledTime(
  signal: Pick<ExecutionSignal, "signalPhase" | "executionWindowStart" | "executionWindowEnd"> | null | undefined,
  leadMinutes: number = preCloseLeadMinutes,
): string | null {
  if (!signal || signal.signalPhase !== "pre_close") return null;
  if (typeof signal.executionWindowStart !== "string" || typeof signal.executionWindowEnd !== "string") return null;
  if (parseInstant(signal.executionWindowStart) === null || parseInstant(signal.executionWindowEnd) === null) return null;
  const start = easternMinuteOfDay(signal.executionWindowStart);
  const end = easternMinuteOfDay(signal.executionWindowEnd);
  if (start === null || end === null || end <= start) return null;
  return formatMinuteOfDay(Math.max(start, end - leadMinutes));
}

/** The schedule the scheduler judges: pre-close allocations run in the regular session at the signal's time. */
export function effectiveSchedule(allocation: Allocation, latestSignal: ExecutionSignal | null | undefined): Allocation {
  if (allocation.executionTiming !== "pre_close") return allocation;
  return {
    ...allocation,
    executionSession: "regular",
    scheduledTime: preCloseScheduledTime(latestSignal) ?? allocation.scheduledTime ?? preCloseDefaultTime,
  };
}

/** True on New York weekdays from 12:40:00 to 13:00:59 and from 15:40:00 to 16:00:59. */
export function inPreClosePollWindow(instant: Instant = Date.now()): boolean {
  const wall = easternParts(toMs(instant));
  const weekday = weekdayOf(wall);
  if (weekday === 0 || weekday === 6) return false;
  const minute = wall.hour * 60 + wall.minute;
  return (minute >= 760 && minute <= 780) || (minute >= 940 && minute <= 960);
}
