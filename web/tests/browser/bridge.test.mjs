// The page's use of the desktop host: lifecycle events, the tray status, the quit dialog, and the
// same page outside the desktop app, where none of it reaches a host.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { demoDist, installFakeBridge, launchBrowser, servePage, storedWorkspace } from "./helpers.mjs";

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

async function openInApp(responses) {
  const context = await browser.newContext();
  await installFakeBridge(context, responses);
  const page = await context.newPage();
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.locator(".status-line.good").waitFor();
  return { context, page };
}

const auditMessages = async (page) => (await storedWorkspace(page))?.auditEvents.map((event) => [event.level, event.message]) ?? [];
const emit = (page, event, payload) => page.evaluate(([name, value]) => window.__fakeHost.emit(name, value), [event, payload]);

test("a window close adds exactly one audit line in the current language, also after a language switch", async () => {
  const { context, page } = await openInApp({});
  await page.getByRole("button", { name: "EN" }).click();
  await page.getByRole("button", { name: "简中" }).click();
  await page.getByRole("button", { name: "EN" }).click();
  await emit(page, "zrk://app-backgrounded", "window_closed");
  await page.waitForFunction(() =>
    JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}").auditEvents?.some((event) => event.message.startsWith("Window closed")),
  );
  await page.waitForTimeout(200);
  const lines = (await auditMessages(page)).filter(([, message]) => message.startsWith("Window closed"));
  assert.deepEqual(lines, [["info", "Window closed; automatic execution continues in the menu bar"]]);
  const handlers = await page.evaluate(() => Object.values(window.__fakeHost.handlers["zrk://app-backgrounded"]).length);
  assert.equal(handlers, 1);
  await context.close();
});

test("launch-at-login events become audit lines; a failure is a warning", async () => {
  const { context, page } = await openInApp({});
  await emit(page, "zrk://app-lifecycle", "autostart_enabled");
  await emit(page, "zrk://app-lifecycle", "autostart_failed");
  await page.waitForFunction(() => (JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}").auditEvents ?? []).length >= 3);
  const lines = (await auditMessages(page)).slice(0, 2);
  assert.deepEqual(lines, [
    ["warn", "无法更新登录时自动启动设置"],
    ["info", "已开启登录时自动启动"],
  ]);
  await context.close();
});

test("every workspace write also hands the host the counts-only audit snapshot", async () => {
  const { context, page } = await openInApp({ write_execution_audit_snapshot: { value: null } });
  await page.getByRole("button", { name: "EN" }).click();
  await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === "write_execution_audit_snapshot"));
  const snapshot = await page.evaluate(() => window.__fakeHost.calls.findLast((call) => call.command === "write_execution_audit_snapshot").args.snapshot);
  assert.equal(snapshot.schemaVersion, 1);
  assert.equal(snapshot.brokerHost, "127.0.0.1");
  assert.equal(snapshot.brokerPort, 4002);
  assert.equal(snapshot.allocationCount, 0);
  await context.close();
});

test("the tray status is sent in the current language", async () => {
  const { context, page } = await openInApp({ update_background_status: { value: null } });
  await page.getByRole("button", { name: "EN" }).click();
  await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.args?.status === "Automatic execution is paused"));
  const statuses = await page.evaluate(() =>
    window.__fakeHost.calls.filter((call) => call.command === "update_background_status").map((call) => call.args.status),
  );
  assert.ok(statuses.includes("自动执行已暂停"));
  await context.close();
});

test("the quit dialog opens on the host's request, closes on Escape, and confirming asks the host to quit", async () => {
  const { context, page } = await openInApp({ confirm_explicit_quit: { value: null } });
  await page.getByRole("button", { name: "EN" }).click();
  await emit(page, "zrk://quit-confirmation-requested", "app_quit");
  const dialog = page.getByRole("alertdialog", { name: "Quit and stop automatic trading?" });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Keep running");
  await page.locator(".modal-backdrop").click({ position: { x: 5, y: 5 } });
  assert.equal(await dialog.count(), 1, "a press on the backdrop does not close it");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.__fakeHost.calls.some((call) => call.command === "confirm_explicit_quit")), false);

  await emit(page, "zrk://quit-confirmation-requested", "app_quit");
  await dialog.getByRole("button", { name: "Quit and stop automatic trading" }).click();
  await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === "confirm_explicit_quit" && call.args === null));
  assert.equal(await dialog.count(), 1, "the page leaves the dialog to the host's exit");
  await context.close();
});

test("a refused quit is logged and the dialog stays open", async () => {
  const { context, page } = await openInApp({ confirm_explicit_quit: { error: "Gateway stop failed" } });
  await emit(page, "zrk://quit-confirmation-requested", "app_quit");
  await page.getByRole("alertdialog").getByRole("button", { name: "退出并停止自动交易" }).click();
  await page.waitForFunction(() =>
    (JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}").auditEvents ?? []).some((event) => event.message === "无法退出客户端：Gateway stop failed"),
  );
  assert.equal(await page.getByRole("alertdialog").count(), 1);
  await context.close();
});

const handover = (fields = {}) => ({
  value: { hostInstance: "host-1", receivedIntentIds: [], notReceivedIntentIds: [], quitRequested: false, download: null, ...fields },
});

test("a quit the user asked for while the page was being loaded again opens the quit dialog once the page is back", async () => {
  const context = await browser.newContext();
  await installFakeBridge(context, { take_page_handover: handover({ quitRequested: true }) });
  // What the page listens to when it takes its handover.
  await context.addInitScript(() => {
    const bridge = window.__KESTROVA_BRIDGE__;
    const invoke = bridge.invoke;
    bridge.invoke = (command, args) => {
      if (command === "take_page_handover") window.__listeningAtHandover = Object.keys(window.__fakeHost.handlers);
      return invoke(command, args);
    };
  });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.getByRole("alertdialog", { name: "退出并停止自动交易？" }).waitFor();
  const calls = await page.evaluate(() => window.__fakeHost.calls.filter((call) => call.command === "take_page_handover"));
  assert.equal(calls.length, 1, "taken once");
  assert.deepEqual(calls[0].args, { intentIds: [] });
  const listening = await page.evaluate(() => window.__listeningAtHandover);
  assert.ok(listening.includes("zrk://quit-confirmation-requested"), listening);
  await context.close();
});

// The page hands the export over in the step that opens the quit dialog for a quit asked meanwhile:
// where the handover asks to quit too, the dialog shows that the page has taken it, before the
// support view shows; where the support view is open first, the host's answer is held until then.
for (const [when, openFirst] of [
  ["the next time the support view shows", false],
  ["in the support view that is already open when the host hands it over", true],
]) {
  test(`a report saved while the page was being loaded again is said where it went ${when}`, async () => {
    const path = "/home/u/Downloads/kestrova-diagnostics-2026-03-02.json";
    const download = { saved: true, path, error: null, reason: null, folder: "/home/u/Downloads" };
    const answer = openFirst ? { ...handover({ download }), held: true } : handover({ download, quitRequested: true });
    const { context, page } = await openInApp({ take_page_handover: answer });
    await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === "take_page_handover"));
    const said = page.getByRole("status").filter({ hasText: `诊断报告已保存到 ${path}` });
    if (openFirst) {
      await page.locator(".sidebar-action.support").click();
      await page.locator(".support-page").waitFor();
      assert.equal(await said.count(), 0, "nothing was handed over yet");
      await page.evaluate(() => window.__fakeHost.release("take_page_handover"));
      await said.waitFor();
      assert.equal(await page.getByRole("alertdialog").count(), 0, "no quit was asked");
    } else {
      const dialog = page.getByRole("alertdialog", { name: "退出并停止自动交易？" });
      await dialog.waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await page.locator(".sidebar-action.support").click();
      await said.waitFor();
    }
    await context.close();
  });
}

test("outside the desktop app nothing is sent to a host and the page still works", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.locator(".status-line.good", { hasText: "demo@kestrova.local" }).waitFor();
  assert.equal(await page.evaluate(() => "__KESTROVA_BRIDGE__" in window), false);
  await page.locator(".nav-list .nav-item").nth(1).click();
  await page.locator("[data-view=catalog]").waitFor();
  assert.equal(await page.locator("h1").textContent(), "策略库");
  assert.deepEqual(errors, []);
  await context.close();
});
