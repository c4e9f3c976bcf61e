// The page shell: makes the shell's state from its hooks (workspace, brokers and engine state,
// session, sidebar, host lifecycle, tray status), provides it to the frame and the views, and shows
// the dialogs. What each part does lives in its hook; what each view shows lives in its folder.
import { useCallback, useRef, useState } from "react";
import type { ViewId } from "../i18n/copy";
import { CurrentView, loadView } from "../views/CurrentView";
import { PortfolioBrokerChoiceDialog } from "../views/simulation/PortfolioBrokerChoiceDialog";
import { QuitDialog, SignOutDialog } from "./dialogs";
import { useEngineState } from "./hooks/useEngineState";
import { useCatalog } from "./hooks/useCatalog";
import { useDesktopNotifications } from "./hooks/useDesktopNotifications";
import { useHostLifecycle } from "./hooks/useHostLifecycle";
import { usePageBindings } from "./hooks/usePageBindings";
import { usePageHandover } from "./hooks/usePageHandover";
import { usePortfolioApplication } from "./hooks/usePortfolioApplication";
import { usePreview } from "./hooks/usePreview";
import { useSession } from "./hooks/useSession";
import { useSidebarCollapsed } from "./hooks/useSidebarCollapsed";
import { useTrayStatus } from "./hooks/useTrayStatus";
import { useWorkspace } from "./hooks/useWorkspace";
import { useWorkspaceActions } from "./hooks/useWorkspaceActions";
import { type Shell, ShellContext } from "./ShellContext";
import { Sidebar } from "./Sidebar";
import { TopBar } from "./TopBar";

export function App() {
  // The restore at mount ends after this render, so its handlers may use the hooks made below.
  const workspace = useWorkspace({
    onRestored: (_loaded, stored) => {
      engine.engine.markRestored();
      session.restore(stored);
    },
    onRestoreFailed: (error) => {
      engine.engine.markRestored();
      session.restoreFailed(error);
    },
  });
  const engine = useEngineState(workspace);
  const session = useSession(workspace, engine);
  const preview = usePreview(workspace, engine, session);
  const sidebar = useSidebarCollapsed();
  const lifecycle = useHostLifecycle(workspace);
  usePageHandover(workspace.restored, engine.engine, lifecycle);
  useTrayStatus(workspace, engine, session);
  useDesktopNotifications(workspace);
  const catalog = useCatalog(session.api);
  const actions = useWorkspaceActions(workspace, engine, catalog);
  // The shown view: "workspace" at every start, never stored. A view is shown once its code is
  // loaded; of several asked for meanwhile, the last one asked for is shown.
  const [view, setShownView] = useState<ViewId>("workspace");
  const asked = useRef(0);
  const setView = useCallback((next: ViewId) => {
    const request = ++asked.current;
    const show = () => {
      if (request === asked.current) setShownView(next);
    };
    loadView(next).then(show, show);
  }, []);
  usePageBindings(engine, catalog, setView);
  const portfolio = usePortfolioApplication(engine);

  const shell: Shell = { workspace, engine, session, preview, catalog, portfolio, actions, sidebar, lifecycle, view, setView };
  const { locale, copy } = workspace;
  return (
    <ShellContext.Provider value={shell}>
      <div className={sidebar.collapsed ? "app-shell sidebar-collapsed" : "app-shell"} data-restored={workspace.restored}>
        <Sidebar />
        <main className="workspace">
          <TopBar />
          <CurrentView key={view} />
        </main>
        {session.signOutOpen && session.bootstrap ? (
          <SignOutDialog
            copy={copy}
            email={session.bootstrap.userEmail || copy.status.signedIn}
            busy={session.loginBusy}
            onClose={() => session.setSignOutOpen(false)}
            onConfirm={() => void session.signOut()}
          />
        ) : null}
        {portfolio.choice ? (
          <PortfolioBrokerChoiceDialog
            accountReady={portfolio.accountReady}
            connectedBrokers={engine.connected}
            locale={locale}
            onClose={portfolio.closeChoice}
            onSelect={portfolio.chooseBroker}
          />
        ) : null}
        {lifecycle.quitOpen ? <QuitDialog locale={locale} onKeepRunning={lifecycle.keepRunning} onQuit={lifecycle.quit} /> : null}
      </div>
    </ShellContext.Provider>
  );
}
