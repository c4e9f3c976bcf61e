import { describe, expect, it } from "vitest";
import { applyExecutionError } from "./ledger";
import {
  demoteFailedSubmissionOutcome,
  migrateOutcomeMessage,
  recordRunOutcome,
  restoreRunOutcomes,
  upsertRecent,
  type RunOutcomeFields,
} from "./outcomes";
import { defaultLocalState } from "./state";
import type { LocalState, RunOutcome } from "./model";

const t0 = Date.parse("2026-03-02T15:05:00.000Z");

function fields(overrides: Partial<RunOutcomeFields> = {}): RunOutcomeFields {
  return {
    brokerType: "ibkr",
    boundaryIds: ["beta@2026-03-02T15:05:00.000Z", "alpha@2026-03-02T15:05:00.000Z"],
    strategyIds: ["beta", "alpha"],
    status: "blocked",
    message: "Not executed: Login required",
    gateIds: ["auth"],
    ...overrides,
  };
}

describe("recordRunOutcome", () => {
  it("records a change once: audit line and one entry per strategy", () => {
    const first = recordRunOutcome(defaultLocalState(0), fields(), "warn", t0);
    expect(first.changed).toBe(true);
    expect(first.outcome).toMatchObject({
      id: "ibkr:alpha@2026-03-02T15:05:00.000Z|beta@2026-03-02T15:05:00.000Z",
      strategyIds: ["alpha", "beta"],
      recordedAt: "2026-03-02T15:05:00.000Z",
    });
    expect(first.state.auditEvents[0]).toMatchObject({ level: "warn", message: "Not executed: Login required" });
    expect(first.entries.map((e) => [e.strategyId, e.type, e.level, e.details.message])).toEqual([
      ["alpha", "execution_blocked", "error", "Not executed: Login required"],
      ["beta", "execution_blocked", "error", "Not executed: Login required"],
    ]);
    expect(first.entries[0].id).toBe(`strategy_log_${first.outcome.id}_execution_blocked_2026-03-02T15:05:00.000Z_alpha`);

    const again = recordRunOutcome(first.state, fields({ boundaryIds: [...fields().boundaryIds].reverse() }), "warn", t0 + 5000);
    expect(again.changed).toBe(false);
    expect(again.entries).toEqual([]);
    expect(again.state.auditEvents).toHaveLength(first.state.auditEvents.length);
    expect(again.state.strategyRunLogs).toHaveLength(2);
    expect(again.state.automaticRunOutcomes).toHaveLength(1);
    expect((again.state.automaticRunOutcomes[0] as RunOutcome).recordedAt).toBe("2026-03-02T15:05:05.000Z");
  });

  it("preparing then blocked: two audit lines, run-log entries only for blocked", () => {
    let state: LocalState = defaultLocalState(0);
    const preparing = recordRunOutcome(state, fields({ status: "preparing", message: "Preparing", gateIds: [] }), "info", t0);
    expect(preparing.entries).toEqual([]);
    state = recordRunOutcome(preparing.state, fields(), "warn", t0 + 1000).state;
    expect(state.auditEvents.slice(0, 2).map((e) => e.message)).toEqual(["Not executed: Login required", "Preparing"]);
    expect(state.strategyRunLogs.map((e) => e.type)).toEqual(["execution_blocked", "execution_blocked"]);
  });

  it("no trade for three strategies: three success entries", () => {
    const result = recordRunOutcome(defaultLocalState(0), fields({ status: "no_trade", strategyIds: ["c", "a", "b"], message: "m", gateIds: [] }), "info", t0);
    expect(result.entries.map((e) => [e.strategyId, e.type, e.level])).toEqual([
      ["a", "execution_no_trade", "success"],
      ["b", "execution_no_trade", "success"],
      ["c", "execution_no_trade", "success"],
    ]);
  });

  it("a missing gate list and an empty one differ", () => {
    const first = recordRunOutcome(defaultLocalState(0), fields({ gateIds: undefined }), "warn", t0);
    expect(recordRunOutcome(first.state, fields({ gateIds: [] }), "warn", t0 + 1).changed).toBe(true);
  });

  it("keeps the newest 100 outcomes", () => {
    const list = Array.from({ length: 100 }, (_, i) => ({ id: `o${i}` }));
    expect(upsertRecent(list, { id: "new" }).map((o) => o.id)).toEqual(["new", ...list.slice(0, 99).map((o) => o.id)]);
    expect(upsertRecent(list, { id: "o50" })).toHaveLength(100);
  });
});

describe("stored outcomes", () => {
  const stored = (overrides: Record<string, unknown> = {}) => ({
    id: "ibkr:alpha@x",
    brokerType: "ibkr",
    boundaryIds: ["alpha@x", 5],
    strategyIds: ["alpha"],
    status: "submitted",
    recordedAt: "2026-03-02T15:05:08Z",
    message: "Submitted to the broker",
    ...overrides,
  });
  const failedIntentOf = (brokerType: "ibkr" | "longbridge", text: string) => ({
    ...applyExecutionError(
      {
        schemaVersion: 4,
        id: "intent_1",
        brokerType,
        status: "planned",
        localAccountHash: "h",
        createdAt: "2026-03-02T15:05:00.000Z",
        strategyContributions: [{ strategyId: "alpha" }],
        children: [{ id: "c", filledQuantity: 0 }],
      } as never,
      text,
    ),
  });
  const failedIntent = failedIntentOf("ibkr", "Timed out waiting for IBKR Gateway response");

  it("drops malformed elements and keeps the rest in order", () => {
    const list = [stored({ id: "a" }), stored({ brokerType: "IBKR" }), stored({ recordedAt: "soon" }), stored({ message: 5 }), stored({ id: "b", status: "blocked", gateIds: ["x", 1] }), null];
    const restored = restoreRunOutcomes(list, []);
    expect(restored.map((o) => o.id)).toEqual(["a", "b"]);
    expect(restored[0]).toMatchObject({ boundaryIds: ["alpha@x"], recordedAt: "2026-03-02T15:05:08.000Z" });
    expect(restored[1].gateIds).toEqual(["x"]);
    expect(restoreRunOutcomes("x", [])).toEqual([]);
  });

  it("demotes a submitted outcome of a batch that never reached the broker, within 10 s", () => {
    expect(restoreRunOutcomes([stored()], [failedIntent])[0]).toMatchObject({
      status: "blocked",
      message: "Not executed: No order was submitted to IBKR: Timed out waiting for IBKR Gateway response; no order was submitted to IBKR",
    });
    expect(restoreRunOutcomes([stored({ message: "已提交券商执行：3 笔订单" })], [failedIntent])[0].message).toBe(
      "未执行：No order was submitted to IBKR: Timed out waiting for IBKR Gateway response；未提交任何 IBKR 订单",
    );
    expect(restoreRunOutcomes([stored({ recordedAt: "2026-03-02T15:05:11Z" })], [failedIntent])[0].status).toBe("submitted");
    expect(demoteFailedSubmissionOutcome(restoreRunOutcomes([stored({ strategyIds: ["alpha", "beta"] })], [])[0], [failedIntent]).status).toBe("submitted");
  });

  it.each([
    [
      "ibkr",
      "Timed out waiting for IBKR Gateway response",
      "Not executed: No order was submitted to IBKR: Timed out waiting for IBKR Gateway response; no order was submitted to IBKR",
      "未执行：No order was submitted to IBKR: Timed out waiting for IBKR Gateway response；未提交任何 IBKR 订单",
    ],
    [
      "longbridge",
      "Longbridge OAuth reauthorization is required",
      "Not executed: No order was submitted to Longbridge: Longbridge OAuth reauthorization is required; no order was submitted to Longbridge",
      "未执行：No order was submitted to Longbridge: Longbridge OAuth reauthorization is required；未提交任何 Longbridge 订单",
    ],
  ] as const)("the demoted outcome of a %s batch names its own broker in both languages", (brokerType, text, english, chinese) => {
    const intent = failedIntentOf(brokerType, text);
    const outcome = (message: string) => stored({ id: `${brokerType}:alpha@x`, brokerType, message });
    expect(restoreRunOutcomes([outcome("Submitted for broker execution: an order ID")], [intent])[0]).toMatchObject({ status: "blocked", message: english });
    expect(restoreRunOutcomes([outcome("已提交券商执行：已返回订单号")], [intent])[0]).toMatchObject({ status: "blocked", message: chinese });
  });

  it("migrates the old single-order-limit message for the notional gate alone", () => {
    const old = "未执行：单笔或本次执行金额超过限制";
    expect(migrateOutcomeMessage(old, ["notional"])).toBe("未执行：订单拆分检查未通过；未提交任何订单");
    expect(migrateOutcomeMessage(old, ["notional", "cash"])).toBe(old);
    expect(restoreRunOutcomes([stored({ status: "blocked", message: old, gateIds: ["notional"] })], [])[0].message).toBe("未执行：订单拆分检查未通过；未提交任何订单");
  });
});
