#pragma once
// The managed gateway towards the rest of the host: the start-up step, the bodies of the save,
// start and stop commands, the explicit quit's step and the start of the watchdog process. The
// commands change only the configuration, the marker files and the published status; the
// supervisor picks the configuration up on its next tick.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "managed_gateway/runtime_folder.h"
#include "managed_gateway/supervisor.h"

namespace kestrova::managed_gateway {

// What the commands touch outside the runtime folder; the defaults are the real ones.
struct ManagerEnvironment {
  SupervisorEnvironment supervisor;  // the lock, the agent, the port probe, the checks, the credentials
  std::function<std::optional<std::filesystem::path>()> runtime_dir;
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view mode,
                                                 const GatewayCredentials&)>
      save_credentials;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> spawn_watchdog;
  std::function<ManagedGatewayReport(const std::filesystem::path&)> report;
  // Runs the supervisor on its own thread; it must close the lock when the supervisor returns.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, LockFile)> start_supervisor;

  ManagerEnvironment completed() const;
};

// Once per desktop process, from the setup hook: the runtime folder "managed-gateway" in the
// app-data folder, made private and registered, "desktop.lock" taken, the stop marker removed, the
// read-only flag set from the configuration, the watchdog started when the gateway is desired
// running, and the supervisor thread started. An error word ends start-up.
// (early.h declares the form with the real environment.)
std::expected<void, std::string> init_managed_gateway(const std::filesystem::path& app_data_dir,
                                                      const ManagerEnvironment& environment);

std::expected<ManagedGatewayReport, std::string> save_gateway_settings(
    GatewayConfig settings, const std::optional<GatewayCredentials>& credentials, const ManagerEnvironment& environment = {});
std::expected<ManagedGatewayReport, std::string> start_managed_gateway(const ManagerEnvironment& environment = {});
std::expected<ManagedGatewayReport, std::string> stop_managed_gateway(const ManagerEnvironment& environment = {});

// The explicit quit: writes "desktop-stopped" and stops the gateway; every failure is ignored.
void mark_desktop_stopped(const ManagerEnvironment& environment);

// Starts this program as the watchdog of the runtime folder and does not wait for it:
// "desktop_path_unavailable" or "watchdog_start_failed".
std::expected<void, std::string> spawn_desktop_watchdog(const std::filesystem::path& runtime_dir);

// The whole environment of this process, passed to the watchdog and from it to the restarted
// program, so that both keep the session's display and bus.
std::vector<std::string> inherited_session_environment();

}  // namespace kestrova::managed_gateway
