/*
 * Turns save, start, stop and quit requests into changes in the runtime folder, and brings up the
 * supervisor thread and the watchdog process. The commands first complete their
 * ManagerEnvironment, so a caller can replace single functions and still get the real ones for the
 * rest. Save and start hold the manager lock while they check and write, so no supervisor tick
 * runs between their steps, and they answer with a report on the folder. With the default
 * environment init_managed_gateway has to run first, because it registers the folder that the
 * commands ask for.
 */
#include "managed_gateway/manager.h"

#include <system_error>
#include <thread>

#include "app/stores/private_store.h"
#include "managed_gateway/child_process.h"
#include "managed_gateway/early.h"
#include "managed_gateway/status_report.h"
#include "platform/paths.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;
using Report = std::expected<ManagedGatewayReport, std::string>;

Report fail(std::string word) { return std::unexpected(std::move(word)); }

// A missing file counts as success, and the error_code overload keeps a filesystem failure from
// throwing out of a command.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Fills a copy and leaves the caller's object as it was. Only empty functions get a default, so
// one that is already set wins.
ManagerEnvironment ManagerEnvironment::completed() const {
  ManagerEnvironment env = *this;
  env.supervisor = supervisor.completed();
  if (!env.runtime_dir) env.runtime_dir = [] { return gateway_runtime_dir(); };
  if (!env.save_credentials)
    env.save_credentials = [](const fs::path& dir, std::string_view mode, const GatewayCredentials& credentials) {
      return save_gateway_credentials(app::private_file_store(), dir, mode, credentials);
    };
  if (!env.spawn_watchdog) env.spawn_watchdog = [](const fs::path& dir) { return spawn_desktop_watchdog(dir); };
  if (!env.report) env.report = [](const fs::path& dir) { return read_gateway_status(dir); };
  if (!env.start_supervisor)
    env.start_supervisor = [](const fs::path& dir, LockFile lock) -> std::expected<void, std::string> {
      try {
        // The closure owns the lock, so the lock file stays held as long as the supervisor runs.
        // It is mutable because close() changes the captured handle. Nobody joins this thread,
        // hence the detach.
        std::thread([dir, lock = std::move(lock)]() mutable {
          run_gateway_supervisor(dir);
          lock.close();
        }).detach();
      } catch (const std::system_error&) {
        // When no thread can be created, the closure is destroyed with the lock inside it, which
        // releases the lock file.
        return std::unexpected(std::string("supervisor_start_failed"));
      }
      return {};
    };
  return env;
}

std::vector<std::string> inherited_session_environment() {
  return platform::filtered_environment([](std::string_view) { return true; });
}

std::expected<void, std::string> init_managed_gateway(const fs::path& app_data_dir, const ManagerEnvironment& environment) {
  const auto env = environment.completed();
  const fs::path runtime_dir = app_data_dir / "managed-gateway";
  if (auto made = app::private_file_store().ensure_private_directory(runtime_dir); !made) return made;
  // The registry is process-wide and is not cleared here, so a second call in the same process
  // ends at this check.
  if (gateway_runtime_dir()) return std::unexpected(std::string("gateway_manager_already_initialized"));
  register_gateway_manager(runtime_dir);
  // Taken before the marker is removed and the configuration read, so a second desktop process
  // stops here and leaves the running one's marker alone.
  auto lock = open_lock_file(runtime_dir / "desktop.lock");
  if (!lock) return std::unexpected(lock.error());
  remove_quietly(runtime_dir / "desktop-stopped");
  const auto config = read_gateway_config(runtime_dir);
  // A damaged config.json reads as enabled, so the flag is also set when the file exists but
  // cannot be used.
  set_managed_gateway_read_only(config.enabled);
  if (config.desiredRunning) {
    if (auto started = env.spawn_watchdog(runtime_dir); !started) return started;
  }
  // Ownership of the lock passes to the supervisor thread. On the earlier returns the local handle
  // closes it instead.
  return env.start_supervisor(runtime_dir, std::move(*lock));
}

std::expected<ManagedGatewayReport, std::string> save_gateway_settings(
    GatewayConfig settings, const std::optional<GatewayCredentials>& credentials, const ManagerEnvironment& environment) {
  const auto env = environment.completed();
  // The completed environment must hold a non-null lock pointer, since it is dereferenced
  // unchecked. The guard lives until the function returns, so the report is also made under the
  // lock.
  auto guard = env.supervisor.lock->acquire();
  if (!guard) return fail("gateway_manager_busy");
  const auto dir = env.runtime_dir();
  if (!dir) return fail("gateway_manager_unavailable");
  const auto current = read_gateway_config(*dir);
  // An agent that still answers STATE means the gateway process has not gone yet, whatever the
  // configuration says.
  if (env.supervisor.agent(*dir, "STATE")) return fail("gateway_is_still_stopping");
  if (current.desiredRunning) return fail("stop_gateway_before_changing_settings");
  if (env.supervisor.port_taken(gateway_api_port(settings.mode))) return fail("external_gateway_running");
  if (auto valid = env.supervisor.validate(settings); !valid) return fail(valid.error());
  // Saving never starts the gateway: both flags from the caller are overwritten here.
  settings.enabled = true;
  settings.desiredRunning = false;
  if (credentials) {
    if (auto saved = env.save_credentials(*dir, settings.mode, *credentials); !saved) return fail(saved.error());
  }
  // Runs whether or not new credentials were given, so settings can be saved without them only if
  // usable ones for this mode are already stored. Each load error becomes the same word here,
  // while start passes the original on.
  if (!env.supervisor.load_credentials(*dir, settings.mode)) return fail("credentials_required");
  settings.credentialsSaved = true;
  if (auto written = write_gateway_config(*dir, settings); !written) return fail(written.error());
  set_managed_gateway_read_only(true);
  return env.report(*dir);
}

std::expected<ManagedGatewayReport, std::string> start_managed_gateway(const ManagerEnvironment& environment) {
  const auto env = environment.completed();
  auto guard = env.supervisor.lock->acquire();
  if (!guard) return fail("gateway_manager_busy");
  const auto dir = env.runtime_dir();
  if (!dir) return fail("gateway_manager_unavailable");
  auto config = read_gateway_config(*dir);
  // A repeated start changes nothing and spawns no second watchdog; it just answers the current
  // report.
  if (config.desiredRunning) return env.report(*dir);
  if (env.supervisor.agent(*dir, "STATE")) return fail("gateway_is_still_stopping");
  if (env.supervisor.port_taken(gateway_api_port(config.mode))) return fail("external_gateway_running");
  if (auto valid = env.supervisor.validate(config); !valid) return fail(valid.error());
  if (auto loaded = env.supervisor.load_credentials(*dir, config.mode); !loaded) return fail(loaded.error());
  config.enabled = true;
  config.desiredRunning = true;
  // Leftovers of an earlier run are removed before the configuration asks for a running gateway.
  for (const char* marker : {"halted", "agent.endpoint.exit", "desktop-stopped"}) remove_quietly(*dir / marker);
  set_managed_gateway_read_only(true);
  if (auto written = write_gateway_config(*dir, config); !written) return fail(written.error());
  // Publishes the phase "starting" before the report is made. The result is not checked, so the
  // start goes on without it.
  write_gateway_status(*dir, new_gateway_status("starting", config));
  if (auto started = env.spawn_watchdog(*dir); !started) return fail(started.error());
  return env.report(*dir);
}

// Takes no guard itself: stop_gateway acquires the manager lock, and that mutex is not recursive,
// so holding it here would block forever.
std::expected<ManagedGatewayReport, std::string> stop_managed_gateway(const ManagerEnvironment& environment) {
  const auto env = environment.completed();
  const auto dir = env.runtime_dir();
  if (!dir) return fail("gateway_manager_unavailable");
  if (auto stopped = stop_gateway(*dir, env.supervisor); !stopped) return fail(stopped.error());
  return env.report(*dir);
}

void mark_desktop_stopped(const ManagerEnvironment& environment) {
  const auto env = environment.completed();
  const auto dir = env.runtime_dir();
  if (!dir) return;
  (void)write_state_file(*dir / "desktop-stopped", "user_quit");
  (void)stop_gateway(*dir, env.supervisor);
}

std::expected<void, std::string> spawn_desktop_watchdog(const fs::path& runtime_dir) {
  const auto program = platform::current_executable();
  if (!program) return std::unexpected(std::string("desktop_path_unavailable"));
  // The watchdog is this same executable, told apart by the switch, with the runtime folder as its
  // second argument.
  platform::SpawnRequest request{program->string(), {std::string(kDesktopWatchdogSwitch), runtime_dir.string()},
                                 inherited_session_environment()};
  // The handle is dropped at once; the reaper still waits for the watchdog when it ends.
  if (auto child = ChildProcess::spawn(request); !child) return std::unexpected(std::string("watchdog_start_failed"));
  return {};
}

// The start-up declarations of early.h.
std::expected<void, std::string> init_managed_gateway(const fs::path& app_data_dir) {
  return init_managed_gateway(app_data_dir, ManagerEnvironment{});
}

// Passing an environment explicitly selects the other overload; without it the function would call
// itself.
void mark_desktop_stopped() { mark_desktop_stopped(ManagerEnvironment{}); }

}  // namespace kestrova::managed_gateway
