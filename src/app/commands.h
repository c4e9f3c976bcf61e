#pragma once
// The page's 21 named commands: recognised by name, arguments bound in order, run inline on the UI
// thread or as a task of the shared runtime, answered exactly once.
#include <array>
#include <string_view>

#include "command_services.h"
#include "host.h"
#include "platform/invocation.h"
#include "tray.h"

namespace kestrova::app {

enum class Runs { kUi, kTask, kTaskBlocking };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

inline constexpr std::array<CommandInfo, 21> kCommands{{
    {"update_background_status", Runs::kUi},
    {"confirm_explicit_quit", Runs::kUi},
    {"write_execution_audit_snapshot", Runs::kUi},
    {"save_desktop_session", Runs::kUi},
    {"load_desktop_session", Runs::kUi},
    {"clear_desktop_session", Runs::kUi},
    {"managed_gateway_save", Runs::kUi},
    {"managed_gateway_start", Runs::kUi},
    {"managed_gateway_stop", Runs::kUi},
    {"managed_gateway_status", Runs::kUi},
    {"open_ibkr_gateway_download", Runs::kUi},
    {"open_desktop_auth_url", Runs::kTask},
    {"ibkr_read_snapshot", Runs::kTaskBlocking},
    {"ibkr_execute_plan", Runs::kTaskBlocking},
    {"ibkr_reconcile_orders", Runs::kTaskBlocking},
    {"longbridge_connect", Runs::kTask},
    {"longbridge_disconnect", Runs::kTask},
    {"longbridge_read_snapshot", Runs::kTask},
    {"longbridge_execute_plan", Runs::kTask},
    {"longbridge_reconcile_orders", Runs::kTask},
    {"longbridge_forget_authorization", Runs::kTask},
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
