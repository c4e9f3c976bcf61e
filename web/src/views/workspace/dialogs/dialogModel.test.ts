import { describe, expect, it } from "vitest";
import { allocation } from "../../../engine/coreFixtures";
import { makeRunLogEntry, type ExecutionIntent, type StrategyRunLog } from "../../../engine";
import {
  allocationForCapacity,
  brokerCapacity,
  canConfirmDeploy,
  deployedStrategyIds,
  intentInvolvesStrategy,
  pickedStrategy,
  runLogDayLabel,
  runLogDays,
  runLogExecutions,
  visibleDeployStrategies,
} from "./dialogModel";

function entry(type: StrategyRunLog["type"], at: string, id = `${type}-${at}`): StrategyRunLog {
  return makeRunLogEntry({ id, at, strategyId: "alpha", brokerType: "ibkr", type });
}

describe("run log", () => {
  const entries = [
    entry("strategy_added", "2026-03-02T14:00:00Z"),
    entry("signal_received", "2026-03-03T02:30:00Z"),
    entry("order_submitted", "2026-03-03T03:30:00Z"),
    entry("execution_completed", "2026-03-03T06:00:00Z"),
    entry("schedule_changed", "2026-03-02T23:59:00Z"),
    entry("signal_batch_failed", "2026-03-01T15:00:00Z"),
  ];

  it.each([
    ["all", ["execution_completed", "order_submitted", "signal_received", "schedule_changed", "strategy_added", "signal_batch_failed"]],
    ["signals", ["signal_received", "signal_batch_failed"]],
    ["trading", ["execution_completed", "order_submitted"]],
    ["configuration", ["schedule_changed", "strategy_added"]],
  ] as const)("%s keeps %j, newest first", (filter, types) => {
    expect(runLogDays(entries, filter).flatMap((day) => day.entries.map((e) => e.type))).toEqual(types);
  });

  it("groups by New York date: one local evening can fall into two days", () => {
    // 23:59 UTC on 2 March is 18:59 in New York (2 March); 02:30 UTC on 3 March is 21:30 on 2 March;
    // 06:00 UTC on 3 March is 01:00 on 3 March.
    expect(runLogDays(entries, "all").map((day) => [day.key, day.entries.length])).toEqual([
      ["2026-03-03", 1],
      ["2026-03-02", 4],
      ["2026-03-01", 1],
    ]);
    expect(runLogDayLabel("2026-03-02", "en")).toBe("Mon, Mar 2, 2026");
    expect(runLogDayLabel("2026-03-02", "zh-CN")).toBe("2026年3月2日周一");
  });

  it("execution records only under trading: intents naming the strategy, newest update first", () => {
    const intent = (id: string, updatedAt: string, fields: Partial<ExecutionIntent>) => ({ id, updatedAt, strategyId: "", ...fields }) as ExecutionIntent;
    const intents = [
      intent("old", "2026-03-01T00:00:00Z", { strategyContributions: [{ strategyId: "alpha" } as ExecutionIntent["strategyContributions"][0]] }),
      intent("new", "2026-03-02T00:00:00Z", { strategyContributions: undefined as unknown as [], strategyId: "beta+alpha" }),
      intent("other", "2026-03-03T00:00:00Z", { strategyContributions: [{ strategyId: "beta" } as ExecutionIntent["strategyContributions"][0]], strategyId: "alpha" }),
      intent("longer", "2026-03-04T00:00:00Z", { strategyContributions: undefined as unknown as [], strategyId: "alphabet" }),
    ];
    expect(runLogExecutions(intents, "alpha", "trading").map((i) => i.id)).toEqual(["new", "old"]);
    expect(runLogExecutions(intents, "alpha", "all")).toEqual([]);
    expect(intentInvolvesStrategy(intents[2], "alpha")).toBe(false);
  });
});

describe("deploy dialog", () => {
  const allocations = [
    allocation("alpha", 60),
    allocation("beta", 30, { enabled: false }),
    allocation("gamma", 0),
    allocation("delta", 25, { brokerType: "longbridge" }),
    allocation("omega", 40, { brokerType: undefined }),
  ];
  const strategies = [
    { id: "alpha", name: "Alpha Rotation", executionAvailable: true },
    { id: "beta", name: "Beta Income", executionAvailable: false },
    { id: "delta", name: "Delta Value", executionAvailable: true },
  ];

  it("the deployed set and capacity are the chosen broker's; an allocation without a broker is IBKR's", () => {
    expect([...deployedStrategyIds(allocations, "ibkr")]).toEqual(["alpha", "omega"]);
    expect(brokerCapacity(allocations, "ibkr")).toEqual({ used: 100, remaining: 0 });
    expect(brokerCapacity(allocations, "longbridge")).toEqual({ used: 25, remaining: 75 });
  });

  it("the pick: an explicit visible one, else the first executable strategy not deployed on the broker", () => {
    const deployedIbkr = deployedStrategyIds(allocations, "ibkr");
    expect(pickedStrategy(strategies, null, deployedIbkr)?.id).toBe("delta");
    expect(pickedStrategy(strategies, null, deployedStrategyIds(allocations, "longbridge"))?.id).toBe("alpha");
    expect(pickedStrategy(strategies, "beta", deployedIbkr)?.id).toBe("beta");
    const onlyTaken = visibleDeployStrategies(strategies, "  ALPHA ");
    expect(pickedStrategy(onlyTaken, null, deployedIbkr)).toBeNull();
    expect(pickedStrategy(visibleDeployStrategies(strategies, "beta"), "alpha", deployedIbkr)).toBeNull();
  });

  it("searches name and id", () => {
    expect(visibleDeployStrategies(strategies, "value").map((s) => s.id)).toEqual(["delta"]);
    expect(visibleDeployStrategies(strategies, "a r").map((s) => s.id)).toEqual(["alpha"]);
    expect(visibleDeployStrategies(strategies, "")).toHaveLength(3);
  });

  it.each([
    [1, 75, 1],
    [0, 75, 1],
    [20, 10, 10],
    [5, 0, 0],
  ])("allocation %s with %s remaining becomes %s", (value, remaining, expected) => {
    expect(allocationForCapacity(value, remaining)).toBe(expected);
  });

  const confirm = (fields: Partial<Parameters<typeof canConfirmDeploy>[0]>) =>
    canConfirmDeploy({ picked: strategies[2], deployed: new Set(["alpha"]), brokerConnected: true, allocation: 10, remaining: 75, session: "regular", time: "11:00", ...fields });
  it.each([
    ["everything set", {}, true],
    ["no strategy", { picked: null }, false],
    ["a strategy picked on another broker and deployed on this one", { picked: strategies[0] }, false],
    ["a strategy that cannot execute", { picked: strategies[1] }, false],
    ["broker disconnected", { brokerConnected: false }, false],
    ["below 0.01", { allocation: 0.005 }, false],
    ["above the capacity", { allocation: 75.01 }, false],
    ["at the capacity", { allocation: 75 }, true],
    ["a full broker", { allocation: 0, remaining: 0 }, false],
    ["empty time", { time: "" }, false],
    ["time outside the session", { time: "16:30" }, false],
    ["overnight 20:30", { session: "overnight" as const, time: "20:30" }, true],
    ["pre-close 15:55", { time: "15:55" }, true],
  ])("%s: %s", (_, fields, expected) => {
    expect(confirm(fields)).toBe(expected);
  });
});
