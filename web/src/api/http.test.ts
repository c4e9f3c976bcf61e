import { afterEach, describe, expect, it } from "vitest";
import { KestrovaApiError, errorMessage, isUnauthorized } from "./errors";
import { fetchWithRetry, isRetryableError, isRetryableStatus, requestJson } from "./http";
import { json, restoreHttpRuntime, scriptFetch } from "./testing";

afterEach(restoreHttpRuntime);

const url = "https://service.test/api/desktop/v1/bootstrap";

describe("requestJson", () => {
  it("retries a 502 and a time-out, pausing 150 to 349 ms each time, then returns the body", async () => {
    const fetch = scriptFetch([json(502, { error: "bad gateway" }), "hang", json(200, { ok: true })]);
    await expect(requestJson(url, { method: "GET" }, true)).resolves.toEqual({ ok: true });
    expect(fetch.calls).toHaveLength(3);
    expect(fetch.pauses).toEqual([250, 250]);
    expect(fetch.timeouts).toEqual([10_000, 10_000, 10_000]);
    expect(fetch.cleared).toBe(3);
  });

  it.each([
    ["retryable 429", [json(429, {}), json(429, {}), json(429, { error: "slow down" })], 3, "slow down", 429],
    ["not retryable 403", [json(403, { error: "forbidden" })], 1, "forbidden", 403],
    ["retryable 404 without text", [json(404, null), json(404, null), json(404, null)], 3, "Kestrova API returned 404", 404],
  ] as const)("%s: attempts and final error", async (_name, steps, attempts, message, status) => {
    const fetch = scriptFetch([...steps]);
    const error = (await requestJson(url, { method: "POST", body: "{}" }, true).catch((caught) => caught)) as KestrovaApiError;
    expect(fetch.calls).toHaveLength(attempts);
    expect(error).toBeInstanceOf(KestrovaApiError);
    expect(error.message).toBe(message);
    expect(error.status).toBe(status);
    expect(error.responseStatus).toBe(status);
  });

  it("makes one attempt when not asked to retry", async () => {
    const fetch = scriptFetch([json(429, { error: "busy" })]);
    await expect(requestJson(url, { method: "POST" }, false)).rejects.toMatchObject({ status: 429 });
    expect(fetch.calls).toHaveLength(1);
    expect(fetch.pauses).toEqual([]);
  });

  it("appends the request id of the response to the service's error text", async () => {
    scriptFetch([json(404, { error: "Strategy not found" }, { "X-ZRK-Request-ID": "req-77" })]);
    const error = (await requestJson(url, {}, false).catch((caught) => caught)) as KestrovaApiError;
    expect(error.message).toBe("Strategy not found [request req-77]");
    expect(error.requestId).toBe("req-77");
    expect(error.status).toBe(404);
    expect(error.responseStatus).toBe(404);
    scriptFetch([json(404, { error: "Strategy not found" })]);
    await expect(requestJson(url, {}, false)).rejects.toMatchObject({ message: "Strategy not found", requestId: null });
  });

  it("treats a 2xx body that is not JSON as an interrupted response (503, retried)", async () => {
    const fetch = scriptFetch([{ status: 200, body: "" }, { status: 200, body: "<html>", headers: { "X-ZRK-Request-ID": "r1" } }, json(200, [1])]);
    await expect(requestJson(url, { method: "GET" }, true)).resolves.toEqual([1]);
    expect(fetch.calls).toHaveLength(3);
    scriptFetch([{ status: 200, body: "", headers: { "X-ZRK-Request-ID": "r2" } }]);
    const error = (await requestJson(url, {}, false).catch((caught) => caught)) as KestrovaApiError;
    expect(error.message).toBe("Kestrova response was interrupted. [request r2]");
    expect(error.status).toBe(503);
    expect(error.responseStatus).toBeNull();
  });

  it("reads an error response whose body is not JSON as one without text", async () => {
    scriptFetch([{ status: 500, body: "<html>oops" }]);
    await expect(requestJson(url, {}, false)).rejects.toMatchObject({ message: "Kestrova API returned 500", status: 500 });
  });

  it("turns a fired timer into a 408 transport error", async () => {
    scriptFetch(["hang"]);
    const error = (await requestJson(url, {}, false).catch((caught) => caught)) as KestrovaApiError;
    expect(error.message).toBe("Kestrova request timed out.");
    expect(error.status).toBe(408);
    expect(error.responseStatus).toBeNull();
  });

  it("bounds the attempt's timer by the deadline and sends nothing past it", async () => {
    const now = Date.parse("2026-12-15T15:00:00Z");
    const fetch = scriptFetch([json(200, {})], () => now);
    await requestJson(url, {}, false, new Date(now + 20_000).toISOString(), 30_000);
    expect(fetch.timeouts).toEqual([20_000]);

    const late = scriptFetch([], () => now);
    const error = (await requestJson(url, {}, true, new Date(now - 1).toISOString(), 30_000).catch((caught) => caught)) as KestrovaApiError;
    expect(error.message).toBe("Execution signal read deadline expired.");
    expect(error.status).toBe(408);
    expect(error.responseStatus).toBeNull();
    expect(late.calls).toHaveLength(0);
  });

  it("stops retrying once the deadline has passed between attempts", async () => {
    let now = Date.parse("2026-12-15T15:00:00Z");
    const deadline = new Date(now + 5_000).toISOString();
    const fetch = scriptFetch([json(503, {}), json(200, {})], () => now);
    const original = fetch;
    const realSleep = async (ms: number) => {
      original.pauses.push(ms);
      now += 6_000;
    };
    const { httpRuntime } = await import("./http");
    httpRuntime.sleep = realSleep;
    await expect(requestJson(url, {}, true, deadline)).rejects.toMatchObject({ message: "Execution signal read deadline expired.", status: 408 });
    expect(fetch.calls).toHaveLength(1);
  });

  it("lets a network failure through as the web view's own error after the retries", async () => {
    const fetch = scriptFetch([new TypeError("Failed to fetch"), new TypeError("Failed to fetch"), new TypeError("Failed to fetch")]);
    await expect(requestJson(url, {}, true)).rejects.toThrow("Failed to fetch");
    expect(fetch.calls).toHaveLength(3);
  });
});

describe("fetchWithRetry", () => {
  it("tries a 5xx once more and returns the second answer whatever it is", async () => {
    const fetch = scriptFetch([{ status: 503 }, { status: 502 }]);
    const response = await fetchWithRetry(url, {}, true);
    expect(response.status).toBe(502);
    expect(fetch.calls).toHaveLength(2);
    expect(fetch.pauses).toEqual([250]);
  });

  it("returns a 4xx at once", async () => {
    const fetch = scriptFetch([{ status: 404 }]);
    expect((await fetchWithRetry(url, {}, true)).status).toBe(404);
    expect(fetch.calls).toHaveLength(1);
  });

  it.each([
    ["abort", ["hang", "hang"], "Kestrova request timed out.", 408],
    ["plain value", ["boom", "boom"], "Kestrova request failed.", 503],
  ] as const)("ends with a transport error when every attempt threw (%s)", async (_name, steps, message, status) => {
    scriptFetch([...steps]);
    const error = (await fetchWithRetry(url, {}, true).catch((caught) => caught)) as KestrovaApiError;
    expect(error).toBeInstanceOf(KestrovaApiError);
    expect(error.message).toBe(message);
    expect(error.status).toBe(status);
    expect(error.responseStatus).toBeNull();
  });

  it("throws an error object unchanged and makes a single attempt without retryOnce", async () => {
    const fetch = scriptFetch([new TypeError("Failed to fetch")]);
    await expect(fetchWithRetry(url, {})).rejects.toBeInstanceOf(TypeError);
    expect(fetch.calls).toHaveLength(1);
  });
});

describe("error helpers", () => {
  it.each([
    [404, true],
    [408, true],
    [425, true],
    [429, true],
    [500, true],
    [503, true],
    [400, false],
    [401, false],
    [403, false],
    [409, false],
  ])("status %i retryable: %s", (status, retryable) => {
    expect(isRetryableStatus(status)).toBe(retryable);
    expect(isRetryableError(new KestrovaApiError("x", status))).toBe(retryable);
  });

  it("counts any other thrown value as retryable", () => {
    expect(isRetryableError(new TypeError("network"))).toBe(true);
    expect(isRetryableError("text")).toBe(true);
  });

  it("knows an expired session and the shown message of any error", () => {
    expect(isUnauthorized(new KestrovaApiError("gone", 401))).toBe(true);
    expect(isUnauthorized(new KestrovaApiError("no", 403))).toBe(false);
    expect(isUnauthorized({ status: 401 })).toBe(false);
    expect(errorMessage(new Error("boom"))).toBe("boom");
    expect(errorMessage("Command x is not available in this build")).toBe("Command x is not available in this build");
    expect(errorMessage("   ")).toBe("Desktop API unavailable.");
    expect(errorMessage("")).toBe("Desktop API unavailable.");
    expect(errorMessage(null)).toBe("Desktop API unavailable.");
    expect(new KestrovaApiError("x", 404).name).toBe("KestrovaApiError");
  });
});
