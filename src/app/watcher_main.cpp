// The program the user launches (kestrova-desktop): it keeps watch over its host, the program with
// the window beside it (app/host_watch.h). It maps neither GTK nor the web engine: it only waits.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/host_watch.h"
#include "managed_gateway/early.h"
#include "platform/paths.h"
#include "platform/termination.h"

namespace {

constexpr int kFatalExit = 101;

// This process becomes the host program with the same arguments: for the managed gateway's roles,
// and when it cannot watch (its first host could not be started), as the program was before there
// was a watcher. Returns only when that fails.
int become_host(const std::string& host, char** argv) {
  // The host program's own handling of SIGPIPE, not the watcher's.
  std::signal(SIGPIPE, SIG_DFL);
  ::execv(host.c_str(), argv);
  std::cerr << "kestrova-desktop: the program's host " << host << " could not be started" << std::endl;
  return kFatalExit;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrova;
  // An output whose reader has gone (a launcher or a logger that ended) never ends the watcher; an
  // outside SIGUSR1 never ends the program, from its first step on.
  std::signal(SIGPIPE, SIG_IGN);
  platform::ignore_outside_sigusr1();
  const auto host = platform::host_program();
  if (!host) {
    std::cerr << "kestrova-desktop: the program's own path is unknown (" << host.error() << ")" << std::endl;
    return kFatalExit;
  }
  if (argc >= 2 && managed_gateway::is_early_cli_switch(argv[1])) return become_host(host->string(), argv);

  const std::vector<std::string> arguments(argv, argv + argc);
  const auto program = platform::current_executable();
  const auto app_data = platform::app_data_dir();
  // Held from the start: the managed gateway's watchdog never restarts the program beside its watcher.
  if (app_data) managed_gateway::hold_host_watcher_lock(*app_data);

  app::HostWatcherEnvironment environment;
  environment.program = program ? program->string() : std::string();
  environment.start_host = [path = host->string()](const std::vector<std::string>& host_arguments) {
    return app::spawn_host(path, host_arguments);
  };
  environment.keeping = [app_data] {
    if (app_data) managed_gateway::hold_host_watcher_lock(*app_data);
  };
  environment.restarts_stopped = [app_data] {
    if (app_data) managed_gateway::mark_host_restarts_stopped(*app_data);
  };
  // Shown by a short-lived host program (libnotify over the session bus), waited for a few seconds
  // at most: a notification server that does not answer never holds the watcher's end.
  environment.notify = [path = host->string()](const std::string& title, const std::string& body) {
    if (!app::run_bounded({path, std::string(app::kNotificationSwitch), title, body}, app::kNotificationWait))
      spdlog::warn("No notification server took the notification that the program stopped within {} s",
                   app::kNotificationWait.count() / 1000);
  };
  const auto code = app::run_host_watcher(arguments, environment);
  if (code) return *code;
  std::cerr << "kestrova-desktop: the program's host could not be started (" << code.error()
            << "); it runs without a watcher" << std::endl;
  return become_host(host->string(), argv);
}
