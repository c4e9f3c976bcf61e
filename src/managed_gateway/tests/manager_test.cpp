/*
 * Checks the commands that save settings, start and stop the gateway and record an explicit quit,
 * and the start-up that registers the runtime folder. Each command receives an environment whose
 * outside effects are lambdas over the fixture's fields: a test sets a field to force an answer
 * and afterwards reads the recorded calls. Config, status and marker files are real files in a
 * fresh folder. The read-only flag and the registered folder belong to the whole process, so the
 * flag is reset in SetUp and the start-up cases run in child processes.
 */
#include "managed_gateway/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "managed_gateway/agent_client.h"
#include "managed_gateway/status_report.h"
#include "managed_gateway/tests/test_folder.h"
#include "platform/atomic_file.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;
using Report = std::expected<ManagedGatewayReport, std::string>;

// The commands against a runtime folder of their own, with the agent, the port probe, the path
// check, the credential store and the watchdog scripted.
class ManagerTest : public ::testing::Test {
 public:
  // The tables below also call this and TearDown by hand, so that each row gets an empty folder.
  void SetUp() override {
    folder = testing::fresh_test_folder("kestrova-manager");
    // A successful save, start or stop leaves this process-wide flag set, which would hide a
    // missing call in the next test.
    set_managed_gateway_read_only(false);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The lambdas read the fields at call time, so a field may change after the environment is
  // built. The lock is passed as a plain pointer, so the environment has to be built again once
  // reset_fakes has replaced it.
  ManagerEnvironment environment() {
    ManagerEnvironment env;
    env.supervisor.lock = lock.get();
    env.supervisor.agent = [this](const fs::path&, std::string_view line) -> AgentAnswer {
      // The line is recorded before the answer is chosen, so a request to an agent that does not
      // answer counts too.
      requests.emplace_back(line);
      // To the commands any answer means that an agent still runs; the error stands for nobody
      // listening.
      return agent_answers ? AgentAnswer(std::string("login_required")) : std::unexpected(std::string("agent_starting"));
    };
    env.supervisor.port_taken = [this](std::uint16_t port) { return taken.contains(port); };
    env.supervisor.validate = [this](const GatewayConfig& config) -> std::expected<std::string, std::string> {
      validated.push_back(config.gatewayPath);
      return valid;
    };
    env.supervisor.load_credentials = [this](const fs::path&, std::string_view mode)
        -> std::expected<GatewayCredentials, std::string> {
      // The order decides what a test can force: forced_load_error wins even over stored
      // credentials, then comes the entry for the mode, and load_error applies only when there is
      // none.
      if (!forced_load_error.empty()) return std::unexpected(forced_load_error);
      if (auto found = stored.find(std::string(mode)); found != stored.end()) return found->second;
      return std::unexpected(load_error);
    };
    env.runtime_dir = [this] { return registered ? std::optional<fs::path>(folder) : std::nullopt; };
    env.save_credentials = [this](const fs::path&, std::string_view mode,
                                  const GatewayCredentials& credentials) -> std::expected<void, std::string> {
      // A refused save leaves the stored map as it was, which the refusal table relies on.
      if (!save_error.empty()) return std::unexpected(save_error);
      stored[std::string(mode)] = credentials;
      return {};
    };
    env.spawn_watchdog = [this](const fs::path& dir) -> std::expected<void, std::string> {
      // Attempts are recorded, including those that then fail.
      watchdogs.push_back(dir);
      if (!watchdog_error.empty()) return std::unexpected(watchdog_error);
      return {};
    };
    env.report = [](const fs::path& dir) {
      // The status comes from the folder's real files, and the list handed in is empty, so the
      // result does not depend on the machine.
      return read_gateway_status(dir, [] { return std::vector<std::string>{}; }, std::nullopt);
    };
    return env;
  }

  // Back to a usable lock and fakes that answer as at the start, for the next row of a table.
  void reset_fakes() {
    // A lock broken by break_lock stays broken, so it is replaced, not reset. The recorded
    // requests and watchdogs, the stored credentials and watchdog_error are left alone here; a
    // test that depends on them clears or sets them itself.
    lock = std::make_unique<GatewayManagerLock>();
    registered = true;
    agent_answers = false;
    taken.clear();
    valid = std::string("/opt/ibgateway/ibgateway");
    save_error.clear();
    load_error = "credentials_required";
    forced_load_error.clear();
  }
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
  void configure(GatewayConfig config) { ASSERT_TRUE(write_gateway_config(folder, config)); }
  std::string file(const std::string& name) {
    auto text = platform::read_file(folder / name, 1 << 20);
    return text ? *text : "(missing)";
  }
  // An existing file is overwritten, not appended to.
  void touch(const std::string& name, std::string_view text = "x") { std::ofstream(folder / name) << text; }

  fs::path folder;
  // Held by pointer so that a broken lock can be swapped for a new one between rows.
  std::unique_ptr<GatewayManagerLock> lock = std::make_unique<GatewayManagerLock>();
  bool registered = true;
  bool agent_answers = false;
  std::vector<std::string> requests;
  std::set<std::uint16_t> taken;
  std::expected<std::string, std::string> valid = std::string("/opt/ibgateway/ibgateway");
  std::vector<std::string> validated;
  std::map<std::string, GatewayCredentials> stored;
  std::string load_error = "credentials_required";
  std::string forced_load_error;
  std::string save_error;
  std::string watchdog_error;
  std::vector<fs::path> watchdogs;
};

const GatewayConfig kPaper{"/home/u/Jts/ibgateway/1030/ibgateway", "paper", false, false, false, true};
const GatewayCredentials kAlice{"alice", "secret", ""};

// Leaves the lock as a holder that failed would: the exception unwinds through the guard while the
// lock is held. Later commands then answer gateway_manager_busy instead of working on a state that
// may be half changed.
void break_lock(GatewayManagerLock& lock) {
  try {
    auto guard = lock.acquire();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(ManagerTest, SaveStoresTheSettingsNotRunning) {
  GatewayConfig settings = kPaper;
  // These two flags are sent with the opposite of what must be stored, and enabled is sent as
  // false. The expected record is therefore reached only if save sets all three itself; path, mode
  // and acceptPaperNotice are taken over from the settings.
  settings.desiredRunning = true;
  settings.credentialsSaved = false;
  const Report report = save_gateway_settings(settings, kAlice, environment());
  ASSERT_TRUE(report.has_value()) << report.error();
  const GatewayConfig expected{"/home/u/Jts/ibgateway/1030/ibgateway", "paper", true, false, true, true};
  EXPECT_EQ(read_gateway_config(folder), expected);
  EXPECT_EQ(report->config, expected);
  EXPECT_EQ(report->status.phase, "stopped");
  EXPECT_EQ(stored.at("paper"), kAlice);
  // A save turns the read-only flag on although the gateway is not started.
  EXPECT_TRUE(managed_gateway_read_only());
  // One probe asks whether an agent is still there; nothing is sent to stop it, and no watchdog is
  // started.
  EXPECT_EQ(requests, std::vector<std::string>{"STATE"});
  EXPECT_TRUE(watchdogs.empty());

  // Null credentials with a readable file: saved as well.
  const Report again = save_gateway_settings(kPaper, std::nullopt, environment());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->config.credentialsSaved);
}

TEST_F(ManagerTest, SaveRefusals) {
  // Each row spoils one thing in an otherwise good save and names the error expected for it. A
  // null arrange spoils nothing, so the row's own arguments cause the refusal.
  struct Case {
    std::string name;
    std::function<void(ManagerTest&)> arrange;
    GatewayConfig settings;
    std::optional<GatewayCredentials> credentials;
    std::string error;
    // True only in the last row. There the credentials are saved, reading them back fails, and the
    // command ends with credentials_required instead of the loader's own error. The credentials
    // stay, but the config is not touched.
    bool credentials_written;
  };
  GatewayConfig live = kPaper;
  live.mode = "live";
  const std::vector<Case> cases = {
      {"no runtime folder", [](ManagerTest& t) { t.registered = false; }, kPaper, kAlice,
       "gateway_manager_unavailable", false},
      {"broken lock", [](ManagerTest& t) { break_lock(*t.lock); }, kPaper, kAlice, "gateway_manager_busy", false},
      {"agent still answers, even while desired running",
       [](ManagerTest& t) {
         // Both obstacles are present here, and the error shows which is checked first: the agent
         // is asked before desiredRunning is looked at.
         t.agent_answers = true;
         t.configure({"/x/ibgateway", "paper", true, true, true, false});
       },
       kPaper, kAlice, "gateway_is_still_stopping", false},
      {"desired running", [](ManagerTest& t) { t.configure({"/x/ibgateway", "paper", true, true, true, false}); },
       kPaper, kAlice, "stop_gateway_before_changing_settings", false},
      {"paper port taken", [](ManagerTest& t) { t.taken = {4002}; }, kPaper, kAlice, "external_gateway_running", false},
      {"live port taken", [](ManagerTest& t) { t.taken = {4001}; }, live, kAlice, "external_gateway_running", false},
      {"path check", [](ManagerTest& t) { t.valid = std::unexpected(std::string("select_ib_gateway_application")); },
       kPaper, kAlice, "select_ib_gateway_application", false},
      {"credentials refused", [](ManagerTest& t) { t.save_error = "invalid_credentials"; }, kPaper, kAlice,
       "invalid_credentials", false},
      {"no credentials at all", nullptr, kPaper, std::nullopt, "credentials_required", false},
      {"credentials saved but unreadable", [](ManagerTest& t) { t.forced_load_error = "invalid_saved_credentials"; },
       GatewayConfig{"/p/ibgateway", "live", false, false, false, false}, kAlice, "credentials_required", true},
  };
  for (const auto& c : cases) {
    // A fresh folder for this row; for the first row it follows the SetUp that the framework has
    // already run.
    SetUp();
    configure({"/old/ibgateway", "paper", true, false, true, false});
    // The check on written credentials looks for any entry, so the map must start empty.
    stored.clear();
    if (c.arrange) c.arrange(*this);
    // Read after arrange, because some rows write a config of their own.
    const std::string config_before = file("config.json");
    const Report report = save_gateway_settings(c.settings, c.credentials, environment());
    ASSERT_FALSE(report.has_value()) << c.name;
    EXPECT_EQ(report.error(), c.error) << c.name;
    EXPECT_EQ(file("config.json"), config_before) << c.name;
    EXPECT_EQ(stored.contains("paper") || stored.contains("live"), c.credentials_written) << c.name;
    EXPECT_FALSE(managed_gateway_read_only()) << c.name;
    TearDown();
    // Runs after the row's checks, so that a broken lock, a taken port or a forced error does not
    // reach the next row.
    reset_fakes();
  }
  // The live check probes port 4001 only.
  SetUp();
  taken = {4002};
  GatewayConfig live_settings = kPaper;
  live_settings.mode = "live";
  EXPECT_TRUE(save_gateway_settings(live_settings, kAlice, environment()).has_value());
}

TEST_F(ManagerTest, SaveKeepsCredentialsWhenTheLaterStepFails) {
  // The credentials are written before the configuration; a failed write of it keeps them.
  fs::create_directories(folder / "config.json");
  // A directory stands where config.json belongs, so the new file can be written under its
  // temporary name but cannot be moved into place.
  const Report report = save_gateway_settings(kPaper, kAlice, environment());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "cannot_publish_gateway_state");
  EXPECT_EQ(stored.at("paper"), kAlice);
}

TEST_F(ManagerTest, StartMakesTheGatewayDesiredRunning) {
  configure({"/x/ibgateway", "paper", true, false, true, false});
  stored["paper"] = kAlice;
  // Three leftovers of earlier endings. Each could make a watcher give up at once, so a start has
  // to clear them all.
  touch("halted", "restart_budget_exhausted");
  touch("agent.endpoint.exit", "user_quit");
  touch("desktop-stopped", "user_quit");
  const Report report = start_managed_gateway(environment());
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE(read_gateway_config(folder).desiredRunning);
  EXPECT_TRUE(read_gateway_config(folder).enabled);
  for (auto marker : {"halted", "agent.endpoint.exit", "desktop-stopped"}) EXPECT_FALSE(fs::exists(folder / marker));
  EXPECT_TRUE(managed_gateway_read_only());
  EXPECT_EQ(report->status.phase, "starting");
  // The report and the file on disk must agree, because other readers see only the file.
  EXPECT_EQ(parse_gateway_status(file("status.json"))->phase, "starting");
  EXPECT_EQ(watchdogs, std::vector<fs::path>{folder});

  // Started again while desired running: the report, nothing written, no second watchdog.
  const auto config_text = file("config.json");
  // A full start would delete this marker, so its survival shows that the second call returns
  // early.
  touch("halted", "agent_start_timeout");
  requests.clear();
  const Report again = start_managed_gateway(environment());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(watchdogs.size(), 1u);
  EXPECT_EQ(file("config.json"), config_text);
  EXPECT_EQ(file("halted"), "agent_start_timeout");
  // Not even the agent is asked: start looks at desiredRunning before it probes, whereas save
  // probes first.
  EXPECT_TRUE(requests.empty());
}

TEST_F(ManagerTest, StartRefusals) {
  struct Case {
    std::string name;
    std::function<void(ManagerTest&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no runtime folder", [](ManagerTest& t) { t.registered = false; }, "gateway_manager_unavailable"},
      {"broken lock", [](ManagerTest& t) { break_lock(*t.lock); }, "gateway_manager_busy"},
      {"agent still answers", [](ManagerTest& t) { t.agent_answers = true; }, "gateway_is_still_stopping"},
      {"port taken", [](ManagerTest& t) { t.taken = {4001}; }, "external_gateway_running"},
      {"path check", [](ManagerTest& t) { t.valid = std::unexpected(std::string("gateway_not_installed")); },
       "gateway_not_installed"},
      {"no credentials", [](ManagerTest& t) { t.stored.clear(); }, "credentials_required"},
      {"unreadable credentials",
       [](ManagerTest& t) {
         // The entry must go, or the fake would return it and never reach load_error. Start passes
         // the loader's error on unchanged, while save turns it into credentials_required.
         t.stored.clear();
         t.load_error = "invalid_saved_credentials";
       },
       "invalid_saved_credentials"},
  };
  for (const auto& c : cases) {
    SetUp();
    // Live mode, so the row with a taken port uses 4001; the same port would not hinder a paper
    // start.
    configure({"/x/ibgateway", "live", true, false, true, false});
    stored["live"] = kAlice;
    // Put there to show that a refused start keeps the reason why the gateway halted last time.
    touch("halted", "authentication_failed");
    c.arrange(*this);
    // Taken after arrange, so that the comparison covers only what start itself does.
    const std::string before = file("config.json");
    const Report report = start_managed_gateway(environment());
    ASSERT_FALSE(report.has_value()) << c.name;
    EXPECT_EQ(report.error(), c.error) << c.name;
    // Nothing changed before step 7.
    EXPECT_EQ(file("config.json"), before) << c.name;
    EXPECT_EQ(file("halted"), "authentication_failed") << c.name;
    EXPECT_FALSE(managed_gateway_read_only()) << c.name;
    EXPECT_TRUE(watchdogs.empty()) << c.name;
    TearDown();
    reset_fakes();
  }
}

TEST_F(ManagerTest, StartWhoseWatchdogFailsStaysDesiredRunning) {
  configure({"/x/ibgateway", "paper", true, false, true, false});
  stored["paper"] = kAlice;
  touch("halted", "authentication_failed");
  // The watchdog is started after the config is switched and the markers are cleared. Its failure
  // is reported, but none of that is rolled back: the folder still says that the gateway is
  // wanted.
  watchdog_error = "watchdog_start_failed";
  const Report report = start_managed_gateway(environment());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "watchdog_start_failed");
  EXPECT_TRUE(read_gateway_config(folder).desiredRunning);
  EXPECT_FALSE(fs::exists(folder / "halted"));
  EXPECT_TRUE(managed_gateway_read_only());
}

TEST_F(ManagerTest, StopAndTheExplicitQuit) {
  // Without a runtime folder stop reports an error, while the quit has no result to report and
  // must simply leave no trace.
  registered = false;
  EXPECT_EQ(stop_managed_gateway(environment()).error(), "gateway_manager_unavailable");
  mark_desktop_stopped(environment());
  EXPECT_FALSE(fs::exists(folder / "desktop-stopped"));
  EXPECT_FALSE(fs::exists(folder / "config.json"));
  EXPECT_TRUE(requests.empty());

  registered = true;
  configure({"/x/ibgateway", "paper", true, true, true, false});
  const Report report = stop_managed_gateway(environment());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->status.phase, "stopped");
  EXPECT_FALSE(read_gateway_config(folder).desiredRunning);
  // STOP goes out directly, without a STATE request before it.
  EXPECT_EQ(requests, std::vector<std::string>{"STOP"});
  EXPECT_TRUE(managed_gateway_read_only());

  // The stop above switched desiredRunning off, so it is set again to show that the quit clears it
  // too.
  configure({"/x/ibgateway", "paper", true, true, true, false});
  requests.clear();
  mark_desktop_stopped(environment());
  // The quit does the work of a stop and also leaves the marker that ends the desktop watchdog.
  EXPECT_EQ(file("desktop-stopped"), "user_quit");
  EXPECT_FALSE(read_gateway_config(folder).desiredRunning);
  EXPECT_EQ(requests, std::vector<std::string>{"STOP"});
}

// Start-up registers the process's runtime folder once; each case runs in a process of its own.
class InitTest : public ManagerTest {};

// Stands in for a running supervisor by keeping the lock until the process ends. If the lock were
// dropped on return, desktop.lock would be free again and the check for a second opener would
// fail.
std::expected<void, std::string> keep_supervisor_lock(const fs::path&, LockFile lock) {
  static std::optional<LockFile> kept;
  kept.emplace(std::move(lock));
  return {};
}

TEST_F(InitTest, StartUpRegistersLocksAndStartsTheSupervisor) {
  // In this style the child starts the test program anew and runs this test again up to the exit
  // statement. Registration cannot be undone within a process, so the child is what gives it a
  // clean beginning.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path app_data = folder / "app-data";
  fs::create_directories(app_data / "managed-gateway");
  ASSERT_TRUE(write_gateway_config(app_data / "managed-gateway", {"/x/ibgateway", "paper", true, true, true, false}));
  // A quit from the previous run; start-up has to remove it, or the new watchdog would end at its
  // first check.
  std::ofstream(app_data / "managed-gateway" / "desktop-stopped") << "user_quit";
  // A failed expectation inside the child would not reach the parent, so all conditions are folded
  // into the exit code. The second init comes last in the chain, after the state left by the first
  // has been examined.
  EXPECT_EXIT(
      {
        auto env = environment();
        int supervisors = 0;
        env.start_supervisor = [&](const fs::path& dir, LockFile lock) {
          // The lock passed in is the one on desktop.lock; start-up hands its ownership to the
          // supervisor.
          ++supervisors;
          return keep_supervisor_lock(dir, std::move(lock));
        };
        const fs::path runtime = app_data / "managed-gateway";
        const auto done = init_managed_gateway(app_data, env);
        struct stat info{};
        ::lstat(runtime.c_str(), &info);
        const bool ok = done.has_value() && gateway_runtime_dir() == runtime && managed_gateway_read_only() &&
                        !fs::exists(runtime / "desktop-stopped") && (info.st_mode & 0777) == 0700 &&
                        watchdogs == std::vector<fs::path>{runtime} && supervisors == 1 &&
                        open_lock_file(runtime / "desktop.lock").error() == "gateway_manager_already_running" &&
                        init_managed_gateway(app_data, env).error() == "gateway_manager_already_initialized";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Returns one bool because it runs in a child process, where the exit code is the only result. The
// lock is held here through another handle, which the lock file treats like another program.
bool start_up_while_locked(InitTest& t, const fs::path& app_data, const fs::path& runtime) {
  auto held = open_lock_file(runtime / "desktop.lock");
  auto env = t.environment();
  bool started = false;
  env.start_supervisor = [&](const fs::path&, LockFile) -> std::expected<void, std::string> {
    // Must stay false: a start-up that does not own the folder may start neither a supervisor nor
    // a watchdog, nor turn on the read-only flag.
    started = true;
    return {};
  };
  const auto done = init_managed_gateway(app_data, env);
  return held.has_value() && done.error() == "gateway_manager_already_running" && !managed_gateway_read_only() &&
         !started && t.watchdogs.empty();
}

TEST_F(InitTest, StartUpWhileAnotherProgramHoldsTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path app_data = folder / "app-data";
  const fs::path runtime = app_data / "managed-gateway";
  fs::create_directories(runtime);
  ASSERT_TRUE(write_gateway_config(runtime, {"/x/ibgateway", "paper", true, false, true, false}));
  EXPECT_EXIT(std::exit(start_up_while_locked(*this, app_data, runtime) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(InitTest, StartUpWhoseWatchdogFailsReleasesTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path app_data = folder / "app-data";
  const fs::path runtime = app_data / "managed-gateway";
  fs::create_directories(runtime);
  // desiredRunning is true, so start-up tries to start a watchdog and meets the error set below.
  ASSERT_TRUE(write_gateway_config(runtime, {"/x/ibgateway", "paper", true, true, true, false}));
  // After the failure the same process can open desktop.lock again, so a failed start-up does not
  // block a later attempt by another program.
  EXPECT_EXIT(
      {
        auto env = environment();
        watchdog_error = "desktop_path_unavailable";
        const auto done = init_managed_gateway(app_data, env);
        const bool ok = done.error() == "desktop_path_unavailable" && open_lock_file(runtime / "desktop.lock").has_value();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrova::managed_gateway
