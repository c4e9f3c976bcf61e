// What the workspace view reads of the page shell.
import type { Shell } from "../../shell/ShellContext";
import type { WorkspaceViewProps } from "./WorkspaceView";

export function workspaceViewProps({ workspace }: Shell): WorkspaceViewProps {
  return { locale: workspace.locale };
}
