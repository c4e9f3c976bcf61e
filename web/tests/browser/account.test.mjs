// The engine's account plumbing in the page inside the (fake) desktop app, against the fake web
// service signing with the test key: sign-in refreshes and adopts the signal, IBKR connects by
// itself, the background refresh shows the account's cash and positions as they change, and missing
// quotes raise the quote-recovery banner with its retry rhythm.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { buildPage, installFakeBridge, launchBrowser, seedWorkspace, servePage, startFakeService } from "./helpers.mjs";

// The test key pair: its secret half lives only in the tests, the page build trusts its public half.
const testKeyHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const testKeys = JSON.stringify({ "signals-test-202601": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=" });

let service;
let server;
let browser;

before(async () => {
  service = await startFakeService(["--signing-key-hex", testKeyHex]);
  server = await servePage(buildPage(service.origin, testKeys), service.origin);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  service?.stop();
});

function snapshot({ cash, spy, tltQuote = true, issue = null }) {
  const at = new Date().toISOString();
  const quote = (symbol, price) => ({ symbol, price, bid: null, ask: null, last: price, marketDataType: "realtime", asOf: at });
  return {
    brokerType: "ibkr",
    accountAlias: "IBKR Gateway Paper",
    localAccountHash: "acct_browser_paper",
    accountEnvironment: "paper",
    currency: "USD",
    netLiquidation: cash + spy * 600 + 20 * 90,
    totalCashValue: cash,
    availableCash: cash,
    positions: [
      { symbol: "SPY", quantity: spy, averageCost: 550 },
      { symbol: "TLT", quantity: 20, averageCost: 88 },
    ],
    openOrders: [],
    openOrdersUnknown: false,
    quotes: tltQuote ? [quote("SPY", 600), quote("TLT", 90)] : [quote("SPY", 600)],
    quoteIssues: issue ? [{ symbol: "TLT", message: issue }] : [],
    marketClock: { market: "US", isOpen: true, session: "regular" },
    fetchedAt: at,
  };
}

const readsOf = (page) =>
  page.evaluate(() => window.__fakeHost.calls.filter((call) => call.command === "ibkr_read_snapshot").map((call) => call.args));

const answerReads = (page, value) => page.evaluate((answer) => (window.__fakeHost.responses.ibkr_read_snapshot = { value: answer }), value);

test("inside the app: sign-in connects IBKR, the account refreshes, and missing quotes raise the recovery banner", async () => {
  const session = await service.control("token", { user: { id: "u-acct", email: "trader@example.test" } });
  const stored = {
    ownerUserId: "u-acct",
    locale: "en",
    theme: "dark",
    brokerType: "ibkr",
    allocations: [{ strategyId: "fake-momentum", strategyName: "Fake Momentum", brokerType: "ibkr", allocationPercent: 60, enabled: true, automationEnabled: false, scheduledTime: "10:05" }],
    accountHashByBroker: { ibkr: "acct_browser_paper" },
  };
  const context = await browser.newContext();
  await seedWorkspace(context, stored);
  await installFakeBridge(context, {
    load_desktop_session: { value: JSON.stringify(session) },
    write_execution_audit_snapshot: { value: null },
    update_background_status: { value: null },
    ibkr_read_snapshot: { value: snapshot({ cash: 40_000, spy: 10 }) },
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.clock.install();
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.locator(".status-line.good", { hasText: "trader@example.test" }).waitFor();

  // IBKR connects by itself, then reads again with the quote symbols of the adopted signal.
  await page.locator(".broker-tabs button.active", { hasText: "Connected" }).waitFor();
  await page.waitForFunction(() =>
    window.__fakeHost.calls.some((call) => call.command === "ibkr_read_snapshot" && call.args.quoteSymbols.join(",") === "SPY,TLT"),
  );
  const [first] = await readsOf(page);
  assert.deepEqual({ ...first, quoteSymbols: undefined }, { host: "127.0.0.1", port: 4002, clientId: 92, account: null, quoteSymbols: undefined });
  const contextRequest = (await service.control("requests")).find((request) => request.path === "/api/desktop/v1/execution-context");
  // A stored allocation with automation off loads as a paused automatic one: nothing is adopted, the
  // latest signal (SPY and TLT) is what the workspace quotes.
  assert.deepEqual(JSON.parse(contextRequest.body).strategies, [{ mode: "none", signalPreference: "completed", strategyId: "fake-momentum" }]);
  await page.waitForFunction(() =>
    JSON.parse(localStorage.getItem("zrk.production.localState.v1")).strategyRunLogs.some((entry) => entry.type === "signal_received" && entry.details.adopted === false),
  );

  // The account as read: cash (amounts shown) and positions (the holdings tab).
  await page.getByRole("button", { name: "Show amounts" }).click();
  const cash = page.locator(".account-rail .summary-row", { hasText: "Cash used for buys" });
  await cash.getByText("$40,000").waitFor();
  await page.getByRole("tab", { name: /Account positions/ }).click();
  const spyRow = page.locator(".ownership-table tbody tr", { hasText: "SPY" });
  await spyRow.locator(".ownership-quantity-column", { hasText: /^10$/ }).waitFor();

  // A minute later the background refresh reads the account again and shows what changed.
  await answerReads(page, snapshot({ cash: 34_000, spy: 20 }));
  const before = (await readsOf(page)).length;
  await page.clock.runFor(60_000);
  await page.waitForFunction((count) => window.__fakeHost.calls.filter((call) => call.command === "ibkr_read_snapshot").length > count, before);
  await cash.getByText("$34,000").waitFor();
  await spyRow.locator(".ownership-quantity-column", { hasText: /^20$/ }).waitFor();

  // TLT's quote goes missing: the next read raises the banner; retries follow after 2 and 5 s, and the
  // third read without it turns the recovery to degraded.
  await answerReads(page, snapshot({ cash: 34_000, spy: 20, tltQuote: false, issue: "No market data permissions for TLT" }));
  await page.clock.runFor(60_000);
  const banner = page.locator(".quote-recovery-banner");
  await banner.waitFor();
  assert.match(await banner.textContent(), /TLT/);
  const missingFrom = (await readsOf(page)).length;
  await page.clock.runFor(2_000);
  await page.waitForFunction((count) => window.__fakeHost.calls.filter((call) => call.command === "ibkr_read_snapshot").length > count, missingFrom);
  await page.clock.runFor(5_000);
  await page.waitForFunction((count) => window.__fakeHost.calls.filter((call) => call.command === "ibkr_read_snapshot").length > count + 1, missingFrom);
  const workspace = JSON.parse(await page.evaluate(() => localStorage.getItem("zrk.production.localState.v1")));
  assert.deepEqual(
    workspace.strategyRunLogs
      .filter((entry) => entry.type.startsWith("quote_recovery"))
      .map((entry) => [entry.strategyId, entry.type])
      .reverse(),
    [
      ["fake-momentum", "quote_recovery_started"],
      ["fake-momentum", "quote_recovery_degraded"],
    ],
  );
  assert.deepEqual(
    workspace.auditEvents
      .filter((event) => event.message.startsWith("TLT"))
      .map((event) => event.message)
      .reverse(),
    ["TLT quotes are temporarily unavailable; retrying automatically", "TLT quotes remain unavailable; retries continue and no order will be submitted without quotes"],
  );

  // The quote comes back: the banner goes.
  await answerReads(page, snapshot({ cash: 34_000, spy: 20 }));
  await page.clock.runFor(15_000);
  await banner.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});
