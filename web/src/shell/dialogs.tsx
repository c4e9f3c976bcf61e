// The shell's dialogs: the explicit-quit confirmation and the sign-out confirmation.
import { useEffect, useRef } from "react";
import { LogOut, TriangleAlert, X } from "lucide-react";
import { pick, type UiCopy } from "../i18n/copy";

function useEscape(enabled: boolean, onEscape: () => void) {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  useEffect(() => {
    if (!enabled) return;
    const listener = (event: KeyboardEvent) => {
      if (event.key === "Escape") handler.current();
    };
    document.addEventListener("keydown", listener);
    return () => document.removeEventListener("keydown", listener);
  }, [enabled]);
}

export function QuitDialog(props: { locale: string; onKeepRunning: () => void; onQuit: () => void }) {
  const { locale } = props;
  useEscape(true, props.onKeepRunning);
  const keepRunning = pick(locale, "Keep running in background", "继续后台运行");
  return (
    <div className="modal-backdrop">
      <div className="confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby="explicit-quit-dialog-title">
        <div className="confirm-dialog-header dialog-header">
          <div className="dialog-icon danger">
            <LogOut size={20} aria-hidden="true" />
          </div>
          <div>
            <h2 id="explicit-quit-dialog-title">{pick(locale, "Quit and stop automatic trading?", "退出并停止自动交易？")}</h2>
            <small>{pick(locale, "The desktop app will fully quit", "客户端将完全退出")}</small>
          </div>
          <button type="button" className="close-button" aria-label={keepRunning} title={keepRunning} onClick={props.onKeepRunning}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="confirm-dialog-body dialog-body">
          <p>
            {pick(
              locale,
              "Quitting immediately stops all automatic trading until Kestrova is opened again.",
              "退出后，所有自动交易将立即停止，直到重新打开 Kestrova。",
            )}
          </p>
          <p className="sign-out-note">
            <TriangleAlert size={15} aria-hidden="true" />
            <span>
              {pick(
                locale,
                "Closing the window does not quit; only confirming this action stops the background scheduler.",
                "关闭窗口不会退出；只有确认此操作才会停止后台调度器。",
              )}
            </span>
          </p>
        </div>
        <div className="dialog-footer">
          <button type="button" className="secondary-button" autoFocus onClick={props.onKeepRunning}>
            {pick(locale, "Keep running", "继续后台运行")}
          </button>
          <button type="button" className="destructive-action" onClick={props.onQuit}>
            <LogOut size={16} aria-hidden="true" />
            {pick(locale, "Quit and stop automatic trading", "退出并停止自动交易")}
          </button>
        </div>
      </div>
    </div>
  );
}

export function SignOutDialog(props: { copy: UiCopy; email: string; busy: boolean; onClose: () => void; onConfirm: () => void }) {
  const { copy, busy } = props;
  const close = () => {
    if (!busy) props.onClose();
  };
  useEscape(true, close);
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div className="confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby="sign-out-dialog-title">
        <div className="confirm-dialog-header dialog-header">
          <div className="dialog-icon danger">
            <LogOut size={20} aria-hidden="true" />
          </div>
          <div>
            <h2 id="sign-out-dialog-title">{copy.status.signOutTitle}</h2>
            <small>{props.email}</small>
          </div>
          <button type="button" className="close-button" aria-label={copy.status.cancelSignOut} disabled={busy} onClick={close}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="confirm-dialog-body dialog-body">
          <p>{copy.status.signOutDetail(props.email)}</p>
          <p className="sign-out-note">
            <TriangleAlert size={15} aria-hidden="true" />
            <span>{copy.status.signOutLocalData}</span>
          </p>
        </div>
        <div className="dialog-footer">
          <button type="button" className="secondary-button" autoFocus disabled={busy} onClick={close}>
            {copy.status.cancelSignOut}
          </button>
          <button type="button" className="destructive-action" disabled={busy} onClick={props.onConfirm}>
            <LogOut size={16} aria-hidden="true" />
            {busy ? copy.status.waiting : copy.status.confirmSignOut}
          </button>
        </div>
      </div>
    </div>
  );
}
