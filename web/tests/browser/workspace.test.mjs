// The portfolio-execution workspace in Chromium, inside the desktop app (fake bridge answering the
// IBKR snapshot) and signed in to the fake web service, whose signals the page verifies with the
// test key: deploying with the capacity clamp and the schedule choices, allocation, time and session
// edits, the pause, resume and remove dialogs, the run log, the masked funds, the preflight groups,
// the estimated orders per group, keyboard use and the layout at the breakpoints; in both languages.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { buildPage, eventually, installFakeBridge, launchBrowser, seedWorkspace, servePage, startFakeService, storedWorkspace } from "./helpers.mjs";

// The test signing key pair (RFC 8032, test 1): the fake signs with the secret half, the page trusts the public half.
const secretKeyHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const publicKeyBase64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const keyId = "signals-test-202601";
const user = { id: "user-fake-1", email: "trader@example.test" };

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
  service?.stop();
});

beforeEach(async () => {
  await service.control("reset", {});
});

const iso = (ms) => new Date(ms).toISOString();

/** An IBKR paper account as the host writes it: SPY and TLT held, quotes a minute old, the regular session. */
function snapshot(now = Date.now()) {
  const quote = (symbol, price) => ({
    symbol,
    price,
    bid: null,
    ask: null,
    last: price,
    marketDataType: "realtime",
    route: "SMART",
    primaryExchange: "ARCA",
    contractId: 1,
    session: "regular",
    asOf: iso(now - 60_000),
  });
  return {
    brokerType: "ibkr",
    accountAlias: "IBKR Paper ...0042",
    localAccountHash: "acct_hash_test",
    accountEnvironment: "paper",
    currency: "USD",
    accountType: "INDIVIDUAL",
    netLiquidation: 200000,
    totalCashValue: 50000,
    availableCash: 50000,
    accruedCash: 12.5,
    grossPositionValue: 150000,
    buyingPower: 400000,
    initialMarginRequirement: 30000,
    maintenanceMarginRequirement: 25000,
    excessLiquidity: 170000,
    cushion: 0.85,
    dayTradesRemaining: "-1",
    positions: [
      { symbol: "SPY", quantity: 100, availableQuantity: 100, averageCost: 550, marketPrice: 600, marketValue: 60000, marketValueAsOf: iso(now), marketValueSource: "ibkr_portfolio" },
      { symbol: "TLT", quantity: 300, availableQuantity: 300, averageCost: 90, marketPrice: 92, marketValue: 27600, marketValueAsOf: iso(now), marketValueSource: "ibkr_portfolio" },
      { symbol: "GLD", quantity: 10, availableQuantity: 10, averageCost: 180, marketPrice: null, marketValue: null, marketValueAsOf: null, marketValueSource: null },
    ],
    openOrders: [],
    openOrdersUnknown: false,
    quotes: [quote("SPY", 600), quote("TLT", 92), quote("SHV", 110), quote("GLD", 200)],
    quoteIssues: [],
    marketClock: {
      market: "US",
      isOpen: true,
      session: "regular",
      tradingDate: iso(now).slice(0, 10),
      serverTime: iso(now),
      sessionOpen: iso(now - 3_600_000),
      sessionClose: iso(now + 3_600_000),
      nextOpen: iso(now + 86_400_000),
      nextClose: iso(now + 3_600_000),
    },
    fetchedAt: iso(now),
  };
}

function allocation(strategyId, allocationPercent, fields = {}) {
  return {
    strategyId,
    strategyName: strategyId === "fake-income" ? "Fake Income" : "Fake Momentum",
    brokerType: "ibkr",
    allocationPercent,
    enabled: true,
    automationEnabled: true,
    existingPositionPolicy: "adopt",
    ownershipModelVersion: 2,
    executionSession: "regular",
    executionTiming: "fixed",
    paused: false,
    scheduledTime: "10:00",
    ...fields,
  };
}

/** Opens the workspace signed in, inside the app, with the given stored workspace fields. */
async function openWorkspace(locale, fields = {}, { viewport = { width: 1280, height: 820 }, bridge = {} } = {}) {
  const session = await service.control("token", { user });
  const context = await browser.newContext({ viewport });
  await seedWorkspace(context, { ownerUserId: user.id, locale, brokerType: "ibkr", ...fields });
  await installFakeBridge(context, {
    load_desktop_session: { value: JSON.stringify(session) },
    ibkr_read_snapshot: { value: snapshot() },
    write_execution_audit_snapshot: { value: null },
    update_background_status: { value: null },
    ...bridge,
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.locator(".status-line.good", { hasText: user.email }).waitFor({ state: "attached" });
  await page.locator(".account-rail .connection-dot.online").waitFor();
  return { context, page, errors };
}

const texts = {
  en: {
    deploy: "Add strategy",
    confirmDeploy: "Enable scheduled strategy",
    preClose: "regular_pre_close",
    saved: "Saved. The current schedule is updated now.",
    invalid: "Not saved: choose a time inside the selected U.S. session.",
    pause: "Pause Fake Income",
    resume: "Resume Fake Income",
    remove: "Remove Fake Income",
    paused: "Paused",
    running: "Running",
    cancel: "Cancel",
    confirmPause: "Confirm pause",
    confirmRemove: "Remove strategy",
    empty: "No strategy deployed",
    brokerRequired: "Connect IBKR before deploying a strategy.",
    show: "Show amounts",
    hide: "Hide amounts",
    unlimited: "Unlimited",
    runLog: "Run log Fake Income",
    filters: ["All", "Activity", "Signals", "Trading"],
    executions: "Execution records",
    preflight: "Preflight",
    automatic: "Checked automatically at execution",
    passed: "Passed checks",
  },
  "zh-CN": {
    deploy: "添加策略",
    confirmDeploy: "启用定时策略",
    preClose: "regular_pre_close",
    saved: "已保存，当前计划已立即更新。",
    invalid: "未保存：时间必须位于所选美股交易时段内。",
    pause: "暂停 Fake Income",
    resume: "恢复 Fake Income",
    remove: "移除 Fake Income",
    paused: "已暂停",
    running: "运行中",
    cancel: "取消",
    confirmPause: "确认暂停",
    confirmRemove: "确认移除",
    empty: "尚未部署策略",
    brokerRequired: "请先连接 IBKR，再部署策略。",
    show: "显示金额",
    hide: "隐藏金额",
    unlimited: "不限",
    runLog: "运行日志 Fake Income",
    filters: ["全部", "操作配置", "策略信号", "交易执行"],
    executions: "执行记录",
    preflight: "执行前检查",
    automatic: "执行时自动检查",
    passed: "已通过检查",
  },
};

for (const locale of ["en", "zh-CN"]) {
  const t = texts[locale];

  test(`${locale}: deploying clamps to the broker's capacity and sets the pre-close and overnight times`, async () => {
    const { context, page, errors } = await openWorkspace(locale, { allocations: [allocation("fake-income", 70)] });
    await page.locator(".strategy-switcher-actions .add-strategy-button").click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute("aria-labelledby"), "deploy-dialog-title");
    // The search field has the focus; the picker offers the one executable strategy not yet deployed.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("type")), "search");
    const picked = dialog.locator(".strategy-picker-row.selected");
    assert.match(await picked.textContent(), /Fake Momentum/);
    assert.equal(await dialog.locator(".strategy-picker-row", { hasText: "Fake Income" }).isDisabled(), true);
    assert.equal(await dialog.locator(".allocation-preview .summary-metric").first().locator("strong").textContent(), "30.0%");
    const amount = dialog.locator(".allocation-input-row input");
    const confirm = dialog.locator(".dialog-footer .primary-action");
    await amount.fill("50");
    await eventually(() => confirm.isDisabled(), true, "50 % does not fit the 30 % left");
    await amount.fill("0.005");
    await eventually(() => confirm.isDisabled(), true, "below the minimum");
    await amount.fill("30");
    await eventually(() => confirm.isDisabled(), false);
    const choice = dialog.locator(".deploy-automation-row select");
    const time = dialog.locator(".deploy-automation-row input[type=time]");
    await choice.selectOption(t.preClose);
    await eventually(() => time.inputValue(), "15:55");
    await eventually(() => time.isDisabled(), true);
    await choice.selectOption("overnight");
    await eventually(() => time.inputValue(), "20:30");
    await eventually(() => time.isDisabled(), false);
    // Longbridge is not connected: the link to the broker settings shows and confirming is refused.
    await dialog.locator(".broker-choice-grid button", { hasText: "Longbridge" }).click();
    await eventually(() => dialog.locator(".inline-link").textContent(), t.brokerRequired);
    assert.equal(await confirm.isDisabled(), true);
    assert.equal(await amount.inputValue(), "30", "Longbridge has 100 % free: the allocation stays");
    await dialog.locator(".broker-choice-grid button", { hasText: "IBKR" }).click();
    await confirm.click();
    await dialog.waitFor({ state: "detached" });
    const stored = await storedWorkspace(page);
    const deployed = stored.allocations.find((a) => a.strategyId === "fake-momentum");
    assert.deepEqual(
      [deployed.brokerType, deployed.allocationPercent, deployed.executionSession, deployed.executionTiming, deployed.scheduledTime, deployed.strategyName],
      ["ibkr", 30, "overnight", "fixed", "20:30", "Fake Momentum"],
    );
    assert.ok(stored.strategyRunLogs.some((entry) => entry.type === "strategy_added" && entry.strategyId === "fake-momentum"));
    await page.locator(".strategy-switcher [role=tab]", { hasText: "Fake Momentum" }).waitFor();
    assert.equal(await page.locator(".allocation-ledger-caption strong").textContent(), "100.0%");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(`${locale}: allocation, time and session edits are stored or refused with their feedback`, async () => {
    const { context, page, errors } = await openWorkspace(locale, { allocations: [allocation("fake-income", 40), allocation("fake-momentum", 30)] });
    await page.locator(".strategy-switcher [role=tab]", { hasText: "Fake Income" }).click();
    const card = page.locator(".active-strategy-card");
    const percent = card.locator(".inline-allocation input");
    await percent.fill("95");
    await percent.press("Enter");
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).allocations.find((a) => a.strategyId === "fake-income").allocationPercent === 70);
    await eventually(() => percent.inputValue(), "70", "clamped to what the other strategy leaves");
    // Escape puts the stored percent back.
    await percent.fill("12");
    await percent.press("Escape");
    await eventually(() => percent.inputValue(), "70");
    const time = card.locator(".strategy-time-input");
    const feedback = card.locator(".schedule-edit-feedback");
    await time.fill("9:30");
    await time.press("Enter");
    await eventually(() => feedback.textContent(), t.invalid);
    assert.match(await feedback.getAttribute("class"), /invalid/);
    assert.equal(await time.inputValue(), "10:00", "the stored time stays");
    await time.fill("16:00");
    await time.press("Enter");
    await eventually(() => feedback.textContent(), t.invalid, "16:00 is outside the regular session");
    await time.fill("09:30");
    await time.press("Enter");
    await eventually(() => feedback.textContent(), t.saved);
    await time.focus();
    await eventually(() => feedback.textContent(), "", "focus clears the feedback");
    await time.blur();
    let stored = await storedWorkspace(page);
    const income = () => stored.allocations.find((a) => a.strategyId === "fake-income");
    assert.equal(income().scheduledTime, "09:30");
    assert.ok(stored.strategyRunLogs.some((entry) => entry.type === "schedule_changed" && entry.details.previousScheduledTime === "10:00"));
    const session = card.locator(".strategy-schedule-field select");
    await session.selectOption("after_hours");
    await eventually(() => feedback.textContent(), t.saved);
    await eventually(async () => {
      stored = await storedWorkspace(page);
      return [income().executionSession, income().scheduledTime];
    }, ["after_hours", "16:30"]);
    await time.fill("16:00");
    await time.press("Enter");
    await eventually(() => feedback.textContent(), t.saved, "16:00 is inside the after-hours session");
    await session.selectOption(t.preClose);
    await eventually(() => time.isDisabled(), true);
    await eventually(() => time.inputValue(), "15:55");
    await eventually(async () => {
      stored = await storedWorkspace(page);
      return [income().executionSession, income().executionTiming, income().scheduledTime];
    }, ["regular", "pre_close", "15:55"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(`${locale}: pause asks first, resume does not, and remove releases the allocation`, async () => {
    const { context, page, errors } = await openWorkspace(locale, { allocations: [allocation("fake-income", 40)] });
    const card = page.locator(".active-strategy-card");
    await card.getByRole("button", { name: t.pause }).click();
    let dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    // Cancel has the focus; Tab stays inside the dialog.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), t.cancel);
    for (let i = 0; i < 5; i += 1) await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest("[role=alertdialog]"))), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal((await storedWorkspace(page)).allocations[0].paused, false, "Escape paused nothing");
    await card.getByRole("button", { name: t.pause }).click();
    await dialog.getByRole("button", { name: t.confirmPause }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await card.locator(".running-badge.paused").textContent(), t.paused);
    assert.equal(await card.locator(".strategy-time-input").isDisabled(), true);
    assert.equal(await card.locator(".strategy-schedule-field select").isDisabled(), true);
    assert.equal((await storedWorkspace(page)).allocations[0].paused, true);
    // Resume is immediate.
    await card.getByRole("button", { name: t.resume }).click();
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    await card.locator(".running-badge", { hasText: t.running }).waitFor();
    // Remove: a press on the backdrop closes; confirming removes.
    await card.getByRole("button", { name: t.remove }).click();
    dialog = page.getByRole("alertdialog");
    assert.equal(await dialog.locator(".removal-summary strong").textContent(), "40.0%");
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: "detached" });
    await card.getByRole("button", { name: t.remove }).click();
    await dialog.getByRole("button", { name: t.confirmRemove }).click();
    await page.locator(".strategy-empty-state h2", { hasText: t.empty }).waitFor();
    const stored = await storedWorkspace(page);
    assert.deepEqual(stored.allocations, []);
    assert.deepEqual(
      stored.strategyRunLogs.filter((e) => e.strategyId === "fake-income").map((e) => e.type).filter((type) => type.startsWith("strategy_")),
      ["strategy_removed", "strategy_resumed", "strategy_paused"],
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(`${locale}: the run log filters, groups by New York day and lists the batches under trading`, async () => {
    const entry = (id, type, at, level = "info", details = {}) => ({ id, strategyId: "fake-income", brokerType: "ibkr", at, type, level, details });
    const logs = [
      // 20:30 on 2 March and 00:00 on 3 March in New York: 01:30 and 05:00 UTC on 3 March.
      entry("l1", "order_submitted", "2026-03-03T05:00:00Z", "success", { symbol: "SPY", side: "buy", quantity: 3 }),
      entry("l2", "signal_received", "2026-03-03T01:30:00Z", "info", { signalId: "s1" }),
      entry("l3", "schedule_changed", "2026-03-02T15:00:00Z", "info", { scheduledTime: "10:00", executionSession: "regular" }),
      { ...entry("l4", "signal_batch_failed", "2026-03-01T15:00:00Z", "warn", { affectedStrategyIds: "fake-momentum,fake-income", message: "offline" }), strategyId: "__execution_context_batch__" },
      entry("l5", "strategy_added", "2026-03-01T14:00:00Z", "success", { allocationPercent: 40 }),
    ];
    const intent = {
      schemaVersion: 4,
      id: "intent-1",
      strategyId: "fake-income",
      signalId: "s1",
      brokerType: "longbridge",
      executionSession: "regular",
      localAccountHash: "acct_other",
      status: "filled",
      createdAt: "2026-03-02T15:00:00Z",
      updatedAt: "2026-03-02T15:02:00Z",
      startedAt: "2026-03-02T15:00:00Z",
      scheduledAt: "2026-03-02T15:00:00Z",
      totalBuyNotional: 1800,
      totalSellNotional: 0,
      estimatedPacingSeconds: 0,
      strategyContributions: [{ strategyId: "fake-income", strategyName: "Fake Income", signalId: "s1", allocationPercent: 40, targetMode: "positions", targetPositions: [], cashWeight: 0 }],
      targetRows: [],
      riskSnapshot: { maxSingleOrderNotional: 15000, minimumRebalanceNotional: 500, limitPriceBandPercent: 0.3, childOrderIntervalSeconds: 5 },
      children: [{ id: "c1", sequence: 1, side: "buy", symbol: "SPY", requestedQuantity: 3, limitPrice: 601, protectedNotional: 1803, orderType: "limit", status: "filled", filledQuantity: 3, averageFillPrice: 600.5, brokerOrderId: 7 }],
    };
    const { context, page, errors } = await openWorkspace(locale, { allocations: [allocation("fake-income", 40)], strategyRunLogs: logs, intents: [intent] });
    await page.getByRole("button", { name: t.runLog }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    // The days of the seeded entries (the page's own refresh logs today beside them).
    const days = () =>
      dialog
        .locator(".strategy-run-log-day")
        .evaluateAll((sections) => sections.filter((s) => s.dataset.day.startsWith("2026-03-0")).map((s) => [s.dataset.day, s.querySelectorAll(".strategy-run-log-row").length]));
    const rows = () => dialog.locator(".strategy-run-log-row").count();
    const count = async () => Number(await dialog.locator(".strategy-run-log-toolbar .count-badge").textContent());
    assert.deepEqual(await days(), [
      ["2026-03-03", 1],
      ["2026-03-02", 2],
      ["2026-03-01", 2],
    ], "the entry of 01:30 UTC on 3 March is on 2 March in New York");
    const first = dialog.locator("[data-day='2026-03-03'] .strategy-run-log-row time");
    assert.equal(await first.textContent(), "00:00:00 ET");
    assert.equal(await first.getAttribute("datetime"), "2026-03-03T05:00:00.000Z");
    assert.equal(await count(), await rows());
    const tabs = dialog.getByRole("tab");
    assert.deepEqual(await tabs.allTextContents(), t.filters);
    await tabs.nth(2).click();
    await eventually(days, [
      ["2026-03-02", 1],
      ["2026-03-01", 1],
    ], "the signal and the batch failure naming this strategy");
    await tabs.nth(1).click();
    await eventually(days, [
      ["2026-03-02", 1],
      ["2026-03-01", 1],
    ]);
    await tabs.nth(3).click();
    await eventually(days, [["2026-03-03", 1]]);
    const executions = dialog.locator(".strategy-run-log-executions");
    assert.match(await executions.locator("h3").textContent(), new RegExp(t.executions));
    assert.equal(await executions.locator("article").count(), 1, "batches of every broker that involve the strategy");
    assert.match(await executions.locator("article small").textContent(), /40\.0% · .* · 1\/1 /);
    assert.equal(await count(), (await rows()) + 1, "entries and the one execution record");
    assert.equal(await dialog.locator(".strategy-run-log-toolbar [aria-selected=true]").textContent(), t.filters[3]);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test("funds are masked until shown; percentages and day trades always show", async () => {
  for (const locale of ["en", "zh-CN"]) {
    const t = texts[locale];
    const { context, page } = await openWorkspace(locale, { allocations: [allocation("fake-income", 40)] });
    const rail = page.locator(".account-rail");
    assert.equal(await rail.locator(".equity-hero strong").textContent(), "••••");
    assert.deepEqual([...new Set(await rail.locator(".account-detail-section .summary-row strong").allTextContents())], ["••••"]);
    assert.equal(await rail.locator(".allocation-ledger-list button span").nth(2).textContent(), "40.0%");
    assert.equal(await rail.locator(".allocation-ledger-list button span").nth(3).textContent(), "••••");
    assert.equal(await rail.locator(".pdt-row strong").textContent(), t.unlimited);
    await rail.getByRole("button", { name: t.show }).click();
    await eventually(() => rail.locator(".equity-hero strong").textContent(), "$200,000");
    assert.equal(await rail.locator(".allocation-ledger-list button span").nth(3).textContent(), "$80,000");
    assert.equal(await rail.locator(".account-detail-section .summary-row", { hasText: "85.0%" }).count(), 1, "the cushion in percent");
    await rail.getByRole("button", { name: t.hide }).waitFor();
    await context.close();
  }
});

test("the preflight tab groups the checks; an actionable check opens its settings", async () => {
  for (const locale of ["en", "zh-CN"]) {
    const t = texts[locale];
    const { context, page } = await openWorkspace(locale, { allocations: [allocation("fake-income", 40)], riskLimits: { maxAllocationPercent: 30 } });
    await page.locator(".operations-tabs [role=tab]", { hasText: t.preflight }).click();
    const panel = page.locator(".preflight-panel");
    const attention = panel.locator(".preflight-section.attention .compact-gate");
    // The allocation check fails against the 30 % limit and opens the risk settings.
    const allocationGate = panel.locator(".preflight-section.attention button.compact-gate");
    await allocationGate.first().waitFor();
    assert.ok((await attention.count()) >= 1);
    assert.equal(
      await page.locator(".operations-tabs [role=tab]", { hasText: t.preflight }).locator(".count-badge").textContent(),
      String(await attention.count()),
    );
    assert.equal(await panel.locator(".preflight-section.automatic .preflight-heading").textContent(), t.automatic);
    assert.match(await panel.locator(".preflight-passed-details summary").textContent(), new RegExp(`^${t.passed} · \\d+$`));
    const automaticIds = await panel.locator(".preflight-section.automatic .gate-dot.automatic").count();
    assert.equal(automaticIds, await panel.locator(".preflight-section.automatic .compact-gate").count());
    await allocationGate.first().click();
    await page.locator("[data-view=risk]").waitFor();
    await context.close();
  }
});

test("estimated orders: one group per session and time, combined targets, carried positions", async () => {
  for (const locale of ["en", "zh-CN"]) {
    const { context, page, errors } = await openWorkspace(locale, {
      allocations: [allocation("fake-income", 40, { scheduledTime: "10:00" }), allocation("fake-momentum", 30, { executionSession: "overnight", scheduledTime: "20:30" })],
    });
    const groups = page.locator(".strategy-schedule-group");
    await groups.nth(1).waitFor();
    const heads = await groups.locator("h3").allTextContents();
    assert.equal(heads.length, 2);
    assert.match(heads[0], /10:00 ET$/);
    assert.match(heads[1], /20:30 ET$/);
    // Signals arrive from the fake service (SPY 60 %, TLT 35 %, cash 5 %): the first group orders.
    await groups.nth(0).locator(".order-action").first().waitFor();
    const firstActions = await groups.nth(0).locator(".action-column .order-action strong").allTextContents();
    assert.ok(firstActions.some((line) => line.startsWith("SPY")));
    assert.ok(firstActions.some((line) => line.startsWith("TLT")));
    // Each group shows its strategies and their target summary.
    assert.match(await groups.nth(0).locator(".strategy-execution-strategy-row").textContent(), /Fake Income/);
    assert.match(await groups.nth(1).locator(".strategy-execution-strategy-row").textContent(), /Fake Momentum/);
    assert.match(await groups.nth(0).locator(".strategy-execution-column").nth(1).textContent(), /SPY 60\.0% · TLT 35\.0%/);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test("keyboard: Enter confirms the deploy dialog; Escape closes it and focus returns to the opener", async () => {
  const { context, page } = await openWorkspace("en", { allocations: [] });
  const opener = page.locator(".strategy-switcher-actions .add-strategy-button");
  await opener.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await eventually(() => page.evaluate(() => document.activeElement?.classList.contains("add-strategy-button")), true);
  await opener.click();
  await dialog.locator(".allocation-input-row input").fill("25");
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  const stored = await storedWorkspace(page);
  assert.deepEqual(stored.allocations.map((a) => [a.strategyId, a.allocationPercent]), [["fake-momentum", 25]]);
  await context.close();
});

test("a strategy picked on one broker cannot be confirmed on a broker where it is deployed already", async () => {
  const paused = allocation("fake-momentum", 30, { paused: true, scheduledTime: "14:00" });
  const { context, page, errors } = await openWorkspace("en", { allocations: [paused] });
  await page.locator(".strategy-switcher-actions .add-strategy-button").click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  const momentum = dialog.locator(".strategy-picker-row", { hasText: "Fake Momentum" });
  const confirm = dialog.locator(".dialog-footer .primary-action");
  assert.equal(await momentum.isDisabled(), true);
  // Picked where it is free (Longbridge), then back to IBKR, where it runs paused at 30 %.
  await dialog.locator(".broker-choice-grid button", { hasText: "Longbridge" }).click();
  await momentum.click();
  await eventually(() => momentum.getAttribute("aria-checked"), "true");
  await dialog.locator(".broker-choice-grid button", { hasText: "IBKR" }).click();
  await eventually(() => momentum.textContent(), /Already deployed/);
  assert.equal(await confirm.isDisabled(), true, "confirming would replace the deployed allocation whole");
  await page.keyboard.press("Enter");
  assert.equal(await dialog.isVisible(), true);
  // Another strategy picked on IBKR deploys as usual and leaves the paused one as it was.
  await dialog.locator(".strategy-picker-row", { hasText: "Fake Income" }).click();
  await confirm.click();
  await dialog.waitFor({ state: "detached" });
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zrk.production.localState.v1")).allocations.length === 2);
  const stored = await storedWorkspace(page);
  assert.deepEqual(stored.allocations.find((a) => a.strategyId === "fake-momentum"), paused);
  assert.ok(!stored.strategyRunLogs.some((entry) => entry.strategyId === "fake-momentum" && entry.type === "strategy_added"));
  assert.deepEqual(errors, []);
  await context.close();
});

test("a long run log renders a page at a time", async () => {
  const logs = Array.from({ length: 2000 }, (_, index) => ({
    id: `log-${index}`,
    strategyId: "fake-income",
    brokerType: "ibkr",
    at: new Date(Date.parse("2026-03-02T15:00:00Z") - index * 60_000).toISOString(),
    type: index % 2 ? "signal_received" : "schedule_changed",
    level: "info",
    details: { scheduledTime: "10:00", executionSession: "regular", signalId: `s${index}` },
  }));
  const { context, page } = await openWorkspace("en", { allocations: [allocation("fake-income", 40)], strategyRunLogs: logs });
  await page.getByRole("button", { name: "Run log Fake Income" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".strategy-run-log-toolbar .count-badge").textContent(), "500", "the stored run log keeps 500 per strategy");
  const rows = dialog.locator(".strategy-run-log-row");
  assert.equal(await rows.count(), 120);
  // The button adds one page (pressed where it is: bringing it into view would add one by itself).
  await dialog.getByRole("button", { name: "Show earlier entries" }).evaluate((button) => button.click());
  await page.waitForFunction(() => document.querySelectorAll(".strategy-run-log-row").length === 240);
  // Scrolling to the end of the list adds the next page, and only one: the end is then out of view again.
  await dialog.locator(".list-more").evaluate((end) => end.scrollIntoView());
  await page.waitForFunction(() => document.querySelectorAll(".strategy-run-log-row").length >= 360);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.equal(await rows.count(), 360);
  await context.close();
});

test("behind an open dialog no panel scrolls (the window would draw its scrollbar across the dialog); each scrolls on from where it was", async () => {
  const crowded = Array.from({ length: 14 }, (_, n) => allocation(n ? `extra-${n}` : "fake-income", n ? 1 : 40, n ? { strategyName: `Extra ${n}` } : {}));
  const { context, page, errors } = await openWorkspace("en", { allocations: crowded });
  await page.locator(".strategy-switcher [role=tab]").nth(13).waitFor();
  const rail = page.locator(".account-rail");
  await rail.evaluate((element) => (element.scrollTop = 60));
  // The elements outside the dialog that the user could scroll now.
  const scrollingBehind = () =>
    page.evaluate(() =>
      [...document.querySelectorAll(".app-shell *")]
        .filter((element) => !element.closest(".modal-backdrop"))
        .filter((element) => {
          const style = getComputedStyle(element);
          const scrolls = (axis, size, client) => /auto|scroll/.test(style[axis]) && element[size] > element[client];
          return scrolls("overflowY", "scrollHeight", "clientHeight") || scrolls("overflowX", "scrollWidth", "clientWidth");
        })
        .map((element) => element.className),
    );
  const before = await scrollingBehind();
  assert.ok(before.includes("account-rail") && before.includes("strategy-switcher"), before.join(", "));
  for (const [opener, dialog] of [
    [page.locator(".strategy-log-button"), ".strategy-run-log-dialog"],
    [page.locator(".strategy-switcher-actions .add-strategy-button"), ".deploy-dialog"],
  ]) {
    await opener.click();
    await page.locator(dialog).waitFor();
    assert.deepEqual(await scrollingBehind(), [], dialog);
    await page.keyboard.press("Escape");
    await page.locator(dialog).waitFor({ state: "detached" });
    assert.deepEqual(await scrollingBehind(), before, dialog);
    assert.equal(await rail.evaluate((element) => element.scrollTop), 60);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

for (const [width, height] of [
  [861, 820],
  [860, 820],
  [980, 680],
]) {
  test(`at ${width} × ${height} the workspace fits the width and keeps its parts in view`, async () => {
    const { context, page } = await openWorkspace("zh-CN", { allocations: [allocation("fake-income", 40)] }, { viewport: { width, height } });
    await page.locator(".active-strategy-card").waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page wider than the window by ${overflow}px`);
    for (const selector of [".account-rail", ".strategy-switcher-bar", ".active-strategy-card", ".operations-panel"]) {
      const box = await page.locator(selector).boundingBox();
      assert.ok(box && box.width > 0 && box.x >= 0 && box.x + box.width <= width + 1, `${selector} inside the window`);
    }
    assert.equal(await page.locator(".sidebar-toggle").isVisible(), width >= 861);
    await context.close();
  });
}
