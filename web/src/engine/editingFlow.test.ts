import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation, betaSignal } from "./coreFixtures";
import type { ExecutionEngine } from "./executionEngine";
import type { Locale, LocalState } from "./model";
import { makeRunOutcome } from "./outcomes";
import { createRunHarness, desktopStrategies, paperAccount, type RunHarness } from "./testing/runHarness";

// Monday 2 March 2026, 10:07 New York.
const now = Date.parse("2026-03-02T15:07:00.000Z");

interface EditCase {
  name: string;
  edit: (engine: ExecutionEngine) => void;
  log: { strategyId: string; type: string; level: string; details: Record<string, unknown> } | null;
  audit: { en: string; zh: string; level: string } | null;
  state?: Partial<LocalState>;
}

const cases: EditCase[] = [
  {
    name: "setStrategyAllocation above the capacity",
    edit: (engine) => engine.setStrategyAllocation("alpha", 150),
    log: { strategyId: "alpha", type: "allocation_changed", level: "info", details: { previousAllocationPercent: 60, allocationPercent: 70 } },
    audit: null,
  },
  { name: "setStrategyAllocation to the stored percent", edit: (engine) => engine.setStrategyAllocation("alpha", 60), log: null, audit: null },
  { name: "setStrategyAllocation to a value that is no number", edit: (engine) => engine.setStrategyAllocation("alpha", Number.NaN), log: null, audit: null },
  {
    name: "deployStrategy",
    edit: (engine) => engine.deployStrategy({ strategyId: "gamma", brokerType: "ibkr", allocationPercent: 5, executionSession: "regular", scheduledTime: "11:30" }),
    log: { strategyId: "gamma", type: "strategy_added", level: "success", details: { allocationPercent: 5, executionSession: "regular", executionTiming: "fixed", scheduledTime: "11:30" } },
    audit: { en: "Enabled strategy gamma", zh: "已启用策略 gamma", level: "info" },
  },
  {
    name: "deployStrategy without capacity",
    state: { allocations: [allocation("alpha", 60), allocation("beta", 40)] },
    edit: (engine) => engine.deployStrategy({ strategyId: "delta", brokerType: "ibkr", allocationPercent: 50, executionSession: "regular", scheduledTime: "11:30" }),
    log: null,
    audit: null,
  },
  {
    name: "updateStrategySchedule to the pre-close choice",
    edit: (engine) => engine.updateStrategySchedule("alpha", { executionSession: "overnight", executionTiming: "pre_close", scheduledTime: "15:55" }),
    log: {
      strategyId: "alpha",
      type: "schedule_changed",
      level: "info",
      details: { previousScheduledTime: "10:05", previousExecutionSession: "regular", scheduledTime: "15:55", executionSession: "regular", executionTiming: "pre_close" },
    },
    audit: null,
  },
  { name: "updateStrategySchedule to the same schedule", edit: (engine) => engine.updateStrategySchedule("alpha", { scheduledTime: "10:05" }), log: null, audit: null },
  {
    name: "toggleStrategyPause pausing",
    edit: (engine) => engine.toggleStrategyPause("alpha", true),
    log: { strategyId: "alpha", type: "strategy_paused", level: "warn", details: { scheduledTime: "10:05" } },
    audit: { en: "Paused strategy alpha", zh: "暂停策略 alpha", level: "warn" },
  },
  {
    name: "toggleStrategyPause resuming a running strategy",
    edit: (engine) => engine.toggleStrategyPause("alpha", false),
    log: null,
    audit: { en: "Resumed strategy alpha", zh: "恢复策略 alpha", level: "info" },
  },
  {
    name: "removeStrategy",
    edit: (engine) => engine.removeStrategy("beta"),
    log: { strategyId: "beta", type: "strategy_removed", level: "warn", details: { allocationPercent: 30 } },
    audit: { en: "Disabled strategy beta", zh: "已停用策略 beta", level: "warn" },
  },
  {
    name: "removeStrategy of a strategy without an allocation",
    edit: (engine) => engine.removeStrategy("nobody"),
    log: null,
    audit: { en: "Disabled strategy nobody", zh: "已停用策略 nobody", level: "warn" },
  },
  { name: "updateRiskLimit", edit: (engine) => engine.updateRiskLimit("driftPercent", 2), log: null, audit: null },
  { name: "restoreAllocationLimit", edit: (engine) => engine.restoreAllocationLimit(), log: null, audit: null },
];

describe("the allocation edits", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now });
  });
  afterEach(() => vi.useRealTimers());

  function page(locale: Locale, fields: Partial<LocalState> = {}): RunHarness {
    const h = createRunHarness({
      state: {
        locale,
        brokerType: "ibkr",
        allocations: [allocation("alpha", 60), allocation("beta", 30)],
        activeSignalsByBroker: { ibkr: { beta: betaSignal() } },
        lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z", beta: "2026-02-27T15:05:00.000Z" } },
        ...fields,
      },
    });
    h.engine.markRestored();
    h.engine.setStrategies(desktopStrategies(["alpha", "beta", "gamma"]));
    return h;
  }

  for (const locale of ["en", "zh-CN"] as const) {
    it.each(cases)(`$name (${locale}): its run-log entry and audit line`, (edit) => {
      const h = page(locale, edit.state);
      const before = h.state();
      edit.edit(h.engine);
      const after = h.state();
      const newLogs = after.strategyRunLogs.filter((entry) => !before.strategyRunLogs.includes(entry));
      const newAudits = after.auditEvents.filter((event) => !before.auditEvents.includes(event));
      expect(newLogs.map(({ strategyId, type, level, details, brokerType, at }) => ({ strategyId, type, level, details, brokerType, at }))).toEqual(
        edit.log ? [{ ...edit.log, brokerType: "ibkr", at: new Date(now).toISOString() }] : [],
      );
      expect(newAudits.map(({ message, level }) => ({ message, level }))).toEqual(edit.audit ? [{ message: locale === "en" ? edit.audit.en : edit.audit.zh, level: edit.audit.level }] : []);
      // No edit touches intents, ownership or account fingerprints.
      expect(after.intents).toBe(before.intents);
      expect(after.symbolOwnershipByBroker).toBe(before.symbolOwnershipByBroker);
      expect(after.accountHashByBroker).toBe(before.accountHashByBroker);
      expect(h.host.calls.filter((call) => call.command === "ibkr_execute_plan")).toEqual([]);
      h.engine.dispose();
    });
  }

  it("a deployed strategy takes the name of the service's list", () => {
    const h = page("en");
    h.engine.deployStrategy({ strategyId: "gamma", brokerType: "ibkr", allocationPercent: 5, executionSession: "regular", scheduledTime: "11:30" });
    expect(h.state().allocations.find((a) => a.strategyId === "gamma")?.strategyName).toBe("Strategy gamma");
    h.engine.dispose();
  });

  it("a schedule moved to a minute two minutes ago records today's boundary and drops the strategy's missed windows", () => {
    const missed = makeRunOutcome({ brokerType: "ibkr", boundaryIds: ["alpha@2026-03-02T15:00:00.000Z"], strategyIds: ["alpha"], status: "skipped", gateIds: ["schedule"], message: "missed" }, now);
    const other = makeRunOutcome({ brokerType: "longbridge", boundaryIds: ["alpha@x"], strategyIds: ["alpha"], status: "skipped", gateIds: ["schedule"], message: "missed" }, now);
    const h = page("en", { automaticRunOutcomes: [missed, other] });
    h.engine.updateStrategySchedule("alpha", { scheduledTime: "10:06" });
    // Edited to 10:06 at 10:07 (the server-corrected clock): 10:06 today counts as handled.
    expect(h.state().lastActivationBoundaryByBroker.ibkr?.alpha).toBe("2026-03-02T15:06:00.000Z");
    expect(h.state().automaticRunOutcomes).toEqual([other]);
    h.engine.dispose();
  });

  it("removing a strategy drops its adopted signal, boundary and issue from the workspace and from the page's working maps", () => {
    const h = page("en");
    h.engine.context.setView({ signalIssuesByStrategyId: { beta: { message: "late" } } });
    expect(h.engine.getView().signalsByStrategyId.beta).toBeDefined();
    h.engine.removeStrategy("beta");
    expect(h.state().activeSignalsByBroker.ibkr).toEqual({});
    expect(h.state().lastActivationBoundaryByBroker.ibkr).toEqual({ alpha: "2026-02-27T15:05:00.000Z" });
    expect(h.engine.getView().signalsByStrategyId).toEqual({});
    expect(h.engine.getView().signalIssuesByStrategyId).toEqual({});
    h.engine.dispose();
  });

  it("a risk limit is stored in its bounds; a value that is no number changes nothing", () => {
    const h = page("en");
    h.engine.updateRiskLimit("cashBufferPercent", 80);
    expect(h.state().riskLimits.cashBufferPercent).toBe(50);
    const before = h.state();
    h.engine.updateRiskLimit("cashBufferPercent", Number.POSITIVE_INFINITY);
    expect(h.state()).toBe(before);
    h.engine.dispose();
  });
});

describe("applying a simulated portfolio", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now });
  });
  afterEach(() => vi.useRealTimers());

  const portfolio = [
    { strategyId: "alpha", weightPercent: 50 },
    { strategyId: "gamma", weightPercent: 30 },
  ];

  function page() {
    const shown: string[] = [];
    const h = createRunHarness({
      state: {
        locale: "en",
        brokerType: "ibkr",
        allocations: [allocation("alpha", 60), allocation("beta", 30), allocation("other", 50, { brokerType: "longbridge" })],
        accountHashByBroker: { ibkr: "acct_paper" },
        activeSignalsByBroker: { ibkr: { beta: betaSignal() } },
      },
      deps: { showView: (view) => shown.push(view), publicStrategyNames: () => ({ gamma: "Gamma Growth" }) },
    });
    h.engine.markRestored();
    return { h, shown };
  }

  const audits = (h: RunHarness) => h.state().auditEvents.map((event) => event.message);
  const connect = (h: RunHarness, ibkr: boolean, longbridge: boolean, snapshots: { ibkr?: boolean; longbridge?: boolean } = {}) =>
    h.engine.context.setView({
      connectedBrokers: { ibkr, longbridge },
      brokerSnapshots: {
        ...(snapshots.ibkr ? { ibkr: paperAccount() } : {}),
        ...(snapshots.longbridge ? { longbridge: paperAccount({ brokerType: "longbridge" }) } : {}),
      },
    });

  it("is refused while signed out, and while a run is being prepared", () => {
    const { h } = page();
    h.engine.onApplyPortfolio(portfolio);
    expect(audits(h)[0]).toBe("Simulated portfolio not applied: sign in to Kestrova first");
    h.engine.setUser("u1");
    h.engine.setRunFlags({ preparing: true });
    h.engine.onApplyPortfolio(portfolio);
    expect(audits(h)[0]).toBe("Portfolio execution is busy; workspace strategies were not replaced");
    expect(h.engine.portfolioReadiness().applyBusy).toBe(true);
    expect(h.state().allocations.map((a) => a.strategyId)).toEqual(["alpha", "beta", "other"]);
    h.engine.dispose();
  });

  it("with both brokers connected the user chooses; closing the dialog forgets the portfolio; choosing applies it", () => {
    const { h, shown } = page();
    h.engine.setUser("u1");
    connect(h, true, true, { ibkr: true, longbridge: true });
    expect(h.engine.portfolioReadiness()).toMatchObject({ applicationReadiness: "ready", brokerChoiceRequired: true, brokerLabel: "IBKR" });
    h.engine.onApplyPortfolio(portfolio);
    expect(h.engine.getView().portfolioChoice).toEqual(portfolio);
    h.engine.closePortfolioChoice();
    expect(h.engine.getView().portfolioChoice).toBeNull();
    h.engine.onApplyPortfolio(portfolio);
    h.engine.choosePortfolioBroker("ibkr");
    expect(h.engine.getView().portfolioChoice).toBeNull();
    const ibkr = h.state().allocations.filter((a) => a.brokerType === "ibkr");
    expect(ibkr.map((a) => [a.strategyId, a.allocationPercent, a.paused, a.automationEnabled])).toEqual([
      ["alpha", 50, true, true],
      ["gamma", 30, true, true],
    ]);
    expect(ibkr[1].strategyName).toBe("Gamma Growth");
    expect(h.state().allocations.find((a) => a.strategyId === "other")?.allocationPercent).toBe(50);
    expect(audits(h)[0]).toBe("Applied the simulated portfolio to the IBKR workspace; automation remains off and no broker order was submitted");
    expect(shown).toEqual(["workspace"]);
    // Beta left with its adopted signal; the working maps show the portfolio's kept signals only.
    expect(h.state().activeSignalsByBroker.ibkr).toEqual({});
    expect(h.engine.getView()).toMatchObject({ signalsByStrategyId: {}, latestSignalsByStrategyId: {}, signalIssuesByStrategyId: {} });
    h.engine.dispose();
  });

  it("waits for IBKR to load its account, applies as soon as it has and no run is busy; a second one replaces it", () => {
    const { h, shown } = page();
    h.engine.setUser("u1");
    connect(h, true, false);
    expect(h.engine.portfolioReadiness().applicationReadiness).toBe("account_loading");
    h.engine.onApplyPortfolio([{ strategyId: "beta", weightPercent: 10 }]);
    h.engine.onApplyPortfolio(portfolio);
    expect(h.engine.getView().pendingPortfolioApplication).toEqual({ brokerType: "ibkr", portfolio });
    expect(shown).toEqual(["brokers", "brokers"]);
    expect(audits(h)[0]).toBe("Portfolio saved for application after IBKR connects and loads its account");
    h.engine.setRunFlags({ executing: true });
    connect(h, true, false, { ibkr: true });
    expect(h.engine.getView().pendingPortfolioApplication).not.toBeNull();
    h.engine.setRunFlags({ executing: false });
    expect(h.engine.getView().pendingPortfolioApplication).toBeNull();
    expect(h.state().allocations.filter((a) => a.brokerType === "ibkr").map((a) => a.strategyId)).toEqual(["alpha", "gamma"]);
    expect(shown).toEqual(["brokers", "brokers", "workspace"]);
    h.engine.dispose();
  });

  it("with no broker connected queues for the selected broker; signing out drops it without a line", () => {
    const { h } = page();
    h.engine.setUser("u1");
    expect(h.engine.portfolioReadiness().applicationReadiness).toBe("broker_connection_required");
    h.engine.onApplyPortfolio(portfolio);
    expect(h.engine.getView().pendingPortfolioApplication?.brokerType).toBe("ibkr");
    const lines = audits(h).length;
    h.engine.setUser(null);
    expect(h.engine.getView().pendingPortfolioApplication).toBeNull();
    expect(audits(h)).toHaveLength(lines);
    h.engine.dispose();
  });

  it("an entry of 0 % records the invalid-portfolio line and changes nothing else", () => {
    const { h, shown } = page();
    h.engine.setUser("u1");
    connect(h, true, false, { ibkr: true });
    const before = h.state().allocations;
    h.engine.onApplyPortfolio([{ strategyId: "alpha", weightPercent: 0 }]);
    expect(audits(h)[0]).toBe("Unable to apply simulated portfolio: portfolio allocations must be between 0 and 100");
    expect(h.state().allocations).toBe(before);
    expect(shown).toEqual([]);
    h.engine.dispose();
  });
});
