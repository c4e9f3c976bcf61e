// Desktop notifications of the run log: the entries stored at start only mark what was seen; every
// later new entry of a notifying kind is shown once, oldest first, one at a time, in the language of
// the moment. Entries of a newer change wait behind those still being shown.
import { useEffect, useRef } from "react";
import { NotificationQueue, RunLogWatcher } from "../../notifications/desktopNotifications";
import type { Workspace } from "./useWorkspace";

export function useDesktopNotifications(workspace: Workspace): void {
  const watcher = useRef<RunLogWatcher | null>(null);
  const queue = useRef<NotificationQueue | null>(null);
  watcher.current ??= new RunLogWatcher();
  queue.current ??= new NotificationQueue();
  const { restored, locale } = workspace;
  const runLogs = workspace.state.strategyRunLogs;

  useEffect(() => {
    // Until the stored workspace is restored, the log on show is not yet the stored one.
    if (!restored) return;
    // Also without new entries: those still waiting are shown in the language now chosen.
    void queue.current!.run(watcher.current!.take(runLogs), locale);
  }, [runLogs, locale, restored]);
  useEffect(() => () => queue.current?.cancel(), []);
}
