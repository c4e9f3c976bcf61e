import { describe, expect, it } from "vitest";
import type { PublicStrategy, SeriesPoint, StrategyResearch } from "../../api/records";
import { catalogCopy } from "../../i18n/catalogCopy";
import {
  accessBadge,
  accessLevelLabel,
  catalogDateLabel,
  catalogMarketLabel,
  catalogStatusLabel,
  difficultyLabel,
  filterStrategies,
  formatChartPercent,
  formatRatio,
  formatRatioPercent,
  shownStrategy,
  sortedCatalog,
} from "./catalogModel";
import {
  chartPath,
  clampWindow,
  stripPercent,
  dateTicks,
  drawdownFrame,
  gridValues,
  hoverCardX,
  indexAtSvgX,
  performanceFrame,
  rangeWithZero,
  windowStats,
  xAt,
  yAt,
} from "./researchChart";
import { createResearchCache, type ResearchSnapshot } from "./researchCache";

function strategy(id: string, name: string, fields: Partial<PublicStrategy> = {}): PublicStrategy {
  return {
    accessLevel: "member",
    benchmarkLabel: "SPY",
    cagr: 0.12,
    calmar: 0.8,
    category: "ETF Rotation",
    difficulty: "intermediate",
    id,
    market: "US_ETF",
    maxDrawdown: -0.15,
    name,
    publishedAt: "2026-07-20",
    riskLevel: "Moderate",
    sharpe: 1,
    sourceUpdatedAt: "2026-07-24",
    status: "published",
    summary: "Rotates between equity and bond ETFs.",
    ...fields,
  };
}

describe("list and selection", () => {
  const all = [strategy("alpha", "Alpha Rotation"), strategy("beta", "Beta Income", { market: "CN_ETF", summary: "Dividend focus" })];

  it.each([
    ["", ["alpha", "beta"]],
    ["  ROTATION ", ["alpha"]],
    ["cn_etf", ["beta"]],
    ["dividend", ["beta"]],
    ["beta", ["beta"]],
    ["nothing", []],
  ])("search %j keeps %j", (search, ids) => {
    expect(filterStrategies(all, search).map((s) => s.id)).toEqual(ids);
  });

  it("a selection hidden by the search stays shown; without a selection the first filtered one is shown", () => {
    expect(shownStrategy(all, [], "beta")?.id).toBe("beta");
    expect(shownStrategy(all, [all[1]], "")?.id).toBe("beta");
    expect(shownStrategy(all, [], "")?.id).toBe("alpha");
    expect(shownStrategy([], [], "alpha")).toBeNull();
  });

  it("a load sorts by name and keeps a selection that is still listed, else takes the first", () => {
    const loaded = [strategy("z", "Zulu"), strategy("a", "alpha"), strategy("m", "Mike")];
    expect(sortedCatalog(loaded, "m")).toEqual({ strategies: [loaded[1], loaded[2], loaded[0]], selectedId: "m" });
    expect(sortedCatalog(loaded, "gone").selectedId).toBe("a");
    expect(sortedCatalog([], "gone").selectedId).toBe("");
  });
});

describe("formats and labels", () => {
  it.each([
    [0.182, "18.2%"],
    [-0.15, "-15.0%"],
    [Number.NaN, "--"],
    [null, "--"],
  ])("ratio percent of %s is %s", (value, expected) => {
    expect(formatRatioPercent(value)).toBe(expected);
  });

  it.each([
    [1.234, "1.23"],
    [Number.POSITIVE_INFINITY, "--"],
  ])("ratio of %s is %s", (value, expected) => {
    expect(formatRatio(value)).toBe(expected);
  });

  it.each([
    [12.345, "12.3%"],
    [-99.94, "-99.9%"],
    [100, "100%"],
    [-250.4, "-250%"],
    [Number.NaN, "--"],
  ])("chart percent of %s is %s", (value, expected) => {
    expect(formatChartPercent(value)).toBe(expected);
  });

  it.each([
    ["US_ETF", "en", "US ETF"],
    ["US_ETF", "zh-CN", "美股 ETF"],
    ["CN_ETF", "zh-CN", "A 股 ETF"],
    ["HK_BIG_CAP", "en", "HK BIG CAP"],
  ])("market %s in %s is %s", (code, locale, expected) => {
    expect(catalogMarketLabel(code, locale)).toBe(expected);
  });

  it("difficulty, status and access labels", () => {
    expect(difficultyLabel("advanced", "zh-CN")).toBe("进阶");
    expect(difficultyLabel("expert", "zh-CN")).toBe("");
    expect(difficultyLabel("expert", "en")).toBe("expert");
    expect(catalogStatusLabel("stale", "zh-CN")).toBe("待更新");
    expect(catalogStatusLabel("archived", "zh-CN")).toBe("");
    expect(catalogStatusLabel("archived", "en")).toBe("archived");
    expect(accessLevelLabel("public", "zh-CN")).toBe("公开");
    expect(accessLevelLabel("vip", "en")).toBe("Member");
  });

  it("dates read as local calendar days; other text stays", () => {
    expect(catalogDateLabel("2026-07-24", "en")).toBe("Jul 24");
    expect(catalogDateLabel("2026-07-24", "zh-CN")).toBe("7月24日");
    expect(catalogDateLabel("soon", "en")).toBe("soon");
  });

  it("the access badge reads the user's executable list", () => {
    const text = catalogCopy.en;
    expect(accessBadge(undefined, text)).toEqual({ label: "Sign in to check execution access", tone: "muted" });
    expect(accessBadge({ id: "a", name: "A", market: "US", accessSource: "strategy_access", executionAvailable: true }, text).tone).toBe("good");
    expect(accessBadge({ id: "a", name: "A", market: "US", accessSource: "public_research", executionAvailable: false }, text)).toEqual({
      label: "No execution entitlement",
      tone: "warn",
    });
  });
});

function series(values: [string, number, number | null][]): SeriesPoint[] {
  return values.map(([date, equityValue, benchmarkValue]) => ({ date, equityValue, benchmarkValue, drawdownValue: -99 }));
}

describe("window statistics", () => {
  it("returns from the first point, drawdown from the running peak, never the stored drawdown", () => {
    const stats = windowStats(
      series([
        ["2026-01-02", 200, null],
        ["2026-01-05", 220, 50],
        ["2026-01-06", 198, 55],
        ["2026-01-07", 231, null],
      ]),
    );
    expect(stats.strategyReturns.map((v) => +v.toFixed(6))).toEqual([0, 10, -1, 15.5]);
    expect(stats.benchmarkReturns.map((v) => (v === null ? null : +v.toFixed(6)))).toEqual([null, 0, 10, null]);
    expect(stats.drawdowns.map((v) => +v.toFixed(6))).toEqual([0, 0, -10, 0]);
    expect(stats.maxDrawdown).toBeCloseTo(-10);
  });

  it("a series that only rises has a maximum drawdown of 0, and no points give empty lists", () => {
    expect(windowStats(series([["2026-01-02", 1, 1], ["2026-01-03", 2, 1]])).maxDrawdown).toBe(0);
    expect(windowStats([])).toEqual({ strategyReturns: [], benchmarkReturns: [], drawdowns: [], maxDrawdown: 0 });
  });
});

describe("chart geometry", () => {
  it.each([
    [0, 5, 60],
    [4, 5, 942],
    [2, 5, 501],
    [0, 1, 60],
  ])("x of point %s of %s is %s", (index, count, expected) => {
    expect(xAt(performanceFrame, index, count)).toBe(expected);
  });

  it("y runs from the top margin at the maximum to the bottom margin at the minimum; a flat range spans 1", () => {
    expect(yAt(performanceFrame, 10, -10, 10)).toBe(20);
    expect(yAt(performanceFrame, -10, -10, 10)).toBe(242);
    expect(yAt(drawdownFrame, 0, 0, 0)).toBe(20);
  });

  it("a missing value breaks the line and the next present value starts a new segment", () => {
    expect(chartPath([0, 10, null, 5, 0], performanceFrame, 0, 10)).toBe("M 60.00 242.00 L 280.50 20.00 M 721.50 131.00 L 942.00 242.00");
    expect(chartPath([null, null], performanceFrame, 0, 1)).toBe("");
  });

  it("the range always includes 0 and skips missing values; grid lines run from the maximum down", () => {
    expect(rangeWithZero([3, null, 7])).toEqual({ min: 0, max: 7 });
    expect(rangeWithZero([-4, -1])).toEqual({ min: -4, max: 0 });
    expect(gridValues(-10, 10, 5)).toEqual([10, 5, 0, -5, -10]);
    expect(gridValues(-10, 0, 3)).toEqual([0, -5, -10]);
  });

  it("ticks: the first point, Januaries at least 92 units apart, the last point", () => {
    const dates = ["2023-11-30", "2024-01-02", "2024-02-01", "2024-06-03", "2025-01-02", "2025-03-03"];
    expect(dateTicks(dates, performanceFrame)).toEqual([
      { index: 0, label: "2023-11", anchor: "start" },
      { index: 1, label: "2024-01", anchor: "middle" },
      { index: 4, label: "2025-01", anchor: "middle" },
      { index: 5, label: "2025-03", anchor: "end" },
    ]);
    expect(dateTicks(["2024-01-05"], performanceFrame)).toEqual([{ index: 0, label: "2024-01", anchor: "start" }]);
  });

  it("a January too close to the previous tick is skipped", () => {
    const dates = Array.from({ length: 40 }, (_, i) => (i === 2 ? "2024-01-02" : `2023-${String((i % 9) + 2).padStart(2, "0")}-01`));
    expect(dateTicks(dates, performanceFrame).map((tick) => tick.index)).toEqual([0, 39]);
  });

  it.each([
    [0, 10, 0],
    [60, 10, 0],
    [942, 10, 9],
    [2000, 10, 9],
    [501, 3, 1],
    [500, 1, 0],
  ])("svg x %s over %s points is index %s", (x, count, expected) => {
    expect(indexAtSvgX(performanceFrame, x, count)).toBe(expected);
  });

  it.each([
    [{ start: 0, end: 99 }, 5, { start: 0, end: 4 }],
    [{ start: 3, end: 1 }, 5, { start: 3, end: 3 }],
    [{ start: -2, end: 2.6 }, 5, { start: 0, end: 3 }],
    [{ start: 0, end: 0 }, 1, { start: 0, end: 0 }],
    [{ start: 4, end: 9 }, 0, { start: 0, end: 0 }],
  ])("window %j over %s points is shown as %j", (window, count, expected) => {
    expect(clampWindow(window, count)).toEqual(expected);
  });

  it("the overview window sits between the strip's margins", () => {
    expect(stripPercent(0, 99)).toBeCloseTo((8 / 960) * 100, 9);
    expect(stripPercent(99, 99)).toBeCloseTo((952 / 960) * 100, 9);
    expect(stripPercent(0, 0)).toBeCloseTo((8 / 960) * 100, 9);
  });

  it("hover cards flip to the left near the right edge", () => {
    expect(hoverCardX(700, 178, 210)).toBe(710);
    expect(hoverCardX(800, 178, 210)).toBe(612);
    expect(hoverCardX(790, 138, 170)).toBe(800);
    expect(hoverCardX(790.5, 138, 170)).toBe(642.5);
  });
});

function research(tag: string): StrategyResearch {
  return { access: tag, chartHoldings: [], currentHolding: null, generatedAt: "", prediction: null, recentHoldings: [], series: [] };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

describe("research cache", () => {
  function harness() {
    const requests: { id: string; answer: ReturnType<typeof deferred<StrategyResearch>> }[] = [];
    const snapshots: ResearchSnapshot[] = [];
    const cache = createResearchCache(
      () => ({
        strategyResearch: (id: string) => {
          const answer = deferred<StrategyResearch>();
          requests.push({ id, answer });
          return answer.promise;
        },
      }),
      (snapshot) => snapshots.push(snapshot),
    );
    return { cache, requests, snapshots };
  }

  it("a second load while one runs joins it; a cached entry is not asked again unless forced", async () => {
    const { cache, requests } = harness();
    const first = cache.load("alpha");
    const second = cache.load("alpha");
    expect(requests).toHaveLength(1);
    expect(cache.snapshot().busy).toEqual({ alpha: true });
    requests[0].answer.resolve(research("one"));
    await Promise.all([first, second]);
    expect(cache.snapshot()).toEqual({ research: { alpha: research("one") }, busy: {}, issues: {} });
    await cache.load("alpha");
    expect(requests).toHaveLength(1);
    const forced = cache.load("alpha", true);
    expect(requests).toHaveLength(2);
    requests[1].answer.resolve(research("two"));
    await forced;
    expect(cache.snapshot().research.alpha.access).toBe("two");
    await cache.load("");
    expect(requests).toHaveLength(2);
  });

  it("a failure is kept per strategy until a later load succeeds", async () => {
    const { cache, requests } = harness();
    const failing = cache.load("alpha");
    requests[0].answer.reject(new Error("Research unavailable [request r1]"));
    await failing;
    expect(cache.snapshot().issues).toEqual({ alpha: "Research unavailable [request r1]" });
    const retry = cache.load("alpha");
    expect(cache.snapshot().issues).toEqual({});
    requests[1].answer.resolve(research("ok"));
    await retry;
    expect(cache.snapshot().research.alpha.access).toBe("ok");
  });

  it("answers that arrive after a reset are dropped, and a new load starts at once", async () => {
    const { cache, requests } = harness();
    const stale = cache.load("alpha");
    cache.reset();
    const fresh = cache.load("alpha");
    expect(requests).toHaveLength(2);
    requests[0].answer.resolve(research("stale"));
    await stale;
    expect(cache.snapshot().research).toEqual({});
    expect(cache.snapshot().busy).toEqual({ alpha: true });
    requests[1].answer.resolve(research("fresh"));
    await fresh;
    expect(cache.snapshot().research.alpha.access).toBe("fresh");
  });
});
