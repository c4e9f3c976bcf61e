// Once the page is restored and hears the host's events, it takes what the host kept for it about
// the page before it, which is gone: the engine settles every batch that page stored and the host
// never received; a quit the user asked for meanwhile opens the quit dialog; a report saved
// meanwhile is shown where it went the next time the support view shows.
import { useEffect, useRef } from "react";
import type { ExecutionEngine } from "../../engine";
import { handOverExportOutcome } from "../../views/support/exportOutcome";
import type { HostLifecycle } from "./useHostLifecycle";

export function usePageHandover(restored: boolean, engine: Pick<ExecutionEngine, "takePageHandover">, lifecycle: Pick<HostLifecycle, "listening" | "askToQuit">): void {
  const taken = useRef(false);
  const { listening, askToQuit } = lifecycle;
  useEffect(() => {
    if (!restored || !listening || taken.current) return;
    taken.current = true;
    engine.takePageHandover().then(
      (handover) => {
        if (!handover) return;
        if (handover.quitRequested) askToQuit();
        if (handover.download) handOverExportOutcome(handover.download);
      },
      (error: unknown) => console.warn("Unable to take the desktop host's page handover", error),
    );
  }, [restored, listening, engine, askToQuit]);
}
