// Where the last exported report went, as the desktop host tells: the path it was saved at, or why it
// was not saved. Outside the desktop app the browser's own download handling shows it, and nothing is
// heard here.
import { useCallback, useEffect, useState } from "react";
import { type DownloadOutcome, onDownloadFinished, type Unlisten } from "../../host/bridge";
import type { SupportPageCopy } from "../../i18n/copy";

/** The line shown for an outcome: where the report was saved, or why not and in which folder. */
export function exportOutcomeText(outcome: DownloadOutcome, text: SupportPageCopy): string {
  if (outcome.saved) return text.exportSaved(outcome.path ?? "");
  const problem =
    outcome.reason !== null && Object.hasOwn(text.exportProblems, outcome.reason) ? text.exportProblems[outcome.reason] : text.exportProblems.failed;
  return text.exportFailed(problem(outcome.folder ?? "--", outcome.error ?? "--"));
}

// The outcome of a report that an earlier page of this program exported and that was saved while no
// page listened (the page was being loaded again): the host hands it to this page, which says where
// it went the next time the support view shows, as the earlier page would have said.
let handedOver: DownloadOutcome | null = null;
const handOverListeners = new Set<(outcome: DownloadOutcome) => void>();

/** The outcome of an earlier page's export, to be shown once by the support view. */
export function handOverExportOutcome(outcome: DownloadOutcome): void {
  if (handOverListeners.size > 0) {
    for (const listener of handOverListeners) listener(outcome);
    return;
  }
  handedOver = outcome;
}

/** Takes the handed-over outcome, if any (it is shown once). */
function takeHandedOver(): DownloadOutcome | null {
  const outcome = handedOver;
  handedOver = null;
  return outcome;
}

/**
 * The outcome of the last saved file while the view is shown (or the one an earlier page's export
 * left), and a way to forget it (a new export).
 */
export function useExportOutcome(): [DownloadOutcome | null, () => void] {
  const [outcome, setOutcome] = useState<DownloadOutcome | null>(takeHandedOver);
  useEffect(() => {
    let active = true;
    let stop: Unlisten | null = null;
    const handOver = (next: DownloadOutcome) => {
      if (active) setOutcome(next);
    };
    handOverListeners.add(handOver);
    onDownloadFinished((next) => {
      if (active) setOutcome(next);
    }).then(
      (unlisten) => {
        // A registration that ends after the view was left is undone at once.
        if (active) stop = unlisten;
        else Promise.resolve().then(unlisten).catch(() => {});
      },
      (error: unknown) => console.warn("Unable to listen to the desktop's downloads", error),
    );
    return () => {
      active = false;
      handOverListeners.delete(handOver);
      if (stop) Promise.resolve().then(stop).catch(() => {});
    };
  }, []);
  const forget = useCallback(() => setOutcome(null), []);
  return [outcome, forget];
}
