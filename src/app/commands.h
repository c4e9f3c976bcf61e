#pragma once
// The page's 21 named commands: recognised by name, arguments bound in order, run inline on the UI
// thread or as a task of the shared runtime, answered exactly once.
#include <array>
#include <string_view>

#include "app/command_services.h"
#include "app/host.h"
#include "app/tray.h"
#include "platform/invocation.h"

namespace kestrova::app {

enum class Runs { Ui, Task, TaskBlocking };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

inline constexpr std::array<CommandInfo, 21> kCommands{{
    {"update_background_status", Runs::Ui},
    {"confirm_explicit_quit", Runs::Ui},
    {"write_execution_audit_snapshot", Runs::Ui},
    {"save_desktop_session", Runs::Ui},
    {"load_desktop_session", Runs::Ui},
    {"clear_desktop_session", Runs::Ui},
    {"managed_gateway_save", Runs::Ui},
    {"managed_gateway_start", Runs::Ui},
    {"managed_gateway_stop", Runs::Ui},
    {"managed_gateway_status", Runs::Ui},
    {"open_ibkr_gateway_download", Runs::Ui},
    {"open_desktop_auth_url", Runs::Task},
    {"ibkr_read_snapshot", Runs::TaskBlocking},
    {"ibkr_execute_plan", Runs::TaskBlocking},
    {"ibkr_reconcile_orders", Runs::TaskBlocking},
    {"longbridge_connect", Runs::Task},
    {"longbridge_disconnect", Runs::Task},
    {"longbridge_read_snapshot", Runs::Task},
    {"longbridge_execute_plan", Runs::Task},
    {"longbridge_reconcile_orders", Runs::Task},
    {"longbridge_forget_authorization", Runs::Task},
}};

// What the commands act on; owned by start-up and alive for the process.
struct CommandContext {
  HostApp& host;
  BackgroundTray& tray;
  // Runs spawned command bodies; by default the shared async runtime.
  std::function<void(std::function<void()>)> spawn;
  // What the bodies act on; the process's services when null.
  CommandServices* services = nullptr;
};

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
