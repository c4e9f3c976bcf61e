// The portfolio-execution workspace (view "workspace"): not part of this version yet, it shows the
// empty state.
import type { Locale } from "../../engine";
import { PendingView } from "../PendingView";

export interface WorkspaceViewProps {
  locale: Locale;
}

export function WorkspaceView({ locale }: WorkspaceViewProps) {
  return <PendingView view="workspace" locale={locale} />;
}
