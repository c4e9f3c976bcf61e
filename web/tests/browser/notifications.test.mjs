// Desktop notifications of the page inside the fake desktop app: the run log stored at start stays
// quiet; a new entry of a notifying kind (quotes that stay missing) is sent once through the host's
// notification command, in the page's language; entries of other kinds send nothing.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { demoDist, installFakeBridge, launchBrowser, seedWorkspace, servePage } from "./helpers.mjs";

let browser;
let server;

before(async () => {
  server = await servePage(demoDist());
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const startedAt = Date.parse("2026-03-03T15:00:00Z");

function snapshotWithoutQuotes() {
  return {
    brokerType: "ibkr",
    accountAlias: "IBKR Paper",
    localAccountHash: "hash_ibkr",
    accountEnvironment: "paper",
    currency: "USD",
    netLiquidation: 100000,
    totalCashValue: 50000,
    positions: [],
    openOrders: [],
    openOrdersUnknown: false,
    quotes: [],
    quoteIssues: [],
    marketClock: { market: "US", isOpen: true, session: "regular" },
    fetchedAt: new Date(startedAt).toISOString(),
  };
}

const oldFailure = {
  id: "strategy_log_old_failure",
  strategyId: "demo-etf-momentum",
  brokerType: "ibkr",
  at: "2026-03-02T15:00:00.000Z",
  type: "execution_failed",
  level: "error",
  details: { message: "Gateway closed the connection" },
};

async function open(locale) {
  const context = await browser.newContext();
  await installFakeBridge(context, {
    load_desktop_session: { value: null },
    update_background_status: { value: null },
    write_execution_audit_snapshot: { value: null },
    ibkr_read_snapshot: { value: snapshotWithoutQuotes() },
    show_desktop_notification: { value: true },
  });
  await seedWorkspace(context, {
    locale,
    allocations: [
      {
        strategyId: "demo-etf-momentum",
        strategyName: "ETF Momentum Rotation",
        brokerType: "ibkr",
        allocationPercent: 50,
        enabled: true,
        automationEnabled: false,
        executionSession: "regular",
        executionTiming: "fixed",
        scheduledTime: "10:05",
      },
    ],
    strategyRunLogs: [oldFailure],
  });
  const page = await context.newPage();
  await page.clock.install({ time: startedAt });
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  return { context, page };
}

const sent = (page) => page.evaluate(() => (window.__fakeHost?.calls ?? []).filter((call) => call.command === "show_desktop_notification").map((call) => call.args));
const runLogTypes = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).strategyRunLogs.map((entry) => entry.type));

test("only a new entry of a notifying kind is sent, once, and nothing stored before start", async () => {
  const { context, page } = await open("en");
  // The quote retries run at 2, 5, 15 and 30 seconds; after them the quotes count as degraded.
  for (let step = 0; step < 12; step += 1) await page.clock.runFor(5_000);
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).strategyRunLogs.some((entry) => entry.type === "quote_recovery_degraded"));
  const types = await runLogTypes(page);
  assert.ok(types.includes("quote_recovery_started"), "a non-notifying entry was written too");
  await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === "show_desktop_notification"));
  const notifications = await sent(page);
  const degraded = types.filter((type) => type === "quote_recovery_degraded").length;
  assert.equal(notifications.length, degraded);
  assert.equal(notifications[0].title, "Kestrova · Quote failure");
  assert.match(notifications[0].body, /^DEMO-ETF-MOMENTUM · /);
  assert.ok(!notifications.some((note) => note.body.includes("Gateway closed the connection")), "the stored entry stays quiet");

  // Switching the language repeats nothing.
  await page.getByRole("button", { name: "简中" }).click();
  await page.clock.runFor(1_000);
  assert.equal((await sent(page)).length, notifications.length);
  await context.close();
});
