// The frame of every modal dialog: a full-window backdrop (a press on the backdrop itself closes)
// holding one section with its role, aria-modal and the id of its title, with the keyboard rules of
// useDialogFocus.
import { type ReactNode, useRef } from "react";
import { useDialogFocus } from "./useDialogFocus";

export interface ModalFrameProps {
  role: "dialog" | "alertdialog";
  className: string;
  /** Id of the dialog's title element. */
  labelledBy: string;
  onClose: () => void;
  /** The one primary action Enter runs (pass it only while the action is allowed). */
  onEnter?: () => void;
  children: ReactNode;
}

export function ModalFrame(props: ModalFrameProps) {
  const section = useRef<HTMLElement>(null);
  useDialogFocus(section, { onClose: props.onClose, onEnter: props.onEnter });
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) props.onClose();
      }}
    >
      <section ref={section} className={props.className} role={props.role} aria-modal="true" aria-labelledby={props.labelledBy} tabIndex={-1}>
        {props.children}
      </section>
    </div>
  );
}
