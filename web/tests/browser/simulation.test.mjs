// The portfolio simulation in Chromium: the composer's weight rules, the results and their charts,
// the window presets and drags, a missing curve, and applying the mix (queued for a broker that is
// not connected yet; refused while signed out).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { buildPage, demoDist, eventually, launchBrowser, seedWorkspace, servePage, startFakeService, storedWorkspace } from "./helpers.mjs";

let browser;
let demo;
let service;
let remote;

before(async () => {
  service = await startFakeService([]);
  [demo, remote] = await Promise.all([servePage(demoDist()), servePage(buildPage(service.origin), service.origin)]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await demo?.close();
  await remote?.close();
  service?.stop();
});

async function openSimulation(server, locale = "en", viewport = { width: 1280, height: 900 }, stored = {}) {
  const context = await browser.newContext({ viewport });
  await seedWorkspace(context, { locale, ...stored });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.locator(".nav-list .nav-item").nth(2).click();
  await page.locator("[data-view=simulation]").waitFor();
  return { context, page, errors };
}

const weights = (page) =>
  page.locator(".simulation-strategy-row").evaluateAll((rows) =>
    rows.map((row) => [row.querySelector("strong").textContent, row.querySelector("input").value, row.querySelector("input").disabled]),
  );

test("the mix starts 50/30/20 over the first three strategies and shows its results", async () => {
  const { context, page, errors } = await openSimulation(demo);
  await page.locator(".simulation-metric").first().waitFor();
  assert.deepEqual(await weights(page), [
    ["Dividend Quality Rotation", "50", false],
    ["ETF Momentum Rotation", "30", false],
    ["Tech Trend Research", "20", false],
  ]);
  assert.equal(await page.locator(".simulation-weight-orb strong").textContent(), "100%");
  assert.deepEqual(await page.locator(".simulation-metric span").allTextContents(), ["Cumulative return", "Annualized return", "Maximum drawdown", "Latest day"]);
  for (const text of await page.locator(".simulation-metric strong").allTextContents()) assert.match(text, /^[+-]?\d+\.\d\d%$/);
  assert.equal(await page.locator(".simulation-metric.negative span").nth(0).textContent(), "Maximum drawdown");
  assert.equal(await page.locator("svg[aria-label='Simulated portfolio return curve'] .simulation-line-path").count(), 1);
  assert.equal(await page.locator(".simulation-mix-list li").count(), 3, "no cash row at 100 %");
  assert.equal(await page.locator(".simulation-window-presets button[aria-pressed=true]").textContent(), "All");
  assert.deepEqual(errors, []);
  await context.close();
});

test("equal weight, toggles, clear and an overweight mix follow the composer's rules", async () => {
  const { context, page } = await openSimulation(demo);
  await page.getByRole("button", { name: "Equal weight" }).click();
  await eventually(async () => (await weights(page)).map((row) => row[1]), ["33.3", "33.3", "33.4"]);

  await page.getByRole("button", { name: "Remove ETF Momentum Rotation" }).click();
  await eventually(async () => (await weights(page)).map((row) => row.slice(1)), [["33.3", false], ["0", true], ["33.4", false]]);
  assert.equal(await page.locator(".simulation-cash-row strong").first().textContent(), "33.3%");
  await page.locator(".simulation-mix-list li.simulation-cash-row").waitFor();
  assert.match(await page.locator(".simulation-mix-list li.simulation-cash-row").textContent(), /Simulation cash0% return33\.3%0\.00%/);
  // The others hold 66.7 %: a new one gets min(25, max(10, 33.3)).
  await page.getByRole("button", { name: "Add ETF Momentum Rotation" }).click();
  await eventually(async () => (await weights(page))[1][1], "25");

  await page.locator(".simulation-strategy-row[data-strategy] input").nth(1).fill("80");
  await page.locator(".simulation-state", { hasText: "Reduce allocation to 100% or less before calculating." }).waitFor();
  assert.equal(await page.locator(".simulation-weight-orb.invalid").count(), 1);
  assert.equal(await page.locator(".simulation-apply-button").isDisabled(), true);

  await page.getByRole("button", { name: "Clear" }).click();
  await page.locator(".simulation-state", { hasText: "Select at least one strategy to build a simulation." }).waitFor();
  assert.equal(await page.locator(".simulation-weight-orb strong").textContent(), "0%");

  await page.getByRole("searchbox", { name: "Search strategies" }).fill("  DIVIDEND ");
  await eventually(async () => (await weights(page)).map((row) => row[0]), ["Dividend Quality Rotation"]);
  await page.getByRole("button", { name: "Add Dividend Quality Rotation" }).click();
  await page.getByRole("searchbox", { name: "Search strategies" }).fill("");
  await eventually(async () => (await weights(page)).map((row) => row[1]), ["25", "0", "0"], "the search changes no selection");
  await page.locator(".simulation-metric").first().waitFor();
  await context.close();
});

test("presets and drags move the window; the charts follow it", async () => {
  const { context, page } = await openSimulation(demo);
  const sessionsText = () => page.locator(".simulation-window-title small").textContent();
  await page.locator(".simulation-window-overview").waitFor();
  const all = await sessionsText();
  await page.getByRole("button", { name: "1Y", exact: true }).click();
  await eventually(() => page.locator(".simulation-window-presets button[aria-pressed=true]").textContent(), "1Y");
  const year = await sessionsText();
  assert.notEqual(year, all);
  const yearSessions = Number(/(\d+)/.exec(year)[1]);
  assert.ok(yearSessions > 240 && yearSessions < 270, `one year holds about 252 sessions, got ${yearSessions}`);

  // Dragging the start handle to the far right stops at the minimum span and clears the preset.
  const handle = page.getByRole("button", { name: "Adjust start date" });
  const strip = await page.locator(".simulation-window-overview").boundingBox();
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(strip.x + strip.width + 40, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
  await eventually(() => page.locator(".simulation-window-presets button[aria-pressed=true]").count(), 0);
  await eventually(sessionsText, "· 9 sessions");
  await eventually(() => page.locator(".simulation-return-bars rect").count(), 8);

  // The keyboard moves an edge too.
  await page.getByRole("button", { name: "Adjust start date" }).focus();
  await page.keyboard.press("ArrowLeft");
  await eventually(sessionsText, "· 10 sessions");

  // Hovering the return curve moves the shared point; leaving puts it back on the last one.
  const chart = await page.locator("svg[aria-label='Simulated portfolio return curve']").boundingBox();
  const tooltip = page.locator(".simulation-chart-tooltip span");
  const lastLabel = await tooltip.textContent();
  await page.mouse.move(chart.x + chart.width * 0.08, chart.y + chart.height / 2);
  await eventually(() => tooltip.textContent(), (label) => label !== lastLabel, "the hovered point is shown");
  await page.mouse.move(chart.x + chart.width + 200, chart.y - 50);
  await eventually(() => tooltip.textContent(), lastLabel);

  await page.getByRole("button", { name: "All", exact: true }).click();
  await eventually(sessionsText, all);
  await context.close();
});

test("with the IBKR account loaded the mix replaces the IBKR workspace at once, paused, and no order is sent", async () => {
  const { context, page } = await openSimulation(demo, "zh-CN");
  await page.locator(".simulation-metric").first().waitFor();
  // The demo connects the simulated IBKR paper account on its own; the button then applies at once.
  await page.locator(".simulation-apply-button small", { hasText: "替换 IBKR 工作台策略 · 自动执行保持关闭" }).waitFor();
  assert.equal(await page.locator(".simulation-apply-safety").textContent(), "仅更新工作台配置，不会提交券商订单。");
  await page.locator(".simulation-apply-button").click();
  await eventually(() => page.locator("h1").textContent(), "组合执行");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).allocations.length === 3);
  const stored = await storedWorkspace(page);
  assert.deepEqual(
    stored.allocations.map((a) => [a.strategyName, a.allocationPercent, a.brokerType, a.paused, a.automationEnabled]),
    [
      ["Dividend Quality Rotation", 50, "ibkr", true, true],
      ["ETF Momentum Rotation", 30, "ibkr", true, true],
      ["Tech Trend Research", 20, "ibkr", true, true],
    ],
  );
  assert.equal(stored.auditEvents[0].message, "已将模拟组合应用到 IBKR 工作台；自动执行保持关闭，未提交券商订单");
  assert.deepEqual(
    stored.strategyRunLogs.filter((entry) => entry.details.source === "portfolio_simulation").map((entry) => [entry.type, entry.details.source, entry.details.automaticExecution]),
    [
      ["strategy_added", "portfolio_simulation", false],
      ["strategy_added", "portfolio_simulation", false],
      ["strategy_added", "portfolio_simulation", false],
    ],
  );
  await context.close();
});

test("with no broker connected the mix waits for the active broker and the broker settings open", async () => {
  const { context, page } = await openSimulation(demo, "en", undefined, { brokerType: "longbridge" });
  await page.locator(".simulation-metric").first().waitFor();
  assert.equal(await page.locator(".simulation-apply-button small").textContent(), "Open broker settings; apply automatically after Longbridge connects.");
  await page.locator(".simulation-apply-button").click();
  await eventually(() => page.locator("h1").textContent(), "Broker settings");
  await page.waitForFunction(() =>
    JSON.parse(localStorage.getItem("zrk.production.localState.v1")).auditEvents.some(
      (event) => event.message === "Portfolio saved for application after Longbridge connects and loads its account",
    ),
  );
  assert.equal((await storedWorkspace(page)).allocations.length, 0, "nothing is applied before the account is ready");
  await context.close();
});

test("signed out, the mix cannot be applied; a missing curve hides the results until it loads", async () => {
  await service.control("reset", {});
  // Not the catalog's first strategy: the catalog loads its selected strategy's research at start,
  // whatever view is shown, and would take a scripted answer meant for the simulation.
  await service.control("script", { path: "/api/strategies/fake-momentum/series", responses: [{ status: 404, json: { error: "Research withdrawn" } }] });
  const { context, page } = await openSimulation(remote);
  await page.locator(".simulation-state", { hasText: "Some historical curves are unavailable." }).waitFor();
  assert.equal(await page.locator(".simulation-apply-button").isDisabled(), true);
  assert.equal(await page.locator(".simulation-apply-safety.blocked").textContent(), "Sign in to Kestrova before applying this portfolio.");
  await page.getByRole("button", { name: "Refresh selected curves" }).click();
  await page.locator(".simulation-metric").first().waitFor();
  // The fake's curves share two dates: one session.
  assert.equal(await page.locator(".simulation-chart-foot span").nth(1).textContent(), "1 sessions");
  assert.equal(await page.locator(".simulation-apply-button").isDisabled(), true, "still signed out");
  await context.close();
});
