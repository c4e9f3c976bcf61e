import { describe, expect, it } from "vitest";
import { DemoDesktopClient, demoIbkrSnapshot, demoResearch, demoSeries, demoSignal, demoStrategies, demoStrategyIds } from "./demo";

describe("demo data", () => {
  it("has a series of 669 weekdays that starts at 100 and is the same on every call", () => {
    const series = demoSeries(demoStrategyIds.first);
    expect(series).toHaveLength(669);
    expect(series[0]).toEqual({ benchmarkValue: 100, date: "2024-01-02", drawdownValue: 0, equityValue: 100 });
    expect(series.at(-1)?.date).toBe("2026-07-24");
    expect(demoSeries(demoStrategyIds.first)).toEqual(series);
    expect(demoSeries(demoStrategyIds.second)).not.toEqual(series);
    expect(demoSeries("unknown")).toEqual(series);
    expect(series.every((point) => point.drawdownValue <= 0)).toBe(true);
  });

  it("names a signal by strategy and UTC date, and picks targets by strategy", () => {
    const now = Date.parse("2026-03-05T23:30:00Z");
    const signal = demoSignal(demoStrategyIds.second, now);
    expect(signal.signalId).toBe(`${demoStrategyIds.second}-20260305-001`);
    expect(signal.targetPositions.map((position) => position.symbol)).toEqual(["VIG", "SCHD", "SHV"]);
    expect(signal.allowedInstruments).toEqual(["VIG", "SCHD", "SHV"]);
    expect(signal.expiresAt).toBe("2026-03-06T21:30:00.000Z");
    expect(signal.signature).toBe(`zrk_sig_mock_${demoStrategyIds.second}_0.2.46`);
    expect(demoSignal(undefined, now).strategyId).toBe(demoStrategyIds.first);
  });

  it("answers an execution context without an active signal for mode none", async () => {
    const answer = await new DemoDesktopClient().executionContext([
      { mode: "none", signalPreference: "completed", strategyId: "a" },
      { mode: "latest", signalPreference: "completed", strategyId: "b" },
    ]);
    expect(answer.results.map((result) => [result.strategyId, !!result.activeSignal, !!result.latestSignal])).toEqual([
      ["a", false, true],
      ["b", true, true],
    ]);
    expect(answer.executionAuthorization).toBeUndefined();
    expect(answer.killSwitch.disabledStrategyIds).toEqual([demoStrategyIds.third]);
  });

  it("lists three strategies, the third not executable", async () => {
    expect(demoStrategies.map((strategy) => strategy.executionAvailable)).toEqual([true, true, false]);
    expect((await new DemoDesktopClient().bootstrap()).userId).toBe("user_zrk_local_demo");
  });

  it("has research whose next holding is cash for the first strategy", () => {
    const research = demoResearch(demoStrategyIds.first, Date.parse("2026-07-24T14:00:00Z"));
    expect(research.prediction).toMatchObject({ action: "rebalance", selectedAsset: "CASH", note: "Cash target for the next U.S. session." });
    expect(research.currentHolding?.selectedAsset).toBe("QLD");
    expect(demoResearch(demoStrategyIds.second).prediction).toMatchObject({ action: "hold", selectedAsset: "VIG", note: null });
  });

  it("has a paper IBKR snapshot with quotes 72 s old", () => {
    const now = Date.parse("2026-12-15T15:00:00Z");
    const snapshot = demoIbkrSnapshot(now);
    expect(snapshot.accountEnvironment).toBe("paper");
    expect(snapshot.quotes[0].asOf).toBe("2026-12-15T14:58:48.000Z");
    expect(snapshot.marketClock.tradingDate).toBe("2026-12-15");
  });
});
