import { describe, expect, it } from "vitest";
import { defaultRiskLimits, type PreflightGate } from "../../engine";
import { checkRiskField, groupRiskGates, riskFields } from "./riskFields";

const field = (key: string) => riskFields.find((entry) => entry.key === key)!;

describe("risk fields", () => {
  it("lists the seven limits in order, each default within its bounds", () => {
    expect(riskFields.map((entry) => entry.key)).toEqual(Object.keys(defaultRiskLimits));
    for (const entry of riskFields) expect(checkRiskField(entry, String(defaultRiskLimits[entry.key]))).toEqual({ ok: true, value: defaultRiskLimits[entry.key] });
  });

  it.each([
    { key: "maxAllocationPercent", text: "150", check: { ok: false, reason: "above" } },
    { key: "maxAllocationPercent", text: "0.5", check: { ok: false, reason: "below" } },
    { key: "maxAllocationPercent", text: "100", check: { ok: true, value: 100 } },
    { key: "maxSingleOrderNotional", text: "", check: { ok: false, reason: "empty" } },
    { key: "maxSingleOrderNotional", text: "999", check: { ok: false, reason: "below" } },
    { key: "maxSingleOrderNotional", text: "5000000", check: { ok: true, value: 5_000_000 } },
    { key: "minimumRebalanceNotional", text: "0", check: { ok: true, value: 0 } },
    { key: "minimumRebalanceNotional", text: "-1", check: { ok: false, reason: "below" } },
    { key: "cashBufferPercent", text: "25.5", check: { ok: false, reason: "above" } },
    { key: "driftPercent", text: " 2.5 ", check: { ok: true, value: 2.5 } },
    { key: "limitPriceBandPercent", text: "0.05", check: { ok: false, reason: "below" } },
    { key: "limitPriceBandPercent", text: "50", check: { ok: false, reason: "above" } },
    { key: "childOrderIntervalSeconds", text: "1e400", check: { ok: false, reason: "empty" } },
    { key: "childOrderIntervalSeconds", text: "abc", check: { ok: false, reason: "empty" } },
  ])("$key: $text", ({ key, text, check }) => {
    expect(checkRiskField(field(key), text)).toEqual(check);
  });
});

describe("groupRiskGates", () => {
  const gate = (id: string, status: PreflightGate["status"]): PreflightGate => ({ id, label: id, status, detail: "" });

  it("sorts into blocking, re-checked before execution and passed, keeping order", () => {
    const groups = groupRiskGates([
      gate("auth", "pass"),
      gate("signal", "fail"),
      gate("broker", "fail"),
      gate("market", "warn"),
      gate("cash", "warn"),
      gate("quotes", "fail"),
      gate("notional", "warn"),
      gate("open_orders", "pass"),
    ]);
    expect(groups.blocking.map((g) => g.id)).toEqual(["broker", "notional"]);
    expect(groups.recheckedBeforeExecution.map((g) => g.id)).toEqual(["signal", "market", "cash", "quotes"]);
    expect(groups.passed.map((g) => g.id)).toEqual(["auth", "open_orders"]);
  });

  it("counts a failing cash gate as blocking", () => {
    expect(groupRiskGates([gate("cash", "fail")]).blocking.map((g) => g.id)).toEqual(["cash"]);
  });
});
