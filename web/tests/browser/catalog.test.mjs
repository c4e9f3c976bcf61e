// The strategy catalog in Chromium against the fake web service: the list and its search, the
// detail with its metrics and access badge, the research charts with hover values, the window
// presets and drags, and a research failure; in both languages.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { buildPage, eventually, installFakeBridge, launchBrowser, servePage, startFakeService } from "./helpers.mjs";

let service;
let server;
let browser;

before(async () => {
  service = await startFakeService([]);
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

/** Weekday points from 2024-07-01 to 2026-07-24: a rising strategy with a dip, a flatter benchmark. */
function longSeries() {
  const points = [];
  for (let day = Date.UTC(2024, 6, 1); day <= Date.UTC(2026, 6, 24); day += 86_400_000) {
    const weekday = new Date(day).getUTCDay();
    if (weekday === 0 || weekday === 6) continue;
    const i = points.length;
    const equityValue = 100 * (1 + i * 0.0008) * (i > 200 && i < 260 ? 0.9 : 1);
    points.push({ date: new Date(day).toISOString().slice(0, 10), equityValue, benchmarkValue: 100 * (1 + i * 0.0004), drawdownValue: 0 });
  }
  return points;
}

async function openCatalog(locale, { seriesOf = "fake-income", series = longSeries(), signedIn = false, bridge = {} } = {}) {
  await service.control("script", { path: `/api/strategies/${seriesOf}/series`, responses: [{ json: { access: "public", series } }] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript((stored) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("zrk.production.localState.v1", stored);
      sessionStorage.setItem("seeded", "1");
    }
  }, JSON.stringify({ locale }));
  if (signedIn) {
    const session = await service.control("token", {});
    await installFakeBridge(context, {
      load_desktop_session: { value: JSON.stringify(session) },
      update_background_status: { value: null },
      write_execution_audit_snapshot: { value: null },
      ...bridge,
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.locator(".app-shell[data-restored=true]").waitFor();
  await page.locator(".nav-list .nav-item").nth(1).click();
  await page.locator("[data-view=catalog]").waitFor();
  return { context, page, errors };
}

const texts = {
  en: { count: "2 strategies", noResults: "No matching strategies.", notSignedIn: "Sign in to check execution access", executable: "Executable in your account", points: "data points", market: "US ETF", oneYear: "1Y", all: "All", strategy: "Strategy", benchmark: "Benchmark", unavailable: "Research detail unavailable" },
  "zh-CN": { count: "2 个策略", noResults: "没有匹配的策略。", notSignedIn: "登录后检查执行权限", executable: "当前账号可执行", points: "个数据点", market: "美股 ETF", oneYear: "1年", all: "全部", strategy: "策略", benchmark: "基准", unavailable: "研究详情暂不可用" },
};

for (const locale of ["en", "zh-CN"]) {
  const t = texts[locale];

  test(`${locale}: the list, its search and the detail of the shown strategy`, async () => {
    const { context, page, errors } = await openCatalog(locale);
    const list = page.locator(".catalog-list");
    // The HK strategy of the fake never reaches the view; the rest are sorted by name. The list comes
    // from the service after the view opens.
    await eventually(() => list.locator("[role=option] strong").allTextContents(), ["Fake Income", "Fake Momentum"]);
    assert.equal(await page.locator(".catalog-panel-heading .count-badge").textContent(), t.count);
    assert.equal(await list.locator("[aria-selected=true] strong").textContent(), "Fake Income");
    assert.match(await list.locator("[role=option]").nth(1).locator("small").textContent(), new RegExp(`^${t.market} · ETF Rotation$`));
    assert.deepEqual(await list.locator("[role=option]").first().locator(".catalog-row-metrics span").allTextContents(), ["12.0%", "-15.0%"]);
    const detail = page.locator(".catalog-detail-panel");
    await eventually(() => detail.locator("h2").first().textContent(), "Fake Income");
    assert.equal(await detail.locator(".catalog-permission").textContent(), t.notSignedIn);
    assert.deepEqual(await detail.locator(".catalog-metric strong").allTextContents(), ["12.0%", "-15.0%", "1.00", "0.80"]);
    // A search that matches nothing keeps the selected strategy in the detail panel.
    await page.locator(".catalog-search input").fill("zzz");
    await eventually(() => list.locator("[role=option]").count(), 0);
    assert.equal(await list.locator(".catalog-note").textContent(), t.noResults);
    assert.equal(await detail.locator("h2").first().textContent(), "Fake Income");
    await page.locator(".catalog-search input").fill("MOMENTUM");
    await eventually(() => list.locator("[role=option] strong").allTextContents(), ["Fake Momentum"]);
    await list.locator("[role=option]").first().click();
    await detail.locator("h2", { hasText: "Fake Momentum" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(`${locale}: research charts, hover values, presets and dragging the window`, async () => {
    const series = longSeries();
    const { context, page, errors } = await openCatalog(locale, { series });
    const performance = page.locator("svg.catalog-performance-svg");
    await performance.waitFor();
    assert.equal(await performance.getAttribute("aria-label"), "Strategy public performance chart");
    assert.equal(await performance.locator("path.strategy-line").count(), 1);
    assert.equal(await performance.locator("path.benchmark-line").count(), 1);
    assert.equal(await page.locator("svg.catalog-drawdown-svg path.drawdown-line").count(), 1);
    const header = page.locator(".catalog-window-header");
    // The research series arrives after the summary's.
    await eventually(() => header.textContent(), new RegExp(`${series[0].date}.*${series.at(-1).date}.*${series.length} ${t.points}`));
    assert.equal(await page.locator(".catalog-window-presets button[aria-pressed=true]").textContent(), t.all);
    // Hovering shows the date and both returns.
    const box = await performance.boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
    const card = performance.locator(".catalog-hover-card text");
    await eventually(() => card.count(), 3);
    assert.match(await card.nth(0).textContent(), /^\d{4}-\d{2}-\d{2}$/);
    assert.match(await card.nth(1).textContent(), new RegExp(`^${t.strategy}: -?\\d+\\.\\d%$`));
    assert.match(await card.nth(2).textContent(), new RegExp(`^${t.benchmark}: -?\\d+\\.\\d%$`));
    assert.equal(await page.locator("svg.catalog-drawdown-svg .catalog-hover-card").count(), 1, "the hover is shared");
    await page.mouse.move(box.x - 20, box.y - 20);
    await eventually(() => performance.locator(".catalog-hover-card").count(), 0);
    // 1Y on a series ending 2026-07-24 starts at the first point dated 2025-07-24 or later.
    await page.locator(".catalog-window-presets button", { hasText: t.oneYear }).click();
    const oneYearStart = series.findIndex((point) => point.date >= "2025-07-24");
    await eventually(() => header.textContent(), new RegExp(`${series[oneYearStart].date}.*2026-07-24.*${series.length - oneYearStart} ${t.points}`));
    // Dragging the start handle to the far left widens the window to the whole series and clears the preset.
    const handle = page.getByRole("slider").first();
    const handleBox = await handle.boundingBox();
    const strip = await page.locator(".catalog-overview-selector").boundingBox();
    await page.mouse.move(handleBox.x + handleBox.width / 2, handleBox.y + handleBox.height / 2);
    await page.mouse.down();
    await page.mouse.move(strip.x - 30, handleBox.y + 5, { steps: 6 });
    await page.mouse.up();
    await eventually(() => header.textContent(), new RegExp(`${series[0].date}.*${series.length} ${t.points}`));
    await eventually(() => page.locator(".catalog-window-presets button[aria-pressed=true]").count(), 0);
    // Dragging the end handle far left stops at the minimum span of 8 points.
    const endHandle = page.getByRole("slider").nth(2);
    const endBox = await endHandle.boundingBox();
    await page.mouse.move(endBox.x + endBox.width / 2, endBox.y + endBox.height / 2);
    await page.mouse.down();
    await page.mouse.move(strip.x - 30, endBox.y + 5, { steps: 6 });
    await page.mouse.up();
    await eventually(() => header.textContent(), new RegExp(`9 ${t.points}$`));
    // The keyboard moves the window too.
    await page.getByRole("slider").nth(1).focus();
    await page.keyboard.press("ArrowRight");
    await eventually(() => header.textContent(), new RegExp(`${series[1].date}.*${series[9].date}`));
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test("a series of one point shows empty chart boxes; a research failure names its message", async () => {
  const single = [{ date: "2026-07-24", equityValue: 100, benchmarkValue: null, drawdownValue: 0 }];
  const { context, page } = await openCatalog("en", { series: single });
  await page.locator(".catalog-window-header").waitFor();
  assert.equal(await page.locator("svg.catalog-performance-svg").count(), 0);
  assert.equal(await page.locator(".catalog-chart-empty").count(), 2);
  assert.match(await page.locator(".catalog-window-header").textContent(), /2026-07-24 to 2026-07-24\s*1 data points/);
  await context.close();

  await service.control("reset", {});
  await service.control("script", { path: "/api/strategies/fake-income/series", responses: [{ status: 404, json: { error: "Research withdrawn" } }] });
  const failing = await browser.newContext();
  const page2 = await failing.newPage();
  await page2.goto(server.url);
  await page2.locator(".app-shell[data-restored=true]").waitFor();
  await page2.getByRole("button", { name: "EN" }).click();
  await page2.locator(".nav-list .nav-item").nth(1).click();
  await page2.locator(".catalog-research-state", { hasText: "Research detail unavailable: " }).waitFor();
  await failing.close();
});

test("signed in, the access badge reads the user's executable list", async () => {
  const { context, page } = await openCatalog("en", { signedIn: true });
  await page.locator(".catalog-permission", { hasText: texts.en.executable }).waitFor();
  assert.match(await page.locator(".catalog-permission").getAttribute("class"), /good/);
  await context.close();
});

test("a failed load empties the list and the selection and asks no research for it; the next load clears its message", async () => {
  const { context, page, errors } = await openCatalog("en", {
    signedIn: true,
    bridge: { clear_desktop_session: { value: null }, save_desktop_session: { value: null }, open_desktop_auth_url: { value: null }, longbridge_disconnect: { value: null } },
  });
  const list = page.locator(".catalog-list");
  const badge = page.locator(".catalog-panel-heading .count-badge");
  const failure = list.locator(".catalog-note.error");
  await list.locator("[aria-selected=true]", { hasText: "Fake Income" }).waitFor();
  const researchOf = (requests) => requests.filter((request) => /^\/api\/(desktop\/v1\/)?strategies\/fake-income\//.test(request.path));
  await page.waitForFunction(
    async (origin) => (await (await fetch(`${origin}/__control/requests`)).json()).some((request) => request.path === "/api/desktop/v1/strategies/fake-income/research"),
    service.origin,
  );

  // Signing out loads the list again for the public client; it fails.
  await service.control("script", { path: "/api/strategies", responses: [{ status: 404, json: { error: "Catalog offline" } }] });
  const before = (await service.control("requests")).length;
  await page.locator(".sidebar-action.sign-in", { hasText: "Sign out" }).click();
  await page.getByRole("alertdialog", { name: "Sign out of Kestrova?" }).getByRole("button", { name: "Sign out" }).click();
  await failure.filter({ hasText: "Catalog offline" }).waitFor();
  assert.equal(await list.locator("[role=option]").count(), 0);
  assert.equal(await badge.textContent(), "0 strategies");
  assert.equal(await list.locator(".catalog-note:not(.error)").textContent(), texts.en.noResults);
  assert.equal(await page.locator(".catalog-detail-panel.empty-state h2").textContent(), "No public strategies");
  assert.deepEqual(researchOf((await service.control("requests")).slice(before)), [], "no research for the selection of the failed list");

  // Signing in loads it again: the old message goes as soon as the load starts.
  let release = () => {};
  const held = new Promise((done) => (release = done));
  await context.route(
    (url) => url.pathname === "/api/strategies",
    async (route) => {
      await held;
      await route.continue();
    },
  );
  await page.locator(".sidebar-action.sign-in", { hasText: "Sign in" }).click();
  await page.locator(".status-line", { hasText: "Waiting for browser approval" }).waitFor();
  const [device] = await service.control("devices");
  await service.control("approve", { userCode: device.userCode });
  await badge.filter({ hasText: "Loading" }).waitFor();
  assert.equal(await failure.count(), 0, "the message of the failed load is gone while the list loads");
  assert.equal(await list.locator(".catalog-note").count(), 0, "nothing is matched while the list loads");
  release();
  await list.locator("[aria-selected=true]", { hasText: "Fake Income" }).waitFor();
  assert.equal(await badge.textContent(), texts.en.count);
  assert.deepEqual(errors, []);
  await context.close();
});
