// What the support view reads of the page shell.
import { errorMessage } from "../../engine";
import type { Shell } from "../../shell/ShellContext";
import type { SupportViewProps } from "./SupportView";

export function supportViewProps({ workspace, engine, session, actions }: Shell): SupportViewProps {
  return {
    copy: workspace.copy,
    events: workspace.state.auditEvents,
    intents: workspace.state.intents,
    locale: workspace.locale,
    resetLocalRunState: actions.resetLocalRunState,
    runningIntentId: engine.view.runningIntentId,
    markIntentResolved: (intentId) => {
      try {
        // The audit line names who resolved it: the signed-in user's e-mail.
        engine.engine.markIntentResolved(intentId, session.bootstrap?.userEmail || workspace.copy.status.signedIn);
        return null;
      } catch (error) {
        // The engine refuses a batch whose run is in progress, saying why.
        return errorMessage(error);
      }
    },
  };
}
