// The workspace's audit log: its events, their ids and the cap every writer keeps.

import { randomHex } from "./runLog";
import { isoInstant } from "./time";
import type { AuditEvent, AuditLevel } from "./model";

/** Audit events kept, newest first. */
export const auditEventCap = 250;

/** A new audit event with a fresh id. */
export function makeAuditEvent(message: string, level: AuditLevel = "info", now: number = Date.now()): AuditEvent {
  return { id: `audit_${now}_${randomHex()}`, at: isoInstant(now), level, message };
}

/** The workspace with the event first in its audit log, cut to the newest 250. */
export function withAuditEvent<S extends { auditEvents: AuditEvent[] }>(state: S, event: AuditEvent): S {
  return { ...state, auditEvents: [event, ...state.auditEvents].slice(0, auditEventCap) };
}
