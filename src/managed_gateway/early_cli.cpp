/*
 * Runs the process in one of two other roles when its first argument asks for it. The watchdog
 * loops over files in the runtime folder, using lock files to tell whether the desktop program or
 * its watcher is alive, and restarts the program within a budget. The headless role carries out
 * one command, or takes the desktop lock and runs the supervisor on the calling thread until it
 * returns.
 */
#include "managed_gateway/early_cli.h"

#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <thread>

#include "app/records/gateway_records.h"
#include "app/stores/private_store.h"
#include "base/utf8.h"
#include "managed_gateway/child_process.h"
#include "managed_gateway/early.h"
#include "managed_gateway/manager.h"
#include "managed_gateway/runtime_folder.h"
#include "managed_gateway/status_report.h"
#include "managed_gateway/supervisor.h"
#include "platform/paths.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Flushed at once, so a reader at the other end of a pipe gets the line without waiting for the
// process to end.
void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Standard input up to the limit; anything after it is not read.
std::optional<std::string> read_input(std::size_t limit) {
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    // Asks for no more than what is left: with a limit of 16384 and 16000 bytes read, the next
    // read takes at most 384.
    const ssize_t got = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

// Fills in only the functions that are empty, on a copy, so a caller can replace one and keep the
// default of the other.
WatchdogEnvironment WatchdogEnvironment::completed() const {
  WatchdogEnvironment env = *this;
  if (!env.sleep) env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (!env.restart_desktop)
    // The program the user launches, which keeps watch over its host.
    env.restart_desktop = [] {
      const auto program = platform::launched_program();
      if (!program) return;
      // The reaper waits for the restarted program, so it never stays a zombie of the watchdog.
      (void)ChildProcess::spawn({program->string(), {"--background"}, inherited_session_environment()});
    };
  return env;
}

void run_desktop_watchdog(const fs::path& runtime_dir, const WatchdogEnvironment& environment) {
  const auto env = environment.completed();
  // Held for the whole loop, so a second watchdog on the same folder ends here.
  auto watchdog_lock = open_lock_file(runtime_dir / "watchdog.lock");
  if (!watchdog_lock) return;
  // Never reset, so the budget covers the watchdog's whole life and not a period.
  int restarts = 0;
  while (true) {
    env.sleep(5s);
    std::error_code error;
    // Anything at that path counts as the marker, even a dangling link, because links are not
    // followed. If the lookup fails for another reason the loop goes on.
    if (fs::symlink_status(runtime_dir / "desktop-stopped", error).type() != fs::file_type::not_found && !error) break;
    // Read again on each pass, so a stop requested meanwhile ends the watchdog within one cycle.
    if (!read_gateway_config(runtime_dir).desiredRunning) break;
    auto desktop_lock = open_lock_file(runtime_dir / "desktop.lock");
    // The lock cannot be had, normally because the desktop program holds it: look again after the
    // next pause.
    if (!desktop_lock) continue;
    // The program's own watcher is starting its host again: the restart, and its budget, are its.
    if (auto watcher = open_lock_file(runtime_dir / kHostWatcherLock);
        !watcher && watcher.error() == "gateway_manager_already_running") {
      desktop_lock->close();
      continue;
    }
    // The counter is 0, 1 and 2 at the three restarts; at 3 the gateway is halted instead, while
    // the desktop lock is still held.
    if (restarts >= kWatchdogRestarts) {
      halt_gateway(runtime_dir, read_gateway_config(runtime_dir), "desktop_restart_budget_exhausted");
      desktop_lock->close();
      break;
    }
    // Released first, so that the new desktop program can take it.
    desktop_lock->close();
    env.restart_desktop();
    ++restarts;
    // Gives the new program time to take its lock. With the pause at the top of the loop, 20 s
    // pass before the next check.
    env.sleep(15s);
  }
  watchdog_lock->close();
}

void run_headless_gateway(const fs::path& runtime_dir, const std::optional<std::string>& command) {
  // A relative folder would depend on the working directory, so it is refused before anything is
  // created.
  if (!runtime_dir.is_absolute()) return;
  if (!app::private_file_store().ensure_private_directory(runtime_dir)) return;
  if (command == "stop") {
    (void)stop_gateway(runtime_dir);
    return;
  }
  if (command == "import") {
    const auto input = read_input(kHeadlessInputLimit);
    // Unreadable, non-UTF-8 or unparsable input ends the run without any output; only the saving
    // itself reports a result.
    if (!input || !base::is_valid_utf8(*input)) return;
    const auto credentials = parse_gateway_credentials(*input);
    if (!credentials) return;
    if (auto saved = save_gateway_credentials(app::private_file_store(), runtime_dir, "paper", *credentials); saved)
      write_line(stdout, "credentials_saved");
    else
      write_line(stderr, saved.error());
    return;
  }
  if (command == "status") {
    write_line(stdout, records::serialize_managed_gateway_report(read_gateway_status(runtime_dir)));
    return;
  }
  // Applies to the supervisor run only; the commands above return before the mode is looked at.
  if (read_gateway_config(runtime_dir).mode != "paper") return;
  // The same lock the desktop program is recognised by, so the two cannot supervise one folder
  // together, and a watchdog sees it as taken while the supervisor runs.
  auto lock = open_lock_file(runtime_dir / "desktop.lock");
  if (!lock) return;
  register_gateway_manager(runtime_dir);
  // Set before the supervisor starts, so its whole run is under this setting.
  set_managed_gateway_read_only(true);
  run_gateway_supervisor(runtime_dir);
  lock->close();
}

// Standard output belongs to the headless tooling's answers: log lines go to standard error.
static void log_to_standard_error() {
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("kestrova", std::make_shared<spdlog::sinks::stderr_color_sink_st>()));
}

bool run_early_cli(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return false;
  // Done before the mode runs, so that its first log line already stays out of standard output.
  if (is_early_cli_switch(arguments[1])) log_to_standard_error();
  if (arguments[1] == kDesktopWatchdogSwitch) {
    // Without a folder nothing runs, yet the result is still true: the caller must not go on to a
    // normal start.
    if (arguments.size() >= 3) run_desktop_watchdog(arguments[2]);
    return true;
  }
  if (arguments[1] == kGatewayPaperExperimentSwitch) {
    if (arguments.size() >= 3)
      run_headless_gateway(arguments[2], arguments.size() >= 4 ? std::optional<std::string>(arguments[3]) : std::nullopt);
    return true;
  }
  return false;
}

}  // namespace kestrova::managed_gateway
