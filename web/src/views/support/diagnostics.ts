// The support view's rules: which audit events are shown, the export file and its name.
import type { AuditEvent, ExecutionIntent } from "../../engine";

export type SeverityFilter = "all" | "error" | "warn" | "info";

/** The newest events the support view lists at most. */
export const supportEventLimit = 100;

export interface ShownEvents {
  events: AuditEvent[];
  /** A filter other than "all", or a search text. */
  filtering: boolean;
}

/** Events of the level (all for "all") whose message contains the trimmed search in any case, newest 100. */
export function shownAuditEvents(events: readonly AuditEvent[], filter: SeverityFilter, search: string): ShownEvents {
  const needle = search.trim().toLowerCase();
  const matching = events.filter(
    (event) => (filter === "all" || event.level === filter) && (needle === "" || event.message.toLowerCase().includes(needle)),
  );
  return { events: matching.slice(0, supportEventLimit), filtering: filter !== "all" || needle !== "" };
}

/** The export's text: the instant, every stored event and every stored intent, indented by two. */
export function diagnosticsExportText(events: readonly AuditEvent[], intents: readonly ExecutionIntent[], now: Date): string {
  return JSON.stringify({ exportedAt: now.toISOString(), events, intents }, null, 2);
}

/** "kestrova-diagnostics-" and the UTC date of the export. */
export function diagnosticsFileName(now: Date): string {
  return `kestrova-diagnostics-${now.toISOString().slice(0, 10)}.json`;
}

/** Hands the export to the web view's download as a file. */
export function downloadDiagnostics(events: readonly AuditEvent[], intents: readonly ExecutionIntent[], now: Date = new Date()): void {
  const blob = new Blob([diagnosticsExportText(events, intents, now)], { type: "application/json" });
  const address = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = address;
  link.download = diagnosticsFileName(now);
  link.rel = "noopener";
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    URL.revokeObjectURL(address);
  }
}
