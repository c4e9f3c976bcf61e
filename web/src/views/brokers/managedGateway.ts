// The managed-gateway panel's rules: its texts by phase and error code, how a status report fills
// the form, and the start and stop sequences over the host's managed-gateway commands.
import { adapterErrorText, type GatewayConfig, type GatewayCredentials, type GatewayStatus, type ManagedGatewayReport } from "../../engine";
import { gatewayErrorTexts, gatewayPhaseTexts } from "../../i18n/copy";

export type GatewayMode = "paper" | "live";

export type { GatewayConfig, GatewayCredentials, GatewayStatus, ManagedGatewayReport };

/** The host's managed-gateway commands and the page's hooks that a start or stop touches. */
export interface GatewayPanelPorts {
  save(settings: GatewayConfig, credentials: GatewayCredentials | null): Promise<ManagedGatewayReport>;
  start(): Promise<ManagedGatewayReport>;
  stop(): Promise<ManagedGatewayReport>;
  updateIbkrConnection(field: "host" | "port" | "account", value: string | number): void;
  dispatch(event: "zrk-managed-gateway-started" | "zrk-managed-gateway-stopped"): void;
}

function own(table: Readonly<Record<string, string>>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** The status line: the phase's text (unknown phases say so), and the account's last digits when known. */
export function gatewayStatusLine(status: Pick<GatewayStatus, "phase"> & { accountSuffix?: string | null }): string {
  const phase = own(gatewayPhaseTexts, status.phase) ?? `需要检查：${status.phase}`;
  return status.accountSuffix ? `${phase} · 账户尾号 ${status.accountSuffix}` : phase;
}

/** A failed command's text, or the panel's Chinese text for the four codes it knows. */
export function gatewayErrorText(error: unknown): string {
  const text = adapterErrorText(error);
  return own(gatewayErrorTexts, text) ?? text;
}

export interface GatewayForm {
  gatewayPath: string;
  mode: GatewayMode;
  username: string;
  password: string;
  totp: string;
  acceptPaperNotice: boolean;
}

export const emptyGatewayForm: GatewayForm = { gatewayPath: "", mode: "paper", username: "", password: "", totp: "", acceptPaperNotice: false };

/**
 * What a status report changes in the form: the path once while it is empty (the saved path, else
 * the first installation found), the mode whenever the saved config has a path, and the
 * paper-notice flag when the saved value differs from the previous report's.
 */
export function formAfterReport(form: GatewayForm, report: ManagedGatewayReport, previous: ManagedGatewayReport | null, pathFilled: boolean): {
  form: GatewayForm;
  pathFilled: boolean;
} {
  let next = form;
  let filled = pathFilled;
  if (!filled && form.gatewayPath === "") {
    next = { ...next, gatewayPath: report.config.gatewayPath || report.detectedPaths[0] || "" };
    filled = true;
  }
  if (report.config.gatewayPath && (report.config.mode === "paper" || report.config.mode === "live")) {
    next = { ...next, mode: report.config.mode };
  }
  const notice = report.config.acceptPaperNotice ?? false;
  const previousNotice = previous === null ? undefined : (previous.config.acceptPaperNotice ?? false);
  if (notice !== previousNotice) next = { ...next, acceptPaperNotice: notice };
  return { form: next, pathFilled: filled };
}

export const managedGatewayPorts: Record<GatewayMode, number> = { live: 4001, paper: 4002 };

/**
 * Saves the form, points the IBKR connection at the managed gateway, starts it and tells the
 * engine. The first failing step ends the sequence; its text is thrown as the panel's error line.
 */
export async function startManagedGateway(ports: GatewayPanelPorts, form: GatewayForm, clearLogin: () => void): Promise<ManagedGatewayReport> {
  try {
    const credentials = form.username !== "" || form.password !== "" ? { username: form.username, password: form.password, totp: form.totp } : null;
    await ports.save(
      {
        gatewayPath: form.gatewayPath,
        mode: form.mode,
        enabled: true,
        desiredRunning: false,
        credentialsSaved: false,
        acceptPaperNotice: form.acceptPaperNotice,
      },
      credentials,
    );
    clearLogin();
    ports.updateIbkrConnection("host", "127.0.0.1");
    ports.updateIbkrConnection("port", managedGatewayPorts[form.mode]);
    ports.updateIbkrConnection("account", "");
    const report = await ports.start();
    ports.dispatch("zrk-managed-gateway-started");
    return report;
  } catch (error) {
    throw new GatewayPanelError(gatewayErrorText(error));
  }
}

/** Stops the managed gateway and tells the engine, which then disconnects IBKR. */
export async function stopManagedGateway(ports: GatewayPanelPorts): Promise<ManagedGatewayReport> {
  try {
    const report = await ports.stop();
    ports.dispatch("zrk-managed-gateway-stopped");
    return report;
  } catch (error) {
    throw new GatewayPanelError(gatewayErrorText(error));
  }
}

export class GatewayPanelError extends Error {}
