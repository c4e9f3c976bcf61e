// The service client against the loopback fake web service: signals the fake signs with the test
// key pass the engine's verification, and the device-authorization round trip works end to end.
import { type ChildProcess, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { toExecutionSignal } from "../engine";
import { testSigningSecretKeyHex, testTrustedKeys } from "../engine/testing/signing";
import { DesktopApiClient, DeviceAuthClient } from "./clients";

const script = fileURLToPath(new URL("../../../testing/fakes/web_service/fake_web_service.py", import.meta.url));
// The fake signs with Debian's python3-cryptography: Debian's interpreter, unless one is given.
const python3 = process.env.KESTROVA_PYTHON3 || (existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
let child: ChildProcess;
let origin = "";

beforeAll(async () => {
  child = spawn(python3, [script, "--port", "0", "--signing-key-hex", testSigningSecretKeyHex], { stdio: ["ignore", "pipe", "inherit"] });
  origin = await new Promise<string>((resolve, reject) => {
    let buffer = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      buffer += chunk.toString();
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(buffer);
      if (match) resolve(match[1]);
    });
    child.on("exit", (code) => reject(new Error(`fake web service exited with ${code}`)));
  });
  // The fake's start (an interpreter and its cryptography library) can take seconds on a busy machine:
  // the limit bounds a fake that never starts, not how fast it starts.
}, 60_000);

afterAll(() => {
  child?.kill("SIGTERM");
});

async function control(path: string, body: unknown) {
  const response = await fetch(`${origin}/__control/${path}`, { method: "POST", body: JSON.stringify(body) });
  return response.json();
}

describe("the service client against the fake web service", () => {
  it("signs in by device authorization and reads the desktop API", async () => {
    const auth = new DeviceAuthClient(origin);
    const start = await auth.startDeviceAuthorization();
    expect(start.verificationUriComplete).toContain(start.userCode);
    expect(await auth.pollDeviceAuthorization(start.deviceCode)).toEqual({ status: "pending" });
    await control("approve", { userCode: start.userCode, user: { id: "u1", email: "u1@example.test" } });
    const approved = await auth.pollDeviceAuthorization(start.deviceCode);
    expect(approved.status).toBe("approved");
    if (approved.status !== "approved") return;
    const client = new DesktopApiClient(origin, approved.session.accessToken);
    expect((await client.bootstrap()).userEmail).toBe("u1@example.test");
    expect((await client.listStrategies()).map((strategy) => strategy.id)).toEqual(["fake-momentum", "fake-income"]);
    await auth.revokeSession(approved.session.accessToken);
    await expect(client.bootstrap()).rejects.toMatchObject({ status: 401, message: expect.stringMatching(/^Desktop session expired \[request req-\d+\]$/) });
  });

  it("hands the page signals that pass the engine's verification with the trusted test key", async () => {
    const session = await control("token", {});
    const keys = await testTrustedKeys();
    const client = new DesktopApiClient(origin, session.accessToken, (signal) => toExecutionSignal(signal, keys));
    const answer = await client.executionContext([
      { mode: "latest", signalPreference: "completed", strategyId: "fake-momentum" },
      { mode: "none", signalPreference: "completed", strategyId: "fake-income" },
      { mode: "latest", signalPreference: "completed", strategyId: "unknown" },
    ]);
    expect(answer.results[0].activeSignal).toMatchObject({ strategyId: "fake-momentum", signatureVerified: true, signatureKeyId: "signals-test-202601" });
    expect(answer.results[1].activeSignal).toBeUndefined();
    expect(answer.results[1].latestSignal?.targetPositions).toEqual([
      { symbol: "SPY", weight: 0.6 },
      { symbol: "TLT", weight: 0.35 },
    ]);
    expect(answer.results[2].issue).toEqual({ message: "signal not published", status: 404 });

    // The page's own build trusts no key here, so the same answer is refused whole.
    const untrusting = new DesktopApiClient(origin, session.accessToken);
    await expect(untrusting.executionContext([{ mode: "latest", signalPreference: "completed", strategyId: "fake-momentum" }])).rejects.toThrow(
      "Execution signal was signed by an unknown key.",
    );
  });
});
