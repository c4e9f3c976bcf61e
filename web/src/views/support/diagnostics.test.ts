import { describe, expect, it } from "vitest";
import type { AuditEvent, ExecutionIntent } from "../../engine";
import { diagnosticsExportText, diagnosticsFileName, shownAuditEvents } from "./diagnostics";

const event = (index: number, level: AuditEvent["level"], message: string): AuditEvent => ({
  id: `audit_${index}`,
  at: new Date(Date.UTC(2024, 2, 1, 12) - index * 3_600_000).toISOString(),
  level,
  message,
});

const stored = Array.from({ length: 250 }, (_, index) => event(index, (["info", "warn", "error"] as const)[index % 3], `Order ${index % 2 ? "spy" : "QQQ"} #${index}`));

describe("shownAuditEvents", () => {
  it("shows the newest 100 of 250 without a filter, and calls that not filtering", () => {
    const shown = shownAuditEvents(stored, "all", "   ");
    expect(shown.events).toHaveLength(100);
    expect(shown.events[0].id).toBe("audit_0");
    expect(shown.filtering).toBe(false);
  });

  it.each([
    { filter: "all", search: "  SPY ", count: 100, first: "audit_1", filtering: true },
    { filter: "warn", search: "", count: 83, first: "audit_1", filtering: true },
    { filter: "error", search: "qqq", count: 42, first: "audit_2", filtering: true },
    { filter: "info", search: "nothing like it", count: 0, first: undefined, filtering: true },
  ] as const)("$filter and '$search'", ({ filter, search, count, first, filtering }) => {
    const shown = shownAuditEvents(stored, filter, search);
    expect(shown.events).toHaveLength(count);
    expect(shown.events[0]?.id).toBe(first);
    expect(shown.filtering).toBe(filtering);
    for (const entry of shown.events) {
      if (filter !== "all") expect(entry.level).toBe(filter);
      expect(entry.message.toLowerCase()).toContain(search.trim().toLowerCase());
    }
  });

  it("shows nothing for no events", () => {
    expect(shownAuditEvents([], "all", "")).toEqual({ events: [], filtering: false });
  });
});

describe("export", () => {
  it("holds every event and intent, in stored order, indented by two", () => {
    const intents = [{ id: "intent_1", status: "filled" }] as unknown as ExecutionIntent[];
    const now = new Date("2024-03-01T09:30:00.125Z");
    const text = diagnosticsExportText(stored, intents, now);
    const parsed = JSON.parse(text);
    expect(Object.keys(parsed)).toEqual(["exportedAt", "events", "intents"]);
    expect(parsed.exportedAt).toBe("2024-03-01T09:30:00.125Z");
    expect(parsed.events).toEqual(stored);
    expect(parsed.intents).toEqual(intents);
    expect(text.split("\n")[1]).toBe('  "exportedAt": "2024-03-01T09:30:00.125Z",');
  });

  it("is named with the UTC date, also when the local date is already the next day", () => {
    // 01:00 on 2 March at UTC+8 is 17:00 on 1 March in UTC.
    expect(diagnosticsFileName(new Date("2024-03-02T01:00:00+08:00"))).toBe("kestrova-diagnostics-2024-03-01.json");
  });
});
