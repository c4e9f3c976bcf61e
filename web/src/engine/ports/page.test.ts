import { describe, expect, it } from "vitest";
import { KestrovaApiError, errorMessage, isKestrovaApiError, isRetryableError, isUnauthorized } from "./page";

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

  it("keeps the answer's status unless the transport failed, and reads an error of the same shape alike", () => {
    expect(new KestrovaApiError("Kestrova API returned 403", 403).responseStatus).toBe(403);
    const timedOut = KestrovaApiError.transport("Kestrova request timed out.", 408, "req-1");
    expect([timedOut.status, timedOut.responseStatus, timedOut.message]).toEqual([408, null, "Kestrova request timed out. [request req-1]"]);
    class OtherApiError extends Error {
      override readonly name = "KestrovaApiError";
      constructor(readonly status: number) {
        super("elsewhere");
      }
    }
    expect(isKestrovaApiError(new OtherApiError(401))).toBe(true);
    expect(isUnauthorized(new OtherApiError(401))).toBe(true);
    expect(isRetryableError(new OtherApiError(403))).toBe(false);
    expect(isKestrovaApiError(Object.assign(new Error("x"), { name: "KestrovaApiError", status: "401" }))).toBe(false);
  });
});
