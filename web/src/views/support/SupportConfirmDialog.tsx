// The confirmation the support page asks before it changes the execution records: clearing the
// completed ones, or marking an unresolved batch as resolved.
import type { LucideIcon } from "lucide-react";
import { X } from "lucide-react";
import { ModalFrame } from "../shared/ModalFrame";

export function SupportConfirmDialog(props: {
  icon: LucideIcon;
  title: string;
  detail: string;
  confirm: string;
  cancel: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const Icon = props.icon;
  return (
    <ModalFrame role="alertdialog" className="confirm-dialog" labelledBy="support-confirm-title" onClose={props.onCancel}>
      <div className="confirm-dialog-header dialog-header">
        <div className="dialog-icon danger">
          <Icon size={20} aria-hidden="true" />
        </div>
        <h2 id="support-confirm-title">{props.title}</h2>
        <button type="button" className="close-button" aria-label={props.cancel} title={props.cancel} onClick={props.onCancel}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="confirm-dialog-body dialog-body">
        <p>{props.detail}</p>
      </div>
      <div className="dialog-footer">
        <button type="button" className="secondary-button" autoFocus onClick={props.onCancel}>
          {props.cancel}
        </button>
        <button type="button" className="destructive-action" onClick={props.onConfirm}>
          {props.confirm}
        </button>
      </div>
    </ModalFrame>
  );
}
