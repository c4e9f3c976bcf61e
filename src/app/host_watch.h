#pragma once
// The program the user (or the start-at-login entry) launches keeps watch over its host.
//
// Two programs: the one that is launched, kestrova-desktop, is small (it maps neither GTK nor the web
// engine, nor the TLS layer: it only waits), and its host, kestrova-desktop-host beside it, is the
// program with the window, the page, the tray, the commands, everything the program was before
// there was a watcher. The launched program starts the host with an internal switch and stays its
// watcher: it waits for its host, and when the host ends by a signal or an abort (WebKit's process
// launcher aborting with a trap, a crash, the out-of-memory killer's SIGKILL) it starts a new host
// after a short pause. The new host starts as any start does, hidden in the notification area
// ("--background"): it takes the single-instance lock, which the dead host's end released (a launch
// that came in between holds it now, and the new host hands over to it and ends with 0), restores
// the page's stored state and ledger, and the page reconciles a batch that did not finish. No second
// run of a batch can start before its outcome is known: the page stores its intent before it calls
// the host (see page_keeper.h), a stored intent counts as its group's run, and an unresolved one
// blocks its account until the reconciliation settles it from the broker's evidence; the execution
// that died with the host holds nothing any more (the process-wide operation lock lived in the
// host's memory, and the account's lease file is an flock that the kernel released with the
// process). The managed gateway's roles (`--desktop-watchdog`, `--gateway-paper-experiment`) are the
// host program's: the launched program becomes it for them (exec), as it does when it cannot watch.
//
// Why the launched process watches, and not the host a helper of its own: the parent learns of its
// child's end, and how it ended, from the kernel (waitpid), at once and without polling, so the
// watcher needs no pid files or process-name guesses; the signals that the user, the terminal or the
// session send to the program reach the process that was launched, which passes them on to the host
// (before it writes anything: its output may be a pipe whose reader has gone, which it survives,
// ignoring SIGPIPE); the launched process's exit status stays the program's, as before; and the
// watcher is not itself taken down by what takes the host down. The host ends with its watcher
// (PR_SET_PDEATHSIG, SIGKILL): killing the launched process kills the program, as it did before
// there was a watcher (the managed gateway's watchdog then restarts it as before), and no host is
// ever left running unwatched. The watcher holds the managed gateway's "host-watcher.lock" from its
// start on, so that the watchdog never restarts the program beside it.
//
// Which end restarts:
// - an exit with 0 (a confirmed quit, a stop asked by SIGTERM, SIGINT or SIGHUP, the session's end,
//   a second launch's hand-over, a stop during start-up) ends the watcher with 0;
// - any other exit status is the host's own choice and is passed on without a restart: 101 is a
//   fatal start-up error (no display, no app-data folder, the lock held by a frozen copy), which a
//   new start would meet again at once and which the person who launched the program must see in
//   the exit status and on standard error; so is the display's loss, on which GTK exits with 1. A
//   host that the watcher started again after an abnormal end has nobody at a terminal: its exit
//   with a status (a program upgraded on disk that no longer starts) is said with the notification;
// - an end by SIGTERM, SIGINT or SIGHUP (a stop that came before the host's handlers existed) is
//   orderly too, and so is every end after the watcher was itself asked to stop;
// - an end by any other signal restarts, within the page's budget: a third such end within ten
//   minutes (on the boot-time clock, which counts time asleep) stops the restarts, and a desktop
//   notification in both languages says that the program stopped and how to start it again. The
//   notification is shown by a short-lived host program (`kNotificationSwitch`), which the watcher
//   waits for a few seconds at most: a notification server that does not answer never holds the
//   watcher's end.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/restart_budget.h"
#include "platform/boot_clock.h"

namespace kestrova::app {

// The internal switch that makes a process the host: argument 1, "--watched-host=<watcher's pid>".
inline constexpr std::string_view kHostSwitchPrefix = "--watched-host=";
// The pause between an abnormal end and the new host's start.
inline constexpr std::chrono::milliseconds kHostRestartPause{1000};
// The host's restarts count against the same budget as the page's reloads.
using HostRestartBudget = PageRestartBudget;

inline constexpr std::string_view kHostStoppedNotificationTitle = "Kestrova · 程序已停止 · Program stopped";
// The body of the notification; `program` is the path of the program to start again.
std::string host_stopped_notification_body(std::string_view program);
// The body when a host started again after an abnormal end exited with status `code`.
std::string host_restart_failed_notification_body(std::string_view program, int code);

// The host program's internal switch that shows one desktop notification and ends: argument 1, then
// the title and the body.
inline constexpr std::string_view kNotificationSwitch = "--desktop-notification";
// The most the watcher waits for the notification to be taken.
inline constexpr std::chrono::milliseconds kNotificationWait{5000};

// What the watcher does about one end of its host.
struct HostEndDecision {
  bool restart = false;
  // The budget is spent: the restarts stop and the notification is shown.
  bool budget_spent = false;
  // A host started again after an abnormal end exited with a status: the notification says so.
  bool restart_failed = false;
  // The watcher's exit status when it does not restart.
  int exit_code = 0;
  // How the host ended, in words for the log.
  std::string how;
};

// The watcher's decisions: which end restarts, and the budget. No processes, no clock of its own.
class HostWatch {
 public:
  // An end of the host: `wait_status` as waitpid gives it; `stop_requested` once the watcher was
  // asked to stop (and passed the signal on); `now` on the boot-time clock.
  HostEndDecision host_ended(int wait_status, bool stop_requested, platform::BootClock::time_point now);
  // A host that could not be started again counts as an end of its own.
  HostEndDecision start_failed(std::string_view error, platform::BootClock::time_point now);
  int recent_ends() const { return budget_.recent_ends(); }
  // Each start of a host after an abnormal end: from then on nobody watches the terminal.
  void restarting() { restarted_ = true; }

 private:
  HostEndDecision abnormal_end(std::string how, platform::BootClock::time_point now);
  HostRestartBudget budget_;
  int last_abnormal_code_ = 1;
  bool restarted_ = false;
};

// "--watched-host=<pid>" as argument 1: that argument taken out of `arguments`, and the pid.
std::optional<pid_t> take_host_switch(std::vector<std::string>& arguments);

struct HostWatcherEnvironment {
  // Starts a host with these arguments (argument 0 included, the switch not); its pid.
  std::function<std::expected<pid_t, std::string>(const std::vector<std::string>& arguments)> start_host;
  // Shows the desktop notification; returns within a few seconds (see show_notification_bounded).
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<platform::BootClock::time_point()> now;
  // Called before each start of a host and after each end (e.g. to hold the watcher's lock, which
  // the caller takes before the first start).
  std::function<void()> keeping;
  // Called once the restarts have stopped, before the notification.
  std::function<void()> restarts_stopped;
  std::chrono::milliseconds restart_pause = kHostRestartPause;
  // The program's path, named in the notification.
  std::string program;
};

// The watcher's life: starts the host with `arguments`, passes SIGTERM, SIGINT and SIGHUP on to it,
// restarts it as above, and returns the watcher's exit status. It catches those signals and
// SIGCHLD while it runs (their handlers are given back at its end; the hosts start with the
// default ones and no signal blocked). When the first host cannot be started, the answer is the
// error, and the caller runs the host itself.
std::expected<int, std::string> run_host_watcher(const std::vector<std::string>& arguments,
                                                 const HostWatcherEnvironment& environment);

// Starts the executable `program` as a host: argument 0 of `arguments`, then the switch with this
// process's pid, then the rest; standard streams, environment and current folder are this
// process's, no signal blocked, SIGPIPE at its default (the watcher ignores it).
std::expected<pid_t, std::string> spawn_host(const std::string& program, const std::vector<std::string>& arguments);

// Runs `argv` (argv[0] the executable's path) as a child, as spawn_host does, and waits for it up
// to `bound`; a child still running then is killed (SIGKILL) and reaped, so nothing outlasts the
// bound. True when it ended by itself with 0.
bool run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds bound);

}  // namespace kestrova::app
