import { describe, expect, it } from "vitest";
import { allocation, verifiedSignal } from "./coreFixtures";
import type { LocalState } from "./model";
import { applySimulatedPortfolio, choosePortfolioTarget, portfolioApplication } from "./portfolioApplication";
import { defaultLocalState } from "./state";

const now = Date.parse("2026-03-02T15:00:00Z");

function workspace(overrides: Partial<LocalState> = {}): LocalState {
  return {
    ...defaultLocalState(now),
    locale: "en",
    brokerType: "longbridge",
    allocations: [
      allocation("alpha", 40, { paused: false }),
      allocation("beta", 30, { enabled: false }),
      allocation("gone", 20),
      allocation("other", 50, { brokerType: "longbridge" }),
    ],
    activeSignalsByBroker: { ibkr: { alpha: verifiedSignal(), gone: verifiedSignal({ strategyId: "gone" }) }, longbridge: { other: verifiedSignal() } },
    lastActivationBoundaryByBroker: { ibkr: { alpha: "a@1", gone: "g@1" }, longbridge: { other: "o@1" } },
    ...overrides,
  };
}

describe("applySimulatedPortfolio", () => {
  it("replaces the broker's strategies, all paused with automation on, and leaves the other broker alone", () => {
    const result = applySimulatedPortfolio(
      workspace(),
      [
        { strategyId: "alpha", weightPercent: 50 },
        { strategyId: "beta", weightPercent: 25 },
        { strategyId: "new", weightPercent: 20 },
      ],
      "ibkr",
      { new: "New Strategy", alpha: "Alpha" },
      now,
    );
    expect(result.applied).toBe(true);
    const { state } = result;
    const ibkr = state.allocations.filter((a) => a.brokerType === "ibkr");
    expect(ibkr.map((a) => [a.strategyId, a.allocationPercent, a.paused, a.automationEnabled, a.enabled, a.strategyName])).toEqual([
      ["alpha", 50, true, true, true, "Alpha"],
      ["beta", 25, true, true, true, "Strategy beta"],
      ["new", 20, true, true, true, "New Strategy"],
    ]);
    expect(state.allocations.find((a) => a.strategyId === "other")).toEqual(allocation("other", 50, { brokerType: "longbridge" }));
    expect(state.brokerType).toBe("ibkr");
    expect(Object.keys(state.activeSignalsByBroker.ibkr ?? {})).toEqual(["alpha"]);
    expect(state.lastActivationBoundaryByBroker.ibkr).toEqual({ alpha: "a@1" });
    expect(state.lastActivationBoundaryByBroker.longbridge).toEqual({ other: "o@1" });
    expect(state.auditEvents[0]).toMatchObject({
      level: "info",
      message: "Applied the simulated portfolio to the IBKR workspace; automation remains off and no broker order was submitted",
    });
  });

  it("logs a removal for each dropped strategy and a change or an addition per entry", () => {
    const { state } = applySimulatedPortfolio(
      workspace(),
      [
        { strategyId: "beta", weightPercent: 25 },
        { strategyId: "new", weightPercent: 20 },
      ],
      "ibkr",
      {},
      now,
    );
    const logs = state.strategyRunLogs.map((entry) => [entry.strategyId, entry.type, entry.level, entry.details]);
    expect(logs).toEqual(
      expect.arrayContaining([
        ["alpha", "strategy_removed", "warn", { allocationPercent: 40, source: "portfolio_simulation" }],
        ["gone", "strategy_removed", "warn", { allocationPercent: 20, source: "portfolio_simulation" }],
        ["beta", "allocation_changed", "info", { allocationPercent: 25, automaticExecution: false, previousAllocationPercent: 30, source: "portfolio_simulation" }],
        ["new", "strategy_added", "info", { allocationPercent: 20, automaticExecution: false, previousAllocationPercent: 0, source: "portfolio_simulation" }],
      ]),
    );
    expect(logs).toHaveLength(4);
    expect(state.strategyRunLogs.every((entry) => entry.brokerType === "ibkr")).toBe(true);
  });

  it.each([
    { name: "an entry of 0 %", portfolio: [{ strategyId: "alpha", weightPercent: 0 }], message: "portfolio allocations must be between 0 and 100" },
    {
      name: "more than 100 % in all",
      portfolio: [
        { strategyId: "alpha", weightPercent: 60 },
        { strategyId: "beta", weightPercent: 41 },
      ],
      message: "portfolio allocations must total 100 or less",
    },
    { name: "no entry", portfolio: [], message: "portfolio must contain at least one strategy" },
  ])("refuses $name with the invalid-portfolio line and changes nothing else", ({ portfolio, message }) => {
    const before = workspace({ locale: "zh-CN" });
    const result = applySimulatedPortfolio(before, portfolio, "ibkr", {}, now);
    expect(result.applied).toBe(false);
    expect(result.state.auditEvents[0]).toMatchObject({ level: "warn", message: `无法应用模拟组合：${message}` });
    expect({ ...result.state, auditEvents: before.auditEvents }).toEqual(before);
  });
});

describe("choosePortfolioTarget", () => {
  const flags = (ibkr: boolean, longbridge: boolean) => ({ ibkr, longbridge });
  it.each([
    [flags(true, true), flags(true, true), "ibkr", { kind: "choose", brokerTypes: ["ibkr", "longbridge"] }],
    [flags(false, false), flags(false, false), "longbridge", { kind: "queue", brokerType: "longbridge" }],
    [flags(true, false), flags(false, false), "longbridge", { kind: "queue", brokerType: "ibkr" }],
    [flags(true, false), flags(true, false), "longbridge", { kind: "apply", brokerType: "ibkr" }],
    [flags(false, true), flags(false, true), "ibkr", { kind: "apply", brokerType: "longbridge" }],
  ] as const)("case %#", (connectedBrokers, accountReady, activeBroker, expected) => {
    expect(choosePortfolioTarget({ connectedBrokers, accountReady, activeBroker })).toEqual(expected);
  });
});

describe("portfolioApplication", () => {
  const flags = (ibkr: boolean, longbridge: boolean) => ({ ibkr, longbridge });
  it.each([
    [false, flags(true, false), flags(true, false), "sign_in_required", false, "IBKR"],
    [true, flags(true, true), flags(true, true), "ready", true, "Longbridge"],
    [true, flags(true, false), flags(false, false), "account_loading", false, "IBKR"],
    [true, flags(false, false), flags(false, false), "broker_connection_required", false, "Longbridge"],
    [true, flags(false, true), flags(false, true), "ready", false, "Longbridge"],
  ] as const)("case %#", (signedIn, connectedBrokers, accountReady, readiness, choice, label) => {
    const result = portfolioApplication({ signedIn, connectedBrokers, accountReady, activeBroker: "longbridge" });
    expect([result.applicationReadiness, result.brokerChoiceRequired, result.brokerLabel]).toEqual([readiness, choice, label]);
  });
});
