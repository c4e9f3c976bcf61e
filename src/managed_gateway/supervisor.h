#pragma once
// The supervisor: every 2 s it reads the configuration, asks the agent inside IB Gateway for its
// state and reacts — launches IB Gateway with the agent injected, relaunches it with back-off,
// signs in, answers the second factor and the paper notice, has Read-Only API ticked, checks the
// TWS API session, and publishes the `Status` in "status.json". What it cannot resolve without the
// user halts it: the reason goes to "halted" and is republished until the user stops and starts.
//
// It never ends IB Gateway itself; it only asks the agent to (`stop_gateway`).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "managed_gateway/api_check.h"
#include "managed_gateway/child_process.h"
#include "managed_gateway/manager_lock.h"
#include "managed_gateway/runtime_folder.h"

namespace kestrova::managed_gateway {

using AgentAnswer = std::expected<std::string, std::string>;

// Everything the supervisor touches outside its own state; the defaults are the real ones, tests
// replace what they drive.
struct SupervisorEnvironment {
  using Clock = std::chrono::steady_clock;
  GatewayManagerLock* lock = nullptr;  // the process's lock when null
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<AgentAnswer(const std::filesystem::path& runtime_dir, std::string_view command_line)> agent;
  std::function<std::expected<std::string, std::string>(ApiCheckState&, const std::filesystem::path&, std::string_view mode)>
      check_api;
  // Whether something accepts connections on 127.0.0.1 at the port (300 ms at most).
  std::function<bool(std::uint16_t port)> port_taken;
  // Whether the IB Gateway process that announced itself in "agent.endpoint" still runs (see
  // announced_gateway_runs).
  std::function<bool(const std::filesystem::path& runtime_dir)> announced_gateway_runs;
  std::function<std::expected<std::shared_ptr<LaunchedProcess>, std::string>(const platform::SpawnRequest&)> spawn;
  std::function<std::expected<std::string, std::string>(const GatewayConfig&)> validate;
  std::function<std::expected<GatewayCredentials, std::string>(const std::filesystem::path&, std::string_view mode)>
      load_credentials;
  // A new control token: 64 lowercase hexadecimal digits.
  std::function<std::optional<std::string>()> new_token;
  std::span<const unsigned char> agent_jar;
  // The environment IB Gateway inherits, before the four added variables.
  std::function<std::vector<std::string>()> inherited_environment;

  // The real environment with every unset member filled in.
  static SupervisorEnvironment real();
  SupervisorEnvironment completed() const;
};

// Kept across ticks, in memory only.
struct SupervisorState {
  std::shared_ptr<LaunchedProcess> child;
  std::chrono::steady_clock::time_point launchedAt;
  std::chrono::steady_clock::time_point nextLaunchAt;
  // The last tick whose STATE request the agent answered (the supervisor's start before any).
  std::chrono::steady_clock::time_point agentAnsweredAt;
  std::uint32_t launches = 0;
  bool everReady = false;
  bool agentSeen = false;
  std::uint32_t networkRetries = 0;
  std::optional<std::chrono::steady_clock::time_point> retryAt;
  ApiCheckState api;
};

inline constexpr std::chrono::seconds kTickPause{2};
inline constexpr std::chrono::seconds kAgentStartLimit{120};
inline constexpr std::chrono::seconds kAuthenticationLimit{240};
inline constexpr std::chrono::seconds kConfigurationLimit{300};
inline constexpr std::uint32_t kRestartBudget = 6;
inline constexpr std::uint32_t kNetworkRetries = 3;

// The back-off after a launch, `launches` counting it: 10, 20, 40, 80, 160, then 300 s.
std::chrono::seconds launch_backoff(std::uint32_t launches);

class GatewaySupervisor {
 public:
  GatewaySupervisor(std::filesystem::path runtime_dir, SupervisorEnvironment environment = SupervisorEnvironment::real());

  // One tick (without the pause before it); false when the manager lock is broken and the
  // supervisor must end.
  bool tick();
  // Ticks after a 2 s pause each until the manager lock is broken.
  void run();

  SupervisorState& state() { return state_; }

 private:
  void silent_agent(const GatewayConfig& config, std::optional<GatewayManagerLock::Guard>& guard);
  void handle_agent_state(const std::string& word, const GatewayConfig& config);
  void launch_gateway(const GatewayConfig& config);
  void halt(const GatewayConfig& config, std::string_view reason);
  void publish(std::string_view phase, const GatewayConfig& config);
  std::chrono::steady_clock::duration since_launch() const;

  std::filesystem::path runtime_dir_;
  SupervisorEnvironment env_;
  SupervisorState state_;
};

// Runs the supervisor of this process on the calling thread; returns when the manager lock breaks.
void run_gateway_supervisor(const std::filesystem::path& runtime_dir);

// Writes the status to "status.json"; a failure is ignored.
void write_gateway_status(const std::filesystem::path& runtime_dir, const GatewayStatus& status);
// Writes the reason to "halted" (a failure is ignored) and publishes it.
void halt_gateway(const std::filesystem::path& runtime_dir, const GatewayConfig& config, std::string_view reason);
// Clears `desiredRunning`, asks the agent to stop, sets the read-only flag to `enabled` and
// publishes "stopped". "gateway_manager_busy" when the lock is broken, or an error of the
// configuration's write.
std::expected<void, std::string> stop_gateway(const std::filesystem::path& runtime_dir,
                                              const SupervisorEnvironment& environment = SupervisorEnvironment::real());

// The agent jar carried by the program, byte for byte.
std::span<const unsigned char> agent_jar_bytes();

}  // namespace kestrova::managed_gateway
