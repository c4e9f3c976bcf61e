import { describe, expect, it } from "vitest";
import { makeRunOutcome, type Allocation, type ExecutionSignal, type PreflightGate, type ScheduleState } from "../../engine";
import { workspaceCopy } from "../../i18n/workspaceCopy";
import {
  allocationFieldMax,
  allocationLedger,
  allocationsByStrategy,
  dayTradesText,
  gateActionTarget,
  headerBadge,
  latestRunOutcomeFor,
  runningIndicatorClass,
  scheduleChoiceLabel,
  scheduleCountdownText,
  sessionChoiceToSchedule,
  sessionChoiceValue,
  sessionLabel,
  signalRefreshFailureText,
  signalTargetSummary,
  splitPreflightGates,
  strategyStatusBadge,
  strategyStatusLine,
  type WorkspaceStrategy,
} from "./workspaceModel";

const en = workspaceCopy.en;
const zh = workspaceCopy["zh-CN"];
const now = Date.parse("2026-03-02T16:00:00Z");

function signal(fields: Partial<ExecutionSignal> = {}): ExecutionSignal {
  return {
    signalId: "sig_a",
    strategyId: "alpha",
    signalVersion: 2,
    sourceUpdatedAt: "2026-03-02T14:00:00Z",
    effectiveAt: "2026-03-02T14:30:00Z",
    expiresAt: "2026-03-03T21:00:00Z",
    market: "US_ETF",
    targetMode: "positions",
    targetPositions: [
      { symbol: "SPY", weight: 0.6 },
      { symbol: "TLT", weight: 0.35 },
    ],
    cashWeight: 0.05,
    allowedInstruments: ["SPY", "TLT"],
    policyHash: "p",
    payloadHash: "00",
    signatureAlgorithm: "Ed25519",
    signatureKeyId: "k",
    signature: "s",
    signatureVerified: true,
    revoked: false,
    ...fields,
  };
}

function strategy(fields: Partial<WorkspaceStrategy> = {}): WorkspaceStrategy {
  return { id: "alpha", name: "Alpha", market: "US_ETF", accessSource: "strategy_access", executionAvailable: true, ...fields };
}

function allocation(strategyId: string, percent: number, fields: Partial<Allocation> = {}): Allocation {
  return {
    strategyId,
    brokerType: "ibkr",
    allocationPercent: percent,
    enabled: true,
    automationEnabled: true,
    executionSession: "regular",
    executionTiming: "fixed",
    scheduledTime: "11:00",
    ...fields,
  };
}

describe("allocations of the active broker", () => {
  it("are keyed by strategy id; an allocation without a broker belongs to IBKR", () => {
    const allocations = [allocation("alpha", 30), allocation("alpha", 10, { brokerType: "longbridge" }), allocation("beta", 5, { brokerType: undefined })];
    expect(allocationsByStrategy(allocations, "longbridge").get("alpha")?.allocationPercent).toBe(10);
    expect([...allocationsByStrategy(allocations, "ibkr").keys()]).toEqual(["alpha", "beta"]);
  });
});

describe("running dot", () => {
  const paused = allocation("alpha", 10, { paused: true });
  const active = allocation("alpha", 10);
  it.each([
    ["paused wins over everything", strategy({ executionAvailable: false }), paused, signal({ revoked: true }), { message: "x", status: 403 }, "paused"],
    ["not executable", strategy({ executionAvailable: false }), active, signal(), null, "failed"],
    ["revoked signal", strategy(), active, signal({ revoked: true }), null, "failed"],
    ["client error", strategy(), active, signal(), { message: "gone", status: 410 }, "failed"],
    ["server error", strategy(), active, signal(), { message: "down", status: 503 }, "waiting"],
    ["issue without status", strategy(), active, signal(), { message: "offline" }, "waiting"],
    ["no signal", strategy(), active, null, null, "waiting"],
    ["running", strategy(), active, signal(), null, ""],
  ] as const)("%s", (_, s, a, sig, issue, expected) => {
    expect(runningIndicatorClass(s, a, sig, issue)).toBe(expected);
  });
});

describe("status badge", () => {
  it.each([
    ["revoked before expired", signal({ revoked: true, expiresAt: "2026-03-01T00:00:00Z" }), null, "Signal revoked", "fail"],
    ["expiry at now counts as expired", signal({ expiresAt: "2026-03-02T16:00:00.000Z" }), null, "Signal expired", "warn"],
    ["an adopted signal is ready whatever the issue", signal(), { message: "x", status: 503 }, "Target ready", "pass"],
    ["404", null, { message: "m", status: 404 }, "No valid signal", "warn"],
    ["409", null, { message: "m", status: 409 }, "No valid signal", "warn"],
    ["403", null, { message: "m", status: 403 }, "Signal access required", "fail"],
    ["410", null, { message: "m", status: 410 }, "Signal unavailable", "fail"],
    ["423", null, { message: "m", status: 423 }, "Execution paused", "warn"],
    ["422", null, { message: "m", status: 422 }, "Invalid strategy target", "fail"],
    ["500", null, { message: "m", status: 500 }, "Signal service unavailable", "warn"],
    ["400", null, { message: "m", status: 400 }, "Signal fetch failed", "fail"],
    ["no status", null, { message: "m" }, "Signal fetch failed", "fail"],
    ["nothing yet", null, null, "Loading signal", "warn"],
  ] as const)("%s", (_, sig, issue, label, tone) => {
    const badge = strategyStatusBadge(strategy(), sig, issue, en, now);
    expect([badge.label, badge.tone]).toEqual([label, tone]);
  });

  it("details: the target summary, the service message after the 5xx text, access and disabled texts", () => {
    expect(strategyStatusBadge(strategy(), signal(), null, en, now).detail).toBe("Current target: SPY 60.0% · TLT 35.0% · Cash 5.0%");
    expect(strategyStatusBadge(strategy(), null, { message: "Bad gateway", status: 502 }, en, now).detail).toBe(
      "The remote signal service is temporarily unavailable. Try refreshing shortly. Bad gateway",
    );
    expect(strategyStatusBadge(strategy({ executionAvailable: false, accessSource: "public_research" }), signal(), null, en, now)).toEqual({
      label: "Signal access required",
      detail: "Your account can view the strategy but cannot fetch its execution signal.",
      tone: "fail",
    });
    expect(strategyStatusBadge(strategy({ executionAvailable: false, reasonCode: "missing_from_current_entitlements" }), null, null, zh, now).label).toBe("缺少执行权限");
    expect(strategyStatusBadge(strategy({ executionAvailable: false, reasonCode: "market_closed" }), null, null, en, now)).toEqual({
      label: "Execution paused",
      detail: "This strategy is disabled for desktop execution by the server.",
      tone: "fail",
    });
  });

  it("target summaries use two decimals below 0.1 % and leave out zero cash", () => {
    expect(signalTargetSummary(signal({ targetPositions: [{ symbol: "SHV", weight: 0.0005 }], cashWeight: 0 }), en)).toBe("SHV 0.05%");
    expect(signalTargetSummary(signal({ targetPositions: [], cashWeight: 1 }), zh)).toBe("现金 100.0%");
    expect(signalTargetSummary(signal({ targetPositions: [], cashWeight: 0 }), en)).toBe("--");
  });
});

describe("status line and header badge", () => {
  it("paused, running, or the badge's own texts", () => {
    const line = (fields: Partial<Allocation>, s = strategy(), adopted: ExecutionSignal | null = signal(), latest: ExecutionSignal | null = null, issue = null as null | { message: string; status?: number }) =>
      strategyStatusLine(s, allocation("alpha", 10, fields), adopted, latest, issue, en, now);
    expect(line({ paused: true }).label).toBe("Paused");
    expect(line({ scheduledTime: "14:30" })).toEqual({ label: "Automatic strategy running", detail: "Latest signal every U.S. trading day at 14:30 ET." });
    // A revoked latest signal stops "running"; the badge then reads the adopted one.
    expect(line({}, strategy(), signal(), signal({ revoked: true })).label).toBe("Target ready");
    expect(line({}, strategy(), null, null, { message: "m", status: 423 }).label).toBe("Execution paused");
    expect(line({ automationEnabled: false }).label).toBe("Target ready");
    expect(line({}, strategy({ executionAvailable: false })).label).toBe("Execution paused");
  });

  it.each([
    [true, true, "running-badge paused", "Paused"],
    [false, true, "running-badge", "Running"],
    [false, false, "running-badge failed", "Signal access required"],
  ])("paused %s executable %s gives %s", (paused, executable, className, label) => {
    expect(headerBadge({ executionAvailable: executable }, { paused }, en)).toEqual({ className, label });
  });
});

describe("account rail", () => {
  it.each([
    ["", "en", "--"],
    [null, "en", "--"],
    ["-1", "en", "Unlimited"],
    ["Unlimited", "zh-CN", "不限"],
    ["3", "en", "3"],
    [2, "en", "2"],
    ["Unknown", "zh-CN", "Unknown"],
  ])("day trades %j in %s read %s", (value, locale, expected) => {
    expect(dayTradesText(value, locale)).toBe(expected);
  });

  it("the ledger: capital by share, strategy cash from adopted cash weights, the capacity left", () => {
    const strategies = [strategy(), strategy({ id: "beta", name: "Beta" })];
    const allocations = allocationsByStrategy([allocation("alpha", 40), allocation("beta", 20, { paused: true })], "ibkr");
    const ledger = allocationLedger(strategies, allocations, { alpha: signal({ cashWeight: 0.25 }) }, 200_000, 60);
    expect(ledger.rows).toEqual([
      { strategyId: "alpha", name: "Alpha", paused: false, percent: 40, capital: 80_000 },
      { strategyId: "beta", name: "Beta", paused: true, percent: 20, capital: 40_000 },
    ]);
    expect([ledger.strategyCashPercent, ledger.strategyCash, ledger.unallocatedPercent, ledger.unallocated, ledger.meterPercent]).toEqual([10, 20_000, 40, 80_000, 60]);
  });

  it("stored totals above 100 fill the meter to 100 and leave no capacity; no account gives no amounts", () => {
    const ledger = allocationLedger([strategy()], allocationsByStrategy([allocation("alpha", 130)], "ibkr"), {}, null, 130);
    expect([ledger.meterPercent, ledger.unallocatedPercent, ledger.unallocated, ledger.rows[0].capital]).toEqual([100, 0, null, null]);
    const empty = allocationLedger([], new Map(), {}, 1000, 0);
    expect([empty.rows.length, empty.unallocatedPercent, empty.unallocated]).toEqual([0, 100, 1000]);
  });

  it("the allocation field's maximum is what the others leave, at least 0.01", () => {
    expect(allocationFieldMax(70, 30)).toBe(60);
    expect(allocationFieldMax(100, 0)).toBe(0.01);
  });
});

describe("schedule choices", () => {
  it.each([
    ["regular", "pre_close", "regular_pre_close"],
    ["overnight", "fixed", "overnight"],
    [undefined, undefined, "regular"],
    ["closed", "fixed", "regular"],
  ] as const)("session %s timing %s is the choice %s", (session, timing, choice) => {
    expect(sessionChoiceValue(session, timing)).toBe(choice);
  });

  it.each([
    ["regular_pre_close", { executionSession: "regular", executionTiming: "pre_close", scheduledTime: "15:55" }],
    ["regular", { executionSession: "regular", executionTiming: "fixed", scheduledTime: "11:00" }],
    ["pre_market", { executionSession: "pre_market", executionTiming: "fixed", scheduledTime: "08:00" }],
    ["after_hours", { executionSession: "after_hours", executionTiming: "fixed", scheduledTime: "16:30" }],
    ["overnight", { executionSession: "overnight", executionTiming: "fixed", scheduledTime: "20:30" }],
  ] as const)("%s sets %j", (choice, fields) => {
    expect(sessionChoiceToSchedule(choice)).toEqual(fields);
  });

  it("labels of choices and of session words", () => {
    expect(scheduleChoiceLabel("regular", "pre_close", en)).toBe("Regular (Pre-close)");
    expect(scheduleChoiceLabel("after_hours", "fixed", zh)).toBe("美股盘后");
    expect(sessionLabel("closed", en)).toBe("Closed");
    expect(sessionLabel(undefined, zh)).toBe("美股盘中");
    expect(sessionLabel("lunch", en)).toBe("Regular");
  });
});

describe("countdown line", () => {
  const base: ScheduleState = {
    currentBoundaryId: "2026-03-02T16:00:00.000Z",
    graceEndsAt: "2026-03-02T16:05:00.000Z",
    nextScheduledAt: "2026-03-03T16:00:00.000Z",
    secondsUntilNext: 100_800,
    state: "next_trading_day",
    todayScheduledAt: "2026-03-02T16:00:00.000Z",
    tradingDate: "2026-03-03",
  };
  it.each([
    ["active_window", "Awaiting preflight · Automatic check window open until Mar 2, 11:05 AM ET", "等待执行前检查 · 自动检查窗口开放至 3月2日 11:05 ET"],
    ["completed_today", "Current settings have not reached their first run · Next Mar 3, 11:00 AM ET", "当前配置尚未到首次执行 · 下次 3月3日 11:00 ET"],
    ["missed_today", "Missed today's Mar 2, 11:00 AM ET window; no backfill · Next Mar 3, 11:00 AM ET", "今日 3月2日 11:00 ET 已错过，不补单 · 下次 3月3日 11:00 ET"],
    ["scheduled_today", "Tradable today · Starts at Mar 3, 11:00 AM ET in 1d 4h", "今日可交易 · 距离 3月3日 11:00 ET 开始还有 1天4小时"],
    ["next_trading_day", "No remaining window today · Next Mar 3, 11:00 AM ET in 1d 4h", "今日无可用执行窗口 · 下次 3月3日 11:00 ET，还有 1天4小时"],
  ] as const)("%s", (state, english, chinese) => {
    expect(scheduleCountdownText({ ...base, state }, "en")).toBe(english);
    expect(scheduleCountdownText({ ...base, state }, "zh-CN")).toBe(chinese);
  });
});

describe("preflight groups", () => {
  const gate = (id: string, status: PreflightGate["status"]): PreflightGate => ({ id: id as PreflightGate["id"], label: id, status, detail: "" });
  it("needs attention, checked automatically (run-time gates and cash warnings), passed; in gate order", () => {
    const gates = [
      gate("auth", "fail"),
      gate("signal", "fail"),
      gate("broker", "fail"),
      gate("market", "fail"),
      gate("quotes", "warn"),
      gate("allocation", "pass"),
      gate("cash", "warn"),
      gate("notional", "fail"),
      gate("open_orders", "fail"),
      gate("cash", "fail"),
      gate("release_stage", "pass"),
    ];
    const groups = splitPreflightGates(gates);
    expect(groups.attention.map((g) => `${g.id}:${g.status}`)).toEqual(["auth:fail", "broker:fail", "notional:fail", "cash:fail"]);
    expect(groups.automatic.map((g) => g.id)).toEqual(["signal", "market", "quotes", "cash", "open_orders"]);
    expect(groups.passed.map((g) => g.id)).toEqual(["allocation", "release_stage"]);
  });

  it.each([
    ["allocation", "risk_settings"],
    ["notional", "risk_settings"],
    ["broker", "broker_settings"],
    ["auth", "checks"],
    ["cash", "checks"],
  ])("gate %s opens %s", (id, target) => {
    expect(gateActionTarget(id)).toBe(target);
  });

  it("the signal gate's refresh failure text names each failing strategy", () => {
    const strategies = [strategy(), strategy({ id: "beta", name: "Beta" }), strategy({ id: "gamma", name: "Gamma" })];
    const issues = { alpha: { message: "Signal not published", status: 404 }, gamma: { message: "offline" } };
    expect(signalRefreshFailureText(strategies, issues, "en")).toBe(
      "Signal refresh failed: Alpha: Signal not published (HTTP 404); Gamma: offline. The app retries before the scheduled time; if it still fails, the run is skipped without a catch-up order.",
    );
    expect(signalRefreshFailureText(strategies, issues, "zh-CN")).toBe(
      "当前信号刷新失败：Alpha: Signal not published (HTTP 404)；Gamma: offline。到点前会自动重试；仍失败则跳过，不会补单。",
    );
    expect(signalRefreshFailureText(strategies, {}, "en")).toBeNull();
  });
});

describe("newest run outcome at the boundary", () => {
  const outcome = (boundary: string, recordedAt: string, status: "blocked" | "submitted") =>
    makeRunOutcome({ brokerType: "ibkr", boundaryIds: [boundary, "beta@B1"], strategyIds: ["alpha", "beta"], status, message: "m", recordedAt });
  it("picks the latest recorded outcome that lists the strategy at that boundary", () => {
    const outcomes = [outcome("alpha@B1", "2026-03-02T16:00:05Z", "blocked"), outcome("alpha@B1", "2026-03-02T16:01:00Z", "submitted"), outcome("alpha@B0", "2026-03-02T17:00:00Z", "blocked")];
    expect(latestRunOutcomeFor(outcomes, "alpha", "B1")?.status).toBe("submitted");
    expect(latestRunOutcomeFor(outcomes, "alpha", "B9")).toBeNull();
    expect(latestRunOutcomeFor(outcomes, "alpha", "")).toBeNull();
    expect(latestRunOutcomeFor(outcomes, "gamma", "B1")).toBeNull();
  });
});
