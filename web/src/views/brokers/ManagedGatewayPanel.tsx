// The IBKR card's panel for a local IB Gateway that the desktop program runs itself: polls its
// status every 3 seconds while shown inside the desktop app, saves and starts it, stops it, and
// offers the gateway's download page. Its texts are Chinese in both languages.
import { useEffect, useRef, useState } from "react";
import { isStagingBuild } from "../../config";
import type { HostPort, ManagedGatewayReport } from "../../engine";
import { createHostPort } from "../../host/hostPort";
import { managedGatewayTexts as texts } from "../../i18n/copy";
import {
  type GatewayForm,
  type GatewayMode,
  type GatewayPanelPorts,
  emptyGatewayForm,
  formAfterReport,
  gatewayErrorText,
  gatewayStatusLine,
  startManagedGateway,
  stopManagedGateway,
} from "./managedGateway";

export const gatewayPollMs = 3000;

export function ManagedGatewayPanel(props: {
  updateIbkrConnection: (field: "host" | "port" | "account", value: string | number) => void;
  /** The host; the page's own port unless a test gives one. */
  host?: HostPort;
  /** Offer the live mode; staging builds offer only the paper mode. */
  liveModeOffered?: boolean;
}) {
  const host = useRef(props.host ?? createHostPort()).current;
  const liveOffered = props.liveModeOffered ?? !isStagingBuild;
  const [report, setReport] = useState<ManagedGatewayReport | null>(null);
  const [form, setForm] = useState<GatewayForm>(emptyGatewayForm);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const formRef = useRef(form);
  formRef.current = form;
  const pathFilled = useRef(false);
  const lastReport = useRef<ManagedGatewayReport | null>(null);
  // Bumped by every start or stop answer, so an older status answer never replaces a newer report.
  const generation = useRef(0);
  const mounted = useRef(true);
  const updateConnection = useRef(props.updateIbkrConnection);
  updateConnection.current = props.updateIbkrConnection;

  const showReport = (next: ManagedGatewayReport) => {
    const applied = formAfterReport(formRef.current, next, lastReport.current, pathFilled.current);
    pathFilled.current = applied.pathFilled;
    lastReport.current = next;
    formRef.current = applied.form;
    setForm(applied.form);
    setReport(next);
  };

  useEffect(() => {
    mounted.current = true;
    if (!host.isNativeShell) return;
    const poll = () => {
      const asked = generation.current;
      host.invoke("managed_gateway_status").then(
        (next) => {
          if (mounted.current && asked === generation.current) showReport(next);
        },
        () => {
          // The last report stays.
        },
      );
    };
    poll();
    const timer = window.setInterval(poll, gatewayPollMs);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [host]);

  if (report === null) return null;

  const ports: GatewayPanelPorts = {
    save: (settings, credentials) => host.invoke("managed_gateway_save", { settings, credentials }),
    start: () => host.invoke("managed_gateway_start"),
    stop: () => host.invoke("managed_gateway_stop"),
    updateIbkrConnection: (field, value) => updateConnection.current(field, value),
    dispatch: (event) => window.dispatchEvent(new Event(event)),
  };

  const run = async (action: () => Promise<ManagedGatewayReport>) => {
    setBusy(true);
    setError(null);
    try {
      const next = await action();
      generation.current += 1;
      if (mounted.current) showReport(next);
    } catch (failure) {
      if (mounted.current) setError(failure instanceof Error ? failure.message : gatewayErrorText(failure));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const running = report.config.desiredRunning;
  const locked = running || busy;
  const update = (change: Partial<GatewayForm>) => {
    const next = { ...formRef.current, ...change };
    formRef.current = next;
    setForm(next);
  };
  const clearLogin = () => update({ username: "", password: "", totp: "" });
  const start = () => run(() => startManagedGateway(ports, { ...formRef.current, mode: liveOffered ? formRef.current.mode : "paper" }, clearLogin));
  const stop = () => run(() => stopManagedGateway(ports));
  const download = () => {
    setError(null);
    host.invoke("open_ibkr_gateway_download").catch((failure: unknown) => {
      if (mounted.current) setError(gatewayErrorText(failure));
    });
  };
  const mode: GatewayMode = liveOffered ? form.mode : "paper";

  return (
    <details className="broker-advanced-settings managed-gateway-panel">
      <summary>{texts.summary}</summary>
      <div className="broker-advanced-settings-body">
        <p className="form-hint">
          <strong>{texts.externalLabel}</strong>
          {texts.externalText}
        </p>
        <p className="form-hint">{texts.behaviour}</p>
        <div className="broker-form-grid">
          <label className="text-setting">
            <span>{texts.mode}</span>
            <select value={mode} disabled={locked} onChange={(event) => update({ mode: event.target.value === "live" ? "live" : "paper" })}>
              <option value="paper">{texts.paperOption}</option>
              {liveOffered ? <option value="live">{texts.liveOption}</option> : null}
            </select>
          </label>
          <label className="text-setting">
            <span>{texts.path}</span>
            <input
              type="text"
              value={form.gatewayPath}
              placeholder={texts.pathPlaceholder}
              disabled={locked}
              spellCheck={false}
              onChange={(event) => update({ gatewayPath: event.target.value })}
            />
          </label>
          <label className="text-setting">
            <span>{texts.username}</span>
            <input
              type="text"
              value={form.username}
              autoComplete="off"
              placeholder={report.config.credentialsSaved ? texts.usernameSaved : texts.usernamePlaceholder}
              disabled={locked}
              spellCheck={false}
              onChange={(event) => update({ username: event.target.value })}
            />
          </label>
          <label className="text-setting">
            <span>{texts.password}</span>
            <input
              type="password"
              value={form.password}
              autoComplete="new-password"
              disabled={locked}
              onChange={(event) => update({ password: event.target.value })}
            />
          </label>
          <label className="text-setting">
            <span>{texts.totp}</span>
            <input type="password" value={form.totp} autoComplete="off" disabled={locked} onChange={(event) => update({ totp: event.target.value })} />
          </label>
        </div>
        {mode === "paper" ? (
          <label className="managed-gateway-notice">
            <input
              type="checkbox"
              checked={form.acceptPaperNotice}
              disabled={locked}
              onChange={(event) => update({ acceptPaperNotice: event.target.checked })}
            />
            <span>{texts.paperNotice}</span>
          </label>
        ) : null}
        <p className="managed-gateway-status" role="status">
          {gatewayStatusLine(report.status)}
        </p>
        {error ? (
          <p className="managed-gateway-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="broker-card-actions">
          <button type="button" className="secondary-button" disabled={busy} onClick={() => void (running ? stop() : start())}>
            {busy ? texts.busy : running ? texts.stop : texts.start}
          </button>
          <button type="button" className="secondary-button" onClick={download}>
            {texts.download}
          </button>
        </div>
        <p className="form-hint">{texts.hint}</p>
      </div>
    </details>
  );
}
