import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { addDays, dateKey, isTradingDay, usMarketCloseHour, weekdayOf, type CalendarDate } from "./calendar";

// The exchange's published calendar that the host's calendar is checked against as well (its
// command harness prints the host's days): the page and the host must agree on every day.
const fixture = fileURLToPath(new URL("../../../testing/calendar/us_market_2004_2030.txt", import.meta.url));

interface PublishedYear {
  closed: Set<string>;
  early: Set<string>;
}

function published(): Map<number, PublishedYear> {
  const years = new Map<number, PublishedYear>();
  for (const line of readFileSync(fixture, "utf8").split("\n")) {
    const fields = line.trim().split(/\s+/);
    if (!fields[0] || fields[0].startsWith("#")) continue;
    const year = Number(fields[0]);
    const entry: PublishedYear = { closed: new Set(), early: new Set() };
    let list: Set<string> | null = null;
    for (const field of fields.slice(1)) {
      if (field === "H") list = entry.closed;
      else if (field === "E") list = entry.early;
      // An unscheduled closure (marked "*") cannot be known by rule: the calendar trades that day.
      else if (list && !field.endsWith("*")) list.add(`${year}-${field}`);
    }
    years.set(year, entry);
  }
  return years;
}

describe("the exchange's calendar shared with the host", () => {
  it("gives every day of 2004 to 2030 the published kind: full day, 13:00 close or closed", () => {
    const years = published();
    expect([...years.keys()]).toEqual(Array.from({ length: 27 }, (_, i) => 2004 + i));
    const wrong: string[] = [];
    let days = 0;
    for (let date: CalendarDate = { year: 2004, month: 1, day: 1 }; date.year <= 2030; date = addDays(date, 1)) {
      const key = dateKey(date);
      const year = years.get(date.year)!;
      const weekday = weekdayOf(date);
      const expected = weekday === 0 || weekday === 6 || year.closed.has(key) ? "H" : year.early.has(key) ? "E" : "T";
      const kind = !isTradingDay(date) ? "H" : usMarketCloseHour(date) === 13 ? "E" : "T";
      if (kind !== expected) wrong.push(`${key} ${kind} (published ${expected})`);
      days += 1;
    }
    expect(days).toBe(9862);
    expect(wrong).toEqual([]);
  });
});
