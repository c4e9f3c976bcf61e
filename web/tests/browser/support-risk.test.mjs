// The support page and the local risk page of the demo build in Chromium: audit search, severity
// filter, day groups, the export file and the confirmed clearing of records; the risk limits with
// their bounds and the grouping of the preflight checks.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { demoDist, eventually, installFakeBridge, launchBrowser, seedWorkspace, servePage, storedWorkspace } from "./helpers.mjs";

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

const hour = 3_600_000;
const levels = ["info", "warn", "error"];

/** A stored workspace with `count` audit events three hours apart (newest first) and a few intents. */
function seed(count, locale = "en") {
  const now = Date.now();
  const auditEvents = Array.from({ length: count }, (_, index) => ({
    id: `audit_seed_${index}`,
    at: new Date(now - index * 3 * hour).toISOString(),
    level: levels[index % 3],
    message: `${index % 2 ? "Order spy filled" : "Refreshed QQQ quotes"} #${index}`,
  }));
  const intents = [
    { schemaVersion: 4, id: "intent_filled", status: "filled", signalId: "sig_1", localAccountHash: "acct_a", children: [] },
    { schemaVersion: 4, id: "intent_open", status: "submitted", signalId: "sig_2", localAccountHash: "acct_a", children: [] },
    { schemaVersion: 4, id: "intent_loose", status: "planned", signalId: "sig_3", children: [] },
  ];
  return { locale, auditEvents, intents };
}

async function openWith(workspace, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  await seedWorkspace(context, workspace);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  return { context, page, errors };
}

test("support lists the newest 100 of 250 events by day, and search and filter narrow them", async () => {
  const { context, page, errors } = await openWith(seed(250));
  await page.locator(".sidebar-action.support").click();
  await page.locator("[data-view=audit]").waitFor();
  assert.equal(await page.locator(".audit-display-note").textContent(), "Grouped by day. Showing the latest 100 matching events; exports include all 250.");
  assert.equal(await page.locator(".audit-row").count(), 100);
  // Without filtering only the newest day is open.
  assert.equal(await page.locator(".audit-day-group[open]").count(), 1);
  assert.equal(await page.locator(".audit-day-group").first().getAttribute("open"), "");

  await page.getByRole("searchbox", { name: "Search audit events" }).fill("  SPY ");
  await eventually(
    () => page.locator(".audit-row strong").allTextContents(),
    (shown) => shown.length > 0 && shown.every((text) => text.toLowerCase().includes("spy")),
  );
  assert.equal(await page.locator(".audit-day-group[open]").count(), await page.locator(".audit-day-group").count());

  await page.getByRole("searchbox", { name: "Search audit events" }).fill("");
  await page.getByRole("combobox", { name: "Filter severity" }).selectOption("warn");
  const rows = page.locator(".audit-row");
  await eventually(() => rows.count(), 83);
  assert.equal(await page.locator(".audit-row:not(.warn)").count(), 0);
  assert.equal(await page.locator(".audit-day-group:not([open])").count(), 0, "filtering opens every day");

  await page.getByRole("searchbox", { name: "Search audit events" }).fill("nothing like this");
  await eventually(() => page.locator(".empty-state", { hasText: "No matching events" }).count(), 1);
  assert.match(await page.locator(".audit-display-note").textContent(), /latest 0 matching events; exports include all 250/);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the export downloads every event and intent as kestrova-diagnostics-<UTC date>.json", async () => {
  const workspace = seed(250);
  const { context, page } = await openWith(workspace);
  await page.locator(".sidebar-action.support").click();
  await page.locator("[data-view=audit]").waitFor();
  const before = new Date().toISOString().slice(0, 10);
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export report" }).click()]);
  const afterDate = new Date().toISOString().slice(0, 10);
  assert.ok([`kestrova-diagnostics-${before}.json`, `kestrova-diagnostics-${afterDate}.json`].includes(download.suggestedFilename()));
  const body = JSON.parse(readFileSync(await download.path(), "utf8"));
  const stored = await storedWorkspace(page);
  assert.deepEqual(Object.keys(body), ["exportedAt", "events", "intents"]);
  assert.match(body.exportedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  // Every stored event (the demo's own lines included), unfiltered, in stored order, and every intent.
  assert.equal(body.events.length, 250);
  assert.deepEqual(body.events, stored.auditEvents);
  assert.ok(body.events.some((event) => event.id === workspace.auditEvents[1].id));
  assert.deepEqual(body.intents, stored.intents);
  assert.deepEqual(body.intents.map((intent) => intent.id), ["intent_filled", "intent_open", "intent_loose"]);
  await context.close();
});

test("inside the desktop app the support view says where the report was saved, or why it was not", async () => {
  const context = await browser.newContext();
  await installFakeBridge(context, { load_desktop_session: { value: null }, update_background_status: { value: null }, write_execution_audit_snapshot: { value: null } });
  await seedWorkspace(context, seed(3));
  const page = await context.newPage();
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.locator(".sidebar-action.support").click();
  await page.locator("[data-view=audit]").waitFor();
  const outcome = page.locator(".export-outcome");
  const finished = (payload) => page.evaluate((value) => window.__fakeHost.emit("zrk://download-finished", value), payload);
  const path = "/home/u/Downloads/kestrova-diagnostics-2026-03-01 (1).json";
  await page.getByRole("button", { name: "Export report" }).click();
  await finished({ saved: true, path, error: null, reason: null, folder: "/home/u/Downloads" });
  await page.getByRole("status").filter({ hasText: `Report saved to ${path}` }).waitFor();
  // A new export forgets the last outcome; a failure names its reason and the folder, in the page's language.
  await page.getByRole("button", { name: "Export report" }).click();
  await eventually(() => outcome.count(), 0);
  await page.getByRole("button", { name: "简中" }).click();
  await finished({ saved: false, path: null, error: "writing kestrova-diagnostics-2026-03-01.json: No space left on device", reason: "no_space", folder: "/home/u/Downloads" });
  await page.getByRole("alert").filter({ hasText: "诊断报告未能保存：/home/u/Downloads 所在磁盘空间不足。" }).waitFor();
  // Leaving the view stops listening.
  await page.locator(".nav-list .nav-item").nth(4).click();
  await page.locator("[data-view=risk]").waitFor();
  await page.waitForFunction(() => Object.keys(window.__fakeHost.handlers["zrk://download-finished"] ?? {}).length === 0);
  await context.close();
});

test("clearing records asks first; it keeps an account's unresolved intent and every audit event", async () => {
  const { context, page } = await openWith(seed(5, "zh-CN"));
  await page.locator(".sidebar-action.support").click();
  await page.locator("[data-view=audit]").waitFor();
  assert.equal(await page.locator(".intent-row").count(), 3);
  assert.match(await page.locator(".intent-row").first().textContent(), /intent_filled已成交 · sig_1/);

  await page.getByRole("button", { name: "清除已完成记录" }).click();
  const dialog = page.getByRole("alertdialog", { name: "清除已完成记录？" });
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await eventually(() => dialog.count(), 0);
  assert.equal(await page.locator(".intent-row").count(), 3, "cancelling clears nothing");

  const eventsBefore = (await storedWorkspace(page)).auditEvents.length;
  await page.getByRole("button", { name: "清除已完成记录" }).click();
  await dialog.getByRole("button", { name: "确认清除" }).click();
  await eventually(() => page.locator(".intent-row strong").allTextContents(), ["intent_open"]);
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).intents.length === 1);
  const stored = await storedWorkspace(page);
  assert.ok(stored.auditEvents.length > eventsBefore, "no audit event is removed");
  assert.deepEqual([stored.auditEvents[0].level, stored.auditEvents[0].message], ["warn", "已清除本地已完成执行记录"]);

  // An unresolved batch can be marked as resolved after a confirmation; the audit names who did it.
  await page.locator(".intent-row", { hasText: "intent_open" }).getByRole("button", { name: "标记为已处理" }).click();
  await page.getByRole("alertdialog", { name: "将 intent_open 标记为已处理？" }).getByRole("button", { name: "确认标记" }).click();
  await page.locator(".intent-row", { hasText: "状态已恢复 · sig_2" }).waitFor();
  assert.equal(await page.locator(".intent-row button").count(), 0);
  assert.equal(await page.locator(".intent-refusal").count(), 0, "no run is in progress: nothing refused");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).intents[0].status === "reconciled");
  assert.match((await storedWorkspace(page)).auditEvents[0].message, /^执行批次 intent_open 已由 demo@kestrova\.local 于 \S+ 标记为已处理$/);
  await context.close();
});

test("risk limits store values within their bounds and refuse others at the field, naming the bounds", async () => {
  const { context, page, errors } = await openWith({ locale: "en" });
  await page.locator(".nav-list").getByRole("button", { name: "Risk Settings" }).click();
  await page.locator("[data-view=risk]").waitFor();
  const field = (key) => page.locator(`.risk-limit-field[data-field=${key}] input`);
  const stored = async () => (await storedWorkspace(page)).riskLimits;
  assert.deepEqual(
    await page.locator(".risk-limit-field > span:first-child").allTextContents(),
    ["Max per strategy", "Single order", "Minimum rebalance", "Cash buffer", "Drift", "Limit band", "Child interval"],
  );
  assert.equal(await field("driftPercent").getAttribute("step"), "0.25");
  assert.equal(await field("maxSingleOrderNotional").getAttribute("max"), null);

  await field("maxAllocationPercent").fill("150");
  await page.getByRole("alert").filter({ hasText: "Not saved: enter a value from 1% to 100%." }).waitFor();
  assert.equal(await field("maxAllocationPercent").getAttribute("aria-invalid"), "true");
  await field("maxAllocationPercent").fill("60");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).riskLimits.maxAllocationPercent === 60);
  assert.equal(await page.getByRole("alert").count(), 0);

  await field("maxSingleOrderNotional").fill("");
  await page.getByRole("alert").filter({ hasText: "Not saved: enter $1,000 or more." }).waitFor();
  await field("limitPriceBandPercent").fill("50");
  await page.getByRole("alert").filter({ hasText: "from 0.1% to 5%" }).waitFor();
  await field("childOrderIntervalSeconds").fill("12");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).riskLimits.childOrderIntervalSeconds === 12);
  const limits = await stored();
  assert.equal(limits.maxSingleOrderNotional, 15000, "an emptied field stores nothing");
  assert.equal(limits.limitPriceBandPercent, 0.3);

  await page.getByRole("button", { name: "Set strategy cap to 100%" }).click();
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).riskLimits.maxAllocationPercent === 100);
  assert.equal(await field("maxAllocationPercent").inputValue(), "100");
  assert.equal((await stored()).childOrderIntervalSeconds, 12, "the cap button changes only the cap");
  assert.deepEqual(errors, []);
  await context.close();
});

test("the checks split into blocking, checked again before execution, and passed; Chinese texts follow the language", async () => {
  const { context, page } = await openWith({ locale: "zh-CN" });
  await page.locator(".nav-list").getByRole("button", { name: "风控设置" }).click();
  await page.locator("[data-view=risk]").waitFor();
  // Demo: signed in, the simulated IBKR paper account connected, no strategy deployed.
  await page.locator(".broker-tabs .broker-status-dot.online").first().waitFor();
  const ids = (locator) => locator.evaluateAll((rows) => rows.map((row) => row.dataset.gate));
  const blocking = await ids(page.locator(".gate-list:not(.compact) > .gate-row"));
  assert.deepEqual(blocking, ["strategy", "allocation"]);
  assert.equal(await page.locator(".gate-row[data-gate=allocation] strong").textContent(), "资金比例限制");
  const passed = page.locator(".risk-passed-details[data-group=passed]");
  const rechecked = page.locator(".risk-passed-details[data-group=rechecked]");
  assert.equal(await rechecked.getAttribute("open"), null);
  await rechecked.locator("summary").click();
  const again = await ids(rechecked.locator(".gate-row"));
  assert.ok(again.includes("signal"), "no strategy has a signal: checked again before execution");
  assert.ok(again.every((id) => ["signal", "market", "quotes", "open_orders", "cash"].includes(id)));
  assert.equal(await rechecked.locator(".gate-row svg.gate-icon.warn").count(), again.length);
  assert.equal(await rechecked.locator("summary").textContent(), `${again.length} 项将在执行前自动复核`);
  const passedCount = 16 - blocking.length - again.length;
  assert.equal(await passed.locator("summary").textContent(), `${passedCount} 项检查已通过`);
  assert.equal(await passed.locator(".gate-row").count(), passedCount);

  await page.getByRole("button", { name: "EN" }).click();
  await eventually(() => passed.locator("summary").textContent(), `${passedCount} checks passed`);
  assert.equal(await page.locator(".gate-row[data-gate=allocation] strong").textContent(), "Allocation limits");
  await page.getByRole("button", { name: "Open support" }).click();
  await page.locator("[data-view=audit]").waitFor();
  assert.equal(await page.locator("h1").textContent(), "Support and diagnostics");
  await context.close();
});

test("at 620 pixels the support panels stack and the risk fields take one column", async () => {
  const { context, page } = await openWith(seed(3), { viewport: { width: 620, height: 800 } });
  await page.locator(".nav-list").getByRole("button", { name: "Risk Settings" }).click();
  await page.locator("[data-view=risk]").waitFor();
  const columns = await page.locator(".risk-settings-grid").evaluate((grid) => getComputedStyle(grid).gridTemplateColumns.split(" ").length);
  assert.equal(columns, 1);
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.evaluate(() => document.querySelector(".sidebar-action.support").click());
  await page.locator("[data-view=audit]").waitFor();
  const [left, right] = await page.locator(".support-page > .panel").evaluateAll((panels) => panels.map((panel) => panel.getBoundingClientRect().toJSON()));
  assert.equal(left.width, right.width);
  assert.ok(right.top >= left.bottom, "the intents panel stands below the audit panel");
  await context.close();
});
