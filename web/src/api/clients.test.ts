import { afterEach, describe, expect, it } from "vitest";
import { CatalogClient, DesktopApiClient, DeviceAuthClient, SignedOutDesktopClient } from "./clients";
import { createApiContext } from "./context";
import { DemoCatalogClient, DemoDesktopClient, FallbackDesktopClient } from "./demo";
import { KestrovaApiError } from "./errors";
import type { ExecutionSignal, SignedExecutionSignal } from "./records";
import { json, restoreHttpRuntime, scriptFetch } from "./testing";

afterEach(restoreHttpRuntime);

const origin = "https://service.test";
const killSwitch = {
  disabled: false,
  disabledStrategyIds: ["s3"],
  revokedSignalIds: [],
  minClientVersion: "0.2.0",
  serverTime: "2026-12-15T15:00:00.000Z",
};

function headersOf(init: RequestInit): Record<string, string> {
  return init.headers as Record<string, string>;
}

function signed(strategyId: string, id = `${strategyId}-sig`): SignedExecutionSignal {
  return {
    signal_id: id,
    strategy_id: strategyId,
    signal_version: 2,
    market: "US_ETF",
    target_mode: "positions",
    target_positions: [{ symbol: "SPY", weight: 1 }],
    cash_weight: 0,
    allowed_instruments: ["SPY"],
    policy_hash: "p",
    source_updated_at: "2026-12-15T13:00:00Z",
    effective_at: "2026-12-15T14:00:00Z",
    expires_at: "2026-12-16T14:00:00Z",
    payload_hash: "h",
    signature: { algorithm: "Ed25519", key_id: "k", value: "v" },
  };
}

/** Accepts every signal and maps the two fields the tests read. */
const acceptAll = async (signal: SignedExecutionSignal) => ({ signalId: signal.signal_id, strategyId: signal.strategy_id }) as ExecutionSignal;

describe("DesktopApiClient", () => {
  it("sends the token, the version header and JSON content type only with a body", async () => {
    const fetch = scriptFetch([json(200, { user: { id: "u1" }, killSwitch }), json(200, { killSwitch, results: [] })]);
    const client = new DesktopApiClient(origin, "tok-1", acceptAll);
    const bootstrap = await client.bootstrap();
    expect(bootstrap).toMatchObject({ userId: "u1", userEmail: "desktop-user", clientId: "server-authenticated-client", executionEnabled: true });
    expect(bootstrap.killSwitch).toEqual({
      globalExecutionDisabled: false,
      disabledStrategyIds: ["s3"],
      revokedSignalIds: [],
      minClientVersion: "0.2.0",
      checkedAt: "2026-12-15T15:00:00.000Z",
    });
    expect(fetch.calls[0].url).toBe("https://service.test/api/desktop/v1/bootstrap");
    expect(headersOf(fetch.calls[0].init)).toEqual({ Authorization: "Bearer tok-1", "X-ZRK-Desktop-Client-Version": "0.2.46" });
    await client.executionContext([{ mode: "latest", signalPreference: "completed", strategyId: "s1" }], { accountHash: "" });
    expect(headersOf(fetch.calls[1].init)["Content-Type"]).toBe("application/json");
    expect(JSON.parse(fetch.calls[1].init.body as string)).toEqual({ strategies: [{ mode: "latest", signalPreference: "completed", strategyId: "s1" }] });
    expect(fetch.timeouts[1]).toBe(30_000);
  });

  it("keeps only US and US_ETF strategies, upper-casing and trimming the market", async () => {
    scriptFetch([
      json(200, {
        strategies: [
          { id: "a", name: "A", market: " us_etf ", accessSource: "strategy_access", executionAvailable: true },
          { id: "b", name: "B", market: "HK", accessSource: "strategy_access", executionAvailable: true },
          { id: "c", name: "C", market: "US", accessSource: "public_research", executionAvailable: false, executionUnavailableReason: "execution_disabled" },
        ],
      }),
    ]);
    const list = await new DesktopApiClient(origin, "t", acceptAll).listStrategies();
    expect(list.map((strategy) => strategy.id)).toEqual(["a", "c"]);
    expect(list[0]).not.toHaveProperty("reasonCode");
    expect(list[1].reasonCode).toBe("execution_disabled");
  });

  it("repeats an execution-context POST that answers 429 when no deadline is given", async () => {
    const fetch = scriptFetch([json(429, {}), json(429, {}), json(200, { killSwitch, results: [] })]);
    await new DesktopApiClient(origin, "t", acceptAll).executionContext([]);
    expect(fetch.calls).toHaveLength(3);
  });

  it("maps issues (underscores to blanks), signals and the execution authorization", async () => {
    scriptFetch([
      json(200, {
        killSwitch,
        results: [
          { strategyId: "s1", activeSignal: signed("s1", "a1"), latestSignal: signed("s1", "l1") },
          { strategyId: "s2", issue: { reason: "signal_not_published", status: 404 }, activeSignal: signed("s2"), latestSignal: signed("s2", "l2") },
          { strategyId: "s3" },
        ],
        executionAuthorization: { payload: "p", payload_hash: "ph", signature: { algorithm: "Ed25519", key_id: "k1", value: "sig" } },
      }),
    ]);
    const response = await new DesktopApiClient(origin, "t", acceptAll).executionContext([]);
    expect(response.results).toEqual([
      { strategyId: "s1", activeSignal: { signalId: "a1", strategyId: "s1" }, latestSignal: { signalId: "l1", strategyId: "s1" } },
      { strategyId: "s2", issue: { message: "signal not published", status: 404 }, latestSignal: { signalId: "l2", strategyId: "s2" } },
      { strategyId: "s3" },
    ]);
    expect(response.executionAuthorization).toEqual({ payload: "p", payloadHash: "ph", signature: "sig", signatureAlgorithm: "Ed25519", signatureKeyId: "k1" });
    expect(response.killSwitch.checkedAt).toBe(killSwitch.serverTime);
  });

  it("fails the whole call when one signal fails verification", async () => {
    scriptFetch([json(200, { killSwitch, results: [{ strategyId: "s1", latestSignal: signed("s1") }] })]);
    const reject = async () => {
      throw new Error("Execution signal signature is invalid.");
    };
    await expect(new DesktopApiClient(origin, "t", reject).executionContext([])).rejects.toThrow("Execution signal signature is invalid.");
  });

  it("with a deadline, repeats on a retryable issue status but not on a 403 issue", async () => {
    const now = Date.now();
    const deadlineAt = new Date(now + 120_000).toISOString();
    const retry = scriptFetch([
      json(200, { killSwitch, results: [{ strategyId: "s1", issue: { reason: "not_ready", status: 404 } }] }),
      json(200, { killSwitch, results: [{ strategyId: "s1", latestSignal: signed("s1") }] }),
    ], () => Date.now());
    const answer = await new DesktopApiClient(origin, "t", acceptAll).executionContext([], { deadlineAt });
    expect(retry.calls).toHaveLength(2);
    expect(answer.results[0].latestSignal?.signalId).toBe("s1-sig");
    expect(retry.timeouts[0]).toBeLessThanOrEqual(30_000);

    const stop = scriptFetch([json(200, { killSwitch, results: [{ strategyId: "s1", issue: { reason: "forbidden", status: 403 } }] })], () => Date.now());
    const blocked = await new DesktopApiClient(origin, "t", acceptAll).executionContext([], { deadlineAt });
    expect(stop.calls).toHaveLength(1);
    expect(blocked.results[0].issue).toEqual({ message: "forbidden", status: 403 });
  });

  it("with a deadline 20 s away bounds the attempt's timer at 20 s; past it, sends nothing", async () => {
    const fixed = Date.parse("2026-12-15T15:00:00Z");
    const fetch = scriptFetch([json(200, { killSwitch, results: [] })], () => fixed);
    const client = new DesktopApiClient(origin, "t", acceptAll);
    // The engine's repeater reads the real clock; give it a deadline 20 s after the real now too.
    const deadlineAt = new Date(fixed + 20_000).toISOString();
    const realNow = Date.now;
    Date.now = () => fixed;
    try {
      await client.executionContext([], { deadlineAt });
      expect(fetch.timeouts).toEqual([20_000]);
      const late = scriptFetch([], () => fixed);
      await expect(client.executionContext([], { deadlineAt: new Date(fixed - 1000).toISOString() })).rejects.toThrow();
      expect(late.calls).toHaveLength(0);
    } finally {
      Date.now = realNow;
    }
  });

  it("encodes strategy ids in paths and the asOf query", async () => {
    const fetch = scriptFetch([json(200, { signal: signed("a/b") }), json(200, { access: "member", series: [] })]);
    const client = new DesktopApiClient(origin, "t", acceptAll);
    await client.latestSignal("a/b", { asOf: "2026-12-15T15:00:00+00:00" });
    expect(fetch.calls[0].url).toBe("https://service.test/api/desktop/v1/strategies/a%2Fb/signal?asOf=2026-12-15T15%3A00%3A00%2B00%3A00");
    await client.strategyResearch("a/b");
    expect(fetch.calls[1].url).toBe("https://service.test/api/desktop/v1/strategies/a%2Fb/research");
  });
});

describe("CatalogClient", () => {
  it("retries the public list once after a 503 and keeps the sixteen fields of executable markets", async () => {
    const fetch = scriptFetch([
      { status: 503 },
      json(200, {
        strategies: [
          { id: "a", market: "US_ETF", name: "A", cagr: 0.1, secret: "drop me" },
          { id: "b", market: "CN", name: "B" },
        ],
      }),
    ]);
    const list = await new CatalogClient(origin).listPublicStrategies();
    expect(fetch.calls[0].url).toBe("https://service.test/api/strategies?surface=desktop");
    expect(headersOf(fetch.calls[0].init)).toEqual({ "X-ZRK-Desktop-Client-Version": "0.2.46" });
    expect(list).toHaveLength(1);
    expect(Object.keys(list[0])).toHaveLength(16);
    expect(list[0]).not.toHaveProperty("secret");
  });

  it("fails a 404 at once with its own text and status", async () => {
    const fetch = scriptFetch([{ status: 404 }]);
    await expect(new CatalogClient(origin).listPublicStrategies()).rejects.toMatchObject({ message: "Kestrova catalog returned 404", status: 404 });
    expect(fetch.calls).toHaveLength(1);
  });

  it("reads research from the series and signals calls, naming which one failed", async () => {
    scriptFetch([json(200, { access: "public", series: [{ date: "2026-01-02" }] }), json(200, { chartHoldings: [], recentHoldings: [], generatedAt: "g", extra: 1 })]);
    const research = await new CatalogClient(origin).strategyResearch("s1");
    expect(research).toEqual({
      access: "public",
      chartHoldings: [],
      currentHolding: null,
      generatedAt: "g",
      prediction: null,
      recentHoldings: [],
      series: [{ date: "2026-01-02" }],
    });
    scriptFetch([{ status: 404 }, json(200, {})]);
    await expect(new CatalogClient(origin).strategyResearch("s1")).rejects.toMatchObject({ message: "Strategy research series unavailable.", status: 404 });
    scriptFetch([json(200, {}), { status: 403 }]);
    await expect(new CatalogClient(origin).strategyResearch("s1")).rejects.toMatchObject({ message: "Strategy holding context unavailable.", status: 403 });
  });
});

describe("DeviceAuthClient", () => {
  it("never retries the start call, even on 429", async () => {
    const fetch = scriptFetch([json(429, { error: "Too many sign-in attempts" })]);
    await expect(new DeviceAuthClient(origin).startDeviceAuthorization()).rejects.toMatchObject({ status: 429, message: "Too many sign-in attempts" });
    expect(fetch.calls).toHaveLength(1);
    expect(fetch.timeouts).toEqual([30_000]);
    expect(JSON.parse(fetch.calls[0].init.body as string)).toEqual({ clientName: "Kestrova Desktop", clientVersion: "0.2.46" });
    expect(headersOf(fetch.calls[0].init)).not.toHaveProperty("Authorization");
  });

  it("reads 202 as pending, another 2xx as approval, and an error with the service's text", async () => {
    const session = { accessToken: "tok", expiresAt: "2026-12-16T00:00:00Z", user: { id: "u1", email: "a@b.c" } };
    scriptFetch([{ status: 202 }, json(200, session), json(400, { error: "Device code is invalid" }, { "X-ZRK-Request-ID": "r9" }), { status: 500 }]);
    const client = new DeviceAuthClient(origin);
    expect(await client.pollDeviceAuthorization("dc")).toEqual({ status: "pending" });
    expect(await client.pollDeviceAuthorization("dc")).toEqual({ status: "approved", session });
    await expect(client.pollDeviceAuthorization("dc")).rejects.toMatchObject({ message: "Device code is invalid", status: 400, requestId: null });
    await expect(client.pollDeviceAuthorization("dc")).rejects.toMatchObject({ message: "Kestrova API returned 500", status: 500 });
  });

  it("counts a revoke answered 401 as done and sends the bearer token", async () => {
    const fetch = scriptFetch([{ status: 401 }, { status: 503 }]);
    const client = new DeviceAuthClient(origin);
    await expect(client.revokeSession("tok")).resolves.toBeUndefined();
    expect(headersOf(fetch.calls[0].init).Authorization).toBe("Bearer tok");
    expect(JSON.parse(fetch.calls[0].init.body as string)).toEqual({ all: false });
    await expect(client.revokeSession("tok")).rejects.toMatchObject({ status: 503 });
    expect(fetch.calls).toHaveLength(2);
  });
});

describe("client sets", () => {
  it("fails every desktop operation with no token and sends nothing", async () => {
    const fetch = scriptFetch([]);
    const client = new SignedOutDesktopClient();
    for (const call of [client.bootstrap(), client.listStrategies(), client.executionContext(), client.killSwitch(), client.latestSignal(), client.strategyResearch()]) {
      await expect(call).rejects.toThrow("Desktop login required.");
    }
    expect(fetch.calls).toHaveLength(0);
  });

  it.each(["", "   ", "/", " / "])("an origin of %j gives demo mode", (setting) => {
    const context = createApiContext("token", { origin: setting });
    expect(context).toMatchObject({ auth: null, authenticated: true, baseUrl: null, mode: "mock" });
    expect(context.client).toBeInstanceOf(DemoDesktopClient);
    expect(context.catalog).toBeInstanceOf(DemoCatalogClient);
  });

  it("chooses the signed-out, signed-in and fallback sets", () => {
    const signedOut = createApiContext(null, { origin: "https://service.test/", previewToken: () => null });
    expect(signedOut).toMatchObject({ authenticated: false, baseUrl: "https://service.test", mode: "remote" });
    expect(signedOut.client).toBeInstanceOf(SignedOutDesktopClient);
    expect(signedOut.auth).toBeInstanceOf(DeviceAuthClient);
    expect(signedOut.catalog).toBeInstanceOf(CatalogClient);

    const preview = createApiContext(null, { origin, previewToken: () => "from-copy" });
    expect(preview.authenticated).toBe(true);
    expect(preview.client).toBeInstanceOf(DesktopApiClient);

    expect(createApiContext("t", { origin, mockFallback: true }).client).toBeInstanceOf(FallbackDesktopClient);
    expect(createApiContext("t", { origin, mockFallback: false }).client).toBeInstanceOf(DesktopApiClient);
  });

  it("answers from the demo data when the fallback is on and the remote call fails", async () => {
    scriptFetch([json(503, {}), json(503, {}), json(503, {})]);
    const warnings: unknown[] = [];
    const warn = console.warn;
    console.warn = (...args: unknown[]) => warnings.push(args[0]);
    try {
      const bootstrap = await new FallbackDesktopClient(new DesktopApiClient(origin, "t", acceptAll)).bootstrap();
      expect(bootstrap.userId).toBe("user_zrk_local_demo");
      expect(warnings).toEqual(["Kestrova remote API unavailable, using mock fallback"]);
    } finally {
      console.warn = warn;
    }
    scriptFetch([json(503, {}), json(503, {}), json(503, {})]);
    await expect(new DesktopApiClient(origin, "t", acceptAll).bootstrap()).rejects.toBeInstanceOf(KestrovaApiError);
  });
});
