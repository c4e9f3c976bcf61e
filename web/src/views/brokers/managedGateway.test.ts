import { describe, expect, it } from "vitest";
import {
  type GatewayPanelPorts,
  type ManagedGatewayReport,
  emptyGatewayForm,
  formAfterReport,
  gatewayErrorText,
  gatewayStatusLine,
  startManagedGateway,
  stopManagedGateway,
} from "./managedGateway";

const report = (config: Partial<ManagedGatewayReport["config"]> = {}, detectedPaths: string[] = [], phase = "stopped"): ManagedGatewayReport => ({
  config: { gatewayPath: "", mode: "paper", enabled: true, desiredRunning: false, credentialsSaved: false, acceptPaperNotice: false, ...config },
  status: { phase, mode: "paper", port: 4002, readonlyVerified: false, apiSessionReady: false, checkedAt: 0, accountSuffix: null },
  detectedPaths,
});

function recordingPorts(failAt?: "save" | "start" | "stop", error: unknown = "gateway_not_installed") {
  const calls: unknown[][] = [];
  const ports: GatewayPanelPorts = {
    save: async (settings, credentials) => {
      calls.push(["save", settings, credentials]);
      if (failAt === "save") throw error;
      return report();
    },
    start: async () => {
      calls.push(["start"]);
      if (failAt === "start") throw error;
      return report({ desiredRunning: true }, [], "starting");
    },
    stop: async () => {
      calls.push(["stop"]);
      if (failAt === "stop") throw error;
      return report();
    },
    updateIbkrConnection: (field, value) => calls.push(["connection", field, value]),
    dispatch: (event) => calls.push(["event", event]),
  };
  return { calls, ports };
}

describe("texts", () => {
  it.each([
    [{ phase: "ready", accountSuffix: "4567" }, "已连接 · 只读 · 账户尾号 4567"],
    [{ phase: "second_factor_required", accountSuffix: null }, "请在 Gateway 完成二次验证"],
    [{ phase: "gateway_exploded" }, "需要检查：gateway_exploded"],
    [{ phase: "toString" }, "需要检查：toString"],
  ])("status %o → %s", (status, text) => expect(gatewayStatusLine(status)).toBe(text));

  it.each([
    ["external_gateway_running", "已检测到外部 Gateway。为避免重复进程，Desktop 不会启动本机 Gateway；请直接使用上方连接按钮。"],
    ["gateway_path_must_be_absolute", expect.stringContaining("绝对路径")],
    ["gateway_manager_unavailable", "gateway_manager_unavailable"],
    [new Error("disk full"), "disk full"],
  ])("error %s", (error, text) => expect(gatewayErrorText(error)).toEqual(text));
});

describe("starting", () => {
  it("saves, clears the login, points IBKR at the paper port, starts, then tells the engine", async () => {
    const { calls, ports } = recordingPorts();
    let cleared = 0;
    const form = { ...emptyGatewayForm, gatewayPath: "/opt/ibgateway", username: "trader", password: "pw", totp: "SEED" };
    const shown = await startManagedGateway(ports, form, () => (cleared += 1));
    expect(calls).toEqual([
      [
        "save",
        { gatewayPath: "/opt/ibgateway", mode: "paper", enabled: true, desiredRunning: false, credentialsSaved: false, acceptPaperNotice: false },
        { username: "trader", password: "pw", totp: "SEED" },
      ],
      ["connection", "host", "127.0.0.1"],
      ["connection", "port", 4002],
      ["connection", "account", ""],
      ["start"],
      ["event", "zrk-managed-gateway-started"],
    ]);
    expect(cleared).toBe(1);
    expect(shown.status.phase).toBe("starting");
  });

  it("keeps a saved login when both login fields are empty, and uses port 4001 live", async () => {
    const { calls, ports } = recordingPorts();
    await startManagedGateway(ports, { ...emptyGatewayForm, mode: "live", totp: "ignored", acceptPaperNotice: true }, () => {});
    expect(calls[0][2]).toBeNull();
    expect(calls[0][1]).toMatchObject({ mode: "live", acceptPaperNotice: true });
    expect(calls).toContainEqual(["connection", "port", 4001]);
  });

  it.each([
    { failAt: "save", error: "gateway_not_installed", text: "所选路径没有 IB Gateway；若使用 WSL 或其他外部 Gateway，请保持托管停止并直接连接。", after: ["save"] },
    { failAt: "start", error: "external_gateway_running", text: "已检测到外部 Gateway。为避免重复进程", after: ["save", "connection", "connection", "connection", "start"] },
    { failAt: "start", error: "gateway_is_still_stopping", text: "gateway_is_still_stopping", after: ["save", "connection", "connection", "connection", "start"] },
  ] as const)("a failing $failAt stops the sequence with its text", async ({ failAt, error, text, after }) => {
    const { calls, ports } = recordingPorts(failAt, error);
    await expect(startManagedGateway(ports, { ...emptyGatewayForm, username: "u" }, () => {})).rejects.toThrow(text);
    expect(calls.map((call) => call[0])).toEqual(after);
  });
});

describe("stopping", () => {
  it("stops, then tells the engine", async () => {
    const { calls, ports } = recordingPorts();
    await stopManagedGateway(ports);
    expect(calls).toEqual([["stop"], ["event", "zrk-managed-gateway-stopped"]]);
  });

  it("does not tell the engine when the stop fails", async () => {
    const { calls, ports } = recordingPorts("stop", "gateway_manager_busy");
    await expect(stopManagedGateway(ports)).rejects.toThrow("gateway_manager_busy");
    expect(calls).toEqual([["stop"]]);
  });
});

describe("form after a status report", () => {
  it.each([
    { name: "the saved path first", config: { gatewayPath: "/opt/ibg" }, detected: ["/home/u/Jts"], path: "/opt/ibg" },
    { name: "else the first installation found", config: {}, detected: ["/home/u/Jts", "/opt/x"], path: "/home/u/Jts" },
    { name: "else empty", config: {}, detected: [], path: "" },
  ])("fills the path once: $name", ({ config, detected, path }) => {
    const { form, pathFilled } = formAfterReport(emptyGatewayForm, report(config, detected), null, false);
    expect(form.gatewayPath).toBe(path);
    expect(pathFilled).toBe(true);
  });

  it("never refills a path the user cleared, nor overwrites one the user typed", () => {
    expect(formAfterReport(emptyGatewayForm, report({ gatewayPath: "/opt/ibg" }), null, true).form.gatewayPath).toBe("");
    expect(formAfterReport({ ...emptyGatewayForm, gatewayPath: "/mine" }, report({ gatewayPath: "/opt/ibg" }), null, false).form.gatewayPath).toBe("/mine");
  });

  it("follows the saved mode only when a path is saved", () => {
    expect(formAfterReport(emptyGatewayForm, report({ gatewayPath: "/opt/ibg", mode: "live" }), null, true).form.mode).toBe("live");
    expect(formAfterReport(emptyGatewayForm, report({ mode: "live" }), null, true).form.mode).toBe("paper");
  });

  it("follows the saved paper-notice flag when it changes, and leaves the user's choice otherwise", () => {
    const first = formAfterReport(emptyGatewayForm, report({ acceptPaperNotice: true }), null, true).form;
    expect(first.acceptPaperNotice).toBe(true);
    const userChoice = { ...first, acceptPaperNotice: false };
    expect(formAfterReport(userChoice, report({ acceptPaperNotice: true }), report({ acceptPaperNotice: true }), true).form.acceptPaperNotice).toBe(false);
    expect(formAfterReport(userChoice, report({ acceptPaperNotice: undefined }), report({ acceptPaperNotice: true }), true).form.acceptPaperNotice).toBe(false);
  });
});
