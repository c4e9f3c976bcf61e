// Keyboard behaviour of a modal dialog: focus moves into it (unless a control inside already took it),
// Tab and Shift+Tab stay inside, Escape anywhere in the window closes it, Enter outside a button or
// link runs its one primary action, and focus goes back to where it was when the dialog closes.
import { type RefObject, useEffect, useRef, useState } from "react";

const focusableSelector = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

/** The elements of the container that Tab reaches, in document order. */
export function focusableElements(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusableSelector)).filter(
    (element) => !element.hasAttribute("inert") && element.getClientRects().length > 0,
  );
}

/** Targets on which Enter keeps its own meaning (pressing the control) instead of confirming. */
function keepsEnter(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.closest("button, a[href], select, textarea, summary")) return true;
  const role = target.getAttribute("role");
  return role === "radio" || role === "tab" || role === "button" || role === "option";
}

export interface DialogFocusOptions {
  onClose: () => void;
  /** The dialog's one primary action, when it has one; called only while it is allowed. */
  onEnter?: () => void;
}

export function useDialogFocus(container: RefObject<HTMLElement | null>, options: DialogFocusOptions): void {
  const latest = useRef(options);
  latest.current = options;
  // Read at the first render, before a control inside takes the focus.
  const [opener] = useState(() => (typeof document !== "undefined" && document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useEffect(() => {
    const box = container.current;
    if (box && !box.contains(document.activeElement)) {
      const first = focusableElements(box)[0];
      (first ?? box).focus();
    }
    const onKeyDown = (event: KeyboardEvent) => {
      const dialog = container.current;
      if (event.key === "Escape") {
        event.preventDefault();
        latest.current.onClose();
        return;
      }
      if (!dialog) return;
      if (event.key === "Tab") {
        const items = focusableElements(dialog);
        if (items.length === 0) {
          event.preventDefault();
          dialog.focus();
          return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        const active = document.activeElement;
        const inside = active instanceof Node && dialog.contains(active);
        if (event.shiftKey && (!inside || active === first)) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && (!inside || active === last)) {
          event.preventDefault();
          first.focus();
        }
        return;
      }
      if (event.key === "Enter" && !event.isComposing && latest.current.onEnter && !keepsEnter(event.target)) {
        const target = event.target;
        if (target instanceof Node && !dialog.contains(target) && target !== document.body) return;
        event.preventDefault();
        latest.current.onEnter();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      if (opener && opener.isConnected) opener.focus();
    };
  }, [container, opener]);
}
