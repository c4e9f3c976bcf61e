// The broker settings view in Chromium with the fake desktop bridge: the managed-gateway panel (its
// 3-second status poll, save then start, stop, Chinese phase and error texts, the window events the
// engine hears), the IBKR connection fields, both broker cards, and a simulated portfolio that
// needs the broker choice once both brokers are connected.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { buildPage, demoDist, eventually, installFakeBridge, launchBrowser, seedWorkspace, servePage, storedWorkspace } from "./helpers.mjs";

let browser;
let demo;
let staging;

before(async () => {
  [demo, staging] = await Promise.all([servePage(demoDist()), servePage(buildPage("", "", "staging"))]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await demo?.close();
  await staging?.close();
});

function report({ path = "", mode = "paper", running = false, saved = false, notice = false, phase = "stopped", suffix = null, detected = [] } = {}) {
  return {
    config: { gatewayPath: path, mode, enabled: true, desiredRunning: running, credentialsSaved: saved, acceptPaperNotice: notice },
    status: { phase, mode, port: mode === "live" ? 4001 : 4002, readonlyVerified: false, apiSessionReady: false, checkedAt: 1_800_000_000, accountSuffix: suffix },
    detectedPaths: detected,
  };
}

function snapshot(brokerType, alias, hash) {
  const now = new Date().toISOString();
  return {
    brokerType,
    accountAlias: alias,
    localAccountHash: hash,
    accountEnvironment: "paper",
    currency: "USD",
    accountType: "INDIVIDUAL",
    netLiquidation: 100000,
    totalCashValue: 50000,
    positions: [],
    openOrders: [],
    openOrdersUnknown: false,
    quotes: [],
    quoteIssues: [],
    marketClock: { market: "US", isOpen: false, session: "closed" },
    fetchedAt: now,
  };
}

/**
 * The demo page inside the fake desktop app, on the broker settings view, with the page's clock under
 * the test's control: it stands still from the first load, so the panel's status poll and the
 * engine's reconnect timers run only when a test moves the clock on (a busy machine that takes
 * seconds between two steps must not bring a poll that answers with an older report).
 */
async function openBrokers(server, responses, stored = { locale: "zh-CN" }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await installFakeBridge(context, { load_desktop_session: { value: null }, update_background_status: { value: null }, ...responses });
  await seedWorkspace(context, stored);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.clock.pauseAt(Date.now());
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.evaluate(() => {
    window.__events = [];
    for (const name of ["zrk-managed-gateway-started", "zrk-managed-gateway-stopped"]) window.addEventListener(name, () => window.__events.push(name));
  });
  await page.locator(".nav-list .nav-item").nth(3).click();
  await page.locator("[data-view=brokers]").waitFor();
  return { context, page, errors };
}

const calls = (page, command) => page.evaluate((name) => window.__fakeHost.calls.filter((call) => !name || call.command === name), command);
const respond = (page, command, answer) => page.evaluate(([name, value]) => (window.__fakeHost.responses[name] = value), [command, answer]);
const panel = (page) => page.locator(".managed-gateway-panel");

test("the panel polls the gateway's status every 3 seconds while the view is shown, and fills the form once", async () => {
  const { context, page, errors } = await openBrokers(demo, {
    managed_gateway_status: { value: report({ path: "", detected: ["/home/u/Jts/ibgateway/1030"], notice: true }) },
  });
  await panel(page).waitFor();
  await panel(page).locator("summary").click();
  // The first poll's report fills the form.
  await eventually(async () => (await calls(page, "managed_gateway_status")).length, 1);
  await eventually(() => panel(page).getByLabel("IB Gateway 应用路径").inputValue(), "/home/u/Jts/ibgateway/1030");
  await eventually(() => panel(page).getByLabel("我已阅读模拟盘提示，允许以后自动确认该提示").isChecked(), true);
  await eventually(() => panel(page).getByRole("status").textContent(), "已停止");

  await panel(page).getByLabel("IB Gateway 应用路径").fill("/opt/ibgateway");
  await respond(page, "managed_gateway_status", { value: report({ path: "/saved/elsewhere", mode: "live", phase: "second_factor_required", suffix: "4567" }) });
  await page.clock.runFor(3000);
  await eventually(async () => (await calls(page, "managed_gateway_status")).length, 2);
  await panel(page).getByRole("status").filter({ hasText: "请在 Gateway 完成二次验证 · 账户尾号 4567" }).waitFor();
  assert.equal(await panel(page).getByLabel("IB Gateway 应用路径").inputValue(), "/opt/ibgateway", "the path is filled only once");
  assert.equal(await panel(page).getByLabel("交易环境").inputValue(), "live", "the mode follows a saved configuration");

  await respond(page, "managed_gateway_status", { value: report({ phase: "gateway_exploded" }) });
  await page.clock.runFor(3000);
  await panel(page).getByRole("status").filter({ hasText: "需要检查：gateway_exploded" }).waitFor();
  // A failing poll is silent and keeps the last report.
  await respond(page, "managed_gateway_status", { error: "gateway_manager_unavailable" });
  await page.clock.runFor(3000);
  assert.equal(await panel(page).getByRole("status").textContent(), "需要检查：gateway_exploded");
  assert.equal(await panel(page).getByRole("alert").count(), 0);

  const before = (await calls(page, "managed_gateway_status")).length;
  await page.locator(".nav-list .nav-item").nth(4).click();
  // The brokers view stays on screen until the risk view's code has loaded; only then is the panel gone.
  await page.locator("[data-view=risk]").waitFor();
  assert.equal(await panel(page).count(), 0);
  await page.clock.runFor(9000);
  assert.equal((await calls(page, "managed_gateway_status")).length, before, "no poll once the view is left");
  assert.deepEqual(errors, []);
  await context.close();
});

test("save and start: the login is saved, IBKR points at the gateway, then the start runs and the engine hears it", async () => {
  const { context, page } = await openBrokers(demo, {
    managed_gateway_status: { value: report({ saved: true }) },
    managed_gateway_save: { value: report({ path: "/opt/ibgateway", saved: true }) },
    managed_gateway_start: { value: report({ path: "/opt/ibgateway", running: true, saved: true, phase: "starting" }) },
    managed_gateway_stop: { value: report({ path: "/opt/ibgateway", saved: true }) },
  });
  await panel(page).locator("summary").click();
  await eventually(() => panel(page).getByLabel("登录名").getAttribute("placeholder"), "已保存，留空继续使用");
  await panel(page).getByLabel("IB Gateway 应用路径").fill("/opt/ibgateway");
  await panel(page).getByLabel("登录名").fill("trader1");
  await panel(page).getByLabel("密码", { exact: true }).fill("secret-pw");
  await panel(page).getByLabel("验证器密钥（可选）").fill("TOTPSEED");
  await panel(page).getByRole("button", { name: "保存并启动" }).click();
  await panel(page).getByRole("button", { name: "停止自动管理" }).waitFor();

  const gatewayCalls = (await calls(page)).filter((call) => call.command.startsWith("managed_gateway_") && call.command !== "managed_gateway_status");
  assert.deepEqual(gatewayCalls.map((call) => call.command), ["managed_gateway_save", "managed_gateway_start"]);
  assert.deepEqual(gatewayCalls[0].args, {
    settings: { gatewayPath: "/opt/ibgateway", mode: "paper", enabled: true, desiredRunning: false, credentialsSaved: false, acceptPaperNotice: false },
    credentials: { username: "trader1", password: "secret-pw", totp: "TOTPSEED" },
  });
  assert.equal(gatewayCalls[1].args, null);
  assert.deepEqual(await page.evaluate(() => window.__events), ["zrk-managed-gateway-started"]);
  for (const label of ["登录名", "验证器密钥（可选）"]) assert.equal(await panel(page).getByLabel(label).inputValue(), "");
  assert.equal(await panel(page).getByLabel("密码", { exact: true }).inputValue(), "");
  // While it runs, the form is locked.
  assert.equal(await panel(page).getByLabel("IB Gateway 应用路径").isDisabled(), true);
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).ibkrConnection.port === 4002);
  const connection = (await storedWorkspace(page)).ibkrConnection;
  assert.deepEqual([connection.host, connection.port, connection.account], ["127.0.0.1", 4002, ""]);

  await panel(page).getByRole("button", { name: "停止自动管理" }).click();
  await panel(page).getByRole("button", { name: "保存并启动" }).waitFor();
  assert.equal((await calls(page, "managed_gateway_stop")).length, 1);
  assert.deepEqual(await page.evaluate(() => window.__events), ["zrk-managed-gateway-started", "zrk-managed-gateway-stopped"]);
  await context.close();
});

test("a failing step stops the sequence and shows its text, in Chinese for the codes the panel knows", async () => {
  const { context, page } = await openBrokers(demo, {
    managed_gateway_status: { value: report() },
    managed_gateway_save: { value: report() },
    managed_gateway_start: { error: "external_gateway_running" },
    open_ibkr_gateway_download: { error: "xdg-open is not installed" },
  });
  await panel(page).locator("summary").click();
  await panel(page).getByLabel("交易环境").selectOption("live");
  await panel(page).getByRole("button", { name: "保存并启动" }).click();
  await panel(page).getByRole("alert").filter({ hasText: "已检测到外部 Gateway。为避免重复进程，Desktop 不会启动本机 Gateway；请直接使用上方连接按钮。" }).waitFor();
  const [save] = await calls(page, "managed_gateway_save");
  assert.equal(save.args.credentials, null, "empty login fields keep the saved login");
  assert.equal(save.args.settings.mode, "live");
  assert.deepEqual(await page.evaluate(() => window.__events), [], "no start event after a failed start");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).ibkrConnection.port === 4001);

  await respond(page, "managed_gateway_save", { error: "gateway_path_must_be_absolute" });
  await panel(page).getByRole("button", { name: "保存并启动" }).click();
  await panel(page).getByRole("alert").filter({ hasText: "本机托管需要 IB Gateway 的绝对路径" }).waitFor();
  assert.equal((await calls(page, "managed_gateway_start")).length, 1, "a failed save does not start");

  await panel(page).getByRole("button", { name: "下载 IB Gateway" }).click();
  await panel(page).getByRole("alert").filter({ hasText: "xdg-open is not installed" }).waitFor();
  await context.close();
});

test("a staging build offers only the paper mode; outside the desktop app there is no panel and no poll", async () => {
  const inside = await openBrokers(staging, { managed_gateway_status: { value: report() } }, { locale: "zh-CN" });
  await panel(inside.page).locator("summary").click();
  assert.deepEqual(await panel(inside.page).locator("select option").allTextContents(), ["模拟盘 · 4002"]);
  await inside.context.close();

  const context = await browser.newContext();
  await seedWorkspace(context, { locale: "en" });
  const page = await context.newPage();
  await page.goto(demo.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.locator(".nav-list .nav-item").nth(3).click();
  await page.locator("[data-broker=ibkr]").waitFor();
  assert.equal(await panel(page).count(), 0);
  await context.close();
});

test("the IBKR fields edit the connection; the cards mark the active and connected broker", async () => {
  const { context, page } = await openBrokers(demo, { ibkr_read_snapshot: { error: "connection refused" } }, { locale: "en" });
  const ibkr = page.locator("[data-broker=ibkr]");
  assert.match(await ibkr.getAttribute("class"), /is-primary/);
  assert.match(await page.locator("[data-broker=longbridge]").getAttribute("class"), /is-secondary/);
  assert.equal(await ibkr.locator("details.broker-advanced-settings:not(.managed-gateway-panel)").getAttribute("open"), "");
  await ibkr.getByLabel("Optional account filter").fill("  DU7654321 ");
  await ibkr.getByLabel("API port").fill("7497");
  await ibkr.getByLabel("Client ID").fill("");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).ibkrConnection.port === 7497);
  const connection = (await storedWorkspace(page)).ibkrConnection;
  assert.equal(connection.account, "DU7654321");
  assert.equal(await page.locator("[data-broker=longbridge] .broker-empty-inline").textContent(), "Connect to read the Longbridge account snapshot.");
  await context.close();
});

test("the connection fields keep what is typed; connecting with an emptied port is refused naming the field, beside the button in the page's language", async () => {
  const { context, page, errors } = await openBrokers(demo, { ibkr_read_snapshot: { error: "connection refused" } }, { locale: "en" });
  const ibkr = page.locator("[data-broker=ibkr]");
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).ibkrConnection);
  const port = ibkr.getByLabel("API port");
  await port.fill("");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).ibkrConnection.port === 0);
  assert.equal(await port.inputValue(), "", "an emptied field stays empty");
  await port.pressSequentially("7497");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).ibkrConnection.port === 7497);
  assert.equal(await port.inputValue(), "7497");
  const host = ibkr.getByLabel("Host");
  await host.fill("");
  await host.pressSequentially("gw.local");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).ibkrConnection.host === "gw.local");
  assert.equal(await host.inputValue(), "gw.local");

  await port.fill("");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).ibkrConnection.port === 0);
  assert.deepEqual(await stored(), { host: "gw.local", port: 0, clientId: 92, account: "" });
  await ibkr.getByRole("button", { name: "Connect" }).click();
  const refusal = "IBKR Gateway read failed: API port must be a whole number from 1 to 65535, not 0";
  await page.waitForFunction(
    (text) => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).auditEvents.some((event) => event.message === text),
    refusal,
  );
  assert.ok((await calls(page, "ibkr_read_snapshot")).every((call) => call.args.port !== 0), "the host is never asked with port 0");
  assert.equal(await page.locator("[data-broker=ibkr].is-connected").count(), 0);

  // The refusal shows where Connect was pressed, just above the button, in the page's language.
  const shown = ibkr.locator(".broker-connect-refusal[role=alert]");
  await shown.waitFor();
  assert.equal(await shown.textContent(), "Not connected: the API port must be a whole number from 1 to 65535.");
  const [line, button] = await Promise.all([shown.boundingBox(), ibkr.locator(".broker-connect-button").boundingBox()]);
  assert.ok(line.y + line.height <= button.y && button.y - (line.y + line.height) < 24, `beside the button: ${JSON.stringify([line, button])}`);
  await page.locator(".language-option", { hasText: "简中" }).click();
  await page.waitForFunction(() => document.querySelector(".broker-connect-refusal")?.textContent === "未连接：API 端口必须是 1 到 65535 之间的整数。");
  // Typing a port drops it; the host's own failure of that connect stays in the audit log.
  await ibkr.getByLabel("API 端口").pressSequentially("4002");
  await shown.waitFor({ state: "detached" });
  await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === "ibkr_read_snapshot" && call.args.port === 4002));
  await page.waitForFunction(() => !document.querySelector("[data-broker=ibkr] .broker-connect-button").disabled);
  assert.equal(await shown.count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("with both brokers connected, applying a portfolio asks which broker; the choice replaces only that workspace", async () => {
  const { context, page } = await openBrokers(
    demo,
    {
      ibkr_read_snapshot: { value: snapshot("ibkr", "IBKR Paper", "hash_ibkr") },
      longbridge_connect: { value: snapshot("longbridge", "Longbridge Paper", "hash_lb") },
      longbridge_read_snapshot: { value: snapshot("longbridge", "Longbridge Paper", "hash_lb") },
    },
    { locale: "en" },
  );
  await page.locator("[data-broker=ibkr].is-connected").waitFor();
  await page.locator("[data-broker=ibkr] .connected-account-summary", { hasText: "IBKR Paper" }).waitFor();
  await page.getByRole("button", { name: "Connect Longbridge" }).click();
  await page.locator("[data-broker=longbridge].is-connected.is-primary").waitFor();
  assert.deepEqual(await page.locator(".broker-capability-strip li").allTextContents(), ["Account access", "Order lookup", "Trade execution"]);

  await page.locator(".nav-list .nav-item").nth(2).click();
  await page.locator(".simulation-apply-button small", { hasText: "Choose a connected broker · automation stays off" }).waitFor();
  await page.locator(".simulation-apply-button").click();
  const dialog = page.getByRole("dialog", { name: "Choose a broker for this portfolio" });
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator("[data-broker]").evaluateAll((buttons) => buttons.map((button) => button.dataset.broker)), ["ibkr", "longbridge"]);
  assert.match(await dialog.locator("[data-broker=ibkr]").textContent(), /Account ready · apply now/);
  await page.keyboard.press("Escape");
  await eventually(() => dialog.count(), 0);
  assert.equal((await storedWorkspace(page)).allocations.length, 0, "closing the choice applies nothing");

  await page.locator(".simulation-apply-button").click();
  await dialog.locator("[data-broker=ibkr]").click();
  await eventually(() => page.locator("h1").textContent(), "Portfolio execution");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).allocations.length === 3);
  const stored = await storedWorkspace(page);
  assert.ok(stored.allocations.every((allocation) => allocation.brokerType === "ibkr" && allocation.paused === true));
  assert.equal(stored.brokerType, "ibkr");
  await context.close();
});
