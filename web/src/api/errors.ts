// The page's error of a web service call.

export class KestrovaApiError extends Error {
  override readonly name = "KestrovaApiError";
  /** The HTTP status, or 408 / 503 for a transport failure. */
  readonly status: number;
  /** The service's `X-ZRK-Request-ID`, when it sent one. */
  readonly requestId: string | null;
  /** The HTTP status when the service answered with an error status; null for transport failures. */
  readonly responseStatus: number | null;

  constructor(message: string, status: number, requestId: string | null = null, responseStatus: number | null = status) {
    super(requestId ? `${message} [request ${requestId}]` : message);
    this.status = status;
    this.requestId = requestId;
    this.responseStatus = responseStatus;
  }

  /** A failure of the transport (time-out, interrupted body, deadline): responseStatus is null. */
  static transport(message: string, status: number, requestId: string | null = null): KestrovaApiError {
    return new KestrovaApiError(message, status, requestId, null);
  }
}

export function isKestrovaApiError(error: unknown): error is KestrovaApiError {
  return error instanceof KestrovaApiError;
}

/** True for a service error with status 401: the session has ended. */
export function isUnauthorized(error: unknown): boolean {
  return error instanceof KestrovaApiError && error.status === 401;
}

/** An error's message; a non-blank text itself; otherwise "Desktop API unavailable.". */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string" && error.trim() !== "") return error;
  return "Desktop API unavailable.";
}
