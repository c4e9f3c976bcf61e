// The workspace (LocalState) as the page shell holds it: loaded synchronously at the first render,
// restored together with the stored session at mount, written back after every change once
// restored (one write at a time, in order), its theme set on the document before paint, and the
// helper that adds an audit line.
import { type Dispatch, type SetStateAction, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { DesktopSession } from "../../api/records";
import { loadDesktopSession } from "../../auth/session";
import { type AuditLevel, type LocalState, makeAuditEvent, withAuditEvent } from "../../engine";
import { copyFor, type Locale, type UiCopy } from "../../i18n/copy";
import { loadLocalState, persistLocalState } from "../engineBindings";

/** Who hears how the restore at mount ended. */
export interface WorkspaceRestore {
  /** The stored workspace (now the state) and the stored session, or null when none is stored. */
  onRestored(loaded: LocalState, session: DesktopSession | null): void;
  /** The stored session could not be read; the workspace stays as first loaded. */
  onRestoreFailed(error: unknown): void;
}

export interface Workspace {
  state: LocalState;
  setState: Dispatch<SetStateAction<LocalState>>;
  /** False until the restore has ended, well or not; nothing is written before. */
  restored: boolean;
  locale: Locale;
  copy: UiCopy;
  appendAuditEvent(message: string, level?: AuditLevel): void;
}

export function useWorkspace(restore: WorkspaceRestore): Workspace {
  const [state, setState] = useState<LocalState>(() => loadLocalState());
  const [restored, setRestored] = useState(false);
  const locale: Locale = state.locale === "en" ? "en" : "zh-CN";
  const onRestore = useRef(restore);
  onRestore.current = restore;

  // Restore: the stored workspace and the stored session together.
  useEffect(() => {
    let cancelled = false;
    Promise.all([Promise.resolve().then(loadLocalState), loadDesktopSession()])
      .then(
        ([loaded, session]) => {
          if (cancelled) return;
          setState(loaded);
          onRestore.current.onRestored(loaded, session);
        },
        (error: unknown) => {
          if (cancelled) return;
          console.error("Unable to restore secure desktop state", error);
          onRestore.current.onRestoreFailed(error);
        },
      )
      .finally(() => {
        if (!cancelled) setRestored(true);
      });
    return () => {
      cancelled = true;
    };
  }, []);

  // Persistence: one write per workspace change, in order, once restored.
  const persistQueue = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    if (!restored) return;
    persistQueue.current = persistQueue.current
      .catch(() => {})
      .then(() => persistLocalState(state))
      .catch((error: unknown) => console.error("Unable to persist secure desktop state", error));
  }, [state, restored]);

  // Theme before paint.
  useLayoutEffect(() => {
    document.documentElement.setAttribute("data-theme", state.theme === "light" ? "light" : "dark");
  }, [state.theme]);

  const appendAuditEvent = useCallback((message: string, level: AuditLevel = "info") => {
    setState((current) => withAuditEvent(current, makeAuditEvent(message, level)));
  }, []);

  return { state, setState, restored, locale, copy: copyFor(locale), appendAuditEvent };
}
