// What the page shell hands down: the state and actions of its hooks and the shown view. The frame
// reads it through useShell(); each view's folder maps it to the view's props.
import { createContext, useContext } from "react";
import type { Preview } from "../engine";
import type { ViewId } from "../i18n/copy";
import type { Catalog } from "./hooks/useCatalog";
import type { PortfolioApplication } from "./hooks/usePortfolioApplication";
import type { EngineState } from "./hooks/useEngineState";
import type { HostLifecycle } from "./hooks/useHostLifecycle";
import type { Session } from "./hooks/useSession";
import type { Sidebar } from "./hooks/useSidebarCollapsed";
import type { Workspace } from "./hooks/useWorkspace";
import type { WorkspaceActions } from "./hooks/useWorkspaceActions";

export interface Shell {
  workspace: Workspace;
  engine: EngineState;
  session: Session;
  /** The preview of the active broker's next run: plans and gates. */
  preview: Preview;
  sidebar: Sidebar;
  lifecycle: HostLifecycle;
  /** The public catalog and the research cache. */
  catalog: Catalog;
  /** Applying a simulated portfolio to a broker workspace. */
  portfolio: PortfolioApplication;
  /** The workspace actions the views are given. */
  actions: WorkspaceActions;
  view: ViewId;
  setView(view: ViewId): void;
}

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("useShell needs the page shell around it");
  return shell;
}
