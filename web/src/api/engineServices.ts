// The engine services that the web service client calls: signal verification and the
// deadline-bounded repeater. The engine module (../engine) provides them; these local stand-ins
// keep the client usable until it does. The verifier stand-in refuses every signal: without the
// engine's checks no signal may be taken as verified.
import type { SignedExecutionSignal } from "./records";

export class SignalVerificationError extends Error {
  override readonly name = "SignalVerificationError";
}

export class SafeReadDeadlineError extends Error {
  override readonly name = "SafeReadDeadlineError";
  constructor(message = "The signed execution window expired before the signal could be read.") {
    super(message);
  }
}

export async function verifyExecutionSignal(_signal: SignedExecutionSignal): Promise<void> {
  throw new SignalVerificationError("Execution signal verification is not available in this build.");
}

export interface ReadBeforeDeadlineOptions<T> {
  deadlineAt: string;
  operation: (attempt: number) => Promise<T>;
  shouldRetryError: (error: unknown) => boolean;
  shouldRetryValue: (value: T) => boolean;
}

export const deadlineRuntime = {
  now: (): number => Date.now(),
  sleep: (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms)),
  random: (): number => Math.random(),
};

/** Up to five attempts after pauses of 0, 1, 2, 4 and 8 s (plus up to 249 ms), before the deadline. */
export async function readBeforeDeadline<T>(options: ReadBeforeDeadlineOptions<T>): Promise<T> {
  const deadline = Date.parse(options.deadlineAt);
  if (Number.isNaN(deadline)) throw new SafeReadDeadlineError("The signed execution-window deadline is invalid.");
  const pauses = [0, 1000, 2000, 4000, 8000];
  let last: { kind: "value"; value: T } | { kind: "error"; error: unknown } | null = null;
  for (let attempt = 1; attempt <= pauses.length; attempt += 1) {
    const pause = pauses[attempt - 1] + (attempt > 1 ? Math.floor(deadlineRuntime.random() * 250) : 0);
    if (deadlineRuntime.now() + pause >= deadline) break;
    if (pause > 0) await deadlineRuntime.sleep(pause);
    if (deadlineRuntime.now() >= deadline) break;
    try {
      const value = await options.operation(attempt);
      if (deadlineRuntime.now() >= deadline) throw new SafeReadDeadlineError();
      if (!options.shouldRetryValue(value)) return value;
      last = { kind: "value", value };
    } catch (error) {
      if (error instanceof SafeReadDeadlineError || !options.shouldRetryError(error)) throw error;
      last = { kind: "error", error };
    }
  }
  if (last?.kind === "error") throw last.error;
  if (last?.kind === "value") return last.value;
  throw new SafeReadDeadlineError();
}
