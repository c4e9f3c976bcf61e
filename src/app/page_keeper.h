#pragma once
// The page is the program's background executor: its scheduler runs on the host's tick, and quitting
// goes through its confirmation. When its web process ends (a crash of the web engine, the
// out-of-memory killer, a signal, the engine's memory limit), the page is loaded again in a new web
// process and restores as after a start: its stored state, its ledger, and the reconciliation of a
// batch that did not finish. When it keeps ending, the program stops loading it, says so in the
// window, the tray and a desktop notification, and lets the window's close and the tray's quit end
// the program after a native confirmation, since no page can confirm.
//
// A batch that was running when the page ended is not run again: the page stores its intent before
// it calls the host, and the next page's scheduler counts a stored intent as its group's run. The
// host's execution goes on to its own end (its fill deadlines and cancels bound it) with nobody to
// tell; every other operation on that broker, the next page's snapshot and reconciliation included,
// waits for the broker's operation lock, which the execution holds to its end. So the next page sees
// the batch as unresolved and blocks its account until the reconciliation, which runs after the
// execution has ended, settles it from the broker's evidence.
#include <functional>
#include <string>
#include <string_view>

#include "app/host.h"
#include "app/restart_budget.h"
#include "app/tray.h"

namespace kestrova::app {

// The texts shown once the page has stopped. The host cannot know the page's language (only the page
// reads its stored workspace, and it is gone), so each text holds both of the program's languages,
// Chinese, the default of a new workspace and the tray's language, first.
const platform::NativeNotice& page_stopped_notice();
const platform::NativeQuestion& native_quit_question();
inline constexpr std::string_view kPageStoppedStatus = "页面已停止，自动执行已暂停 · Page stopped, automatic execution paused";
// The tray while the page is being loaded again, until the new page sets its own status.
inline constexpr std::string_view kPageReloadingStatus =
    "页面正在重新加载，自动执行等待页面恢复 · Page reloading, automatic execution waits for it";
inline constexpr std::string_view kPageStoppedNotificationTitle = "Kestrova · 页面已停止 · Page stopped";
inline constexpr std::string_view kPageStoppedNotificationBody =
    "页面在 10 分钟内 3 次意外结束，自动执行已暂停。请退出并重新启动 Kestrova Desktop。\n"
    "The page ended unexpectedly 3 times within 10 minutes; automatic execution is paused. Quit Kestrova Desktop "
    "and start it again.";

class PageKeeper {
 public:
  // Shows a desktop notification without blocking the caller (the UI thread).
  using Notify = std::function<void(std::string title, std::string body)>;
  using Now = std::function<PageRestartBudget::Clock::time_point()>;

  PageKeeper(HostApp& host, BackgroundTray& tray, Notify notify, Now now = &PageRestartBudget::Clock::now);

  // The shell's report that the page's web process ended, with the reason in words; true: load the
  // page again. UI thread.
  bool page_ended(std::string_view reason);
  bool page_stopped() const { return stopped_; }

  // A quit request (the tray's quit item): the page's confirmation while there is a page, a native
  // one once it has stopped. A confirmed native quit ends the program as the page's does.
  void request_quit();
  // The window's close button: hides the window while the page runs; asks natively to quit once the
  // page has stopped (a hidden window without a page would leave nothing to see or run).
  void close_requested();

 private:
  void ask_to_quit();

  HostApp& host_;
  BackgroundTray& tray_;
  Notify notify_;
  Now now_;
  PageRestartBudget budget_;
  bool stopped_ = false;
};

}  // namespace kestrova::app
