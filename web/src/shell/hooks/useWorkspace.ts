// The workspace (LocalState) as the page shell holds it: one store for the page's life, loaded
// synchronously at the first render, restored together with the stored session at mount, written
// back after every change once restored (one write at a time, in order, by the store), its theme set
// on the document before paint, and the helper that adds an audit line.
import { type Dispatch, type SetStateAction, useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { DesktopSession } from "../../api/records";
import { loadDesktopSession } from "../../auth/session";
import { type AuditLevel, type LocalState, type LocalStateStore, makeAuditEvent, withAuditEvent } from "../../engine";
import { copyFor, type Locale, type UiCopy } from "../../i18n/copy";
import { createPageStore } from "../engineBindings";

/** Who hears how the restore at mount ended. */
export interface WorkspaceRestore {
  /** The stored workspace (now the state) and the stored session, or null when none is stored. */
  onRestored(loaded: LocalState, session: DesktopSession | null): void;
  /** The stored session could not be read; the workspace stays as first loaded. */
  onRestoreFailed(error: unknown): void;
}

export interface Workspace {
  /** The one store of the workspace; the execution engine works on it too. */
  store: LocalStateStore;
  state: LocalState;
  setState: Dispatch<SetStateAction<LocalState>>;
  /** False until the restore has ended, well or not; nothing is written before. */
  restored: boolean;
  /** The page's storage refused the last write of the workspace even after room was made. */
  storageRefused: boolean;
  locale: Locale;
  copy: UiCopy;
  appendAuditEvent(message: string, level?: AuditLevel): void;
}

export function useWorkspace(restore: WorkspaceRestore): Workspace {
  const storeRef = useRef<LocalStateStore | null>(null);
  if (storeRef.current === null) storeRef.current = createPageStore();
  const store = storeRef.current;
  const state = useSyncExternalStore(store.subscribe, store.get);
  const storageRefused = useSyncExternalStore(store.subscribeStorageRefused, store.storageRefused);
  const [restored, setRestored] = useState(false);
  const locale: Locale = state.locale === "en" ? "en" : "zh-CN";
  const onRestore = useRef(restore);
  onRestore.current = restore;

  // Restore: the stored workspace and the stored session together. The store writes the restored
  // workspace and every change after it.
  useEffect(() => {
    let cancelled = false;
    loadDesktopSession()
      .then(
        (session) => {
          if (cancelled) return;
          const loaded = store.restore();
          onRestore.current.onRestored(loaded, session);
        },
        (error: unknown) => {
          if (cancelled) return;
          console.error("Unable to restore secure desktop state", error);
          if (!store.isRestored()) store.restore();
          onRestore.current.onRestoreFailed(error);
        },
      )
      .finally(() => {
        if (!cancelled) setRestored(true);
      });
    return () => {
      cancelled = true;
    };
  }, [store]);

  // Theme before paint.
  useLayoutEffect(() => {
    document.documentElement.setAttribute("data-theme", state.theme === "light" ? "light" : "dark");
  }, [state.theme]);

  const setState: Dispatch<SetStateAction<LocalState>> = useCallback(
    (action) => {
      store.update((current) => (typeof action === "function" ? action(current) : action));
    },
    [store],
  );

  const appendAuditEvent = useCallback(
    (message: string, level: AuditLevel = "info") => {
      store.update((current) => withAuditEvent(current, makeAuditEvent(message, level)));
    },
    [store],
  );

  return { store, state, setState, restored, storageRefused, locale, copy: copyFor(locale), appendAuditEvent };
}
