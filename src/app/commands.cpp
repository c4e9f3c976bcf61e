#include "app/commands.h"

#include <atomic>
#include <optional>

#include <spdlog/spdlog.h>

#include "app/runtime.h"
#include "base/debug_text.h"
#include "ibkr/commands.h"
#include "ibkr/ibkr_services.h"
#include "longbridge/commands.h"
#include "longbridge/services.h"
#include "managed_gateway/commands.h"
#include "managed_gateway/early.h"
#include "managed_gateway/status_report.h"
#include "platform/paths.h"
#include "platform/url_opener.h"

namespace kestrova::app {
namespace {

std::atomic<bool> explicit_quit_flag{false};

CommandServices& services_of(CommandContext& context) {
  return context.services ? *context.services : process_command_services();
}

// Adds an area's table; `select` gives the area's context from the dispatcher's at each call.
template <typename Context, typename Select>
void merge(std::vector<HostCommand>& all, CommandTable<Context> table, Select select) {
  for (auto& command : table) {
    all.push_back({command.name, command.runs,
                   [run = std::move(command.run), select](CommandContext& context, const CommandArgs& call,
                                                          const Responder& responder) {
                     decltype(auto) area = select(context);
                     return run(area, call, responder);
                   }});
  }
}

const HostCommand* find_command(std::string_view name) {
  for (const auto& command : host_commands())
    if (command.name == name) return &command;
  return nullptr;
}

// Answers exactly once, also when a body fails in an unforeseen way (the page then gets the cause
// instead of waiting forever, and the host goes on).
void run_and_answer(CommandContext& context, const HostCommand& command, const platform::Invocation& invocation) {
  Answer result;
  try {
    result = command.run(context, CommandArgs(invocation), invocation.responder);
  } catch (const std::exception& error) {
    result = CommandResult(std::unexpected("Command " + invocation.command + " failed: " + error.what()));
  } catch (...) {
    result = CommandResult(std::unexpected("Command " + invocation.command + " failed"));
  }
  if (!result) return;
  if (*result) {
    invocation.responder->resolve_json(std::move(**result));
  } else {
    invocation.responder->reject(std::move(result->error()));
  }
}

}  // namespace

const std::vector<HostCommand>& host_commands() {
  static const std::vector<HostCommand> all = [] {
    std::vector<HostCommand> commands;
    merge(commands, app_commands(), [](CommandContext& c) {
      return AppCommandContext{c.host, c.tray, services_of(c)};
    });
    merge(commands, managed_gateway::commands(),
          [](CommandContext& c) -> ManagedGatewayServices& { return *services_of(c).gateway; });
    merge(commands, ibkr::commands(), [](CommandContext& c) {
      CommandServices& services = services_of(c);
      return ibkr::CommandContext{*services.ibkr, services.run_blocking};
    });
    merge(commands, longbridge::commands(), [](CommandContext& c) {
      CommandServices& services = services_of(c);
      return longbridge::CommandContext{*services.longbridge, services.run_blocking};
    });
    return commands;
  }();
  return all;
}

CommandServices& process_command_services() {
  static CommandServices services = [] {
    CommandServices defaults;
    defaults.app_data_dir = [] { return platform::app_data_dir(); };
    defaults.private_store = &private_file_store();
    defaults.ibkr = &ibkr::ibkr_services();
    defaults.longbridge = &longbridge::longbridge_services();
    defaults.gateway = &managed_gateway::managed_gateway_services();
    defaults.web = build_web_page_settings();
    defaults.open_url = [](const std::string& url) { return platform::open_url_with_system_opener(url); };
    defaults.run_blocking = [](std::function<void()> work) { AsyncRuntime::shared().spawn_blocking(std::move(work)); };
    defaults.handover = &process_page_handover();
    return defaults;
  }();
  return services;
}

std::string command_not_found(std::string_view name) { return "Command " + base::bounded_quote(name) + " not found"; }

bool explicit_quit_confirmed() { return explicit_quit_flag.load(std::memory_order_seq_cst); }

void mark_explicit_quit() { explicit_quit_flag.store(true, std::memory_order_seq_cst); }

void confirm_explicit_quit(HostApp& host) {
  // The managed gateway's stop marker comes first, so that its watchdog stands down before the
  // program's lock file is released.
  managed_gateway::mark_desktop_stopped();
  mark_explicit_quit();
  if (!host.request_exit(0)) std::_Exit(0);
}

bool is_execution_command(std::string_view name) { return name == "ibkr_execute_plan" || name == "longbridge_execute_plan"; }

bool invoke_handler(CommandContext& context, platform::Invocation invocation) {
  const HostCommand* command = find_command(invocation.command);
  if (command == nullptr) return false;
  if (is_execution_command(command->name)) {
    // Only a page that is still there can follow an execution, and the next page learns whether its
    // batch was received from what is recorded here: an execution whose page is already gone is
    // never started, and every other one is recorded before anything of it can reach the broker.
    if (invocation.responder && invocation.responder->caller_gone()) {
      spdlog::warn("An execution ({}) was not started: the page that asked for it is gone",
                   command->name);
      invocation.responder->reject(std::string(kExecutionOfGonePage));
      return true;
    }
    if (auto intent_id = execution_intent_id(invocation.args)) {
      if (PageHandover* handover = services_of(context).handover) handover->execution_received(*intent_id);
    }
  }
  if (command->runs == Runs::Ui) {
    run_and_answer(context, *command, invocation);
    return true;
  }
  auto task = [&context, command, invocation = std::move(invocation)]() mutable {
    run_and_answer(context, *command, invocation);
  };
  if (context.spawn) {
    context.spawn(std::move(task));
  } else {
    AsyncRuntime::shared().spawn(std::move(task));
  }
  return true;
}

}  // namespace kestrova::app
