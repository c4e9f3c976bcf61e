#pragma once
// The managed gateway's part in start-up and quit.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::managed_gateway {

inline constexpr std::string_view kDesktopWatchdogSwitch = "--desktop-watchdog";
inline constexpr std::string_view kGatewayPaperExperimentSwitch = "--gateway-paper-experiment";
// Whether the first argument after the program path asks for a managed-gateway mode.
inline bool is_early_cli_switch(std::string_view first_argument) {
  return first_argument == kDesktopWatchdogSwitch || first_argument == kGatewayPaperExperimentSwitch;
}

// Runs a managed-gateway mode of the process when the first argument after the program path asks
// for one (`--desktop-watchdog`, `--gateway-paper-experiment`); true when it handled the process.
bool run_early_cli(const std::vector<std::string>& arguments);

// Prepares the managed gateway at start-up (runtime folder, lock, supervisor). An error code ends
// start-up.
std::expected<void, std::string> init_managed_gateway(const std::filesystem::path& app_data_dir);

// Writes the stop marker and stops the managed gateway; every failure is ignored.
void mark_desktop_stopped();

// The desktop program's own watcher (app/host_watch.h) towards the watchdog. While the watcher
// keeps a host, it holds "host-watcher.lock" in the runtime folder of `app_data_dir`; a watchdog
// that finds "desktop.lock" free but that lock held leaves the restart to the watcher (one restarter,
// one budget, never two programs). Taken from the watcher's start, before its first host (the
// runtime folder is made, private, when missing), and kept for the rest of the process; true once
// held. (watcher_marks.cpp: the watcher program links nothing else of the managed gateway.)
inline constexpr const char* kHostWatcherLock = "host-watcher.lock";
bool hold_host_watcher_lock(const std::filesystem::path& app_data_dir);
// The watcher's restarts stopped (its budget is spent): the stop marker "desktop-stopped" is
// written ("host_restart_budget_exhausted"), so that the watchdog ends too instead of starting the
// program again; the next start-up removes it, as after a quit. Failures are ignored.
void mark_host_restarts_stopped(const std::filesystem::path& app_data_dir);

}  // namespace kestrova::managed_gateway
