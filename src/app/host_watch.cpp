/*
 * Starts a host process, waits for signals or a deadline, and reaps the host to decide whether
 * another follows. The loop in run_host_watcher takes stop requests from WatchedSignals and the
 * wait status from waitpid; HostWatch turns the status into a decision, and the decision becomes
 * either a restart time or the watcher's exit status. HostWatch carries what must outlast one
 * host: the budget, the last abnormal code and whether a restart was tried. The handlers must be
 * in place before the first start, so that a stop arriving meanwhile is kept and passed on.
 */
#include "app/host_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

// POSIX leaves this declaration to the program; spawn_child passes it on so that a child inherits
// the environment.
extern char** environ;

namespace kestrova::app {
namespace {

using namespace std::chrono_literals;

// SIGKILL is not among them: host_ended takes it for a stop only after one was requested, and
// otherwise for an abnormal end.
bool is_stop_signal(int signal) { return signal == SIGTERM || signal == SIGINT || signal == SIGHUP; }

std::string signal_name(int signal) {
  // The abbreviation comes without its prefix, so 15 gives "TERM" and the result is "SIGTERM"; a
  // number without one gives null.
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? "SIG" + std::string(name) : "an unknown signal";
}

// The watcher's signals reach it through a pipe that their handler writes to, whichever thread of
// the process takes them: a process that runs the watcher may have threads of its own (a test
// program's), so a signal mask and sigtimedwait on one thread would not see a signal that another
// thread took.
std::atomic<int> signal_pipe{-1};
std::atomic<unsigned> stop_signals{0};  // a bit for each stop signal that came

extern "C" void note_watched_signal(int signal) {
  // The handler can interrupt code that is about to read errno, so the write below must not change
  // it.
  const int saved = errno;
  // SIGCHLD only wakes the loop, since waitpid tells the rest. SIGTERM, 15, sets bit 0x8000;
  // repeats before the next read merge into that bit.
  if (signal != SIGCHLD) stop_signals.fetch_or(1u << signal);
  // The bit is set before this write, so a woken reader finds it. On a full pipe the byte is
  // dropped without blocking, and the bytes already there still wake the reader.
  if (const int fd = signal_pipe.load(); fd >= 0) (void)!::write(fd, "s", 1);
  errno = saved;
}

// The watcher's signal set-up for the time it runs, given back at its end: SIGTERM, SIGINT, SIGHUP
// and SIGCHLD caught (shown as caught from the watcher's first step on, as the host shows them), and
// SIGPIPE ignored: a write to an output whose reader has gone (a launcher or a logger that ended)
// fails, and the watcher goes on watching.
class WatchedSignals {
 public:
  WatchedSignals() {
    // Close-on-exec keeps both ends out of the hosts. If no pipe can be made, both stay -1 and
    // wait() falls back on short sleeps.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    // Cleared, and the pipe published, before any handler is installed: the first signal finds
    // both ready, and a stop left from an earlier run is not taken for a new one.
    stop_signals.store(0);
    signal_pipe.store(fds_[1]);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_watched_signal;
    for (std::size_t index = 0; index < std::size(kSignals); ++index) {
      // SA_NOCLDSTOP keeps a child that is merely suspended from waking the watcher.
      action.sa_flags = SA_RESTART | (kSignals[index] == SIGCHLD ? SA_NOCLDSTOP : 0);
      ::sigaction(kSignals[index], &action, &previous_[index]);
    }
    struct sigaction ignored {};
    sigemptyset(&ignored.sa_mask);
    ignored.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignored, &previous_pipe_);
    // Taken on this thread too, whatever the launcher left blocked.
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, &previous_mask_);
  }
  // The old handlers return first, then the pipe is withdrawn, then closed. In the reverse order a
  // late signal could write to a descriptor already closed or reused.
  ~WatchedSignals() {
    for (std::size_t index = 0; index < std::size(kSignals); ++index)
      ::sigaction(kSignals[index], &previous_[index], nullptr);
    ::sigaction(SIGPIPE, &previous_pipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    signal_pipe.store(-1);
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // A copy would give the handlers back and close the pipe twice.
  WatchedSignals(const WatchedSignals&) = delete;
  WatchedSignals& operator=(const WatchedSignals&) = delete;

  // Waits up to `limit` for one of the signals; the stop signals that came since the last call, a
  // bit for each.
  unsigned wait(std::chrono::nanoseconds limit) const {
    // Rounded up: 0.4 ms cut to 0 would make poll return at once and the loop spin until the
    // deadline. A deadline already past gives 0.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(std::max(limit, std::chrono::nanoseconds(0)));
    pollfd ready{fds_[0], POLLIN, 0};
    if (fds_[0] >= 0) {
      if (::poll(&ready, 1, static_cast<int>(milliseconds.count())) > 0) {
        // Emptied completely, since a byte left behind would end the next wait at once; the
        // non-blocking read fails on the empty pipe and ends the loop.
        char drained[64];
        while (::read(fds_[0], drained, sizeof drained) > 0) {
        }
      }
    } else {
      // Nothing can cut this sleep short, so the cap keeps a stop from waiting out a whole restart
      // pause.
      std::this_thread::sleep_for(std::min(milliseconds, std::chrono::milliseconds(100)));
    }
    // Taken after the drain: a signal in between leaves a byte and costs one empty wake-up. The
    // other order could drain the byte of a bit not yet taken, and delay that stop until the
    // limit.
    return stop_signals.exchange(0);
  }

 private:
  static constexpr int kSignals[4] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};
  int fds_[2] = {-1, -1};
  sigset_t previous_mask_{};
  struct sigaction previous_[4] {};
  struct sigaction previous_pipe_ {};
};

// Works on its own copy, so the first start keeps the arguments as given; a switch already present
// is not doubled.
std::vector<std::string> restart_arguments(std::vector<std::string> arguments) {
  if (std::find(arguments.begin(), arguments.end(), "--background") == arguments.end())
    arguments.emplace_back("--background");
  return arguments;
}

}  // namespace

// The 3 and the 10 are written out in both languages, not taken from kPageEndsThatStop and
// kPageEndsWindow, so a change of the budget has to be made here as well. An empty path falls back
// on the bare program name.
std::string host_stopped_notification_body(std::string_view program) {
  const std::string path(program.empty() ? std::string_view("kestrova-desktop") : program);
  return "Kestrova Desktop 在 10 分钟内 3 次意外结束，已不再自动重新启动；自动执行和定时计划已停止。请再次启动 Kestrova Desktop（" +
         path +
         "），它会恢复已保存的工作区和执行记录，并与券商核对未完成的批次。\n"
         "Kestrova Desktop ended unexpectedly 3 times within 10 minutes and is no longer started again; automatic "
         "execution and its schedule have stopped. Start Kestrova Desktop again (" +
         path + "): it restores its saved workspace and execution records and checks any unfinished batch with the broker.";
}

// Separate from the budget's text because a single exit with a status leads here, whatever the
// count of ends.
std::string host_restart_failed_notification_body(std::string_view program, int code) {
  const std::string path(program.empty() ? std::string_view("kestrova-desktop") : program);
  const std::string status = std::to_string(code);
  return "Kestrova Desktop 意外结束后被重新启动，但新启动的程序以状态 " + status +
         " 结束，已不再自动重新启动；自动执行和定时计划已停止。请再次启动 Kestrova Desktop（" + path +
         "），它会恢复已保存的工作区和执行记录，并与券商核对未完成的批次。\n"
         "Kestrova Desktop was started again after it ended unexpectedly, but the new start ended with status " +
         status +
         " and is not started again; automatic execution and its schedule have stopped. Start Kestrova Desktop again (" +
         path + "): it restores its saved workspace and execution records and checks any unfinished batch with the broker.";
}

// The order of the cases matters: an exit, an unknown status, a signal during a stop, a stop
// signal, and only then an abnormal end. Only that last case reaches the budget, so orderly ends
// do not use it up.
HostEndDecision HostWatch::host_ended(int wait_status, bool stop_requested, platform::BootClock::time_point now) {
  HostEndDecision decision;
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    decision.exit_code = code;
    decision.how = code == 0     ? "ended in order with status 0"
                   : code == 101 ? "ended with the fatal start-up status 101"
                                 : "ended with status " + std::to_string(code);
    // A restarted host that exits with 101 sets this; the first host with 101 does not, nor does
    // one that was asked to stop.
    decision.restart_failed = code != 0 && restarted_ && !stop_requested;
    return decision;
  }
  // waitpid is called without WUNTRACED or WCONTINUED, so it reports only exits and signal ends;
  // this is the fallback for anything else.
  if (!WIFSIGNALED(wait_status)) {
    decision.exit_code = 1;
    decision.how = "ended with an unknown wait status " + std::to_string(wait_status);
    return decision;
  }
  const int signal = WTERMSIG(wait_status);
  std::string how = "was ended by signal " + std::to_string(signal) + " (" + signal_name(signal) + ")";
  if (WCOREDUMP(wait_status)) how += ", core dumped";
  // SIGSEGV, 11, gives 139 here, while SIGTERM gives 0.
  if (stop_requested) {
    // The program was asked to stop: nothing is started again. A stop signal that came before the
    // host's handlers existed, or the session's last SIGKILL, is the stop itself.
    decision.exit_code = is_stop_signal(signal) || signal == SIGKILL ? 0 : 128 + signal;
    decision.how = how + " while the program was stopping";
    return decision;
  }
  if (is_stop_signal(signal)) {
    decision.exit_code = 0;
    decision.how = how + ", a request to stop";
    return decision;
  }
  // Follows the shell's convention: SIGABRT, 6, gives 134. It is kept because the end that spends
  // the budget may be a failed start, which has no status of its own.
  last_abnormal_code_ = 128 + signal;
  return abnormal_end(std::move(how), now);
}

HostEndDecision HostWatch::start_failed(std::string_view error, platform::BootClock::time_point now) {
  return abnormal_end("could not be started again (" + std::string(error) + ")", now);
}

HostEndDecision HostWatch::abnormal_end(std::string how, platform::BootClock::time_point now) {
  HostEndDecision decision;
  decision.how = std::move(how);
  if (budget_.allow_reload(now)) {
    // The exit code stays 0 here; it is read only when nothing is started again.
    decision.restart = true;
    return decision;
  }
  decision.budget_spent = true;
  decision.exit_code = last_abnormal_code_;
  return decision;
}

// An empty answer means no switch; 0 means the switch was there but its pid could not be read. The
// switch is removed in both cases.
std::optional<pid_t> take_host_switch(std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || !arguments[1].starts_with(kHostSwitchPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(arguments[1]).substr(kHostSwitchPrefix.size());
  pid_t watcher = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), watcher);
  // The whole text must be digits that fit: "12x", an empty text and an overflowing number all
  // give 0.
  if (error != std::errc() || end != digits.data() + digits.size()) watcher = 0;
  // Erased only after parsing, because `digits` views this string's characters.
  arguments.erase(arguments.begin() + 1);
  return watcher;
}

namespace {

// Starts `program` with `texts` as its arguments: no signal blocked, SIGPIPE at its default.
std::expected<pid_t, std::string> spawn_child(const std::string& program, std::vector<std::string> texts) {
  // The pointers lead into `texts`, which is this function's own copy and must not change before
  // the spawn.
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (int error = ::posix_spawnattr_init(&attributes); error != 0) return std::unexpected(std::string(std::strerror(error)));
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  // Exec resets caught signals to their defaults but leaves ignored ones ignored, so only SIGPIPE
  // has to be named.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // Takes a path and does not search PATH. The error is the return value, not errno.
  const int error = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return pid;
}

}  // namespace

std::expected<pid_t, std::string> spawn_host(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts;
  texts.push_back(arguments.empty() ? program : arguments[0]);
  // Must come right after argument 0, the one place take_host_switch looks: {"k", "--background"}
  // becomes {"k", "--watched-host=4321", "--background"} for a watcher with pid 4321.
  texts.push_back(std::string(kHostSwitchPrefix) + std::to_string(::getpid()));
  for (std::size_t index = 1; index < arguments.size(); ++index) texts.push_back(arguments[index]);
  return spawn_child(program, std::move(texts));
}

bool run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  if (argv.empty()) return false;
  const auto child = spawn_child(argv[0], argv);
  if (!child) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    const pid_t ended = ::waitpid(*child, &status, WNOHANG);
    if (ended == *child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ended < 0 && errno != EINTR) return false;
    // Checked after waitpid, so a child that ended just at the bound still counts. Until it is
    // reaped its pid cannot be reused, so the kill reaches no other process.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(*child, SIGKILL);
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

std::expected<int, std::string> run_host_watcher(const std::vector<std::string>& arguments,
                                                 const HostWatcherEnvironment& environment) {
  const WatchedSignals signals;
  const auto keeping = [&] {
    if (environment.keeping) environment.keeping();
  };
  const auto now = [&] { return environment.now ? environment.now() : platform::BootClock::now(); };

  auto first = environment.start_host(arguments);
  // No host exists yet; returning gives the signals back, so the caller can go on as the host
  // itself.
  if (!first) return std::unexpected(first.error());
  pid_t host = *first;
  keeping();
  HostWatch watch;
  bool stopping = false;
  // The pause runs on the steady clock, while the budget uses `now`, whose boot-time clock also
  // counts sleep.
  std::chrono::steady_clock::time_point restart_at{};
  const auto later = restart_arguments(arguments);

  // What follows one end of the host (or one failed start): a restart after the pause, or the end.
  const auto follow = [&](const HostEndDecision& decision) -> std::optional<int> {
    if (decision.restart) {
      spdlog::error("The program's host {}; starting it again in {} ms ({} of {} ends within {} minutes before the "
                    "restarts stop)",
                    decision.how, environment.restart_pause.count(), watch.recent_ends(), kPageEndsThatStop,
                    kPageEndsWindow.count());
      restart_at = std::chrono::steady_clock::now() + environment.restart_pause;
      return std::nullopt;
    }
    if (decision.budget_spent) {
      // Logged before the notification, which may take seconds.
      spdlog::error("The program's host {}, {} times within {} minutes: it is not started again; automatic execution "
                    "has stopped until the program is started again",
                    decision.how, watch.recent_ends(), kPageEndsWindow.count());
      if (environment.restarts_stopped) environment.restarts_stopped();
      if (environment.notify)
        environment.notify(std::string(kHostStoppedNotificationTitle), host_stopped_notification_body(environment.program));
      return decision.exit_code;
    }
    if (decision.restart_failed) {
      spdlog::error("The program's host, started again after an abnormal end, {}: it is not started again; automatic "
                    "execution has stopped until the program is started again",
                    decision.how);
      if (environment.restarts_stopped) environment.restarts_stopped();
      if (environment.notify)
        environment.notify(std::string(kHostStoppedNotificationTitle),
                           host_restart_failed_notification_body(environment.program, decision.exit_code));
      return decision.exit_code;
    }
    if (decision.exit_code != 0) spdlog::warn("The program's host {}: not started again", decision.how);
    return decision.exit_code;
  };

  while (true) {
    // SIGCHLD normally ends the wait early; 200 ms bounds the delay if no wake-up comes. Between
    // hosts the wait lasts until the restart is due.
    const auto limit = host > 0 ? std::chrono::nanoseconds(200ms) : restart_at - std::chrono::steady_clock::now();
    const unsigned stops = signals.wait(limit);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      if ((stops & (1u << signal)) == 0) continue;
      // Never reset: from here on no end of the host leads to a restart.
      stopping = true;
      if (host <= 0) return 0;  // between two hosts: nothing runs that needs stopping
      // Passed on first: writing may fail or block (an output whose reader has gone).
      ::kill(host, signal);
      spdlog::info("Asked to stop by {}: passed it on to the program's host (process {})", signal_name(signal), host);
    }
    if (host > 0) {
      int status = 0;
      // Asked on every round, whatever woke the loop, so merged SIGCHLDs lose nothing; 0 means
      // that the host still runs.
      const pid_t ended = ::waitpid(host, &status, WNOHANG);
      if (ended == 0 || (ended < 0 && errno == EINTR)) continue;
      if (ended < 0) {
        // Never seen: the host is no child of this process any more. Nothing is started again.
        spdlog::error("The program's host (process {}) could not be waited for: {}", host, std::strerror(errno));
        return 1;
      }
      // The pid is reaped and may be reused, so no later stop may be sent to it; 0 also marks the
      // time between two hosts.
      host = 0;
      // Stops were read before waitpid, so an end found in the same round as a stop request counts
      // as part of the stop.
      const auto decision = watch.host_ended(status, stopping, now());
      keeping();
      if (auto code = follow(decision)) return *code;
      continue;
    }
    // A signal can end the wait before the pause is over.
    if (std::chrono::steady_clock::now() < restart_at) continue;
    keeping();
    watch.restarting();
    // If the start fails, `host` stays 0 and the failure counts as another end: either a new pause
    // begins or the last abnormal code is returned.
    if (auto started = environment.start_host(later)) {
      host = *started;
      continue;
    } else if (auto code = follow(watch.start_failed(started.error(), now()))) {
      return *code;
    }
  }
}

}  // namespace kestrova::app
