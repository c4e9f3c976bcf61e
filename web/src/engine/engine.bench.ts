// Figures of the engine's hot paths: the scheduler judges every allocation every 5 s, and every
// signal of an execution-context answer is verified. Prints, asserts nothing.
import { bench, describe } from "vitest";
import { isTradingDay } from "./calendar";
import { currentBoundary, scheduleState } from "./schedule";
import { canonicalSignalPayload, verifyExecutionSignal, type SignedExecutionSignal, type TrustedSignalKeys } from "./signals";
import { sampleV3Signal, signTestSignal, testTrustedKeys } from "./testing/signing";

const now = Date.parse("2026-11-27T19:00:00Z");
let signal: SignedExecutionSignal | undefined;
let keys: TrustedSignalKeys | undefined;

describe("calendar and schedules", () => {
  bench("isTradingDay", () => {
    isTradingDay({ year: 2026, month: 12, day: 31 });
  });
  bench("currentBoundary regular 15:55", () => {
    currentBoundary("15:55", now, "regular");
  });
  bench("scheduleState overnight 20:30", () => {
    scheduleState("20:30", now, "overnight", "2026-11-25T01:30:00.000Z");
  });
});

describe("signals", () => {
  bench("canonicalSignalPayload v3", () => {
    canonicalSignalPayload(sampleV3Signal() as SignedExecutionSignal);
  });
  bench(
    "verifyExecutionSignal v3",
    async () => {
      await verifyExecutionSignal(signal!, keys!);
    },
    {
      setup: async () => {
        signal ??= await signTestSignal(sampleV3Signal());
        keys ??= await testTrustedKeys();
      },
    },
  );
});
