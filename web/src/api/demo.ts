// Built-in demo data: a build without a service origin runs on it, and the optional fallback
// client answers from it when a remote call fails.
import { desktopClientVersion } from "../config";
import type { CatalogSource, DesktopClient, ExecutionContextOptions } from "./clients";
import type { BrokerSnapshot } from "../engine";
import type {
  BootstrapInfo,
  DesktopStrategy,
  ExecutionContextItem,
  ExecutionContextResponse,
  ExecutionSignal,
  KillSwitchState,
  PublicStrategy,
  SeriesPoint,
  StrategyHolding,
  StrategyResearch,
} from "./records";

export const demoStrategyIds = {
  first: "demo-etf-momentum",
  second: "demo-dividend-quality",
  third: "demo-tech-research",
} as const;

export const demoUserEmail = "demo@kestrova.local";

const hour = 3_600_000;
const iso = (ms: number) => new Date(ms).toISOString();
const utcDateDigits = (ms: number) => iso(ms).slice(0, 10).replaceAll("-", "");

type Variant = "first" | "second" | "third";
function variantOf(strategyId?: string): Variant {
  if (strategyId === demoStrategyIds.second) return "second";
  if (strategyId === demoStrategyIds.third) return "third";
  return "first";
}

export const demoStrategies: DesktopStrategy[] = [
  { id: demoStrategyIds.first, name: "ETF Momentum Rotation", market: "US_ETF", accessSource: "platform_membership", executionAvailable: true },
  { id: demoStrategyIds.second, name: "Dividend Quality Rotation", market: "US_ETF", accessSource: "strategy_access", executionAvailable: true },
  {
    id: demoStrategyIds.third,
    name: "Tech Trend Research",
    market: "US_ETF",
    accessSource: "public_research",
    executionAvailable: false,
    reasonCode: "execution_disabled",
  },
];

const commonPublic = { market: "US_ETF", sourceUpdatedAt: "2026-07-24", publishedAt: "2026-07-20", status: "published" };

export const demoPublicStrategies: PublicStrategy[] = [
  {
    ...commonPublic,
    id: demoStrategyIds.first,
    name: "ETF Momentum Rotation",
    category: "ETF Rotation",
    riskLevel: "Moderate",
    benchmarkLabel: "QQQ",
    cagr: 0.182,
    maxDrawdown: -0.196,
    sharpe: 1.06,
    calmar: 0.93,
    accessLevel: "member",
    difficulty: "intermediate",
    summary: "Rotates between broad equity, bond and cash ETFs by their recent relative strength.",
  },
  {
    ...commonPublic,
    id: demoStrategyIds.second,
    name: "Dividend Quality Rotation",
    category: "ETF Rotation",
    riskLevel: "Conservative",
    benchmarkLabel: "SPY",
    cagr: 0.118,
    maxDrawdown: -0.128,
    sharpe: 0.91,
    calmar: 0.92,
    accessLevel: "member",
    difficulty: "introductory",
    summary: "Holds dividend-growth and quality ETFs and moves to short Treasuries when trends weaken.",
  },
  {
    ...commonPublic,
    id: demoStrategyIds.third,
    name: "Tech Trend Research",
    category: "Research",
    riskLevel: "Aggressive",
    benchmarkLabel: "QQQ",
    cagr: 0.154,
    maxDrawdown: -0.352,
    sharpe: 0.76,
    calmar: 0.44,
    accessLevel: "public",
    difficulty: "advanced",
    summary: "Follows the trend of leveraged technology ETFs with a volatility filter, for research only.",
  },
];

export function demoKillSwitch(now = Date.now()): KillSwitchState {
  return {
    globalExecutionDisabled: false,
    disabledStrategyIds: [demoStrategyIds.third],
    revokedSignalIds: [],
    minClientVersion: "0.1.0-dev",
    checkedAt: iso(now),
  };
}

export function demoBootstrap(now = Date.now()): BootstrapInfo {
  return {
    userId: "user_zrk_local_demo",
    userEmail: demoUserEmail,
    clientId: "mac-demo-client-001",
    minClientVersion: "0.1.0-dev",
    executionEnabled: true,
    killSwitch: demoKillSwitch(now),
    serverTime: iso(now),
  };
}

export function demoSignal(strategyId: string = demoStrategyIds.first, now = Date.now()): ExecutionSignal {
  const date = utcDateDigits(now);
  const targetPositions =
    variantOf(strategyId) === "second"
      ? [
          { symbol: "VIG", weight: 0.4 },
          { symbol: "SCHD", weight: 0.35 },
          { symbol: "SHV", weight: 0.25 },
        ]
      : [
          { symbol: "SPY", weight: 0.45 },
          { symbol: "QQQ", weight: 0.35 },
          { symbol: "TLT", weight: 0.15 },
          { symbol: "SHV", weight: 0.05 },
        ];
  return {
    signalId: `${strategyId}-${date}-001`,
    strategyId,
    signalVersion: 2,
    sourceUpdatedAt: iso(now - 2 * hour),
    effectiveAt: iso(now - hour),
    expiresAt: iso(now + 22 * hour),
    market: "US_ETF",
    targetMode: "positions",
    targetPositions,
    cashWeight: 0,
    allowedInstruments: targetPositions.map((position) => position.symbol),
    policyHash: "policy_us_etf_long_only_v1",
    payloadHash: `payload_${strategyId}_${date}`,
    signatureAlgorithm: "Ed25519",
    signatureKeyId: "development-mock",
    signature: `zrk_sig_mock_${strategyId}_${desktopClientVersion}`,
    signatureVerified: true,
    revoked: false,
  };
}

const seriesParameters: Record<Variant, { drift: number; phase: number; shock: number; wave: number }> = {
  second: { drift: 0.00038, phase: 1.8, shock: -0.013, wave: 0.0038 },
  third: { drift: 0.00072, phase: 4.1, shock: -0.034, wave: 0.0105 },
  first: { drift: 0.00058, phase: 0.4, shock: -0.021, wave: 0.0068 },
};

const round = (value: number, digits: number) => Number(value.toFixed(digits));

export function demoSeries(strategyId?: string): SeriesPoint[] {
  const { drift, phase, shock, wave } = seriesParameters[variantOf(strategyId)];
  const points: SeriesPoint[] = [];
  let equity = 100;
  let benchmark = 100;
  let peak = 100;
  let h = 0;
  const end = Date.UTC(2026, 6, 24);
  for (let day = Date.UTC(2024, 0, 2); day <= end; day += 86_400_000) {
    const weekday = new Date(day).getUTCDay();
    if (weekday === 0 || weekday === 6) continue;
    if (h > 0) {
      const s = Math.sin(h / 11 + phase) * wave;
      const c = Math.cos(h / 29 + phase / 2) * wave * 0.58;
      const jump = h % 113 === 0 || h % 173 === 0 ? shock : 0;
      const r = Math.max(-0.18, drift + s + c + jump);
      const b = 0.00046 + Math.sin(h / 14) * 0.0064 - (h % 149 === 0 ? 0.025 : 0);
      equity *= 1 + r;
      benchmark *= 1 + b;
      peak = Math.max(peak, equity);
    }
    points.push({
      benchmarkValue: round(benchmark, 4),
      date: iso(day).slice(0, 10),
      drawdownValue: round(equity / peak - 1, 6),
      equityValue: round(equity, 4),
    });
    h += 1;
  }
  return points;
}

function holding(asset: string, fields: Omit<StrategyHolding, "positions" | "selectedAsset" | "targetWeight">): StrategyHolding {
  return { ...fields, positions: [{ asset, weight: 1 }], selectedAsset: asset, targetWeight: 1 };
}

export function demoResearch(strategyId?: string, now = Date.now()): StrategyResearch {
  const second = variantOf(strategyId) === "second";
  const currentAsset = second ? "SCHD" : "QLD";
  const nextAsset = second ? "VIG" : "CASH";
  const current = holding(currentAsset, {
    action: "hold",
    date: "2026-07-24",
    note: null,
    releasedAt: iso(now - 2 * hour),
    releaseLabel: "U.S. market open",
  });
  const next = holding(nextAsset, {
    action: nextAsset === "CASH" ? "rebalance" : "hold",
    date: "2026-07-27",
    note: nextAsset === "CASH" ? "Cash target for the next U.S. session." : null,
    releasedAt: iso(now + 18 * hour),
    releaseLabel: "Next U.S. market open",
  });
  return {
    access: "member",
    chartHoldings: [current, next],
    currentHolding: current,
    generatedAt: iso(now),
    prediction: next,
    recentHoldings: [next, current],
    series: demoSeries(strategyId),
  };
}

/** The paper account that the simulated IBKR adapter shows outside the desktop app. */
export function demoIbkrSnapshot(now = Date.now()): BrokerSnapshot {
  const quoteAsOf = iso(now - 0.02 * hour);
  const quote = (symbol: string, price: number) => ({
    symbol,
    price,
    bid: null,
    ask: null,
    last: price,
    marketDataType: "realtime" as const,
    route: "SMART",
    primaryExchange: "ARCA",
    asOf: quoteAsOf,
  });
  return {
    brokerType: "ibkr" as const,
    accountAlias: "IBKR Gateway Paper",
    localAccountHash: "acct_hash_ibkr_demo",
    accountEnvironment: "paper" as const,
    currency: "USD",
    accountType: "MARGIN",
    netLiquidation: 125000,
    totalCashValue: 36240,
    availableCash: 36240,
    accruedCash: 184.2,
    grossPositionValue: 88760,
    buyingPower: 224500,
    initialMarginRequirement: 28120,
    maintenanceMarginRequirement: 24600,
    excessLiquidity: 100400,
    cushion: 0.8032,
    dayTradesRemaining: "Unlimited",
    positions: [
      { symbol: "SPY", quantity: 12, averageCost: 572.2 },
      { symbol: "QQQ", quantity: 25, averageCost: 510.4 },
      { symbol: "TLT", quantity: 20, averageCost: 91.1 },
    ],
    openOrders: [],
    openOrdersUnknown: false,
    quotes: [
      quote("SPY", 620.4),
      quote("QQQ", 575.15),
      quote("TLT", 92.2),
      quote("SHV", 110.32),
      quote("VIG", 205.7),
      quote("SCHD", 84.22),
    ],
    quoteIssues: [],
    marketClock: {
      market: "US",
      isOpen: true,
      session: "regular" as const,
      tradingDate: iso(now).slice(0, 10),
      serverTime: iso(now),
      sessionOpen: iso(now - hour),
      sessionClose: iso(now + 6 * hour),
      nextOpen: iso(now + 14 * hour),
      nextClose: iso(now + 6 * hour),
    },
    fetchedAt: iso(now),
  };
}

export class DemoDesktopClient implements DesktopClient {
  async bootstrap() {
    return demoBootstrap();
  }
  async listStrategies() {
    return demoStrategies.map((strategy) => ({ ...strategy }));
  }
  async executionContext(items: ExecutionContextItem[], _options?: ExecutionContextOptions): Promise<ExecutionContextResponse> {
    const now = Date.now();
    return {
      killSwitch: demoKillSwitch(now),
      results: items.map((item) => {
        const result: ExecutionContextResponse["results"][number] = {
          strategyId: item.strategyId,
          latestSignal: demoSignal(item.strategyId, now),
        };
        if (item.mode !== "none") result.activeSignal = demoSignal(item.strategyId, now);
        return result;
      }),
    };
  }
  async latestSignal(strategyId: string) {
    return demoSignal(strategyId);
  }
  async killSwitch() {
    return demoKillSwitch();
  }
  async strategyResearch(strategyId: string) {
    return demoResearch(strategyId);
  }
}

export class DemoCatalogClient implements CatalogSource {
  async listPublicStrategies() {
    return demoPublicStrategies.map((strategy) => ({ ...strategy }));
  }
  async strategyResearch(strategyId: string) {
    return demoResearch(strategyId);
  }
}

/** Answers from the demo data whenever the primary client fails (a build setting, normally off). */
export class FallbackDesktopClient implements DesktopClient {
  private readonly demo = new DemoDesktopClient();
  constructor(private readonly primary: DesktopClient) {}

  private async run<T>(primary: () => Promise<T>, fallback: () => Promise<T>): Promise<T> {
    try {
      return await primary();
    } catch (error) {
      console.warn("Kestrova remote API unavailable, using mock fallback", error);
      return fallback();
    }
  }
  bootstrap() {
    return this.run(() => this.primary.bootstrap(), () => this.demo.bootstrap());
  }
  listStrategies() {
    return this.run(() => this.primary.listStrategies(), () => this.demo.listStrategies());
  }
  executionContext(items: ExecutionContextItem[], options?: ExecutionContextOptions) {
    return this.run(() => this.primary.executionContext(items, options), () => this.demo.executionContext(items, options));
  }
  latestSignal(strategyId: string, options?: { asOf?: string | null }) {
    return this.run(() => this.primary.latestSignal(strategyId, options), () => this.demo.latestSignal(strategyId));
  }
  killSwitch() {
    return this.run(() => this.primary.killSwitch(), () => this.demo.killSwitch());
  }
  strategyResearch(strategyId: string) {
    return this.run(() => this.primary.strategyResearch(strategyId), () => this.demo.strategyResearch(strategyId));
  }
}
