// The frame's sidebar: brand and collapse toggle, navigation, the active broker, and the footer with
// the support button, the user and service lines and the sign-in controls.
import { Activity, BookOpen, Cable, ChartPie, Database, ExternalLink, LockKeyhole, LogIn, LogOut, PanelLeftClose, PanelLeftOpen, ShieldCheck } from "lucide-react";
import brandMarkPath from "../assets/kestrova-mark.png";
import { serviceOrigin } from "../config";
import { pick } from "../i18n/copy";
import { brokerFullNames } from "./brokerNames";
import { useShell } from "./ShellContext";
import { NavItem, StatusLine } from "./widgets";

function SignInButton() {
  const { workspace, session } = useShell();
  const { locale, copy } = workspace;
  const { bootstrap, loginBusy, token } = session;
  const signedIn = bootstrap !== null;
  const label = signedIn ? copy.status.signOut : loginBusy ? copy.status.waiting : token ? pick(locale, "Reconnect", "重新连接") : copy.status.signIn;
  const onClick = signedIn ? () => session.setSignOutOpen(true) : token ? session.reload : () => void session.signIn();
  return (
    <button type="button" className="sidebar-action sign-in" disabled={loginBusy} title={signedIn ? copy.status.signOut : copy.status.signIn} onClick={onClick}>
      {signedIn ? <LogOut size={16} aria-hidden="true" /> : <LogIn size={16} aria-hidden="true" />}
      <span>{label}</span>
    </button>
  );
}

export function Sidebar() {
  const { workspace, engine, session, sidebar, view, setView } = useShell();
  const { locale, copy } = workspace;
  const { api, bootstrap } = session;
  const broker = workspace.state.brokerType;
  const connectionText = engine.connected[broker] ? copy.status.brokerConnected : copy.status.brokerDisconnected;
  const userLine = bootstrap
    ? { label: bootstrap.userEmail, tone: "good" as const }
    : {
        label:
          session.storedSessionWarning ||
          session.authMessage ||
          (session.token ? copy.status.signedIn : session.loginBusy ? copy.status.waiting : copy.status.notSignedIn),
        tone: "muted" as const,
      };
  const apiLine =
    api.mode === "remote"
      ? { label: serviceOrigin.includes("kestrova-staging") ? copy.status.stagingApi : copy.status.remoteApi, tone: "good" as const }
      : { label: copy.status.mockApi, tone: "muted" as const };
  const collapseLabel = sidebar.collapsed ? pick(locale, "Expand sidebar", "展开侧栏") : pick(locale, "Collapse sidebar", "收起侧栏");
  const supportLabel = pick(locale, "Support and diagnostics", "支持与诊断");

  return (
    <aside className="sidebar">
      <div className="brand-block">
        <img className="brand-mark" src={brandMarkPath} alt="" />
        <div className="brand-copy">
          <strong>Kestrova</strong>
          <span>{copy.brandSubtitle}</span>
        </div>
        <button type="button" className="sidebar-toggle" aria-label={collapseLabel} title={collapseLabel} onClick={sidebar.toggle}>
          {sidebar.collapsed ? <PanelLeftOpen size={16} aria-hidden="true" /> : <PanelLeftClose size={16} aria-hidden="true" />}
        </button>
      </div>
      <nav className="nav-list" aria-label={copy.navAria}>
        <NavItem label={copy.nav.workspace} icon={Activity} active={view === "workspace"} onClick={() => setView("workspace")} />
        <NavItem label={copy.nav.catalog} icon={BookOpen} active={view === "catalog"} onClick={() => setView("catalog")} />
        <NavItem label={copy.nav.simulation} icon={ChartPie} active={view === "simulation"} onClick={() => setView("simulation")} />
        <NavItem label={pick(locale, "Brokers", "券商配置")} icon={Cable} active={view === "brokers"} onClick={() => setView("brokers")} />
        <NavItem label={copy.nav.risk} icon={ShieldCheck} active={view === "risk"} onClick={() => setView("risk")} />
      </nav>
      <div className="sidebar-context" title={`${brokerFullNames[broker]} · ${connectionText}`}>
        <Cable className="sidebar-context-icon" size={16} aria-hidden="true" />
        <div className="sidebar-context-copy">
          <small>{pick(locale, "Active broker", "当前券商")}</small>
          <strong>{brokerFullNames[broker]}</strong>
          <span>{connectionText}</span>
        </div>
      </div>
      <div className="sidebar-footer">
        <button
          type="button"
          className={view === "audit" ? "sidebar-action support active" : "sidebar-action support"}
          title={supportLabel}
          onClick={() => setView("audit")}
        >
          <Database size={16} aria-hidden="true" />
          <span>{pick(locale, "Support & diagnostics", "支持与诊断")}</span>
        </button>
        <StatusLine icon={LockKeyhole} label={userLine.label} tone={userLine.tone} />
        <StatusLine icon={Database} label={apiLine.label} tone={apiLine.tone} />
        {api.mode === "remote" && session.loginBusy && session.verificationUrl ? (
          <button type="button" className="sidebar-action reopen-authorization" onClick={session.reopenAuthorizationPage}>
            <ExternalLink size={16} aria-hidden="true" />
            <span>{pick(locale, "Reopen authorization page", "重新打开授权页")}</span>
          </button>
        ) : null}
        {api.mode === "remote" ? <SignInButton /> : null}
      </div>
    </aside>
  );
}
