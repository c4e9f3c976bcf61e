/*
 * Checks the watcher that keeps a host process running, on two levels. The decision logic is fed
 * hand-made wait statuses and chosen times, so its tests need neither processes nor waiting. The
 * watcher loop runs against real /bin/sh children, and a fixture supplies its callbacks and
 * records what arrives through them. Some scripts signal their parent, which is the test process
 * itself, so the loop must run in this process and handle that signal while it watches.
 */
#include "app/host_watch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <type_traits>

#include "app/restart_budget.h"
#include "platform/boot_clock.h"

// POSIX leaves this declaration to the program. The spawned shells get the test's own environment
// through it.
extern char** environ;

namespace kestrova::app {
namespace {

using Clock = platform::BootClock;
using std::chrono::minutes;
using std::chrono::seconds;
using namespace std::chrono_literals;

// Builds the raw status that waitpid would report, with the exit code in the second byte:
// exited(101) is 101 * 256 = 25856.
int exited(int code) { return W_EXITCODE(code, 0); }
// The signal sits in the low seven bits, so signalled(SIGKILL) is simply 9. The core-dump flag
// 0x80 is separate and is added by the row that needs it.
int signalled(int signal) { return W_EXITCODE(0, signal); }

// Times in the decision tests are offsets from this fixed point, so the outcome does not depend on
// how long the machine has been up. Looking back ten minutes from here still gives a time after
// the clock's epoch.
const Clock::time_point kStart = Clock::time_point{} + minutes(1000);

// Brackets the reading between two direct readings of CLOCK_BOOTTIME, so no tolerance is needed:
// the clock does not run backwards, and a reading from another clock falls outside once the two
// have drifted apart.
TEST(BootClock, ReadsTheBootTimeClockThatCountsTimeAsleep) {
  timespec before{};
  ::clock_gettime(CLOCK_BOOTTIME, &before);
  const auto now = Clock::now().time_since_epoch();
  timespec after{};
  ::clock_gettime(CLOCK_BOOTTIME, &after);
  EXPECT_GE(now, seconds(before.tv_sec) + std::chrono::nanoseconds(before.tv_nsec));
  EXPECT_LE(now, seconds(after.tv_sec) + std::chrono::nanoseconds(after.tv_nsec));
  EXPECT_TRUE(Clock::is_steady);
}

TEST(BootClock, BothRestartBudgetsCountOnIt) {
  // Not the steady clock (CLOCK_MONOTONIC), which stands still while the machine sleeps.
  EXPECT_TRUE((std::is_same_v<PageRestartBudget::Clock, platform::BootClock>));
  // The inner parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  EXPECT_TRUE((std::is_same_v<HostRestartBudget::Clock, platform::BootClock>));
}

// An exit with a status is final and passes the status on. SIGTERM, SIGINT and SIGHUP count as an
// orderly stop with 0, while other signals lead to a restart unless a stop was requested. After a
// stop even SIGKILL gives 0, but a crash still shows as 128 + SIGSEGV = 139.
TEST(HostWatch, WhichEndRestarts) {
  struct Row {
    const char* name;
    int status;
    bool stop_requested;
    bool restart;
    // Compared only where no restart follows; the 0 in the restarting rows is a filler.
    int exit_code;
  };
  const std::vector<Row> rows = {
      {"a confirmed quit, a signal's stop, a hand-over", exited(0), false, false, 0},
      {"a fatal start-up error", exited(101), false, false, 101},
      {"the display lost (GTK exits with 1)", exited(1), false, false, 1},
      {"SIGTERM before the host's handlers", signalled(SIGTERM), false, false, 0},
      {"SIGINT before the host's handlers", signalled(SIGINT), false, false, 0},
      {"SIGHUP before the host's handlers", signalled(SIGHUP), false, false, 0},
      {"the out-of-memory killer", signalled(SIGKILL), false, true, 0},
      {"WebKit's launcher abort (a trap)", signalled(SIGTRAP), false, true, 0},
      {"an abort", signalled(SIGABRT), false, true, 0},
      {"a crash", signalled(SIGSEGV), false, true, 0},
      {"a crash with a core", signalled(SIGSEGV) | 0x80, false, true, 0},
      {"a bus error", signalled(SIGBUS), false, true, 0},
      {"an exit 0 after a stop", exited(0), true, false, 0},
      {"SIGTERM after a stop", signalled(SIGTERM), true, false, 0},
      {"the session's last SIGKILL after a stop", signalled(SIGKILL), true, false, 0},
      {"a crash while stopping", signalled(SIGSEGV), true, false, 128 + SIGSEGV},
  };
  for (const auto& row : rows) {
    // A new watch for each row, because abnormal ends add up: with a shared one, the third
    // restarting row would find the budget spent.
    HostWatch watch;
    const auto decision = watch.host_ended(row.status, row.stop_requested, kStart);
    EXPECT_EQ(decision.restart, row.restart) << row.name;
    EXPECT_FALSE(decision.budget_spent) << row.name;
    if (!row.restart) {
      EXPECT_EQ(decision.exit_code, row.exit_code) << row.name;
    }
    // The description of the end is filled in for orderly ends too, not just for crashes.
    EXPECT_FALSE(decision.how.empty()) << row.name;
  }
}

// After a restart nobody watches the terminal: a status that a restarted host exits with is said.
TEST(HostWatch, AStatusThatAHostStartedAgainExitsWithIsSaid) {
  struct Row {
    const char* name;
    bool restarted;
    int status;
    bool stop_requested;
    // Expected only when a restarted host exits with a status other than 0 and no stop was
    // requested. The same 101 from the first host does not set it.
    bool restart_failed;
    int exit_code;
  };
  const std::vector<Row> rows = {
      {"the first host's fatal start-up error", false, exited(101), false, false, 101},
      {"a restarted host's fatal start-up error", true, exited(101), false, true, 101},
      {"a restarted program that no longer starts", true, exited(127), false, true, 127},
      {"a restarted host's orderly end", true, exited(0), false, false, 0},
      {"a restarted host's status after a stop", true, exited(1), true, false, 1},
  };
  for (const auto& row : rows) {
    HostWatch watch;
    if (row.restarted) {
      // Brings the watch into the state after one restart: an abnormal end that is granted a
      // restart, then the report that the restart goes ahead. This uses one of the counted ends,
      // which leaves the budget unspent for the row's own end.
      EXPECT_TRUE(watch.host_ended(signalled(SIGKILL), false, kStart).restart) << row.name;
      watch.restarting();
    }
    const auto decision = watch.host_ended(row.status, row.stop_requested, kStart + 5s);
    EXPECT_FALSE(decision.restart) << row.name;
    EXPECT_FALSE(decision.budget_spent) << row.name;
    EXPECT_EQ(decision.restart_failed, row.restart_failed) << row.name;
    EXPECT_EQ(decision.exit_code, row.exit_code) << row.name;
  }
}

// The window is open at its far edge: an end exactly ten minutes old no longer counts. With ends
// at 0, 5 and 10 minutes the first has dropped out by the third, so two remain and the restart is
// allowed; one second earlier all three count and it is refused.
TEST(HostWatch, ThirdAbnormalEndWithinTenMinutesStopsTheRestarts) {
  struct Row {
    const char* name;
    std::vector<Clock::duration> ends;  // since the first end
    std::vector<bool> restarts;
  };
  // In the last row the end at 0 has expired by minute 60, so the count begins again there and
  // minute 62 brings the third end.
  const std::vector<Row> rows = {
      {"three at once", {0s, 0s, 0s}, {true, true, false}},
      {"third just inside", {0s, minutes(5), minutes(10) - seconds(1)}, {true, true, false}},
      {"third just outside", {0s, minutes(5), minutes(10)}, {true, true, true}},
      // On the boot-time clock a night asleep between the second and the third end counts.
      {"a night between", {0s, minutes(1), minutes(1) + std::chrono::hours(8)}, {true, true, true}},
      {"a burst after a quiet hour", {0s, minutes(60), minutes(61), minutes(62)}, {true, true, true, false}},
  };
  for (const auto& row : rows) {
    HostWatch watch;
    std::vector<bool> restarts;
    // One watch takes all ends of a row in time order, since each answer depends on the ends
    // before it.
    for (auto end : row.ends) restarts.push_back(watch.host_ended(signalled(SIGKILL), false, kStart + end).restart);
    EXPECT_EQ(restarts, row.restarts) << row.name;
  }
  // The spent budget's end says how the last host ended, as a shell would.
  HostWatch watch;
  EXPECT_TRUE(watch.host_ended(signalled(SIGKILL), false, kStart).restart);
  // A start that fails draws on the same budget as a host that dies: the kill, this failure and
  // the trap below make three.
  EXPECT_TRUE(watch.start_failed("No such file or directory", kStart + 1s).restart);
  const auto third = watch.host_ended(signalled(SIGTRAP), false, kStart + 2s);
  EXPECT_FALSE(third.restart);
  EXPECT_TRUE(third.budget_spent);
  // The shell's convention for a death by signal: SIGTRAP is 5, so the code is 133.
  EXPECT_EQ(third.exit_code, 128 + SIGTRAP);
  // The end that was refused a restart is counted as well.
  EXPECT_EQ(watch.recent_ends(), 3);
  // Orderly ends are not counted.
  HostWatch orderly;
  // Five ends at the same instant, more than the three that would spend the budget if they
  // counted.
  for (int index = 0; index < 5; ++index) EXPECT_FALSE(orderly.host_ended(exited(0), false, kStart).restart);
  EXPECT_EQ(orderly.recent_ends(), 0);
}

// The result has three cases: no value when the switch is absent, the process id when it is
// readable, and 0 when it is present but garbled. The arguments are changed in place, so the
// host's own parsing does not meet the switch.
TEST(HostWatch, TheHostSwitchIsTakenOutOfTheArguments) {
  std::vector<std::string> launched = {"kestrova-desktop", "--background"};
  EXPECT_FALSE(take_host_switch(launched).has_value());
  EXPECT_EQ(launched, (std::vector<std::string>{"kestrova-desktop", "--background"}));

  std::vector<std::string> host = {"kestrova-desktop", "--watched-host=4321", "--background"};
  EXPECT_EQ(take_host_switch(host), std::optional<pid_t>(4321));
  EXPECT_EQ(host, (std::vector<std::string>{"kestrova-desktop", "--background"}));

  // A trailing letter spoils the whole number: the result is 0, not 12. The argument is still
  // removed, and 0 stays distinct from the case without a switch.
  std::vector<std::string> garbled = {"kestrova-desktop", "--watched-host=12x"};
  EXPECT_EQ(take_host_switch(garbled), std::optional<pid_t>(0));
  EXPECT_EQ(garbled, std::vector<std::string>{"kestrova-desktop"});

  // Only as argument 1, where the watcher puts it.
  std::vector<std::string> later = {"kestrova-desktop", "--background", "--watched-host=1"};
  EXPECT_FALSE(take_host_switch(later).has_value());
}

TEST(HostWatch, TheNotificationSaysInBothLanguagesThatTheProgramStoppedAndHowToStartIt) {
  EXPECT_EQ(kHostStoppedNotificationTitle, "Kestrova · 程序已停止 · Program stopped");
  struct Row {
    std::string body;
    const char* chinese_start;
    const char* english_start;
  };
  const std::vector<Row> rows = {
      {host_stopped_notification_body("/opt/kestrova/kestrova-desktop"), "Kestrova Desktop 在 10 分钟内 3 次意外结束",
       "\nKestrova Desktop ended unexpectedly 3 times within 10 minutes"},
      {host_restart_failed_notification_body("/opt/kestrova/kestrova-desktop", 101),
       "Kestrova Desktop 意外结束后被重新启动，但新启动的程序以状态 101 结束",
       "\nKestrova Desktop was started again after it ended unexpectedly, but the new start ended with status 101"},
  };
  for (const auto& row : rows) {
    const std::string& body = row.body;
    EXPECT_TRUE(body.starts_with(row.chinese_start)) << body;
    // The position is kept so that the last search begins in the English half. This also proves
    // the order, Chinese first and English after a line break.
    const auto english = body.find(row.english_start);
    // Must stop the test here, because the position is used as a starting point below.
    ASSERT_NE(english, std::string::npos) << body;
    EXPECT_NE(body.find("请再次启动 Kestrova Desktop（/opt/kestrova/kestrova-desktop）"), std::string::npos);
    EXPECT_NE(body.find("Start Kestrova Desktop again (/opt/kestrova/kestrova-desktop)", english), std::string::npos);
  }
}

// The watcher's life with real processes: each "host" is a shell whose script the test picks.
class HostWatcherRun : public ::testing::Test {
 protected:
  // Builds the callbacks for one run. They capture the fixture, so the environment must not
  // outlive it, and the number of starts recorded so far selects the script.
  HostWatcherEnvironment environment(std::vector<std::string> scripts) {
    HostWatcherEnvironment env;
    // Short enough for quick tests, yet long enough to be measured between two starts.
    env.restart_pause = 300ms;
    env.program = "/opt/kestrova/kestrova-desktop";
    env.start_host = [this, scripts = std::move(scripts)](const std::vector<std::string>& arguments)
        -> std::expected<pid_t, std::string> {
      // Recorded before the spawn, so an attempt that fails is counted too, and the size below
      // already includes this start.
      started.push_back(arguments);
      starts_at.push_back(std::chrono::steady_clock::now());
      // The last script repeats once the list runs out: with two scripts, starts 1, 2 and 3 run
      // the first, the second and the second again. At least one script is needed, or at() throws.
      const std::string& script = scripts.at(std::min(started.size() - 1, scripts.size() - 1));
      std::vector<std::string> texts = {"sh", "-c", script};
      // Holds pointers into the strings of texts, which must therefore stay unchanged until the
      // spawn has returned.
      std::vector<char*> argv;
      for (auto& text : texts) argv.push_back(text.data());
      argv.push_back(nullptr);
      posix_spawnattr_t attributes;
      ::posix_spawnattr_init(&attributes);
      // A child inherits the signals its parent has blocked. With an empty mask a stop signal
      // reaches the script's trap even if the calling thread blocks it.
      sigset_t none;
      sigemptyset(&none);
      ::posix_spawnattr_setsigmask(&attributes, &none);
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
      pid_t pid = 0;
      // The error comes back as the return value; posix_spawn does not report it through errno.
      const int error = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv.data(), environ);
      ::posix_spawnattr_destroy(&attributes);
      if (error != 0) return std::unexpected(std::string("spawn failed"));
      return pid;
    };
    env.notify = [this](const std::string& title, const std::string& body) { notified.emplace_back(title, body); };
    env.restarts_stopped = [this] { ++stopped; };
    env.keeping = [this] { ++kept; };
    return env;
  }

  // Grows over the whole test, across several runs of the watcher. A test that starts a second run
  // must clear it, or the run begins with a later script.
  std::vector<std::vector<std::string>> started;
  std::vector<std::chrono::steady_clock::time_point> starts_at;
  std::vector<std::pair<std::string, std::string>> notified;
  // A count rather than a flag, so a test can tell one call from two.
  int stopped = 0;
  int kept = 0;
  const std::vector<std::string> launched = {"kestrova-desktop"};
};

TEST_F(HostWatcherRun, AnOrderlyEndEndsTheWatcherWith0) {
  EXPECT_EQ(run_host_watcher(launched, environment({"exit 0"})), 0);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(notified.empty());
}

TEST_F(HostWatcherRun, AFatalStartUpErrorIsPassedOnWithoutARestart) {
  EXPECT_EQ(run_host_watcher(launched, environment({"exit 101"})), 101);
  EXPECT_EQ(started.size(), 1u);
}

// In the scripts $$ is the shell's own process id, so the shell dies by the signal itself and does
// not merely exit with a status.
TEST_F(HostWatcherRun, AHostEndedBySignalsIsStartedAgainInTheBackground) {
  EXPECT_EQ(run_host_watcher(launched, environment({"kill -SEGV $$", "kill -KILL $$", "exit 0"})), 0);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0], launched);
  EXPECT_EQ(started[1], (std::vector<std::string>{"kestrova-desktop", "--background"}));
  // The background switch is not added a second time on the second restart.
  EXPECT_EQ(started[2], started[1]);
  // After the pause, and well within a few seconds.
  for (std::size_t index = 1; index < starts_at.size(); ++index) {
    // The time between two starts also contains the life of the first host, so the pause is a
    // lower bound.
    EXPECT_GE(starts_at[index] - starts_at[index - 1], 300ms);
    EXPECT_LT(starts_at[index] - starts_at[index - 1], 5s);
  }
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(stopped, 0);
  // Only a lower bound, one call for each host; the exact number is left open.
  EXPECT_GE(kept, 3);
}

// The fourth script is a tripwire: if the restarts went on, the run would end with 0 after four
// starts.
TEST_F(HostWatcherRun, AThirdAbnormalEndStopsTheRestartsAndNotifiesOnce) {
  EXPECT_EQ(run_host_watcher(launched, environment({"kill -SEGV $$", "kill -KILL $$", "kill -TRAP $$", "exit 0"})),
            128 + SIGTRAP);
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(stopped, 1);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].first, kHostStoppedNotificationTitle);
  EXPECT_EQ(notified[0].second, host_stopped_notification_body("/opt/kestrova/kestrova-desktop"));
}

TEST_F(HostWatcherRun, AHostStartedAgainThatExitsWithAStatusIsSaidOnce) {
  // A program upgraded on disk that no longer starts, or a fatal start-up error after a restart.
  EXPECT_EQ(run_host_watcher(launched, environment({"kill -KILL $$", "exit 101", "exit 0"})), 101);
  // A third start would have run the last script and returned 0.
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(stopped, 1);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].first, kHostStoppedNotificationTitle);
  EXPECT_EQ(notified[0].second, host_restart_failed_notification_body("/opt/kestrova/kestrova-desktop", 101));
}

// Standard output a pipe whose reader has gone: the watcher's log lines fail, and it goes on
// watching (the host killed is started again) and passes a stop on; SIGPIPE's disposition is given
// back at its end.
TEST_F(HostWatcherRun, ABrokenOutputNeitherEndsTheWatcherNorKeepsAStopFromTheHost) {
  // Writes out buffered text while standard output still works, so it does not end up in the
  // broken pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int fds[2];
  // With the read end closed below, each write to the pipe fails with EPIPE and raises SIGPIPE,
  // which ends a process that leaves it at its default.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  ::close(fds[1]);
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  // The trap is set before the parent is signalled, so the passed-on TERM cannot come too early.
  // The shell runs a trap only after its foreground command ends, hence many short sleeps instead
  // of one long one. After about 10 s without a signal it gives up with 7.
  const std::string stopping =
      "trap 'exit 0' TERM; kill -TERM $PPID; i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; exit 7";
  // The code is kept and checked only after standard output is restored, so that a failure message
  // can be seen.
  const auto code = run_host_watcher(launched, environment({"kill -KILL $$", stopping, "exit 9"}));
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The 0 comes from the trap: 7 would mean that the stop never reached the host, and 9 that a
  // third host was started.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// The notification's wait is bounded: a child that does not end is killed at the bound and reaped.
TEST(HostWatch, ABoundedRunNeverOutlastsItsBound) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    bool ok;
  };
  // The hanging row uses exec so that sleep replaces the shell. Killing the child then ends the
  // sleep itself, with no grandchild left behind.
  const std::vector<Row> rows = {
      {"taken", {"/bin/sh", "-c", "exit 0"}, true},
      {"refused", {"/bin/sh", "-c", "exit 1"}, false},
      {"never answers", {"/bin/sh", "-c", "exec sleep 600"}, false},
      {"not there", {"/nonexistent/kestrova-desktop-host"}, false},
  };
  for (const auto& row : rows) {
    // A refusal, a timeout and a missing program all give the same false.
    EXPECT_EQ(run_bounded(row.argv, 300ms), row.ok) << row.name;
    // Nothing of it is left: this process has no child, running or unreaped.
    int status = 0;
    // With WNOHANG, 0 would mean a child still running and a positive result one that had not been
    // reaped. Only -1 with ECHILD shows that none is left.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << row.name;
    EXPECT_EQ(errno, ECHILD) << row.name;
  }
}

TEST_F(HostWatcherRun, AStopSignalIsPassedOnToTheHostAndEndsEverythingWith0) {
  // The host asks its watcher (its parent) to stop, as a user's SIGTERM would, and ends with 0 once
  // the watcher passes the signal on; without it, it ends with 7 after 10 s.
  for (const char* signal : {"TERM", "INT", "HUP"}) {
    // The script is chosen by the number of starts, so without this the second signal's run would
    // begin with "exit 9".
    started.clear();
    const std::string script = std::string("trap 'exit 0' ") + signal + "; kill -" + signal +
                               " $PPID; i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; exit 7";
    EXPECT_EQ(run_host_watcher(launched, environment({script, "exit 9"})), 0) << signal;
    EXPECT_EQ(started.size(), 1u) << signal;
  }
  EXPECT_TRUE(notified.empty());
}

TEST_F(HostWatcherRun, AFirstHostThatCannotStartIsTheCallersToRun) {
  auto env = environment({"exit 0"});
  // Replaces the recording callback, so nothing is spawned or noted in this test.
  env.start_host = [](const std::vector<std::string>&) -> std::expected<pid_t, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  const auto outcome = run_host_watcher(launched, env);
  // A first start that fails gives an error instead of an exit code, so the caller can tell it
  // from a host that ran and ended.
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "No such file or directory");
}

}  // namespace
}  // namespace kestrova::app
