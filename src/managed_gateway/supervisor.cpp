/*
 * Drives one gateway process through repeated ticks, each made under the manager lock. A tick
 * reads the configuration and the "halted" file first, and asks the agent for its state only when
 * neither of them rules it out. An answer goes to the reaction for that word; silence leads to
 * waiting, a launch or a halt. Times, counters and the child live in memory between ticks, while
 * the configuration, the halt reason and the published status pass through files in the runtime
 * folder. Outside effects such as the clock, the agent and the spawn go through the environment's
 * functions.
 */
#include "managed_gateway/supervisor.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "app/records/gateway_records.h"
#include "app/stores/private_store.h"
#include "app/unicode.h"
#include "base/utf8.h"
#include "managed_gateway/agent_client.h"
#include "managed_gateway/loopback.h"
#include "platform/atomic_file.h"

namespace kestrova::managed_gateway {

extern const unsigned char kAgentJar[];
extern const std::size_t kAgentJarSize;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJtsIni = "[Logon]\nLocale=en_US\nUseSSL=true\n[IBGateway]\nApiOnly=true\n";
constexpr std::string_view kAddedVariables[] = {"JAVA_TOOL_OPTIONS", "ZRK_GATEWAY_TOKEN", "ZRK_GATEWAY_ENDPOINT",
                                                "ZRK_GATEWAY_SETTINGS"};

// Drops inherited values of the four variables that a launch appends, so each of them appears once
// in the child's environment.
bool keep_inherited(std::string_view name) {
  return std::find(std::begin(kAddedVariables), std::end(kAddedVariables), name) == std::end(kAddedVariables);
}

}  // namespace

GatewayManagerLock& gateway_manager_lock() {
  static GatewayManagerLock lock;
  return lock;
}

std::span<const unsigned char> agent_jar_bytes() { return {kAgentJar, kAgentJarSize}; }

// One launch gives 5 << 1 = 10 s and five give 160 s; six give 320 s, cut to 300. Capping the
// shift at 6 keeps it in range for any count.
std::chrono::seconds launch_backoff(std::uint32_t launches) {
  const auto doubled = 5LL << std::min<std::uint32_t>(launches, 6);
  return std::chrono::seconds(std::min<long long>(doubled, 300));
}

SupervisorEnvironment SupervisorEnvironment::real() { return SupervisorEnvironment{}.completed(); }

// Fills only the unset members of a copy, so replaced ones survive and completing an environment
// twice changes nothing. That matters because `stop_gateway` completes the supervisor's already
// completed one again.
SupervisorEnvironment SupervisorEnvironment::completed() const {
  SupervisorEnvironment env = *this;
  if (!env.lock) env.lock = &gateway_manager_lock();
  if (!env.now) env.now = [] { return Clock::now(); };
  if (!env.sleep) env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (!env.agent)
    env.agent = [](const fs::path& dir, std::string_view line) { return agent_request(dir, line); };
  if (!env.check_api)
    env.check_api = [](ApiCheckState& state, const fs::path& dir, std::string_view mode) {
      return check_api_session(state, dir, mode);
    };
  if (!env.port_taken) env.port_taken = [](std::uint16_t port) { return loopback_port_taken(port); };
  if (!env.announced_gateway_runs)
    env.announced_gateway_runs = [](const fs::path& dir) { return managed_gateway::announced_gateway_runs(dir); };
  if (!env.spawn)
    env.spawn = [](const platform::SpawnRequest& request) -> std::expected<std::shared_ptr<LaunchedProcess>, std::string> {
      auto child = ChildProcess::spawn(request);
      if (!child) return std::unexpected(child.error());
      return std::shared_ptr<LaunchedProcess>(std::move(*child));
    };
  if (!env.validate) env.validate = [](const GatewayConfig& config) { return validate_gateway_config(config); };
  if (!env.load_credentials)
    env.load_credentials = [](const fs::path& dir, std::string_view mode) {
      return load_gateway_credentials(app::private_file_store(), dir, mode);
    };
  if (!env.new_token) env.new_token = [] { return random_hex_32(); };
  if (env.agent_jar.empty()) env.agent_jar = agent_jar_bytes();
  if (!env.inherited_environment)
    env.inherited_environment = [] { return platform::filtered_environment(&keep_inherited); };
  return env;
}

void write_gateway_status(const fs::path& runtime_dir, const GatewayStatus& status) {
  (void)write_state_file(runtime_dir / "status.json", records::serialize_gateway_status(status));
}

void halt_gateway(const fs::path& runtime_dir, const GatewayConfig& config, std::string_view reason) {
  (void)write_state_file(runtime_dir / "halted", reason);
  write_gateway_status(runtime_dir, new_gateway_status(std::string(reason), config));
}

// Acquires the manager lock itself, so a caller that holds it must release it first.
std::expected<void, std::string> stop_gateway(const fs::path& runtime_dir, const SupervisorEnvironment& environment) {
  const auto env = environment.completed();
  auto guard = env.lock->acquire();
  if (!guard) return std::unexpected(std::string("gateway_manager_busy"));
  auto config = read_gateway_config(runtime_dir);
  // The wish to run is cleared on disk before the agent is asked to stop. Once the gateway is
  // gone, the next tick then finds `desiredRunning` false and does not launch it again. If this
  // write fails, the agent is not asked at all.
  config.desiredRunning = false;
  if (auto written = write_gateway_config(runtime_dir, config); !written) return std::unexpected(written.error());
  (void)env.agent(runtime_dir, "STOP");
  set_managed_gateway_read_only(config.enabled);
  write_gateway_status(runtime_dir, new_gateway_status("stopped", config));
  return {};
}

GatewaySupervisor::GatewaySupervisor(fs::path runtime_dir, SupervisorEnvironment environment)
    : runtime_dir_(std::move(runtime_dir)), env_(environment.completed()) {
  // All three times begin at construction, so the first launch needs no back-off, and a gateway
  // left from an earlier run gets the full start limit to answer.
  const auto start = env_.now();
  state_.launchedAt = start;
  state_.nextLaunchAt = start;
  state_.agentAnsweredAt = start;
}

Clock::duration GatewaySupervisor::since_launch() const { return env_.now() - state_.launchedAt; }

void GatewaySupervisor::publish(std::string_view phase, const GatewayConfig& config) {
  write_gateway_status(runtime_dir_, new_gateway_status(std::string(phase), config));
}

void GatewaySupervisor::halt(const GatewayConfig& config, std::string_view reason) {
  halt_gateway(runtime_dir_, config, reason);
}

void GatewaySupervisor::run() {
  while (true) {
    env_.sleep(kTickPause);
    if (!tick()) return;
  }
}

bool GatewaySupervisor::tick() {
  // Held for the whole tick, so `stop_gateway` cannot change the configuration between the read
  // below and a launch based on it. The one early release is in `silent_agent`.
  auto guard = env_.lock->acquire();
  if (!guard) {
    state_.api.close_connection();
    state_.child.reset();
    return false;
  }
  const GatewayConfig config = read_gateway_config(runtime_dir_);
  // Returning true keeps the supervisor polling, so a later change of the configuration is picked
  // up without a restart.
  if (!config.enabled || !config.desiredRunning) {
    state_.api.close_connection();
    state_.api.forget_result();
    return true;
  }
  set_managed_gateway_read_only(true);
  // Checked before the agent is asked: while the file exists there is no request, sign-in or
  // launch, only the stored reason published again.
  if (const auto halted = platform::read_file(runtime_dir_ / "halted", 64 * 1024); halted) {
    state_.api.close_connection();
    state_.api.forget_result();
    publish(app::trim_unicode_whitespace(base::utf8_lossy(*halted)), config);
    return true;
  }
  const AgentAnswer answer = env_.agent(runtime_dir_, "STATE");
  // The API connection and its remembered result are kept only across ticks that answer
  // "readonly_verified". Any other word, or silence, drops them, so the next check starts anew.
  if (!(answer && *answer == "readonly_verified")) {
    state_.api.close_connection();
    state_.api.forget_result();
  }
  if (answer) {
    state_.agentAnsweredAt = env_.now();
    handle_agent_state(*answer, config);
  } else {
    silent_agent(config, guard);
  }
  return true;
}

// Decides what silence means, in this order: the user quit, the gateway still runs, it is still
// starting, another program holds the API port, the back-off has not passed, or it is time to
// launch. The guard comes by reference because the first case has to release it.
void GatewaySupervisor::silent_agent(const GatewayConfig& config, std::optional<GatewayManagerLock::Guard>& guard) {
  if (const auto exit = platform::read_file(runtime_dir_ / "agent.endpoint.exit", 1024); exit && *exit == "user_quit") {
    // `stop_gateway` acquires the same lock, so it has to be free before the call.
    guard->release();
    (void)stop_gateway(runtime_dir_, env_);
    state_.child.reset();
    state_.everReady = false;
    return;
  }
  const auto elapsed = since_launch();
  const bool child_runs = [&] {
    if (!state_.child) return false;
    const auto exited = state_.child->has_exited();
    // A failed query counts as running, which prevents a second launch beside a process that may
    // still exist.
    return !exited || !*exited;
  }();
  // The gateway still runs (the launched process, or the one that announced itself for this launch,
  // as after a restart of the desktop program or behind a launcher that exited): its agent is asked
  // again on every tick, and the gateway is halted only when the agent has not answered for more
  // than 120 s, counted from the launch or from its last answer, whichever came later. One failed
  // request of a gateway that answered a moment ago is no reason to halt it.
  if (child_runs || env_.announced_gateway_runs(runtime_dir_)) {
    // With a launch at 0 s and a last answer at 500 s, the halt comes once 620 s have passed;
    // without any answer it comes after 120 s.
    if (env_.now() - std::max(state_.launchedAt, state_.agentAnsweredAt) > kAgentStartLimit)
      halt(config, "agent_start_timeout");
    else
      publish("starting", config);
    return;
  }
  // The child has ended and no agent has answered since the launch. A launcher that exits after 5
  // s, for example, leaves the gateway until 120 s to announce itself before another launch is
  // considered.
  if (state_.child && !state_.agentSeen && elapsed < kAgentStartLimit) {
    publish("starting", config);
    return;
  }
  // Nothing known to belong to this supervisor runs here, so a listener on the API port is taken
  // for a gateway started elsewhere, and a launch beside it is avoided.
  if (env_.port_taken(gateway_api_port(config.mode))) {
    halt(config, "external_gateway_running");
    return;
  }
  if (env_.now() < state_.nextLaunchAt) {
    publish("recovering", config);
    return;
  }
  launch_gateway(config);
  // The count goes back to 0 when a session becomes ready, and a supervisor that has been ready is
  // not held to the budget. A launch that fails before the spawn halts by itself and does not
  // raise the count.
  if (state_.launches >= kRestartBudget && !state_.everReady) halt(config, "restart_budget_exhausted");
}

// Prepares the folders, settings, jar and token, then spawns the process. Each checked step that
// fails halts with a reason, and the launch counters change only after a successful spawn.
void GatewaySupervisor::launch_gateway(const GatewayConfig& config) {
  const auto executable = env_.validate(config);
  if (!executable) return halt(config, executable.error());
  const fs::path mode_folder = runtime_dir_ / config.mode;
  const fs::path home = mode_folder / "home";
  const fs::path settings = mode_folder / "settings";
  for (const auto& folder : {mode_folder, home, settings}) {
    if (auto made = app::private_file_store().ensure_private_directory(folder); !made) return halt(config, made.error());
  }
  struct stat metadata{};
  // Written only when missing, so settings saved there later survive a relaunch.
  if (::stat((settings / "jts.ini").c_str(), &metadata) != 0) {
    if (auto written = write_state_file(settings / "jts.ini", kJtsIni); !written) return halt(config, written.error());
  }
  const fs::path jar = runtime_dir_ / "zrk-gateway-agent.jar";
  const std::string_view jar_bytes(reinterpret_cast<const char*>(env_.agent_jar.data()), env_.agent_jar.size());
  if (auto written = write_state_file(jar, jar_bytes); !written) return halt(config, written.error());
  // Each launch gets a new token, stored for the requests of this side and handed to the agent
  // through its environment. Both must hold the same value, or the agent's proof fails.
  const auto token = env_.new_token();
  if (!token) return halt(config, "cannot_write_gateway_state");
  if (auto written = write_state_file(runtime_dir_ / "control-token", *token); !written)
    return halt(config, written.error());
  std::error_code ignored;
  // Leftovers of the previous process must go before the spawn. An old endpoint would direct
  // requests to the wrong address, and an old "user_quit" would be read as the user ending the new
  // gateway. Removing them after the spawn could delete what the new agent has just written.
  fs::remove(runtime_dir_ / "agent.endpoint", ignored);
  fs::remove(runtime_dir_ / "agent.endpoint.exit", ignored);

  platform::SpawnRequest request;
  request.program = *executable;
  request.arguments = {settings.string()};
  request.environment = env_.inherited_environment();
  // The Java runtime splits this variable at white space; the quotes keep a path with spaces in
  // one piece.
  request.environment.push_back("JAVA_TOOL_OPTIONS=-javaagent:\"" + jar.string() + "\" -Duser.home=\"" + home.string() +
                                "\"");
  request.environment.push_back("ZRK_GATEWAY_TOKEN=" + *token);
  request.environment.push_back("ZRK_GATEWAY_ENDPOINT=" + (runtime_dir_ / "agent.endpoint").string());
  request.environment.push_back("ZRK_GATEWAY_SETTINGS=" + settings.string());
  auto child = env_.spawn(request);
  if (!child) return halt(config, "gateway_launch_failed");

  state_.child = std::move(*child);
  state_.launchedAt = env_.now();
  ++state_.launches;
  // The count already includes this launch, so the first one sets the next attempt 10 s later.
  state_.nextLaunchAt = state_.launchedAt + launch_backoff(state_.launches);
  state_.agentSeen = false;
  publish("starting", config);
}

// The word itself is the phase to publish unless a branch changes it, so a word without a branch
// is published as it stands. A state that lasts is handled again on every tick, and its command is
// sent again.
void GatewaySupervisor::handle_agent_state(const std::string& word, const GatewayConfig& config) {
  GatewayStatus status = new_gateway_status(word, config);
  const auto elapsed = since_launch();
  // Set when a branch halts, so that the write at the end does not replace the published halt
  // reason with the agent's word.
  bool halted = false;
  const auto halt_with = [&](std::string_view reason) {
    halt(config, reason);
    halted = true;
  };
  const auto send = [&](const std::string& line) { return env_.agent(runtime_dir_, line); };

  if (word == "configuring" || word == "configuration_required") {
    if (elapsed > kConfigurationLimit) {
      // Other answers to CONFIGURE, and a failed request, are left for the next tick; the limit
      // counts from the launch.
      halt_with("configuration_timeout");
    } else if (const auto answer = send("CONFIGURE");
               answer && (*answer == "unsupported_configuration" || *answer == "readonly_verification_failed")) {
      halt_with(*answer);
    }
  } else if (word == "login_required") {
    const auto credentials = env_.load_credentials(runtime_dir_, config.mode);
    if (!credentials) {
      halt_with(credentials.error());
    } else if (const auto answer = send("LOGIN\t" + config.mode + "\t" + base64(credentials->username) + "\t" +
                                        base64(credentials->password));
               answer && *answer == "unsupported_login") {
      halt_with("unsupported_login");
    }
  } else if (word == "second_factor_required") {
    const auto credentials = env_.load_credentials(runtime_dir_, config.mode);
    // Without a stored secret nothing is sent and nothing halts: the published phase keeps showing
    // that a second factor is needed.
    if (credentials && !app::trim_unicode_whitespace(credentials->totp).empty()) {
      if (const auto answer = send("TOTP\t" + base64(credentials->totp)); answer && *answer == "invalid_authenticator_secret")
        halt_with("invalid_authenticator_secret");
    }
  } else if (word == "authentication_pending") {
    if (elapsed > kAuthenticationLimit) halt_with("authentication_timeout");
  } else if (word == "login_connection_failed") {
    if (state_.networkRetries >= kNetworkRetries) {
      halt_with("login_network_retry_exhausted");
    } else {
      const auto now = env_.now();
      // The first tick that sees the failure only sets the time, and a later one sends the retry.
      // The waits are 15, 30 and 60 s; a failure after the third retry halts.
      if (!state_.retryAt) state_.retryAt = now + std::chrono::seconds(15LL << state_.networkRetries);
      if (now >= *state_.retryAt) {
        (void)send("RETRY_NETWORK_LOGIN");
        ++state_.networkRetries;
        state_.retryAt.reset();
      }
    }
  } else if (word == "paper_notice_requires_confirmation") {
    // Needs both paper mode and the stored consent; otherwise the notice stays open and its word
    // is published.
    if (config.mode == "paper" && config.acceptPaperNotice) (void)send("ACCEPT_PAPER_NOTICE\tpaper");
  } else if (word == "authentication_failed" || word == "unsupported_login" || word == "invalid_authenticator_secret") {
    halt_with(word);
  } else if (word == "readonly_verified") {
    status.readonlyVerified = true;
    // Read-only mode alone is not "ready": the API session must answer too. Until it does, the
    // error of the check is published as the phase.
    const auto suffix = env_.check_api(state_.api, runtime_dir_, config.mode);
    if (suffix) {
      status.phase = "ready";
      status.apiSessionReady = true;
      status.accountSuffix = *suffix;
      state_.everReady = true;
      // A working session restores the full allowance of launches and network retries for the next
      // disturbance.
      state_.launches = 0;
      state_.networkRetries = 0;
      state_.retryAt.reset();
    } else {
      status.phase = suffix.error();
    }
  }
  if (!halted) write_gateway_status(runtime_dir_, status);
  // From now on a child that ends is treated as a gateway that stopped, so `silent_agent` does not
  // wait out the start limit for it.
  state_.agentSeen = true;
}

void run_gateway_supervisor(const fs::path& runtime_dir) { GatewaySupervisor(runtime_dir).run(); }

}  // namespace kestrova::managed_gateway
