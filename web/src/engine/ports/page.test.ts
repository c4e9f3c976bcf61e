import { describe, expect, it } from "vitest";
import { KestrovaApiError, errorMessage, isRetryableError, isUnauthorized } from "./page";

describe("service client errors", () => {
  it.each<[number, boolean]>([[400, false], [401, false], [403, false], [404, true], [408, true], [409, false], [425, true], [429, true], [500, true], [503, true]])(
    "status %i retryable: %s",
    (status, retryable) => {
      expect(isRetryableError(new KestrovaApiError("x", status))).toBe(retryable);
    },
  );

  it("retries every other error and recognises a lost session", () => {
    expect(isRetryableError(new TypeError("fetch failed"))).toBe(true);
    expect(isUnauthorized(new KestrovaApiError("expired", 401))).toBe(true);
    expect(isUnauthorized(new Error("401"))).toBe(false);
  });

  it("names the request in the message", () => {
    const error = new KestrovaApiError("Kestrova API returned 500", 500, "req-9", 500);
    expect(error.message).toBe("Kestrova API returned 500 [request req-9]");
    expect(error.name).toBe("KestrovaApiError");
    expect(errorMessage(error)).toBe(error.message);
    expect(errorMessage("  ")).toBe("Desktop API unavailable.");
    expect(errorMessage(new Error(""))).toBe("");
    expect(errorMessage("plain text")).toBe("plain text");
    expect(errorMessage({})).toBe("Desktop API unavailable.");
  });
});
