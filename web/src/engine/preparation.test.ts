import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allocation, betaSignal } from "./coreFixtures";
import { gateFingerprint } from "./gates";
import type { Locale, LocalState } from "./model";
import { assembleGroupSignals, isApprovalValid, sameHashSet, type ExecutionApproval } from "./preparation";
import { prepareDueGroup } from "./preparationFlow";
import { KestrovaApiError } from "./ports/page";
import { settle } from "./testing/engineHarness";
import { alphaSignal, authorization, createRunHarness, desktopStrategies, killSwitchNow, type RunHarness } from "./testing/runHarness";

const now = Date.parse("2026-03-02T15:05:00.000Z");
const keyA = "alpha@2026-03-02T15:05:00.000Z";

describe("isApprovalValid and sameHashSet", () => {
  const approval: ExecutionApproval = {
    accountHash: "acct",
    boundaryIds: ["a", "b"],
    gateFingerprint: gateFingerprint(killSwitchNow()),
    intentId: "intent_1",
    signalPayloadHashes: ["h1", "h2"],
    verifiedAt: now,
  };
  const check = (change: Partial<Parameters<typeof isApprovalValid>[0]> = {}) =>
    isApprovalValid({
      approval,
      accountHash: "acct",
      boundaryIds: ["a"],
      gateFingerprint: approval.gateFingerprint,
      intentId: "intent_1",
      maxAgeMs: 45_000,
      now: now + 1_000,
      signalPayloadHashes: ["h2", "h1"],
      ...change,
    });

  it.each<[string, Partial<Parameters<typeof isApprovalValid>[0]>, boolean]>([
    ["a fresh approval", {}, true],
    ["exactly 45,000 ms old", { now: now + 45_000 }, true],
    ["45,001 ms old", { now: now + 45_001 }, false],
    ["made 1 ms in the future", { now: now - 1 }, false],
    ["asked about a and b", { boundaryIds: ["b", "a"] }, true],
    ["asked about a and c", { boundaryIds: ["a", "c"] }, false],
    ["another account", { accountHash: "other" }, false],
    ["an empty account fingerprint", { accountHash: "" }, false],
    ["no account fingerprint", { accountHash: null }, false],
    ["another intent", { intentId: "intent_2" }, false],
    ["another signal", { signalPayloadHashes: ["h1", "h3"] }, false],
    ["a kill switch differing only in its check time", { gateFingerprint: gateFingerprint(killSwitchNow({ checkedAt: "2030-01-01T00:00:00Z" })) }, true],
    ["one more revoked signal id", { gateFingerprint: gateFingerprint(killSwitchNow({ revokedSignalIds: ["s9"] })) }, false],
    ["no approval", { approval: null }, false],
    ["a clock that is no number", { now: Number.NaN }, false],
  ])("%s: %s", (_label, change, valid) => {
    expect(check(change)).toBe(valid);
  });

  it("compares hash sets by their entries and their counts, in any order", () => {
    expect(sameHashSet(["x", "y", "y"], ["y", "x", "y"])).toBe(true);
    expect(sameHashSet(["x", "y"], ["x", "y", "y"])).toBe(false);
    expect(sameHashSet([], [])).toBe(true);
  });
});

describe("assembleGroupSignals", () => {
  it("takes the refreshed signal of a due strategy, the adopted one of every other, and names the missing", () => {
    const refreshed = alphaSignal({ payloadHash: "new" });
    const result = assembleGroupSignals({
      activeStrategyIds: ["gamma", "beta", "alpha"],
      adoptedSignalsByStrategyId: { alpha: alphaSignal({ payloadHash: "old" }), beta: betaSignal() },
      dueStrategyIds: ["alpha"],
      refreshedSignalsByStrategyId: { alpha: refreshed, gamma: alphaSignal() },
    });
    expect(result.signalsByStrategyId).toEqual({ alpha: refreshed, beta: betaSignal() });
    expect(result.missingStrategyIds).toEqual(["gamma"]);
  });
});

type Setup = (h: RunHarness) => void;
const noAuthorization = (h: RunHarness) =>
  h.scriptService((items) => ({ killSwitch: h.killSwitch(), results: items.map((item) => ({ strategyId: item.strategyId, activeSignal: h.signals[item.strategyId] })) }));
const withBeta = (fields: Partial<LocalState>): Partial<LocalState> => ({
  allocations: [allocation("alpha", 60), allocation("beta", 40, { scheduledTime: "11:00" })],
  lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z", beta: "2026-02-27T16:00:00.000Z" } },
  ...fields,
});

interface Row {
  row: string;
  setup?: Setup;
  state?: Partial<LocalState>;
  keys?: string[];
  status: "skipped" | "blocked";
  gateIds: string[];
  en: string;
  zh: string;
  connectedAfter?: boolean;
}

const rows: Row[] = [
  { row: "R1", keys: ["alpha@not a time"], status: "skipped", gateIds: ["schedule"], en: "Not executed: the pre-close execution window is invalid", zh: "未执行：尾盘执行窗口无效" },
  {
    row: "R2",
    setup: (h) => h.engine.context.setView({ connectedBrokers: { ibkr: false, longbridge: false } }),
    status: "blocked",
    gateIds: ["broker"],
    en: "Not executed: IBKR is not connected",
    zh: "未执行：IBKR 未连接",
    connectedAfter: false,
  },
  {
    row: "R3",
    setup: (h) => h.scriptService(() => new KestrovaApiError("Session expired", 401)),
    status: "skipped",
    gateIds: ["signal"],
    en: "Not executed: due strategy signal refresh failed (Strategy alpha)",
    zh: "未执行：到点策略信号刷新失败（Strategy alpha）",
  },
  {
    row: "R4",
    setup: (h) =>
      h.scriptService((items) => {
        h.engine.context.setView({ connectedBrokers: { ibkr: false, longbridge: false } });
        return { killSwitch: h.killSwitch(), executionAuthorization: authorization, results: items.map((item) => ({ strategyId: item.strategyId, activeSignal: h.signals[item.strategyId] })) };
      }),
    status: "skipped",
    gateIds: ["broker"],
    en: "Not executed: the broker connection was lost during execution preflight",
    zh: "未执行：券商连接在执行预检期间中断",
    connectedAfter: false,
  },
  {
    row: "R5",
    setup: (h) => {
      h.engine.setKillSwitch(null);
      h.scriptService(() => new Error("Service unavailable"));
    },
    status: "skipped",
    gateIds: ["kill-switch"],
    en: "Not executed: the latest execution safety switch state is unavailable",
    zh: "未执行：未取得最新执行安全开关状态",
  },
  {
    row: "R6",
    setup: (h) => h.scriptService((items) => ({ killSwitch: h.killSwitch(), executionAuthorization: authorization, results: items.map((item) => ({ strategyId: item.strategyId, issue: { message: "Signal expired" } })) })),
    status: "skipped",
    gateIds: ["signal"],
    en: "Not executed: due strategy signal refresh failed (Strategy alpha): Signal expired",
    zh: "未执行：到点策略信号刷新失败（Strategy alpha）：Signal expired",
  },
  {
    row: "R6, timed out",
    setup: (h) => h.scriptService((items) => ({ killSwitch: h.killSwitch(), executionAuthorization: authorization, results: items.map((item) => ({ strategyId: item.strategyId, issue: { message: "Request timed out" } })) })),
    status: "blocked",
    gateIds: ["signal"],
    en: "Not executed: the strategy signal service timed out (Strategy alpha). Cached signals were not used; the app will retry within the five-minute window.",
    zh: "未执行：策略信号服务请求超时（Strategy alpha）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试",
  },
  {
    row: "R6, unreachable",
    setup: (h) => h.scriptService(() => new TypeError("Failed to fetch")),
    status: "blocked",
    gateIds: ["signal"],
    en: "Not executed: the strategy signal service is unreachable (Strategy alpha). Cached signals were not used; the app will retry within the five-minute window.",
    zh: "未执行：无法连接策略信号服务（Strategy alpha）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试",
  },
  {
    row: "R7",
    setup: (h) => delete h.signals.alpha,
    status: "skipped",
    gateIds: ["signal"],
    en: "Not executed: verified targets are missing (Strategy alpha)",
    zh: "未执行：缺少已验签目标（Strategy alpha）",
  },
  {
    row: "R8",
    setup: noAuthorization,
    status: "skipped",
    gateIds: ["authorization"],
    en: "Not executed: signed execution authorization was not issued for the current broker account",
    zh: "未执行：未取得当前券商账户的签名执行授权",
  },
  {
    row: "R9",
    state: withBeta({ activeSignalsByBroker: { ibkr: { beta: betaSignal({ payloadHash: "hash_beta" }) } } }),
    setup: (h) => {
      let calls = 0;
      h.scriptService((items) => {
        calls += 1;
        if (calls > 1) return new KestrovaApiError("Session expired", 401);
        return { killSwitch: h.killSwitch(), executionAuthorization: authorization, results: items.map((item) => ({ strategyId: item.strategyId, activeSignal: h.signals[item.strategyId] })) };
      });
    },
    status: "skipped",
    gateIds: ["signal"],
    en: "Not executed: adopted strategy signal reverification failed (Strategy beta)",
    zh: "未执行：已采用策略重新验签失败（Strategy beta）",
  },
  {
    row: "R10",
    state: withBeta({}),
    status: "skipped",
    gateIds: ["signal"],
    en: "Not executed: other strategies have no adopted target (beta)",
    zh: "未执行：其他策略尚无已采用目标（beta）",
  },
  {
    row: "R11",
    setup: (h) => h.scriptRead(() => null),
    status: "blocked",
    gateIds: ["broker"],
    en: "Not executed: unable to refresh the IBKR account snapshot",
    zh: "未执行：无法刷新 IBKR 账户快照",
    connectedAfter: false,
  },
  {
    row: "R12",
    setup: (h) =>
      h.scriptRead(() => {
        throw "IBKR Gateway read failed: the session did not answer";
      }),
    status: "blocked",
    gateIds: ["broker"],
    en: "Not executed: IBKR Gateway read failed: the session did not answer",
    zh: "未执行：IBKR Gateway read failed: the session did not answer",
    connectedAfter: true,
  },
];

describe("a due group's preparation", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now });
  });
  afterEach(() => vi.useRealTimers());

  /** A restored page with IBKR connected and its account known; nobody signed in, so no timer runs the group. */
  function page(locale: Locale, fields: Partial<LocalState> = {}) {
    const h = createRunHarness({
      state: {
        locale,
        brokerType: "ibkr",
        allocations: [allocation("alpha", 100)],
        accountHashByBroker: { ibkr: "acct_paper" },
        // Alpha's last boundary is Friday's: its 10:05 boundary today is due.
        lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-02-27T15:05:00.000Z" } },
        ...fields,
      },
    });
    h.engine.markRestored();
    h.engine.setStrategies(desktopStrategies(["alpha", "beta"]));
    h.engine.setKillSwitch(h.killSwitch());
    h.engine.context.setView({ connectedBrokers: { ibkr: true, longbridge: false } });
    return h;
  }

  async function prepare(h: RunHarness, keys: string[] = [keyA]) {
    const due = h.state().allocations.filter((a) => a.strategyId === "alpha");
    await prepareDueGroup(h.engine.context, due, "ibkr", keys, false);
    await settle();
  }

  for (const locale of ["en", "zh-CN"] as const) {
    it.each(rows)(`$row (${locale}): $status with its gate and text`, async (row) => {
      const h = page(locale, row.state);
      row.setup?.(h);
      await prepare(h, row.keys);
      const keys = row.keys ?? [keyA];
      expect(h.state().automaticRunOutcomes).toEqual([
        {
          id: `ibkr:${keys.join("|")}`,
          brokerType: "ibkr",
          boundaryIds: keys,
          strategyIds: ["alpha"],
          status: row.status,
          gateIds: row.gateIds,
          message: locale === "en" ? row.en : row.zh,
          recordedAt: new Date(now).toISOString(),
        },
      ]);
      expect(h.state().auditEvents[0]).toMatchObject({ level: "warn", message: locale === "en" ? row.en : row.zh });
      const view = h.engine.getView();
      expect(view).toMatchObject({ preparing: false, currentApproval: null, preparedExecution: null });
      if (row.connectedAfter !== undefined) expect(view.connectedBrokers.ibkr).toBe(row.connectedAfter);
      if (row.row === "R11") expect(view.brokerSnapshots.ibkr).toBeUndefined();
      h.engine.dispose();
    });
  }

  it("ends with an approval and a prepared execution of the fresh account, the plan keyed to the group", async () => {
    const h = page("en", withBeta({ activeSignalsByBroker: { ibkr: { beta: betaSignal({ payloadHash: "hash_beta" }) } } }));
    const research: string[] = [];
    h.engine.context.deps.loadStrategyResearch = (id: string, force: boolean) => research.push(`${id}:${force}`);
    const due = h.state().allocations.filter((a) => a.strategyId === "alpha");
    // Hold the run so the prepared execution can be looked at.
    h.engine.setRunFlags({ executing: true });
    await prepareDueGroup(h.engine.context, due, "ibkr", [keyA], true);
    await settle();
    const view = h.engine.getView();
    const prepared = view.preparedExecution!;
    expect(view.currentApproval).toBe(prepared.approval);
    expect(research).toEqual(["alpha:true"]);
    expect(prepared).toMatchObject({
      brokerType: "ibkr",
      executionSymbols: ["SPY", "TLT"],
      executionSession: "regular",
      executionAuthorizations: [authorization, authorization],
      allocations: h.state().allocations,
      executionAllocations: due,
    });
    expect(prepared.plan.scheduledAt).toBe(keyA);
    expect(Object.keys(prepared.signalsByStrategyId)).toEqual(["alpha", "beta"]);
    expect(prepared.approval).toEqual({
      accountHash: "acct_paper",
      boundaryIds: [keyA],
      gateFingerprint: gateFingerprint(h.killSwitch()),
      intentId: prepared.plan.intentId,
      signalPayloadHashes: ["hash_alpha", "hash_beta"],
      verifiedAt: now,
    });
    // The fresh read asked for the run's symbols and is the account on show.
    expect(h.reads.at(-1)?.quoteSymbols).toEqual(["SPY", "TLT"]);
    expect(view.brokerSnapshots.ibkr?.localAccountHash).toBe("acct_paper");
    // The due refresh asked for alpha as of today's boundary, the re-verification for beta as of its recorded one.
    expect(h.serviceCalls.map((call) => call.items)).toEqual([
      [{ asOf: "2026-03-02T15:05:00.000Z", mode: "as_of", signalPreference: "completed", strategyId: "alpha" }],
      [{ asOf: "2026-02-27T16:00:00.000Z", mode: "as_of", signalPreference: "completed", strategyId: "beta" }],
    ]);
    h.engine.dispose();
  });

  it("a second start while one runs returns at once and records nothing; R1 and R2 keep the approval as it was", async () => {
    const h = page("en");
    let release: () => void = () => undefined;
    h.scriptRead(() => new Promise((resolve) => (release = () => resolve(null))));
    const due = h.state().allocations;
    const first = prepareDueGroup(h.engine.context, due, "ibkr", [keyA], false);
    await settle();
    expect(h.engine.getView().preparing).toBe(true);
    const outcomes = h.state().automaticRunOutcomes;
    await prepareDueGroup(h.engine.context, due, "ibkr", [keyA], false);
    expect(h.state().automaticRunOutcomes).toBe(outcomes);
    release();
    await first;

    const approval = { accountHash: "a", boundaryIds: [], gateFingerprint: "", intentId: "", signalPayloadHashes: [], verifiedAt: 0 };
    h.engine.context.setView({ currentApproval: approval });
    await prepareDueGroup(h.engine.context, due, "ibkr", ["alpha@bad"], false);
    expect(h.engine.getView().currentApproval).toBe(approval);
    h.engine.dispose();
  });
});
