// A build with a service origin against the fake web service: device-authorization sign-in in a
// browser and inside the desktop app, session restore and migration, expiry, and sign-out.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { buildPage, installFakeBridge, launchBrowser, seedWorkspace, servePage, startFakeService } from "./helpers.mjs";

const sessionKey = "zrk.production.desktopAuth.v1";
let service;
let server;
let browser;

before(async () => {
  service = await startFakeService(["--interval", "1"]);
  server = await servePage(buildPage(service.origin), service.origin);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  service?.stop();
});

beforeEach(async () => {
  await service.control("reset", {});
});

async function open(context) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  return { page, errors };
}

const userLine = (page) => page.locator(".status-line").first();

async function approveWhenAsked(page) {
  await page.locator(".status-line", { hasText: "等待浏览器确认，验证码" }).waitFor();
  const [device] = await service.control("devices");
  await service.control("approve", { userCode: device.userCode, user: { id: "user-a", email: "trader@example.test" } });
}

test("in a browser: signed out, sign-in opens the approval page, polls, and stores the session copy", async () => {
  const context = await browser.newContext();
  const { page, errors } = await open(context);
  await page.locator(".status-line", { hasText: "请先登录以加载可执行策略。" }).waitFor();
  assert.equal(await page.locator(".status-line", { hasText: "远端 API" }).count(), 1);
  const popupPromise = context.waitForEvent("page");
  await page.locator(".sidebar-action.sign-in", { hasText: "登录" }).click();
  const popup = await popupPromise;
  await popup.waitForLoadState();
  assert.match(popup.url(), /\/device\?user_code=\d{4}-\d{4}$/);
  assert.equal(await page.locator(".sidebar-action.reopen-authorization").count(), 1);
  await approveWhenAsked(page);
  await page.locator(".status-line.good", { hasText: "trader@example.test" }).waitFor();
  assert.equal(await page.locator(".sidebar-action.sign-in").textContent(), "退出登录");
  const stored = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), sessionKey));
  assert.equal(stored.user.id, "user-a");
  const requests = await service.control("requests");
  assert.ok(requests.filter((request) => request.path.startsWith("/api/")).every((request) => request.version === "0.2.46"));
  const bootstrap = requests.find((request) => request.path === "/api/desktop/v1/bootstrap");
  assert.equal(bootstrap.authorization, `Bearer ${stored.accessToken}`);
  const start = requests.find((request) => request.path === "/api/desktop/v1/auth/device/start");
  assert.deepEqual(JSON.parse(start.body), { clientName: "Kestrova Desktop", clientVersion: "0.2.46" });
  const workspace = JSON.parse(await page.evaluate(() => localStorage.getItem("zrk.production.localState.v1")));
  assert.equal(workspace.ownerUserId, "user-a");
  assert.ok(workspace.auditEvents.some((event) => event.message === "已登录 Kestrova 桌面 API"));
  assert.deepEqual(errors, []);
  await context.close();
});

test("inside the app: the approval page opens through the host and the session goes to the host only", async () => {
  const context = await browser.newContext();
  await installFakeBridge(context, {
    load_desktop_session: { value: null },
    save_desktop_session: { value: null },
    open_desktop_auth_url: { value: null },
  });
  const { page } = await open(context);
  await page.locator(".sidebar-action.sign-in").click();
  await approveWhenAsked(page);
  await page.locator(".status-line.good", { hasText: "trader@example.test" }).waitFor();
  const calls = await page.evaluate(() => window.__fakeHost.calls);
  const openCall = calls.find((call) => call.command === "open_desktop_auth_url");
  assert.match(openCall.args.url, /\/device\?user_code=/);
  const save = calls.find((call) => call.command === "save_desktop_session");
  assert.equal(JSON.parse(save.args.session).user.email, "trader@example.test");
  assert.equal(await page.evaluate((key) => localStorage.getItem(key), sessionKey), null);
  await context.close();
});

test("inside the app: a browser copy the host refuses is deleted and never signs the page in", async () => {
  const session = await service.control("token", { user: { id: "copy-user", email: "copy@example.test" } });
  const context = await browser.newContext();
  await context.addInitScript(
    ([key, value]) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem(key, value);
        sessionStorage.setItem("seeded", "1");
      }
    },
    [sessionKey, JSON.stringify(session)],
  );
  await installFakeBridge(context, { load_desktop_session: { value: null }, save_desktop_session: { error: "Invalid desktop session" } });
  const { page } = await open(context);
  await page.locator(".status-line", { hasText: "请先登录以加载可执行策略。" }).waitFor();
  assert.equal(await page.evaluate((key) => localStorage.getItem(key), sessionKey), null);
  const requests = await service.control("requests");
  assert.equal(requests.filter((request) => request.path === "/api/desktop/v1/bootstrap").length, 0);
  assert.equal(await page.locator(".sidebar-action.sign-in").textContent(), "登录");
  await context.close();
});

test("inside the app: a stored session is restored; a 401 bootstrap ends it", async () => {
  const session = await service.control("token", { user: { id: "u-restore", email: "restore@example.test" } });
  const context = await browser.newContext();
  await installFakeBridge(context, { load_desktop_session: { value: JSON.stringify(session) }, clear_desktop_session: { value: null } });
  const { page } = await open(context);
  await page.locator(".status-line.good", { hasText: "restore@example.test" }).waitFor();

  await service.control("script", { path: "/api/desktop/v1/bootstrap", responses: [{ status: 401, json: { error: "Desktop session expired" } }] });
  await page.getByRole("button", { name: "EN" }).click();
  await page.locator(".status-line", { hasText: "Desktop session expired. Sign in again." }).waitFor();
  const calls = await page.evaluate(() => window.__fakeHost.calls.map((call) => call.command));
  assert.ok(calls.includes("clear_desktop_session"));
  assert.equal(await page.locator(".sidebar-action.sign-in").textContent(), "Sign in");
  await context.close();
});

test("a bootstrap that keeps failing with 503 leaves the token and offers Reconnect", async () => {
  const session = await service.control("token", {});
  await service.control("script", {
    path: "/api/desktop/v1/bootstrap",
    responses: [
      { status: 503, json: { error: "Service is restarting" } },
      { status: 503, json: { error: "Service is restarting" } },
      { status: 503, json: { error: "Service is restarting" } },
    ],
  });
  const context = await browser.newContext();
  await installFakeBridge(context, { load_desktop_session: { value: JSON.stringify(session) } });
  const { page } = await open(context);
  await page.locator(".status-line", { hasText: /^Service is restarting \[request req-\d+\]$/ }).waitFor();
  const button = page.locator(".sidebar-action.sign-in");
  assert.equal(await button.textContent(), "重新连接");
  await button.click();
  await page.locator(".status-line.good", { hasText: "trader@example.test" }).waitFor();
  await context.close();
});

test("sign-out ends the session on the page even when the host cannot remove the stored one, and says so", async () => {
  const session = await service.control("token", { user: { id: "u-out", email: "out@example.test" } });
  const context = await browser.newContext();
  await installFakeBridge(context, {
    load_desktop_session: { value: JSON.stringify(session) },
    clear_desktop_session: { error: "session_remove_failed" },
    longbridge_disconnect: { value: null },
  });
  const { page } = await open(context);
  await page.getByRole("button", { name: "EN" }).click();
  await page.locator(".sidebar-action.sign-in", { hasText: "Sign out" }).click();
  const dialog = page.getByRole("alertdialog", { name: "Sign out of Kestrova?" });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /This will sign out out@example\.test and disconnect the broker view on this Mac\./);
  await dialog.getByRole("button", { name: "Sign out" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.locator(".status-line", { hasText: "the stored sign-in could not be removed and may remain on this computer: session_remove_failed" }).waitFor();
  assert.equal(await page.locator(".sidebar-action.sign-in").textContent(), "Sign in");
  assert.equal(await page.locator(".sidebar-action.sign-in").isDisabled(), false);
  const requests = await service.control("requests");
  const revoke = requests.find((request) => request.path === "/api/desktop/v1/auth/session/revoke");
  assert.equal(revoke.authorization, `Bearer ${session.accessToken}`);
  const calls = await page.evaluate(() => window.__fakeHost.calls.map((call) => call.command));
  assert.ok(calls.includes("longbridge_disconnect"));
  await page.waitForFunction(() =>
    JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}").auditEvents?.some((event) => event.message === "Signed out of Kestrova Desktop API"),
  );
  await context.close();
});

test("sign-out with the service unreachable still clears the local session", async () => {
  const session = await service.control("token", {});
  await service.control("script", { path: "/api/desktop/v1/auth/session/revoke", responses: [{ status: 503, json: { error: "down" } }] });
  const context = await browser.newContext();
  await installFakeBridge(context, { load_desktop_session: { value: JSON.stringify(session) }, clear_desktop_session: { value: null } });
  const { page } = await open(context);
  await page.locator(".sidebar-action.sign-in", { hasText: "退出登录" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "确认退出" }).click();
  await page.locator(".status-line", { hasText: "请先登录以加载可执行策略。" }).waitFor();
  const workspace = JSON.parse(await page.evaluate(() => localStorage.getItem("zrk.production.localState.v1")));
  assert.ok(workspace.auditEvents.some((event) => event.message.startsWith("服务端会话撤销失败，本地凭据仍会清除：down")));
  const calls = await page.evaluate(() => window.__fakeHost.calls.map((call) => call.command));
  assert.ok(calls.includes("clear_desktop_session"));
  await context.close();
});

test("a refused start ends the sign-in with the service's text and an audit line naming the step", async () => {
  await service.control("script", {
    path: "/api/desktop/v1/auth/device/start",
    responses: [{ status: 429, json: { error: "Too many sign-in attempts" }, requestId: false }],
  });
  const context = await browser.newContext();
  await installFakeBridge(context, { load_desktop_session: { value: null } });
  const { page } = await open(context);
  await page.getByRole("button", { name: "EN" }).click();
  await page.locator(".sidebar-action.sign-in").click();
  await page.locator(".status-line", { hasText: "Too many sign-in attempts" }).waitFor();
  assert.equal(await page.locator(".sidebar-action.sign-in").textContent(), "Sign in");
  const starts = (await service.control("requests")).filter((request) => request.path === "/api/desktop/v1/auth/device/start");
  assert.equal(starts.length, 1, "the start call is never repeated");
  await page.waitForFunction(() =>
    (JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}").auditEvents ?? []).some(
      (event) => event.level === "warn" && event.message === "Desktop login failed (request_authorization): Too many sign-in attempts",
    ),
  );
  await context.close();
});

test("when the approval page cannot be opened the sign-in keeps polling and offers to reopen it", async () => {
  const context = await browser.newContext();
  await installFakeBridge(context, { load_desktop_session: { value: null }, save_desktop_session: { value: null } });
  const { page } = await open(context);
  await page.locator(".sidebar-action.sign-in").click();
  await page.locator(".status-line", { hasText: "浏览器未能打开，请点击「重新打开授权页」" }).waitFor();
  const reopen = page.locator(".sidebar-action.reopen-authorization");
  await reopen.click();
  await page.locator(".status-line", { hasText: "Command open_desktop_auth_url is not available in this build" }).waitFor();
  const [device] = await service.control("devices");
  await service.control("approve", { userCode: device.userCode });
  await page.locator(".status-line.good", { hasText: "trader@example.test" }).waitFor();
  assert.equal(await reopen.count(), 0);
  await context.close();
});

test("signing in as another user than the workspace's owner clears that owner's run records only", async () => {
  const session = await service.control("token", { user: { id: "u-new", email: "new@example.test" } });
  const stored = {
    ownerUserId: "u-old",
    locale: "zh-CN",
    theme: "dark",
    brokerType: "ibkr",
    allocations: [{ strategyId: "fake-momentum", brokerType: "ibkr", allocationPercent: 40, enabled: true, automationEnabled: false, paused: true, scheduledTime: "10:05" }],
    riskLimits: { maxAllocationPercent: 80 },
    intents: [{ id: "intent-1", status: "filled" }],
    strategyRunLogs: [{ id: "log-1", strategyId: "fake-momentum", brokerType: "ibkr", at: "2026-12-01T15:00:00Z", type: "strategy_added", level: "info", details: {} }],
    activeSignalsByBroker: { ibkr: { "fake-momentum": { signalId: "old" } } },
    lastActivationBoundaryByBroker: { ibkr: { "fake-momentum": "2026-12-01T15:05:00.000Z" } },
    symbolOwnershipByBroker: { ibkr: [{ symbol: "SPY", status: "managed" }] },
    auditEvents: [{ id: "audit_initial", at: "2026-12-01T00:00:00Z", level: "info", message: "Local desktop executor initialized" }],
  };
  const context = await browser.newContext();
  await seedWorkspace(context, stored);
  await installFakeBridge(context, { load_desktop_session: { value: JSON.stringify(session) } });
  const { page } = await open(context);
  await page.locator(".status-line.good", { hasText: "new@example.test" }).waitFor();
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1") ?? "{}").ownerUserId === "u-new");
  await page.waitForTimeout(300);
  const after = JSON.parse(await page.evaluate(() => localStorage.getItem("zrk.production.localState.v1")));
  assert.deepEqual(after.intents, []);
  assert.deepEqual(after.activeSignalsByBroker, {});
  assert.deepEqual(after.lastActivationBoundaryByBroker, {});
  assert.deepEqual(after.symbolOwnershipByBroker, {});
  assert.deepEqual(
    after.allocations.map((allocation) => [allocation.strategyId, allocation.allocationPercent, allocation.scheduledTime]),
    [["fake-momentum", 40, "10:05"]],
  );
  assert.equal(after.riskLimits.maxAllocationPercent, 80);
  assert.ok(after.strategyRunLogs.every((entry) => entry.id !== "log-1"), "the old owner's run logs are gone");
  assert.deepEqual(
    after.strategyRunLogs.filter((entry) => entry.type === "app_started").map((entry) => [entry.type, entry.strategyId, entry.details.channel]),
    [["app_started", "fake-momentum", "production"]],
  );
  // Besides, only the signal refresh that the sign-in starts has written entries.
  assert.deepEqual(
    after.strategyRunLogs.filter((entry) => !["app_started", "signal_refresh_started", "signal_failed"].includes(entry.type)),
    [],
  );
  await context.close();
});
