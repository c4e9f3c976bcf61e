/*
 * Decides what follows when the page's web process ends: a reload while the restart budget allows
 * it, or a lasting stop. That stop is held in stopped_, which sends later quit and close requests
 * to a native question, where before they went to the page or hid the window. Until the stop, the
 * budget is asked once per end, with the time from now_.
 */
#include "app/page_keeper.h"

#include <spdlog/spdlog.h>

#include "app/commands.h"

namespace kestrova::app {

// The 3 times and the 10 minutes are plain text here, while the log lines in page_ended take
// kPageEndsThatStop and kPageEndsWindow, so a change of those constants needs a change of these
// texts too.
const platform::NativeNotice& page_stopped_notice() {
  static const platform::NativeNotice notice{{
      {"Kestrova 页面已停止",
       "页面在 10 分钟内 3 次意外结束，程序不再重新加载它。自动执行和定时计划已暂停，直到再次启动 Kestrova Desktop。\n\n"
       "重新启动的方法：关闭此窗口，或在托盘菜单中选择“退出并停止自动交易…”，确认退出，然后再次启动 Kestrova Desktop。"
       "启动后页面会恢复已保存的工作区和执行记录，并与券商核对未完成的批次。"},
      {"The Kestrova page has stopped",
       "The page ended unexpectedly 3 times within 10 minutes, so the program no longer loads it again. Automatic "
       "execution and its schedule are paused until Kestrova Desktop is started again.\n\n"
       "To start it again: close this window or choose \"退出并停止自动交易…\" (Quit) in the tray menu, confirm, and "
       "start Kestrova Desktop again. The page then restores its saved workspace and execution records and checks "
       "any unfinished batch with the broker."},
  }};
  return notice;
}

const platform::NativeQuestion& native_quit_question() {
  static const platform::NativeQuestion question{
      "退出 Kestrova Desktop · Quit Kestrova Desktop",
      "退出并停止自动交易？\nQuit and stop automatic trading?",
      "页面已停止，无法在页面中确认。退出后程序完全结束，所有自动交易停止，直到再次启动 Kestrova Desktop；仍在执行的批次会被中断，"
      "下次启动时页面会与券商核对。\n\n"
      "The page has stopped and cannot confirm. Quitting ends the program and all automatic trading until Kestrova "
      "Desktop is started again; a batch still executing is interrupted and checked with the broker at the next start.",
      "取消 · _Cancel",
      "退出 · _Quit",
  };
  return question;
}

// host and tray are held by reference and must outlive the keeper.
PageKeeper::PageKeeper(HostApp& host, BackgroundTray& tray, Notify notify, Now now)
    : host_(host), tray_(tray), notify_(std::move(notify)), now_(std::move(now)) {}

bool PageKeeper::page_ended(std::string_view reason) {
  // Nothing resets stopped_, so a further end neither asks the budget nor shows the notice again.
  if (stopped_) return false;
  if (budget_.allow_reload(now_())) {
    spdlog::error("The page's web process ended ({}); loading the page again in a new web process ({} of {} ends within "
                  "{} minutes before the page is no longer loaded)",
                  reason, budget_.recent_ends(), kPageEndsThatStop, kPageEndsWindow.count());
    tray_.show_reloading_status(kPageReloadingStatus);
    return true;
  }
  // Set before the window is shown, so a close or quit from here on gets the native question.
  stopped_ = true;
  spdlog::error("The page's web process ended ({}), {} times within {} minutes: the page is not loaded again; automatic "
                "execution is paused until the program starts again",
                reason, budget_.recent_ends(), kPageEndsWindow.count());
  host_.show_native_notice(page_stopped_notice());
  host_.show_main_window();
  tray_.show_stopped_status(kPageStoppedStatus);
  // An empty std::function would throw when called.
  if (notify_) notify_(std::string(kPageStoppedNotificationTitle), std::string(kPageStoppedNotificationBody));
  return false;
}

void PageKeeper::request_quit() {
  if (stopped_) {
    ask_to_quit();
  } else {
    request_quit_confirmation(host_);
  }
}

void PageKeeper::close_requested() {
  if (stopped_) {
    ask_to_quit();
    return;
  }
  host_.hide_main_window();
  host_.emit("zrk://app-backgrounded", "window_closed");
}

void PageKeeper::ask_to_quit() {
  // An earlier close_requested may have hidden the window.
  host_.show_main_window();
  // The dialog answers from the event loop; the keeper and the host live as long as the loop.
  host_.ask_natively(native_quit_question(), [this](bool confirmed) {
    if (confirmed) confirm_explicit_quit(host_);
  });
}

}  // namespace kestrova::app
