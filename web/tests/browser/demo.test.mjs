// The demo build (no service origin) in Chromium: it boots signed in as the demo user, moves
// between the six views, switches language and theme, and keeps them across a reload.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { demoDist, eventually, installFakeBridge, launchBrowser, servePage, storedWorkspace } from "./helpers.mjs";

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

async function openPage(context) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy|Refused/.test(message.text())) errors.push(message.text());
  });
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  return { page, errors };
}

test("a fresh demo page starts in Chinese, dark, on the workspace, signed in as the demo user", async () => {
  const context = await browser.newContext();
  const { page, errors } = await openPage(context);
  await page.locator(".status-line.good", { hasText: "demo@kestrova.local" }).waitFor();
  assert.equal(await page.locator("h1").textContent(), "组合执行");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.equal(await page.locator(".status-line", { hasText: "模拟 API" }).count(), 1);
  assert.equal(await page.locator(".sidebar-action.sign-in").count(), 0, "demo mode has no sign-in button");
  assert.equal(await page.locator(".app-shell.sidebar-collapsed").count(), 0);
  assert.equal(await page.locator(".brand-mark").evaluate((image) => image.naturalWidth), 512);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the demo build inside the desktop app stays signed in while host commands are missing", async () => {
  const context = await browser.newContext();
  await installFakeBridge(context, {});
  const { page, errors } = await openPage(context);
  await page.locator(".status-line.good", { hasText: "demo@kestrova.local" }).waitFor();
  const calls = await page.evaluate(() => window.__fakeHost.calls.map((call) => call.command));
  assert.ok(calls.includes("load_desktop_session"));
  assert.ok(calls.includes("update_background_status"));
  assert.deepEqual(errors, []);
  await context.close();
});

test("in a plain browser IBKR connects to the simulated paper account and Longbridge stays off", async () => {
  const context = await browser.newContext();
  const { page, errors } = await openPage(context);
  await page.locator(".broker-tabs button.active", { hasText: "已连接" }).waitFor();
  await page.waitForFunction(() =>
    JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}").auditEvents?.some((event) => event.message === "Connected to local IBKR paper snapshot"),
  );
  const workspace = await storedWorkspace(page);
  assert.equal(workspace.accountHashByBroker.ibkr, "acct_hash_ibkr_demo");
  assert.equal(await page.locator(".broker-tabs button", { hasText: "Longbridge" }).locator("small").textContent(), "未连接");
  assert.deepEqual(errors, []);
  await context.close();
});

test("navigation reaches all six views and every one shows its title", async () => {
  const context = await browser.newContext();
  const { page } = await openPage(context);
  await page.getByRole("button", { name: "EN" }).click();
  const views = [
    ["Strategy Catalog", "Strategy catalog", "catalog"],
    ["Portfolio Simulator", "Strategy portfolio simulation", "simulation"],
    ["Brokers", "Broker settings", "brokers"],
    ["Risk Settings", "Local risk", "risk"],
    ["Workspace", "Portfolio execution", "workspace"],
  ];
  for (const [nav, title, id] of views) {
    await page.locator(".nav-list").getByRole("button", { name: nav, exact: true }).click();
    // Views other than the workspace load on first show.
    await page.locator(`[data-view=${id}]`).waitFor();
    assert.equal(await page.locator("h1").textContent(), title);
    assert.equal(await page.locator(`[data-view=${id}]`).count(), 1);
    assert.equal(await page.locator(".nav-item.active").getAttribute("aria-label"), nav);
    assert.equal(await page.locator(".broker-tabs").count(), id === "simulation" ? 0 : 1);
  }
  await page.locator(".sidebar-action.support").click();
  await page.locator("[data-view=audit]").waitFor();
  assert.equal(await page.locator("h1").textContent(), "Support and diagnostics");
  assert.equal(await page.locator(".sidebar-action.support.active").count(), 1);
  assert.equal(await page.locator(".nav-item.active").count(), 0);
  await context.close();
});

test("language and theme switch at once, are stored, and survive a reload; the view does not", async () => {
  const context = await browser.newContext();
  const { page } = await openPage(context);
  await page.getByRole("button", { name: "EN" }).click();
  await page.getByRole("button", { name: "Day theme" }).click();
  await eventually(() => page.evaluate(() => document.documentElement.dataset.theme), "light");
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, "rgb(243, 246, 244)");
  await eventually(() => page.locator(".brand-copy span").textContent(), "Execution Terminal");
  await page.locator(".nav-list").getByRole("button", { name: "Risk Settings" }).click();
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}").theme === "light");
  const stored = await storedWorkspace(page);
  assert.equal(stored.locale, "en");

  await page.reload();
  await page.locator(".app-shell[data-restored=true]").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  assert.equal(await page.locator("h1").textContent(), "Portfolio execution");
  await page.getByRole("button", { name: "简中" }).click();
  await page.getByRole("button", { name: "夜色主题" }).click();
  await eventually(() => page.locator("h1").textContent(), "组合执行");
  await eventually(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(9, 13, 14)");
  await context.close();
});

test("the sidebar collapse is remembered", async () => {
  const context = await browser.newContext();
  const { page } = await openPage(context);
  await page.getByRole("button", { name: "收起侧栏" }).click();
  await eventually(() => page.locator(".app-shell.sidebar-collapsed").count(), 1);
  await eventually(() => page.evaluate(() => localStorage.getItem("zrk.production.sidebar.collapsed")), "true");
  await page.reload();
  await page.locator(".app-shell.sidebar-collapsed").waitFor();
  await page.getByRole("button", { name: "展开侧栏" }).click();
  await eventually(() => page.evaluate(() => localStorage.getItem("zrk.production.sidebar.collapsed")), "false");
  await context.close();
});

test("at 861 pixels the sidebar can still collapse; at 860 it is a strip without toggle, context or footer", async () => {
  const context = await browser.newContext({ viewport: { width: 861, height: 700 } });
  const { page } = await openPage(context);
  assert.equal(await page.locator(".sidebar-toggle").isVisible(), true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflowY), "hidden");
  await page.locator(".sidebar-toggle").click();
  // The column width animates; it settles at 68 pixels.
  await page.waitForFunction(() => document.querySelector(".sidebar").getBoundingClientRect().width === 68);

  await page.setViewportSize({ width: 860, height: 700 });
  assert.equal(await page.locator(".sidebar-toggle").isVisible(), false);
  assert.equal(await page.locator(".sidebar-context").isVisible(), false);
  assert.equal(await page.locator(".sidebar-footer").isVisible(), false);
  const strip = await page.locator(".sidebar").evaluate((element) => element.getBoundingClientRect());
  assert.equal(strip.width, 860);
  assert.equal(strip.height, 57);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflowY), "auto");
  await context.close();
});
