import { describe, expect, it } from "vitest";
import { createAuditedServerClock, createServerClock, nextServerClockOffset, serverClockOffsetRefusedMessage } from "./serverClock";
import { createLocalStateStore } from "./state";
import { FakeClock, FakeHost, MemoryStorage } from "./testing/fakes";

const local = Date.parse("2026-03-02T15:00:00.000Z");

describe("server clock offset", () => {
  it.each<[string, unknown, number, number | null]>([
    ["service ahead", "2026-03-02T15:00:02.500Z", 2500, null],
    ["service behind, with an offset", "2026-03-02T09:59:59-05:00", -1000, null],
    ["unparsable time", "not a time", 700, null],
    ["missing time", undefined, 700, null],
    ["time without a zone", "2026-03-02T15:00:05", 700, null],
    ["exactly 24 hours", "2026-03-03T15:00:00.000Z", 86_400_000, null],
    ["beyond 24 hours", "2026-03-03T15:00:00.001Z", 700, 86_400_001],
    ["years behind", "2020-01-01T00:00:00Z", 700, Date.parse("2020-01-01T00:00:00Z") - local],
  ])("%s", (_label, serverTime, offset, refused) => {
    expect(nextServerClockOffset(serverTime, local, 700)).toEqual({ offset, refusedOffsetMs: refused });
  });

  it("corrects now, keeps the last good offset and reports refusals", () => {
    const clock = new FakeClock(local);
    const refused: number[] = [];
    const server = createServerClock(clock, (ms) => refused.push(ms));
    expect(server.now()).toBe(local);
    server.update("2026-03-02T15:00:03.000Z");
    clock.advance(1000);
    expect(server.now()).toBe(local + 4000);
    server.update("1999-12-31T00:00:00Z");
    server.update("");
    expect(server.offset()).toBe(3000);
    expect(refused).toHaveLength(1);
    expect(serverClockOffsetRefusedMessage(refused[0], "en")).toMatch(/^Ignored a service clock offset of -\d+ s \(more than 24 hours\)/);
    expect(serverClockOffsetRefusedMessage(90_000_000, "zh-CN")).toContain("90000 秒");
  });

  it("writes a refused offset to the audit log", () => {
    const clock = new FakeClock(local);
    const store = createLocalStateStore({ storage: new MemoryStorage(), host: new FakeHost(false), clock, buildChannel: "production" });
    store.update((s) => ({ ...s, locale: "en" }));
    const server = createAuditedServerClock(clock, store);
    server.update("2026-03-02T15:00:01.000Z");
    server.update("2026-03-05T15:00:00.000Z");
    expect(server.offset()).toBe(1000);
    expect(store.get().auditEvents[0]).toMatchObject({ level: "warn", at: "2026-03-02T15:00:00.000Z" });
    expect(store.get().auditEvents[0].message).toContain("259200 s");
    expect(store.get().auditEvents).toHaveLength(2);
  });
});
