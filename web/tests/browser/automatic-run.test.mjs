// The automatic run in Chromium, inside the (fake) desktop app, signed in to the fake web service
// that signs signals and execution authorizations with the test key, in both languages: at 10:05:00
// New York on a trading day two strategies fall due; the preparation reads the account with the
// run's symbols, exactly one execute call follows and never overlaps another IBKR call, its request
// carries the execution request's keys and signed payloads whose SHA-256 is their hash, and the run's
// intent is in the page's storage ("planned") before the call arrives.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, beforeEach, test } from "node:test";
import { buildPage, installFakeBridge, launchBrowser, seedWorkspace, servePage, startFakeService, storedWorkspace } from "./helpers.mjs";

const secretKeyHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const publicKeyBase64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const keyId = "signals-test-202601";
const user = { id: "u-auto", email: "trader@example.test" };

// Monday 2 March 2026, a few seconds before 10:05 New York (UTC-5).
const startsAt = Date.parse("2026-03-02T15:04:57.000Z");
const boundary = "2026-03-02T15:05:00.000Z";
const requestKeys = [
  "host",
  "port",
  "clientId",
  "account",
  "localAccountHash",
  "intentId",
  "executionSession",
  "executionStrategyIds",
  "executionSymbols",
  "signedAuthorizations",
  "signedStrategies",
  "targets",
  "cashBufferPercent",
  "driftPercent",
  "maxSingleOrderNotional",
  "minimumRebalanceNotional",
  "limitPriceBandPercent",
  "childOrderIntervalSeconds",
  "fillTimeoutSeconds",
  "sessionSafetyBufferSeconds",
];

let service;
let server;
let browser;

before(async () => {
  service = await startFakeService(["--signing-key-hex", secretKeyHex, "--signing-key-id", keyId]);
  server = await servePage(buildPage(service.origin, JSON.stringify({ [keyId]: publicKeyBase64 })), service.origin);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await service?.control("clock", { offsetSeconds: 0 });
  service?.stop();
});

beforeEach(async () => {
  await service.control("reset", {});
});

/**
 * The IBKR commands of the fake host: each answers after 300 ms of the page's clock and counts the
 * calls in flight; the account is a paper account with fresh quotes; the execute command fills every
 * child of the stored intent, reporting each fill on its channel, and notes what storage held when
 * the call arrived.
 */
function installIbkrHost() {
  const host = window.__fakeHost;
  const bridge = window.__KESTROVA_BRIDGE__;
  const ibkr = { inFlight: 0, maxInFlight: 0, executes: [] };
  host.ibkr = ibkr;
  const snapshot = () => {
    const at = new Date().toISOString();
    const quote = (symbol, price) => ({ symbol, price, bid: price - 0.01, ask: price + 0.01, last: price, marketDataType: "realtime", asOf: at });
    return {
      brokerType: "ibkr",
      accountAlias: "IBKR Gateway Paper",
      localAccountHash: "acct_auto_paper",
      accountEnvironment: "paper",
      currency: "USD",
      netLiquidation: 100_000,
      totalCashValue: 100_000,
      availableCash: 100_000,
      positions: [],
      openOrders: [],
      openOrdersUnknown: false,
      quotes: [quote("SPY", 600), quote("TLT", 90), quote("SHV", 110)],
      quoteIssues: [],
      marketClock: { market: "US", isOpen: true, session: "regular" },
      fetchedAt: at,
    };
  };
  const execute = (args) => {
    const stored = JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}");
    const intent = (stored.intents ?? []).find((candidate) => candidate.id === args.request.intentId);
    ibkr.executes.push({ request: JSON.parse(JSON.stringify(args.request)), storedIntent: intent ? { id: intent.id, status: intent.status } : null });
    const now = new Date().toISOString();
    const orders = (intent?.children ?? []).map((child, index) => {
      const order = {
        childId: child.id,
        sequence: child.sequence,
        orderId: 500 + index,
        symbol: child.symbol,
        side: child.side,
        requestedQuantity: child.requestedQuantity,
        filledQuantity: child.requestedQuantity,
        limitPrice: child.limitPrice,
        averageFillPrice: child.limitPrice,
        orderType: "LMT",
        status: "Filled",
        message: null,
        executionSession: "regular",
        route: "SMART",
      };
      args.onProgress.onmessage({ ...order, intentId: args.request.intentId, at: now });
      return { ...order, submittedAt: now, completedAt: now };
    });
    return {
      intentId: args.request.intentId,
      localAccountHash: args.request.localAccountHash,
      accountEnvironment: "paper",
      status: "filled",
      message: `Filled ${orders.length} order(s)`,
      sellOrders: orders.filter((order) => order.side === "sell"),
      buyOrders: orders.filter((order) => order.side === "buy"),
      startedAt: now,
      completedAt: now,
      executionSession: "regular",
    };
  };
  const plain = bridge.invoke;
  bridge.invoke = (command, args) => {
    if (!command.startsWith("ibkr_")) return plain(command, args);
    host.calls.push({ command, args: args ?? null });
    ibkr.inFlight += 1;
    ibkr.maxInFlight = Math.max(ibkr.maxInFlight, ibkr.inFlight);
    return new Promise((resolve, reject) =>
      setTimeout(() => {
        try {
          if (command === "ibkr_read_snapshot") resolve(snapshot());
          else if (command === "ibkr_execute_plan") resolve(execute(args));
          else reject(`Command ${command} is not available in this build`);
        } catch (error) {
          reject(String(error));
        } finally {
          ibkr.inFlight -= 1;
        }
      }, 300),
    );
  };
}

const ibkrCalls = (page) => page.evaluate(() => window.__fakeHost.calls.filter((call) => call.command.startsWith("ibkr_")).map((call) => ({ command: call.command, args: call.args })));

for (const locale of ["en", "zh-CN"]) {
  test(`at 10:05 New York two due strategies run once through one serial IBKR queue (${locale})`, async () => {
    const session = await service.control("token", { user });
    const context = await browser.newContext();
    await seedWorkspace(context, {
      ownerUserId: user.id,
      locale,
      theme: "dark",
      brokerType: "ibkr",
      allocations: ["fake-income", "fake-momentum"].map((strategyId) => ({
        strategyId,
        brokerType: "ibkr",
        allocationPercent: 50,
        enabled: true,
        automationEnabled: true,
        executionSession: "regular",
        executionTiming: "fixed",
        scheduledTime: "10:05",
      })),
      accountHashByBroker: { ibkr: "acct_auto_paper" },
      // Friday's boundaries were handled: today's 10:05 is the next one.
      lastActivationBoundaryByBroker: { ibkr: { "fake-income": "2026-02-27T15:05:00.000Z", "fake-momentum": "2026-02-27T15:05:00.000Z" } },
    });
    await installFakeBridge(context, {
      load_desktop_session: { value: JSON.stringify(session) },
      write_execution_audit_snapshot: { value: null },
      update_background_status: { value: null },
      show_desktop_notification: { value: true },
    });
    await context.addInitScript(installIbkrHost);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    // The page and the service share one clock, a few seconds before the boundary; it runs on by itself.
    await page.clock.install({ time: startsAt });
    await service.control("clock", { offsetSeconds: (startsAt - Date.now()) / 1000 });
    await page.goto(server.url);
    await page.locator(".app-shell[data-restored=true]").waitFor();

    await page.waitForFunction(() => window.__fakeHost.ibkr.executes.length > 0, null, { timeout: 60_000 });
    // The rest of the day's first hours: nothing more is sent.
    await page.clock.runFor(15 * 60_000);

    const calls = await ibkrCalls(page);
    const executes = calls.filter((call) => call.command === "ibkr_execute_plan");
    assert.equal(executes.length, 1);
    const executeAt = calls.findIndex((call) => call.command === "ibkr_execute_plan");
    // The preparation's fresh read is the last read before the execute call, asking for the run's
    // symbols (a reconciliation lookup of the stored intent may queue in between).
    const lastRead = calls.slice(0, executeAt).findLast((call) => call.command === "ibkr_read_snapshot");
    assert.deepEqual(lastRead.args, { host: "127.0.0.1", port: 4002, clientId: 92, account: null, quoteSymbols: ["SPY", "TLT"] });
    assert.deepEqual(
      calls.slice(calls.indexOf(lastRead) + 1, executeAt).map((call) => call.command),
      calls.slice(calls.indexOf(lastRead) + 1, executeAt).map(() => "ibkr_reconcile_orders"),
    );
    const ibkr = await page.evaluate(() => ({ maxInFlight: window.__fakeHost.ibkr.maxInFlight, executes: window.__fakeHost.ibkr.executes }));
    assert.equal(ibkr.maxInFlight, 1, "IBKR calls overlapped");

    const [{ request, storedIntent }] = ibkr.executes;
    assert.deepEqual(Object.keys(request), requestKeys);
    assert.deepEqual(storedIntent, { id: request.intentId, status: "planned" });
    assert.equal(request.localAccountHash, "acct_auto_paper");
    assert.deepEqual(request.executionStrategyIds, ["fake-income", "fake-momentum"]);
    assert.deepEqual(request.executionSymbols, ["SPY", "TLT"]);
    assert.equal(request.executionSession, "regular");
    const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");
    assert.equal(request.signedStrategies.length, 2);
    for (const signed of [...request.signedStrategies, ...request.signedAuthorizations]) {
      assert.equal(sha256(signed.payload), signed.payloadHash);
      assert.equal(signed.signatureAlgorithm, "Ed25519");
      assert.equal(signed.signatureKeyId, keyId);
    }
    assert.deepEqual(
      request.signedStrategies.map((signed) => [JSON.parse(signed.payload).strategy_id, signed.allocationPercent]),
      [
        ["fake-income", 50],
        ["fake-momentum", 50],
      ],
    );
    assert.equal(request.signedAuthorizations.length, 1);
    assert.equal(JSON.parse(request.signedAuthorizations[0].payload).account_hash, "acct_auto_paper");

    // The due refresh asked for both strategies as of the boundary, within its five minutes.
    const requests = await service.control("requests");
    const due = requests.filter((entry) => entry.path === "/api/desktop/v1/execution-context").map((entry) => JSON.parse(entry.body)).find((body) => body.strategies[0].mode === "as_of");
    assert.deepEqual(due.strategies, [
      { asOf: boundary, mode: "as_of", signalPreference: "completed", strategyId: "fake-income" },
      { asOf: boundary, mode: "as_of", signalPreference: "completed", strategyId: "fake-momentum" },
    ]);

    const stored = await storedWorkspace(page);
    const intent = stored.intents.find((candidate) => candidate.id === request.intentId);
    assert.equal(intent.status, "filled");
    const outcome = stored.automaticRunOutcomes.find((candidate) => candidate.id === `ibkr:fake-income@${boundary}|fake-momentum@${boundary}`);
    assert.equal(outcome.status, "submitted");
    const count = intent.children.length;
    assert.equal(
      outcome.message,
      locale === "en"
        ? `Submitted for broker execution: IBKR created ${count} order(s); Filled ${count} order(s)`
        : `已提交券商执行：IBKR 已创建 ${count} 笔订单；Filled ${count} order(s)`,
    );
    assert.deepEqual(errors, []);
    await context.close();
  });
}
