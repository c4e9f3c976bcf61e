#pragma once
// The page's commands: the app's own table merged with the tables of the managed gateway and the
// broker components; recognised by exact name, arguments read in order, run inline on the UI thread
// or as a task of the shared runtime, answered exactly once.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_services.h"
#include "app/command_table.h"
#include "app/host.h"
#include "app/tray.h"
#include "platform/invocation.h"

namespace kestrova::app {

// What the commands act on; owned by start-up and alive for the process.
struct CommandContext {
  HostApp& host;
  BackgroundTray& tray;
  // Runs spawned command bodies; by default the shared async runtime.
  std::function<void(std::function<void()>)> spawn;
  // What the bodies act on; the process's services when null.
  CommandServices* services = nullptr;
};

// What the app's own commands act on.
struct AppCommandContext {
  HostApp& host;
  BackgroundTray& tray;
  CommandServices& services;
};

// The app's own commands: background status, quit confirmation, audit snapshot, desktop session,
// the download and sign-in pages, and desktop notifications.
CommandTable<AppCommandContext> app_commands();

// One command of the merged table, acting on the dispatcher's context.
struct HostCommand {
  std::string_view name;
  Runs runs;
  std::function<Answer(CommandContext&, const CommandArgs&, const Responder&)> run;
};

// Every command of the host, in the order of the areas' tables; each name once.
const std::vector<HostCommand>& host_commands();

// The commands that hand a broker a batch of orders: each one's intent id is recorded when it arrives.
bool is_execution_command(std::string_view name);
// The answer to an execution whose page was gone when it arrived (it is not started).
inline constexpr std::string_view kExecutionOfGonePage = "The execution was not started: the page that asked for it is gone";

// Handles one invocation on the UI thread. False for a name that is no command (the shell then
// answers "Command <name> not found"); true otherwise, the answer coming now or from a task.
bool invoke_handler(CommandContext& context, platform::Invocation invocation);

// The answer the shell gives a name that no command bears.
std::string command_not_found(std::string_view name);

// The explicit-quit flag: set once by `confirm_explicit_quit`, read on every exit request.
bool explicit_quit_confirmed();
void mark_explicit_quit();
void confirm_explicit_quit(HostApp& host);

}  // namespace kestrova::app
