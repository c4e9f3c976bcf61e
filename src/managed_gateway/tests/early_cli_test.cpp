/*
 * Exercises the watchdog that brings a vanished desktop program back, and the command-line roles
 * that run ahead of the normal program. The watchdog loop runs inside the test itself: its pauses
 * are recorded instead of waited for, and a restarted program is simulated by holding a lock file
 * for a chosen number of checks. A test steers the loop through the config, marker and lock files
 * of a fresh folder, set up before the run or changed from inside a pause. The recorded pauses
 * then show how many rounds the loop made.
 */
#include "managed_gateway/early_cli.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "managed_gateway/early.h"
#include "managed_gateway/runtime_folder.h"
#include "managed_gateway/tests/test_folder.h"
#include "platform/atomic_file.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatchdogTest : public ::testing::Test {
 public:
  void SetUp() override {
    folder = testing::fresh_test_folder("kestrova-watchdog");
    // The fourth field, desiredRunning, is true, so a test that changes nothing gives the watchdog
    // a reason to go on.
    ASSERT_TRUE(write_gateway_config(folder, {"/x/ibgateway", "paper", true, true, true, false}));
  }
  void TearDown() override { fs::remove_all(folder); }

  // The desktop program is simulated by holding "desktop.lock" for a number of 5 s checks.
  WatchdogEnvironment environment() {
    WatchdogEnvironment env;
    env.sleep = [this](std::chrono::milliseconds pause) {
      sleeps.push_back(pause);
      // Only a 5 s pause ages the simulated program; the 15 s ones do not. With lifetime 2 the
      // first check leaves 1, the second reaches 0 and frees the lock. This happens before
      // on_sleep, so the hook sees the new state.
      if (pause == 5s && desktop && --desktop_checks_left <= 0) desktop.reset();
      if (on_sleep) on_sleep();
    };
    env.restart_desktop = [this] {
      ++restarts;
      desktop_checks_left = lifetime;
      auto lock = open_lock_file(folder / "desktop.lock");
      // One restart that finds the lock taken makes this false for the rest of the test.
      restart_found_lock_free = restart_found_lock_free && lock.has_value();
      // With lifetime 0 the lock goes away with the local variable, so the new program is already
      // dead at the next check.
      if (lock && lifetime > 0) desktop.emplace(std::move(*lock));
    };
    return env;
  }
  std::string file(const std::string& name) {
    auto text = platform::read_file(folder / name, 1 << 20);
    // A readable placeholder lets a comparison fail with a clear text instead of reading an empty
    // optional.
    return text ? *text : "(missing)";
  }

  fs::path folder;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
  std::optional<LockFile> desktop;
  int desktop_checks_left = 0;
  int lifetime = 0;
  int restarts = 0;
  bool restart_found_lock_free = true;
};

TEST_F(WatchdogTest, OnlyOneWatchdogPerFolder) {
  auto first = open_lock_file(folder / "watchdog.lock");
  ASSERT_TRUE(first.has_value());
  // The lock is taken before the first pause, so a second watchdog returns without any. The folder
  // that does not exist ends the same way, because no lock file can be opened there.
  run_desktop_watchdog(folder, environment());
  EXPECT_TRUE(sleeps.empty());
  run_desktop_watchdog(folder / "missing" / "folder", environment());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(WatchdogTest, EndsWhenNotDesiredOrAfterAnExplicitQuit) {
  ASSERT_TRUE(write_gateway_config(folder, {"/x/ibgateway", "paper", true, false, true, false}));
  run_desktop_watchdog(folder, environment());
  // One pause, not zero: the loop sleeps first and reads the config and the marker afterwards.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{5s});
  ASSERT_TRUE(write_gateway_config(folder, {"/x/ibgateway", "paper", true, true, true, false}));
  // The marker counts whatever kind of entry it is.
  fs::create_directories(folder / "desktop-stopped");
  // The pause of the first run would otherwise be counted again in the second.
  sleeps.clear();
  run_desktop_watchdog(folder, environment());
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{5s});
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(open_lock_file(folder / "watchdog.lock").has_value());
}

TEST_F(WatchdogTest, LeavesARunningDesktopAlone) {
  auto running = open_lock_file(folder / "desktop.lock");
  ASSERT_TRUE(running.has_value());
  int cycles = 0;
  on_sleep = [&] {
    // Nothing else ends this run, since the config stays desired and the lock stays held. The
    // marker is read after the pause in which it appears, which gives exactly 10 pauses.
    if (++cycles == 10) std::ofstream(folder / "desktop-stopped") << "user_quit";
  };
  run_desktop_watchdog(folder, environment());
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(sleeps.size(), 10u);
  EXPECT_FALSE(fs::exists(folder / "halted"));
}

TEST_F(WatchdogTest, LeavesTheRestartToTheProgramsOwnWatcher) {
  // The desktop program is gone ("desktop.lock" free) while its watcher brings its host back: the
  // watcher holds its lock, and the watchdog neither restarts nor counts.
  auto watcher = open_lock_file(folder / kHostWatcherLock);
  ASSERT_TRUE(watcher.has_value());
  int cycles = 0;
  on_sleep = [&] {
    if (++cycles == 10) {  // the watcher's budget is spent: it marks the stop, then ends
      // The marker has to exist before the lock is let go. In the other order a check in between
      // would find both locks free and no stop, and could spend a restart.
      ASSERT_TRUE(write_state_file(folder / "desktop-stopped", "host_restart_budget_exhausted"));
      watcher->close();
    }
  };
  run_desktop_watchdog(folder, environment());
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(fs::exists(folder / "halted"));
  EXPECT_EQ(sleeps.size(), 10u);
}

TEST_F(WatchdogTest, TheWatchersStoppedRestartsEndTheWatchdog) {
  // The runtime folder is "managed-gateway" in the app-data folder.
  const fs::path app_data = folder / "app-data";
  const fs::path runtime = app_data / "managed-gateway";
  // Held from the watcher's start, on a fresh profile too: the runtime folder is made, private.
  ASSERT_FALSE(fs::exists(app_data));
  EXPECT_TRUE(hold_host_watcher_lock(app_data));
  // The lock outlives the call that took it, so a second handle is refused.
  EXPECT_EQ(open_lock_file(runtime / kHostWatcherLock).error(), "gateway_manager_already_running");
  EXPECT_EQ(fs::status(runtime).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(write_gateway_config(runtime, {"/x/ibgateway", "paper", true, true, true, false}));
  mark_host_restarts_stopped(app_data);
  auto marker = platform::read_file(runtime / "desktop-stopped", 1024);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, "host_restart_budget_exhausted");
  // The environment finds its files through this member, so it follows the runtime folder during
  // the run.
  folder = runtime;
  run_desktop_watchdog(runtime, environment());
  // The marker ends the loop at the first check although the watcher's lock has not been released
  // here.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{5s});
  EXPECT_EQ(restarts, 0);
  // Back to the original folder, so that TearDown removes the whole tree.
  folder = app_data.parent_path();
  // Nothing is written where there is no runtime folder.
  mark_host_restarts_stopped(folder / "elsewhere");
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));
}

TEST_F(WatchdogTest, RestartsThreeTimesThenHalts) {
  // Each restarted program dies after two checks; the count is never reset.
  lifetime = 2;
  run_desktop_watchdog(folder, environment());
  EXPECT_EQ(restarts, 3);
  EXPECT_TRUE(restart_found_lock_free);
  EXPECT_EQ(file("halted"), "desktop_restart_budget_exhausted");
  const auto status = parse_gateway_status(file("status.json"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->phase, "desktop_restart_budget_exhausted");
  EXPECT_EQ(sleeps.front(), 5s);
  // Each of the three restarts goes with one 15 s pause, apart from the 5 s checks.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 15s), 3);
  // Both locks are free once the watchdog has ended.
  EXPECT_TRUE(open_lock_file(folder / "watchdog.lock").has_value());
  EXPECT_TRUE(open_lock_file(folder / "desktop.lock").has_value());
}

TEST_F(WatchdogTest, ALongLivedProgramStillUsesUpTheSameRestarts) {
  // 5000 checks of 5 s are almost seven hours of life for each program, and still no restart is
  // given back. Three lives make 15000 pauses, and the others push the total above that.
  lifetime = 5000;
  run_desktop_watchdog(folder, environment());
  EXPECT_EQ(restarts, 3);
  EXPECT_EQ(file("halted"), "desktop_restart_budget_exhausted");
  EXPECT_GT(sleeps.size(), 15000u);
}

TEST(EarlyCommandLine, RolesByTheFirstArgument) {
  // The role must be spelled exactly, as an argument of its own: another case or an "=value" form
  // is left to the normal program. A role without a folder, or with one that cannot be used, still
  // counts as handled.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"kestrova-desktop"}, false},
      {{"kestrova-desktop", "--background"}, false},
      {{"kestrova-desktop", "--Desktop-Watchdog", "/tmp"}, false},
      {{"kestrova-desktop", "--desktop-watchdog=/tmp"}, false},
      {{"kestrova-desktop", "--desktop-watchdog"}, true},
      {{"kestrova-desktop", "--gateway-paper-experiment"}, true},
      {{"kestrova-desktop", "--desktop-watchdog", "/nonexistent/kestrova/folder"}, true},
  };
  for (const auto& [arguments, handled] : cases) EXPECT_EQ(run_early_cli(arguments), handled) << arguments.back();
}

TEST(EarlyCommandLine, HeadlessToolingNeedsAnAbsoluteFolder) {
  const fs::path relative = "kestrova-relative-" + std::to_string(::getpid());
  ::testing::internal::CaptureStdout();
  // The role is recognised, hence true, but the relative folder stops it before it prints or
  // creates anything.
  EXPECT_TRUE(run_early_cli({"kestrova-desktop", "--gateway-paper-experiment", relative.string(), "status"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(relative));
}

}  // namespace
}  // namespace kestrova::managed_gateway
