#pragma once
// The program's two other roles, chosen by its first argument before anything else starts: the
// desktop watchdog ("--desktop-watchdog" FOLDER) and the headless paper-gateway tooling
// ("--gateway-paper-experiment" FOLDER [stop|import|status]).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "managed_gateway/early.h"

namespace kestrova::managed_gateway {

inline constexpr std::size_t kHeadlessInputLimit = 16384;
inline constexpr int kWatchdogRestarts = 3;

struct WatchdogEnvironment {
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the desktop program again with "--background"; failures are ignored.
  std::function<void()> restart_desktop;
  WatchdogEnvironment completed() const;
};

// Checks every 5 s while the gateway is desired running and no explicit quit was marked; when
// "desktop.lock" is free the desktop program is gone, unless its own watcher holds "host-watcher.lock"
// and brings its host back itself: it is started again (at most three times in
// the watchdog's life, 15 s apart), and the fourth time the gateway halts with
// "desktop_restart_budget_exhausted".
void run_desktop_watchdog(const std::filesystem::path& runtime_dir, const WatchdogEnvironment& environment = {});

// One headless run for the paper gateway: "stop", "import" (credentials from standard input),
// "status" (the report on standard output), or no command: the supervisor on this thread.
void run_headless_gateway(const std::filesystem::path& runtime_dir, const std::optional<std::string>& command);

}  // namespace kestrova::managed_gateway
