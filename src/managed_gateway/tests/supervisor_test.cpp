/*
 * Drives GatewaySupervisor tick by tick over a temporary folder, with a fake clock and scripted
 * answers in place of the agent, the process start, the port probe, the API check and the
 * credentials. A test writes the configuration, sets the fixture's fields, calls tick() and then
 * looks at the commands sent, the processes started and the files left behind, chiefly status.json
 * with the published phase and "halted" with the reason for giving up. The scripted callbacks read
 * the fixture's fields at call time, so changing a field between ticks changes what the supervisor
 * meets next. A few tests go outside this scheme and use real processes, stop_gateway or the
 * embedded jar.
 */
#include "managed_gateway/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "managed_gateway/agent_client.h"
#include "managed_gateway/tests/test_folder.h"
#include "platform/atomic_file.h"
#include "platform/process.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A launched process whose fate the test decides: false means running, true means ended, and an
// empty value means its state could not be asked.
struct FakeChild : LaunchedProcess {
  std::optional<bool> exited = false;
  std::optional<bool> has_exited() override { return exited; }
};

// A supervisor whose every outside contact is scripted: the agent, the clock, the process start,
// the port probe, the API check and the credentials.
class SupervisorTest : public ::testing::Test {
 public:
  // Tests with several cases call this again by hand. It renews just the folder and the read-only
  // flag; the clock, the scripted answers and the recorded launches carry over unless the test
  // resets them.
  void SetUp() override {
    folder = testing::fresh_test_folder("kestrova-supervisor");
    set_managed_gateway_read_only(false);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The callbacks capture the fixture and the lock is passed by pointer, so a supervisor must not
  // outlive the fixture. The jar span is copied here, so a later change to that field would not
  // reach a supervisor already built.
  SupervisorEnvironment environment() {
    SupervisorEnvironment env;
    env.lock = &lock;
    env.now = [this] { return now; };
    // Moving the fake clock by the pause lets waiting code make progress without real time
    // passing.
    env.sleep = [this](std::chrono::milliseconds pause) {
      sleeps.push_back(pause);
      now += pause;
    };
    env.agent = [this](const fs::path&, std::string_view line) -> AgentAnswer {
      requests.emplace_back(line);
      // The command word is the text before the first tab. Without a tab, find gives npos and
      // substr takes the whole line, so "STOP" and "LOGIN\tpaper\t..." are both looked up by their
      // first word.
      const std::string word(line.substr(0, line.find('\t')));
      if (word == "STATE") return state;
      if (auto found = answers.find(word); found != answers.end()) return found->second;
      // A command with no scripted answer fails as if the agent were silent, while STATE is
      // answered from its own field. A test can thus have an agent that reports its state but
      // refuses commands.
      return std::unexpected(std::string("agent_unavailable"));
    };
    // The check state is left untouched, so any change a test sees in it was made by the
    // supervisor.
    env.check_api = [this](ApiCheckState&, const fs::path&, std::string_view mode) {
      api_modes.emplace_back(mode);
      return api;
    };
    env.port_taken = [this](std::uint16_t port) { return taken.contains(port); };
    env.announced_gateway_runs = [this](const fs::path&) { return announced_runs; };
    env.spawn = [this](const platform::SpawnRequest& request) -> std::expected<std::shared_ptr<LaunchedProcess>, std::string> {
      // The request and its time are recorded before the scripted failure, so failed starts appear
      // in the lists as well.
      spawned.push_back(request);
      launch_times.push_back(now);
      if (spawn_fails) return std::unexpected(std::string("cannot start"));
      // A new object per launch: after a relaunch, child refers to the latest process, and marking
      // it ended does not affect an earlier one.
      child = std::make_shared<FakeChild>();
      return child;
    };
    env.validate = [this](const GatewayConfig&) { return executable; };
    env.load_credentials = [this](const fs::path&, std::string_view) { return credentials; };
    // A fixed token of 64 characters lets the launch test predict the token file and the
    // environment word for word.
    env.new_token = [] { return std::optional<std::string>(std::string(32, 'a') + std::string(32, 'b')); };
    env.agent_jar = jar;
    env.inherited_environment = [] { return std::vector<std::string>{"PATH=/usr/bin", "DISPLAY=:5"}; };
    return env;
  }

  // The fifth value of the configuration, credentialsSaved, is true throughout; what loading the
  // credentials really gives is scripted separately.
  void configure(std::string mode = "paper", bool desired = true, bool accept_notice = false, bool enabled = true) {
    ASSERT_TRUE(write_gateway_config(folder, GatewayConfig{"/opt/ibgateway/ibgateway", mode, enabled, desired, true,
                                                          accept_notice}));
  }
  std::string phase() {
    auto text = platform::read_file(folder / "status.json", 1 << 20);
    // The bracketed words cannot be mistaken for a phase, so a missing or unreadable file shows up
    // as a plain mismatch in the test output.
    if (!text) return "(none)";
    auto status = parse_gateway_status(*text);
    return status ? status->phase : "(invalid)";
  }
  // Requires a status.json that exists and parses, as neither result is checked; phase() is the
  // form to use when the file may be absent.
  GatewayStatus status() { return *parse_gateway_status(*platform::read_file(folder / "status.json", 1 << 20)); }
  std::string file(const std::string& name) {
    auto text = platform::read_file(folder / name, 1 << 20);
    return text ? *text : "(missing)";
  }
  // Requests other than STATE since the last call.
  std::vector<std::string> commands() {
    // STATE is left out because it is the routine question of a tick, and it would hide the
    // commands that a test is about. The list is emptied as well, so a call whose result is
    // dropped serves as a reset.
    std::vector<std::string> sent;
    for (auto& r : requests)
      if (r != "STATE") sent.push_back(r);
    requests.clear();
    return sent;
  }
  // One tick after the 2 s pause.
  bool tick(GatewaySupervisor& supervisor) {
    // The clock moves before the tick, as in run(), which pauses first. Time limits in the tests
    // must allow for it: setting the clock 118 s ahead and calling this makes the supervisor see
    // 120 s.
    now += 2s;
    return supervisor.tick();
  }

  fs::path folder;
  GatewayManagerLock lock;
  Clock::time_point now{std::chrono::hours(24)};
  std::vector<std::chrono::milliseconds> sleeps;
  // By default no agent answers, which is the situation in which a wanted gateway gets launched.
  AgentAnswer state = std::unexpected(std::string("agent_starting"));
  std::map<std::string, AgentAnswer> answers;
  std::vector<std::string> requests;
  std::expected<std::string, std::string> api = std::unexpected(std::string("api_unavailable"));
  std::vector<std::string> api_modes;
  std::set<std::uint16_t> taken;
  bool announced_runs = false;
  std::vector<platform::SpawnRequest> spawned;
  std::vector<Clock::time_point> launch_times;
  bool spawn_fails = false;
  std::shared_ptr<FakeChild> child;
  std::expected<std::string, std::string> executable = std::string("/opt/ibgateway/ibgateway");
  // The password contains a non-ASCII character in UTF-8, so the LOGIN test also covers its
  // encoding as raw bytes.
  std::expected<GatewayCredentials, std::string> credentials = GatewayCredentials{"alice", "p\xc3\xa4ss", "JBFHX9CSUMMI2IFV"};
  // Includes a zero byte, a byte above 0x7f and a line feed, so a copy that treats the jar as text
  // or as a C string would differ from the original.
  std::vector<unsigned char> jar_bytes{'P', 'K', 3, 4, 0, 0xff, '\n', 0};
  // Views jar_bytes, so it has to be declared after it: members are initialized in declaration
  // order.
  std::span<const unsigned char> jar{jar_bytes};
};

// Lets an exception unwind through a held guard. The lock then counts as broken: later ticks
// return false and stop_gateway reports gateway_manager_busy.
void break_lock(GatewayManagerLock& lock) {
  try {
    auto guard = lock.acquire();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(SupervisorTest, FirstTickAfterTwoSecondsAndNothingWithoutAConfiguration) {
  auto env = environment();
  int ticks = 0;
  env.sleep = [&](std::chrono::milliseconds pause) {
    sleeps.push_back(pause);
    // The lock breaks during the third pause, so the third tick fails and run() returns. Two ticks
    // have then passed without a configuration, and three pauses are recorded. Without this the
    // loop would go on.
    if (++ticks == 3) break_lock(lock);
  };
  GatewaySupervisor supervisor(folder, env);
  supervisor.run();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(fs::exists(folder / "status.json"));
  EXPECT_FALSE(managed_gateway_read_only());
  // A broken lock stays broken: a further tick called directly fails too.
  EXPECT_FALSE(supervisor.tick());
}

TEST_F(SupervisorTest, IdleConfigurationsDoNothing) {
  // Not enabled, or enabled but not wanted running: either one alone is enough to keep the
  // supervisor idle.
  for (auto [enabled, desired] : {std::pair{false, true}, std::pair{true, false}}) {
    configure("paper", desired, false, enabled);
    GatewaySupervisor supervisor(folder, environment());
    // A remembered API result is planted so that the check below can show that an idle tick drops
    // it.
    supervisor.state().api.lastResult = ApiCheckState::Result{"k", now, "1234"};
    EXPECT_TRUE(tick(supervisor));
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(spawned.empty());
    EXPECT_FALSE(supervisor.state().api.lastResult.has_value());
    EXPECT_FALSE(fs::exists(folder / "status.json"));
  }
}

TEST_F(SupervisorTest, HaltedOnlyRepublishesTheReason) {
  configure();
  // The reason is stored with a line feed here, yet the published phase has none, so the reader
  // must strip it.
  std::ofstream(folder / "halted") << "agent_start_timeout\n";
  GatewaySupervisor supervisor(folder, environment());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tick(supervisor));
    EXPECT_EQ(phase(), "agent_start_timeout");
  }
  // Not even STATE was asked: the halted file is honoured before any contact with the agent, and
  // it keeps its effect from tick to tick.
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(managed_gateway_read_only());
}

TEST_F(SupervisorTest, LaunchPreparesTheFolderAndStartsTheExecutable) {
  configure("paper");
  // Leftovers of an earlier process. They have to be gone before the new one starts, or its
  // predecessor's endpoint or exit word would be taken for its own.
  std::ofstream(folder / "agent.endpoint") << "1\t2";
  std::ofstream(folder / "agent.endpoint.exit") << "unexpected_exit";
  GatewaySupervisor supervisor(folder, environment());
  ASSERT_TRUE(tick(supervisor));
  ASSERT_EQ(spawned.size(), 1u);
  const auto& request = spawned[0];
  const fs::path settings = folder / "paper" / "settings";
  EXPECT_EQ(request.program, "/opt/ibgateway/ibgateway");
  EXPECT_EQ(request.arguments, std::vector<std::string>{settings.string()});
  const std::string token = std::string(32, 'a') + std::string(32, 'b');
  // The inherited variables come first and the added ones follow in a fixed order. The quotes
  // inside JAVA_TOOL_OPTIONS keep a path with blanks within one option.
  EXPECT_EQ(request.environment,
            (std::vector<std::string>{
                "PATH=/usr/bin", "DISPLAY=:5",
                "JAVA_TOOL_OPTIONS=-javaagent:\"" + (folder / "zrk-gateway-agent.jar").string() + "\" -Duser.home=\"" +
                    (folder / "paper" / "home").string() + "\"",
                "ZRK_GATEWAY_TOKEN=" + token, "ZRK_GATEWAY_ENDPOINT=" + (folder / "agent.endpoint").string(),
                "ZRK_GATEWAY_SETTINGS=" + settings.string()}));
  EXPECT_EQ(file("control-token"), token);
  EXPECT_EQ(file("zrk-gateway-agent.jar"), std::string(jar_bytes.begin(), jar_bytes.end()));
  EXPECT_EQ(file("paper/settings/jts.ini"), "[Logon]\nLocale=en_US\nUseSSL=true\n[IBGateway]\nApiOnly=true\n");
  // The five lines take 8 + 13 + 12 + 12 + 13 = 58 bytes, each ending in a single line feed.
  EXPECT_EQ(file("paper/settings/jts.ini").size(), 58u);
  EXPECT_FALSE(fs::exists(folder / "agent.endpoint"));
  EXPECT_FALSE(fs::exists(folder / "agent.endpoint.exit"));
  for (auto sub : {"paper", "paper/home", "paper/settings"}) {
    struct stat info{};
    // lstat does not follow a symbolic link, so the mode checked is that of the entry itself.
    // These folders must be open to their owner alone.
    ASSERT_EQ(::lstat((folder / sub).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_EQ(phase(), "starting");
  EXPECT_EQ(supervisor.state().launches, 1u);
  // The first launch sets a back-off of 10 s, counted from the launch and not from the end of the
  // process.
  EXPECT_EQ(supervisor.state().nextLaunchAt - supervisor.state().launchedAt, 10s);

  // An existing jts.ini is never rewritten.
  std::ofstream(folder / "paper" / "settings" / "jts.ini", std::ios::trunc) << "[Logon]\nLocale=de_DE\n";
  child->exited = true;
  // Marks the agent as having answered once. Without it the ended process would be taken for a
  // launcher whose gateway is still starting, and no relaunch would follow within the 120 s wait.
  supervisor.state().agentSeen = true;
  // Together with the 2 s of tick() this is past the 10 s back-off, so the next tick may launch
  // again.
  now += 20s;
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(spawned.size(), 2u);
  EXPECT_EQ(file("paper/settings/jts.ini"), "[Logon]\nLocale=de_DE\n");
}

TEST_F(SupervisorTest, LaunchFailuresHalt) {
  struct Case {
    std::string name;
    std::function<void(SupervisorTest&)> arrange;
    std::string halt;
  };
  // The three cases fail at successive points of a launch: the check of the configured path, the
  // creation of the mode's folder, which a plain file of that name prevents, and the start itself.
  const std::vector<Case> cases = {
      {"path check", [](SupervisorTest& t) { t.executable = std::unexpected(std::string("gateway_not_installed")); },
       "gateway_not_installed"},
      {"mode folder", [](SupervisorTest& t) { std::ofstream(t.folder / "paper") << "a file"; },
       "cannot_protect_private_directory"},
      {"process start", [](SupervisorTest& t) { t.spawn_fails = true; }, "gateway_launch_failed"},
  };
  for (const auto& c : cases) {
    SetUp();
    configure();
    // Runs after SetUp and configure because the folder case puts a file into the new folder.
    c.arrange(*this);
    GatewaySupervisor supervisor(folder, environment());
    ASSERT_TRUE(tick(supervisor));
    EXPECT_EQ(file("halted"), c.halt) << c.name;
    EXPECT_EQ(phase(), c.halt) << c.name;
    // A failed start is not counted as a launch, so it does not use up the restart budget.
    EXPECT_EQ(supervisor.state().launches, 0u) << c.name;
    // The second tick finds the halted file and publishes the same reason again.
    ASSERT_TRUE(tick(supervisor));
    EXPECT_EQ(phase(), c.halt) << c.name;
    TearDown();
    // SetUp does not touch these fields, so they are restored here before the next case.
    spawned.clear();
    spawn_fails = false;
    executable = std::string("/opt/ibgateway/ibgateway");
  }
}

TEST_F(SupervisorTest, BackOffAndRestartBudget) {
  configure();
  GatewaySupervisor supervisor(folder, environment());
  // Each launch: the agent answers once, then the process dies and the agent falls silent.
  while (spawned.size() < 6 && now < Clock::time_point(std::chrono::hours(25))) {
    const auto before = spawned.size();
    ASSERT_TRUE(tick(supervisor));
    // The sixth launch is excluded because it halts at once: there is no answer to script, and its
    // process must be left running for the check at the end.
    if (spawned.size() > before && spawned.size() < 6) {
      // One answer is needed before the process dies; it makes the later silence count as a lost
      // gateway and not as a slow start.
      state = std::string("authentication_pending");
      ASSERT_TRUE(tick(supervisor));
      child->exited = true;
      state = std::unexpected(std::string("agent_unavailable"));
      ASSERT_TRUE(tick(supervisor));
      EXPECT_EQ(phase(), "recovering");
    }
  }
  ASSERT_EQ(launch_times.size(), 6u);
  // The wait doubles with each launch, starting from 10 s.
  const std::vector<std::chrono::seconds> gaps = {10s, 20s, 40s, 80s, 160s};
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const auto gap = launch_times[i + 1] - launch_times[i];
    EXPECT_GE(gap, gaps[i]) << i;
    // Ticks are 2 s apart, so a launch can come somewhat later than its back-off allows; 3 s
    // leaves room for that without hiding a wrong step.
    EXPECT_LT(gap, gaps[i] + 3s) << i;
  }
  // The sixth launch halts in its own tick; its process keeps running.
  EXPECT_EQ(file("halted"), "restart_budget_exhausted");
  EXPECT_EQ(phase(), "restart_budget_exhausted");
  EXPECT_FALSE(*child->exited);
  // A sixth doubling would give 320 s, but the wait is capped at 300 s.
  EXPECT_EQ(launch_backoff(6), 300s);
  EXPECT_EQ(launch_backoff(7), 300s);
  EXPECT_EQ(launch_backoff(5), 160s);
}

TEST_F(SupervisorTest, AReadySessionResetsTheBudget) {
  configure();
  api = std::string("4567");
  GatewaySupervisor supervisor(folder, environment());
  // Eight rounds go beyond the six launches that exhaust the budget in the test before, so the
  // loop passes only if the count really restarts.
  for (int launch = 0; launch < 8; ++launch) {
    ASSERT_TRUE(tick(supervisor));
    ASSERT_EQ(spawned.size(), static_cast<std::size_t>(launch + 1)) << launch;
    state = std::string("readonly_verified");
    ASSERT_TRUE(tick(supervisor));
    EXPECT_EQ(phase(), "ready");
    // Reaching "ready" sets the count to zero, which restores the full budget and the shortest
    // back-off together.
    EXPECT_EQ(supervisor.state().launches, 0u);
    child->exited = true;
    state = std::unexpected(std::string("agent_unavailable"));
    // After a ready session the back-off is 10 s again.
    ASSERT_TRUE(tick(supervisor));
    // The next launch comes 2 + 2 + 8 + 2 = 14 s after this one, enough for a back-off of 10 s but
    // not for the 20 s of a second launch in a row.
    now += 8s;
  }
  EXPECT_FALSE(fs::exists(folder / "halted"));
  EXPECT_EQ(phase(), "recovering");
}

TEST_F(SupervisorTest, LaunchFailureInTheSixthLaunchBecomesTheBudgetHalt) {
  configure();
  GatewaySupervisor supervisor(folder, environment());
  // The count is set by hand to skip the earlier launches. With five counted, a failed start halts
  // with its own reason.
  supervisor.state().launches = 5;
  spawn_fails = true;
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(file("halted"), "gateway_launch_failed");
  // With six counted, the exhausted budget is the reason written, although starting would still
  // fail.
  supervisor.state().launches = 6;
  // The file has to go first, since a halted supervisor does nothing but republish its reason.
  fs::remove(folder / "halted");
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(file("halted"), "restart_budget_exhausted");
}

TEST_F(SupervisorTest, SilentAgentWaitsForTheLaunchedProcess) {
  configure();
  GatewaySupervisor supervisor(folder, environment());
  ASSERT_TRUE(tick(supervisor));
  ASSERT_EQ(spawned.size(), 1u);
  // The launcher exits at once; the agent answers 60 s later: no relaunch meanwhile.
  child->exited = true;
  // Thirty ticks cover 60 s, half of the 120 s allowed. An ended process alone is no reason to
  // relaunch before the agent has answered for the first time.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(tick(supervisor));
    EXPECT_EQ(phase(), "starting");
  }
  state = std::string("login_required");
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_EQ(phase(), "login_required");

  // A process that runs but whose agent never answers: halted after more than 120 s.
  SetUp();
  configure();
  // The first part left the agent answering; it must be silent again, or this supervisor would not
  // launch.
  state = std::unexpected(std::string("agent_starting"));
  GatewaySupervisor waiting(folder, environment());
  ASSERT_TRUE(tick(waiting));
  const auto launched = now;
  // tick() adds 2 s, so the supervisor sees 120 s since the launch.
  now = launched + 118s;
  ASSERT_TRUE(tick(waiting));  // exactly 120 s: not passed
  EXPECT_EQ(phase(), "starting");
  // One millisecond more than the limit, again with the 2 s of tick() included.
  now = launched + 118s + 1ms;
  ASSERT_TRUE(tick(waiting));
  EXPECT_EQ(phase(), "agent_start_timeout");
  EXPECT_FALSE(*child->exited);
  // A process whose state cannot be asked counts as running.
  SetUp();
  configure();
  GatewaySupervisor unknown(folder, environment());
  ASSERT_TRUE(tick(unknown));
  // An unknown state must not count as an end, or a living gateway could get a second one beside
  // it.
  child->exited = std::nullopt;
  ASSERT_TRUE(tick(unknown));
  EXPECT_EQ(phase(), "starting");
  // One launch by each of the three supervisors: SetUp does not clear the list.
  EXPECT_EQ(spawned.size(), 3u);
}

// A gateway that runs and whose agent answered a moment ago is not halted by failed requests: the
// agent is asked again on every tick, and only 120 s without an answer halt it. This holds for the
// process this supervisor launched and for one that an earlier run launched (a restarted desktop
// program has no child, and the gateway's own API port is taken).
TEST_F(SupervisorTest, AFailedRequestDoesNotHaltARunningGateway) {
  struct Case {
    std::string name;
    bool launch;  // else an earlier run's gateway that announced itself
  };
  for (const auto& c : {Case{"launched child", true}, Case{"announced by an earlier run", false}}) {
    SetUp();
    configure();
    spawned.clear();
    api = std::string("4567");
    taken = {4002};
    // Stands for the proof that the running gateway is ours. In the second case it takes the place
    // of the child, which a new supervisor does not have.
    announced_runs = !c.launch;
    state = c.launch ? std::unexpected(std::string("agent_starting")) : AgentAnswer(std::string("readonly_verified"));
    GatewaySupervisor supervisor(folder, environment());
    if (c.launch) {
      // The port must be free for the launch itself, or the tick would halt with
      // external_gateway_running. It is taken afterwards, as by a gateway that has opened its API
      // port.
      taken.clear();
      ASSERT_TRUE(tick(supervisor)) << c.name;
      ASSERT_EQ(spawned.size(), 1u) << c.name;
      taken = {4002};
      state = std::string("readonly_verified");
    }
    // Ready for an hour.
    for (int i = 0; i < 3; ++i) {
      // Far more than 120 s pass between answers and since the launch, yet nothing times out: the
      // limit concerns the time since the last answer at the moment a request fails.
      now += 20min;
      ASSERT_TRUE(tick(supervisor)) << c.name;
      EXPECT_EQ(phase(), "ready") << c.name;
    }
    // A minute of failed requests: asked again every tick, never halted, ready again once it answers.
    state = std::unexpected(std::string("agent_unavailable"));
    // Sixty seconds of failures, half of the limit. The published phase falls back to "starting"
    // but no halt is written.
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(tick(supervisor)) << c.name;
      EXPECT_EQ(phase(), "starting") << c.name;
    }
    EXPECT_FALSE(fs::exists(folder / "halted")) << c.name;
    state = std::string("readonly_verified");
    ASSERT_TRUE(tick(supervisor)) << c.name;
    EXPECT_EQ(phase(), "ready") << c.name;
    // Silent for 120 s after its last answer: still waited for; a moment more halts.
    state = std::unexpected(std::string("agent_unavailable"));
    // The tick just made got an answer at this time, so the 120 s start anew here and the minute
    // of failures before does not count.
    const auto answered = now;
    now = answered + 118s;
    ASSERT_TRUE(tick(supervisor)) << c.name;
    EXPECT_EQ(phase(), "starting") << c.name;
    now = answered + 118s + 1ms;
    ASSERT_TRUE(tick(supervisor)) << c.name;
    EXPECT_EQ(phase(), "agent_start_timeout") << c.name;
    EXPECT_EQ(file("halted"), "agent_start_timeout") << c.name;
    // The launched gateway was not started a second time, and the announced one was not started at
    // all.
    EXPECT_EQ(spawned.size(), c.launch ? 1u : 0u) << c.name;
    TearDown();
  }
  // Nothing of ours runs: the port's owner is someone else.
  SetUp();
  configure();
  taken = {4002};
  // The same taken port as before, but with neither a child nor an announcement to claim it.
  announced_runs = false;
  state = std::unexpected(std::string("agent_unavailable"));
  GatewaySupervisor supervisor(folder, environment());
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(phase(), "external_gateway_running");
}

// The real check of the announced process: alive, not a zombie, and started with this launch's token.
TEST_F(SupervisorTest, TheAnnouncedGatewayIsTheProcessWithThisLaunchsToken) {
  const std::string token = std::string(32, 'c') + std::string(32, 'd');
  // Starts a real process with the given token in its environment, which is where the check under
  // test finds it.
  const auto spawn = [&](std::string program, std::vector<std::string> arguments, std::string environment_token) {
    auto pid = platform::spawn_process(
        {std::move(program), std::move(arguments), {"PATH=/usr/bin:/bin", "ZRK_GATEWAY_TOKEN=" + environment_token}});
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(-1);
  };
  const pid_t running = spawn("/bin/sleep", {"60"}, token);
  // Alive like the first process but carrying another token, so a check of the process id alone
  // would wrongly accept it.
  const pid_t foreign = spawn("/bin/sleep", {"60"}, std::string(64, 'e'));
  const pid_t ended = spawn("/bin/true", {}, token);
  // Left unreaped, the ended process stays a zombie; wait until it is one.
  for (int i = 0; i < 1000; ++i) {
    // In this file the state letter follows the closing bracket of the command name, and Z marks a
    // zombie. The loop waits at most about 10 s.
    auto stat = platform::read_file("/proc/" + std::to_string(ended) + "/stat", 4096);
    if (stat && stat->find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  std::ofstream(folder / "control-token") << token;
  // The second field of the endpoint file, after the tab, is the process id. The file is rewritten
  // for each question because the check reads it from the folder.
  const auto announced = [&](const std::string& endpoint) {
    std::ofstream(folder / "agent.endpoint", std::ios::trunc) << endpoint;
    return announced_gateway_runs(folder);
  };
  EXPECT_TRUE(announced("52611\t" + std::to_string(running)));
  EXPECT_FALSE(announced("52611\t" + std::to_string(foreign)));
  EXPECT_FALSE(announced("52611\t" + std::to_string(ended)));
  // The test's own process is alive but was not started with the token.
  EXPECT_FALSE(announced("52611\t" + std::to_string(::getpid())));
  // No tab, an empty id, a leading plus sign, a trailing blank and the id zero. The two with the
  // running process's id would be accepted by a lenient number parser.
  const std::vector<std::string> malformed = {"52611", "52611\t", "52611\t+" + std::to_string(running),
                                              "52611\t" + std::to_string(running) + " ", "52611\t0"};
  for (const auto& endpoint : malformed) EXPECT_FALSE(announced(endpoint)) << endpoint;
  // The token file is taken as it stands: a line feed at its end makes it a different token.
  std::ofstream(folder / "control-token", std::ios::trunc) << token << "\n";
  EXPECT_FALSE(announced("52611\t" + std::to_string(running)));
  fs::remove(folder / "control-token");
  EXPECT_FALSE(announced("52611\t" + std::to_string(running)));
  for (pid_t pid : {running, foreign}) ::kill(pid, SIGKILL);
  // Reaping comes last, since the ended process has to remain a zombie while the checks above run.
  for (pid_t pid : {running, foreign, ended}) EXPECT_TRUE(platform::wait_for_exit(pid, 20s).has_value());
}

TEST_F(SupervisorTest, SomethingElseOnTheModesPort) {
  configure("live");
  // This is the paper mode's port. It does not matter to a live gateway, so the launch goes ahead.
  taken = {4002};
  GatewaySupervisor other_port(folder, environment());
  ASSERT_TRUE(tick(other_port));
  EXPECT_EQ(spawned.size(), 1u);
  SetUp();
  configure("live");
  taken = {4001};
  GatewaySupervisor supervisor(folder, environment());
  ASSERT_TRUE(tick(supervisor));
  // Still the one launch of the first part: the second supervisor found its own port taken and
  // started nothing.
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_EQ(phase(), "external_gateway_running");
  EXPECT_EQ(file("halted"), "external_gateway_running");
}

TEST_F(SupervisorTest, QuitFromTheGatewaysOwnMenu) {
  configure();
  GatewaySupervisor supervisor(folder, environment());
  ASSERT_TRUE(tick(supervisor));
  // Set by hand so that the check below can show that a quit also clears the memory of a ready
  // session.
  supervisor.state().everReady = true;
  // A line end after the word: not a user quit; the process check goes on.
  std::ofstream(folder / "agent.endpoint.exit") << "user_quit\n";
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(phase(), "starting");
  EXPECT_TRUE(read_gateway_config(folder).desiredRunning);

  std::ofstream(folder / "agent.endpoint.exit", std::ios::trunc) << "user_quit";
  // Drops the requests recorded so far, so that the next comparison sees what the quit alone
  // causes.
  commands();
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(commands(), std::vector<std::string>{"STOP"});
  EXPECT_EQ(phase(), "stopped");
  // Turning this off in the configuration makes the quit last; otherwise the next tick would
  // launch the gateway again.
  EXPECT_FALSE(read_gateway_config(folder).desiredRunning);
  EXPECT_EQ(supervisor.state().child, nullptr);
  EXPECT_FALSE(supervisor.state().everReady);
  ASSERT_TRUE(tick(supervisor));
  // The configuration no longer wants the gateway, so the following tick is idle and does not even
  // ask for the state.
  EXPECT_TRUE(requests.empty());
}

// One tick per row, with the agent already answering. The row gives the agent's word, an optional
// change to the fixture, the commands expected in return, the phase published afterwards and
// whether the supervisor gives up.
TEST_F(SupervisorTest, ReactionsToTheAgentsWords) {
  struct Case {
    std::string name;
    std::string word;
    std::function<void(SupervisorTest&)> arrange;
    std::vector<std::string> sent;
    std::string published;
    bool halted;
  };
  // Fields are separated by tabs, and name and password travel in base64, so a tab or line feed
  // within them could not break the line.
  const std::string login = "LOGIN\tpaper\t" + base64("alice") + "\t" + base64("p\xc3\xa4ss");
  // A CONFIGURE or LOGIN answer that reports a refusal replaces the agent's word as the published
  // phase and halts. The time rows count the 2 s of tick(): 238 s gives 240 s, which is still
  // pending, while 239 s gives 241 s and a timeout; the configuration row reaches 301 s. A secret
  // is sent as stored, blanks included, but one made of blanks alone counts as absent.
  const std::vector<Case> cases = {
      {"configure", "configuration_required", nullptr, {"CONFIGURE"}, "configuration_required", false},
      {"configuring", "configuring", [](SupervisorTest& t) { t.answers["CONFIGURE"] = std::string("configuring"); },
       {"CONFIGURE"}, "configuring", false},
      {"unsupported configuration", "configuring",
       [](SupervisorTest& t) { t.answers["CONFIGURE"] = std::string("unsupported_configuration"); }, {"CONFIGURE"},
       "unsupported_configuration", true},
      {"verification failed", "configuration_required",
       [](SupervisorTest& t) { t.answers["CONFIGURE"] = std::string("readonly_verification_failed"); }, {"CONFIGURE"},
       "readonly_verification_failed", true},
      {"configuration too late", "configuration_required", [](SupervisorTest& t) { t.now += 299s; }, {},
       "configuration_timeout", true},
      {"login", "login_required", nullptr, {login}, "login_required", false},
      {"login unsupported", "login_required",
       [](SupervisorTest& t) { t.answers["LOGIN"] = std::string("unsupported_login"); }, {login}, "unsupported_login",
       true},
      {"no credentials", "login_required",
       [](SupervisorTest& t) { t.credentials = std::unexpected(std::string("credentials_required")); }, {},
       "credentials_required", true},
      {"unreadable credentials", "login_required",
       [](SupervisorTest& t) { t.credentials = std::unexpected(std::string("invalid_saved_credentials")); }, {},
       "invalid_saved_credentials", true},
      {"second factor", "second_factor_required",
       [](SupervisorTest& t) { t.credentials = GatewayCredentials{"a", "b", " JBSW Y3DP EHPK 3PXP "}; },
       {"TOTP\t" + base64(" JBSW Y3DP EHPK 3PXP ")}, "second_factor_required", false},
      {"second factor without secret", "second_factor_required",
       [](SupervisorTest& t) { t.credentials = GatewayCredentials{"a", "b", " \t "}; }, {}, "second_factor_required",
       false},
      {"second factor without credentials", "second_factor_required",
       [](SupervisorTest& t) { t.credentials = std::unexpected(std::string("credentials_required")); }, {},
       "second_factor_required", false},
      {"secret refused", "second_factor_required",
       [](SupervisorTest& t) { t.answers["TOTP"] = std::string("invalid_authenticator_secret"); },
       {"TOTP\t" + base64("JBFHX9CSUMMI2IFV")}, "invalid_authenticator_secret", true},
      {"pending", "authentication_pending", [](SupervisorTest& t) { t.now += 238s; }, {}, "authentication_pending", false},
      {"pending too long", "authentication_pending", [](SupervisorTest& t) { t.now += 239s; }, {},
       "authentication_timeout", true},
      {"notice accepted", "paper_notice_requires_confirmation",
       [](SupervisorTest& t) { t.configure("paper", true, true); }, {"ACCEPT_PAPER_NOTICE\tpaper"},
       "paper_notice_requires_confirmation", false},
      {"notice not accepted", "paper_notice_requires_confirmation", nullptr, {}, "paper_notice_requires_confirmation",
       false},
      {"notice in live", "paper_notice_requires_confirmation",
       [](SupervisorTest& t) { t.configure("live", true, true); }, {}, "paper_notice_requires_confirmation", false},
      {"authentication failed", "authentication_failed", nullptr, {}, "authentication_failed", true},
      {"unsupported login", "unsupported_login", nullptr, {}, "unsupported_login", true},
      {"invalid secret", "invalid_authenticator_secret", nullptr, {}, "invalid_authenticator_secret", true},
      {"busy", "busy", nullptr, {}, "busy", false},
      {"user action", "user_action_required", nullptr, {}, "user_action_required", false},
      {"api error", "readonly_verified", nullptr, {}, "api_unavailable", false},
      {"ready", "readonly_verified", [](SupervisorTest& t) { t.api = std::string("4567"); }, {}, "ready", false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Comes before the row's own change, because the notice rows write a different configuration
    // over this one.
    configure();
    answers.clear();
    credentials = GatewayCredentials{"alice", "p\xc3\xa4ss", "JBFHX9CSUMMI2IFV"};
    api = std::unexpected(std::string("api_unavailable"));
    state = c.word;
    GatewaySupervisor supervisor(folder, environment());
    // The supervisor already exists at this point, so a clock moved here counts as time it has
    // spent waiting.
    if (c.arrange) c.arrange(*this);
    commands();
    ASSERT_TRUE(tick(supervisor)) << c.name;
    EXPECT_EQ(commands(), c.sent) << c.name;
    EXPECT_EQ(phase(), c.published) << c.name;
    EXPECT_EQ(fs::exists(folder / "halted"), c.halted) << c.name;
    // An agent that answers belongs to a running gateway, so no word in the table may lead to a
    // launch.
    EXPECT_TRUE(spawned.empty()) << c.name;
    EXPECT_TRUE(supervisor.state().agentSeen) << c.name;
    const auto published = status();
    // This flag follows the agent's word alone: it is also true in the row where the API check
    // fails. A ready API session needs both.
    const bool verified = c.word == "readonly_verified";
    EXPECT_EQ(published.readonlyVerified, verified) << c.name;
    EXPECT_EQ(published.apiSessionReady, c.published == "ready") << c.name;
    EXPECT_EQ(published.accountSuffix, c.published == "ready" ? std::optional<std::string>("4567") : std::nullopt)
        << c.name;
    TearDown();
  }
}

TEST_F(SupervisorTest, NetworkLoginRetries) {
  configure();
  state = std::string("login_connection_failed");
  GatewaySupervisor supervisor(folder, environment());
  // The time of the first tick, which is when the failure is first reported. Later ticks lie 2, 4,
  // 6 ... s after it, and retries can happen at these moments only.
  const auto first = now + 2s;
  std::vector<Clock::duration> retries;
  // Eighty ticks are 160 s of fake time, enough for the whole schedule; the bound ends the loop if
  // no halt comes.
  for (int i = 0; i < 80 && !fs::exists(folder / "halted"); ++i) {
    ASSERT_TRUE(tick(supervisor));
    for (const auto& sent : commands()) {
      EXPECT_EQ(sent, "RETRY_NETWORK_LOGIN");
      retries.push_back(now - first);
    }
  }
  // After the third retry the next step is a halt, not a fourth attempt.
  ASSERT_EQ(retries.size(), 3u);
  // 15 s after the first report, then 30 s and 60 s counted from the tick after each retry.
  EXPECT_EQ(retries[0], 16s);
  // The first wait of 15 s ends between two ticks and so takes effect at 16 s. The tick at 18 s
  // starts the wait of 30 s, giving 48 s; the one at 50 s starts the wait of 60 s, giving 110 s.
  EXPECT_EQ(retries[1], 16s + 2s + 30s);
  EXPECT_EQ(retries[2], 16s + 2s + 30s + 2s + 60s);
  EXPECT_EQ(phase(), "login_network_retry_exhausted");

  // A ready session in between resets the count.
  SetUp();
  configure();
  api = std::string("4567");
  GatewaySupervisor resets(folder, environment());
  // Two retries already used, set by hand to spare the waiting.
  resets.state().networkRetries = 2;
  state = std::string("readonly_verified");
  ASSERT_TRUE(tick(resets));
  EXPECT_EQ(resets.state().networkRetries, 0u);
}

TEST_F(SupervisorTest, TheApiConnectionLastsOnlyWhileReadOnlyIsVerified) {
  configure();
  api = std::string("4567");
  state = std::string("readonly_verified");
  GatewaySupervisor supervisor(folder, environment());
  // A reference into the supervisor's own state, so it shows the effect of each tick directly.
  auto& check = supervisor.state().api;
  // A planted connection: the scripted API check does not touch it, so whether it survives depends
  // on the supervisor.
  check.connection = ApiCheckState::Connection{LoopbackSocket(), "4567"};
  check.lastResult = ApiCheckState::Result{"k", now, std::string("4567")};
  ASSERT_TRUE(tick(supervisor));
  EXPECT_TRUE(check.connection.has_value());
  EXPECT_EQ(api_modes, std::vector<std::string>{"paper"});
  // Any doubt about the read-only setting must end the API session, so both the connection and the
  // remembered result are dropped in the same tick.
  state = std::string("configuration_required");
  ASSERT_TRUE(tick(supervisor));
  EXPECT_FALSE(check.connection.has_value());
  EXPECT_FALSE(check.lastResult.has_value());
}

TEST_F(SupervisorTest, AnEarlierGatewayIsDrivenWithoutLaunching) {
  configure();
  state = std::string("authentication_pending");
  GatewaySupervisor supervisor(folder, environment());
  // With the tick this is 238 s, still within the limit.
  now += 236s;
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(phase(), "authentication_pending");
  // With the tick this makes 241 s since the supervisor was built, but just 3 s since the first
  // answer. The timeout shows that the wait counts from the former when there was no launch.
  now += 1s;
  ASSERT_TRUE(tick(supervisor));
  EXPECT_EQ(phase(), "authentication_timeout");
  EXPECT_TRUE(spawned.empty());
}

TEST_F(SupervisorTest, ABrokenLockEndsTheSupervisor) {
  configure();
  GatewaySupervisor supervisor(folder, environment());
  ASSERT_TRUE(tick(supervisor));
  break_lock(lock);
  EXPECT_FALSE(tick(supervisor));
  // The supervisor lets go of its process when it ends; the launched gateway is not asked to stop.
  EXPECT_EQ(supervisor.state().child, nullptr);
  // Stopping needs the same lock, so it reports an error instead of acting beside a failed holder.
  EXPECT_EQ(stop_gateway(folder, environment()).error(), "gateway_manager_busy");
}

TEST_F(SupervisorTest, StopWithoutAnAgent) {
  for (bool enabled : {true, false}) {
    configure("live", true, false, enabled);
    // Set to the opposite of the expected value, so that the check below proves that stopping sets
    // the flag from the configuration.
    set_managed_gateway_read_only(!enabled);
    ASSERT_TRUE(stop_gateway(folder, environment()).has_value());
    // STOP is sent even though nobody answers it, and the missing answer does not make the stop
    // fail.
    EXPECT_EQ(commands(), std::vector<std::string>{"STOP"});
    const auto config = read_gateway_config(folder);
    EXPECT_FALSE(config.desiredRunning);
    EXPECT_EQ(config.enabled, enabled);
    EXPECT_EQ(managed_gateway_read_only(), enabled);
    const auto published = status();
    EXPECT_EQ(published.phase, "stopped");
    EXPECT_EQ(published.port, 4001);
  }
  // A configuration that cannot be written: its error, and nothing sent.
  fs::remove_all(folder);
  // The configuration is written before the agent is told. If that fails, nothing is sent, so the
  // gateway is not stopped while its configuration still wants it running.
  EXPECT_EQ(stop_gateway(folder, environment()).error(), "cannot_write_gateway_state");
  EXPECT_TRUE(commands().empty());
}

TEST(SupervisorJar, TheEmbeddedJarIsTheBuiltJar) {
  const auto bytes = agent_jar_bytes();
  // The path comes from the build as a macro. Binary mode keeps the bytes unchanged.
  std::ifstream built(KESTROVA_AGENT_JAR, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(built)), {});
  // A file that cannot be opened reads as empty; without this check an empty embedded jar would
  // compare equal to it.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
}

}  // namespace
}  // namespace kestrova::managed_gateway
