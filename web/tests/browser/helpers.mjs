// Shared pieces of the browser tests: building the page, serving it with the desktop app's
// content policy, starting Debian's Chromium, the fake desktop bridge and the fake web service.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const repoRoot = resolve(webRoot, "..");

/** Vite refuses a second build of the project while one runs: test files take turns. */
function withBuildLock(run) {
  const lock = join(tmpdir(), `kestrova-page-build-${Buffer.from(webRoot).toString("hex").slice(-24)}.lock`);
  const started = Date.now();
  for (;;) {
    try {
      mkdirSync(lock);
      break;
    } catch (error) {
      if (error.code !== "EEXIST") throw error;
      // A lock left by a test run that died is older than any build takes.
      if (Date.now() - statSync(lock, { throwIfNoEntry: false })?.mtimeMs > 300_000) rmSync(lock, { recursive: true, force: true });
      if (Date.now() - started > 600_000) throw new Error("timed out waiting for another page build");
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
    }
  }
  try {
    return run();
  } finally {
    rmSync(lock, { recursive: true, force: true });
  }
}

/**
 * Builds the page into a fresh folder with the given service origin ("" = demo build), when given
 * the JSON text of the signing keys it trusts (key id to base64 public key), and its build channel.
 */
export function buildPage(serviceOrigin = "", trustedKeysJson = "", channel = "production") {
  const outDir = mkdtempSync(join(tmpdir(), "kestrova-page-"));
  const result = withBuildLock(() => spawnSync("npx", ["vite", "build", "--logLevel", "error", "--outDir", outDir, "--emptyOutDir"], {
    cwd: webRoot,
    env: {
      ...process.env,
      VITE_KESTROVA_SERVICE_ORIGIN: serviceOrigin,
      VITE_KESTROVA_BUILD_CHANNEL: channel,
      VITE_KESTROVA_TRUSTED_SIGNING_KEYS: trustedKeysJson,
    },
    encoding: "utf8",
  }));
  if (result.status !== 0) throw new Error(`page build failed: ${result.stderr}${result.stdout}`);
  return outDir;
}

/** The demo build: the one CMake made when it is a demo build, else a fresh one. */
export function demoDist() {
  const given = process.env.KESTROVA_WEB_DIST;
  const givenOrigin = (process.env.KESTROVA_WEB_DIST_SERVICE_ORIGIN ?? "").trim().replace(/\/$/, "");
  if (given && givenOrigin === "" && existsSync(join(given, "index.html"))) {
    const html = readFileSync(join(given, "index.html"), "utf8");
    if (html.includes("/assets/")) return given;
  }
  return buildPage("");
}

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

/** Serves a built page on 127.0.0.1 with the desktop app's content security policy. */
export async function servePage(dist, serviceOrigin = "") {
  const policy = [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self'",
    "font-src 'self'",
    `connect-src 'self'${serviceOrigin ? ` ${serviceOrigin}` : ""}`,
  ].join("; ");
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://localhost").pathname;
    let file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(dist) || !existsSync(file)) file = join(dist, "index.html");
    const headers = { "Content-Type": contentTypes[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) };
}

// Waits and actions of the browser tests: generous, since a loaded 2-core machine runs several of
// these browsers at once. Each bounds only a failure; a passing wait ends as soon as its condition holds.
const waitTimeout = 90_000;

/**
 * Reads what the page shows until the reading is as expected, and returns that reading: for a check
 * after an action, since the page may render what the action changed only after the action returns
 * (a hover, a state the engine passes on, work of its own). `expected` is the value (deep equality),
 * a RegExp the reading must match, or a predicate of the reading. Past the wait limit the check fails
 * on the last reading.
 */
export async function eventually(read, expected, message) {
  const check =
    expected instanceof RegExp
      ? (value) => assert.match(value, expected, message)
      : typeof expected === "function"
        ? (value) => assert.ok(expected(value), message ?? `unexpected reading: ${JSON.stringify(value)}`)
        : (value) => assert.deepEqual(value, expected, message);
  const deadline = Date.now() + waitTimeout;
  for (;;) {
    const value = await read();
    try {
      check(value);
      return value;
    } catch (error) {
      if (Date.now() >= deadline) throw error;
    }
    // The next reading, not a guess at how long the page takes: each one goes to the page anyway.
    await delay(20);
  }
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    timeout: 120_000,
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...options) => {
    const context = await newContext(...options);
    context.setDefaultTimeout(waitTimeout);
    return context;
  };
  return browser;
}

/**
 * Defines the desktop app's globals in every page of the context, as the host does: commands
 * answer from `responses` (command → {value} or {error}; {value, held: true} answers once the test
 * calls `window.__fakeHost.release(command)`); any other command is refused as the host refuses
 * commands it does not have yet. Tests read `window.__fakeHost.calls` and fire host events with
 * `window.__fakeHost.emit(event, payload)`.
 */
export async function installFakeBridge(context, responses = {}) {
  await context.addInitScript((configured) => {
    const host = { calls: [], handlers: {}, responses: configured, nextId: 1, held: {} };
    host.emit = (event, payload) => {
      for (const [id, handler] of Object.entries(host.handlers[event] ?? {})) handler({ event, payload, id: Number(id) });
    };
    // A response configured as `held` is given once the test releases the command.
    host.release = (command) => {
      for (const answer of host.held[command] ?? []) answer();
      delete host.held[command];
    };
    class Channel {
      constructor(onmessage) {
        this.id = host.nextId++;
        this.onmessage = onmessage ?? (() => {});
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
    }
    window.__fakeHost = host;
    window.__KESTROVA_SHELL__ = true;
    window.__KESTROVA_BRIDGE__ = {
      invoke(command, args) {
        host.calls.push({ command, args: args ?? null });
        const answer = host.responses[command];
        if (!answer) return Promise.reject(`Command ${command} is not available in this build`);
        if ("error" in answer) return Promise.reject(answer.error);
        if (answer.held) return new Promise((resolve) => (host.held[command] ??= []).push(() => resolve(answer.value ?? null)));
        return Promise.resolve(answer.value ?? null);
      },
      listen(event, handler) {
        const id = host.nextId++;
        (host.handlers[event] ??= {})[id] = handler;
        return Promise.resolve(async () => {
          delete host.handlers[event][id];
        });
      },
      Channel,
    };
  }, responses);
}

// The fake web service signs with Debian's python3-cryptography: Debian's interpreter, unless one is
// given.
const python3 = process.env.KESTROVA_PYTHON3 || (existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3");

/** Starts the fake web service on an ephemeral loopback port. */
export async function startFakeService(options = []) {
  const child = spawn(python3, [join(repoRoot, "testing/fakes/web_service/fake_web_service.py"), "--port", "0", ...options], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const origin = await new Promise((done, fail) => {
    let buffer = "";
    child.stdout.on("data", (chunk) => {
      buffer += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(buffer);
      if (match) done(match[1]);
    });
    child.on("exit", (code) => fail(new Error(`fake web service exited with ${code}`)));
  });
  const control = async (path, body) => {
    const response = await fetch(`${origin}/__control/${path}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return response.json();
  };
  return { origin, control, stop: () => child.kill("SIGTERM") };
}

/** Stores a workspace for the production channel once per browser tab; a reload keeps what the page wrote since. */
export async function seedWorkspace(context, workspace) {
  await context.addInitScript((text) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("zrk.production.localState.v1", text);
      sessionStorage.setItem("seeded", "1");
    }
  }, JSON.stringify(workspace));
}

/** The stored workspace of the production channel, parsed. */
export async function storedWorkspace(page) {
  return page.evaluate(() => JSON.parse(window.localStorage.getItem("zrk.production.localState.v1") ?? "null"));
}
