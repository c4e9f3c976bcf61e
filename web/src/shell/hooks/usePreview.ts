// The preview of the active broker's next run, derived again whenever the workspace, the engine's
// view state or the session changes (never on a timer). The workspace and the risk page show its
// plan and gates.
import { useMemo } from "react";
import { liveExecutionEnabled } from "../../config";
import { derivePreview, type Preview } from "../../engine";
import type { EngineState } from "./useEngineState";
import type { Session } from "./useSession";
import type { Workspace } from "./useWorkspace";

export function usePreview(workspace: Pick<Workspace, "state">, engine: Pick<EngineState, "view">, session: Pick<Session, "bootstrap" | "executableStrategies">): Preview {
  const { state } = workspace;
  const { view } = engine;
  const { bootstrap, executableStrategies } = session;
  return useMemo(
    () =>
      derivePreview({
        state,
        userId: bootstrap?.userId ?? null,
        strategies: executableStrategies,
        killSwitch: view.killSwitch,
        adoptedSignals: view.signalsByStrategyId,
        latestSignals: view.latestSignalsByStrategyId,
        snapshot: view.brokerSnapshots[state.brokerType],
        brokerConnected: view.connectedBrokers[state.brokerType],
        liveExecutionEnabled,
        now: Date.now() + view.serverClockOffset,
      }),
    [state, bootstrap, executableStrategies, view],
  );
}
