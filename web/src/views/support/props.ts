// What the support view reads of the page shell.
import type { Shell } from "../../shell/ShellContext";
import type { SupportViewProps } from "./SupportView";

export function supportViewProps({ workspace, engine, session, actions }: Shell): SupportViewProps {
  return {
    copy: workspace.copy,
    events: workspace.state.auditEvents,
    intents: workspace.state.intents,
    locale: workspace.locale,
    resetLocalRunState: actions.resetLocalRunState,
    // The audit line names who resolved it: the signed-in user's e-mail.
    markIntentResolved: (intentId) => void engine.engine.markIntentResolved(intentId, session.bootstrap?.userEmail || workspace.copy.status.signedIn),
  };
}
