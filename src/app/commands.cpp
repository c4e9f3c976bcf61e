#include "commands.h"

#include <atomic>

#include "command_args.h"
#include "managed_gateway/early.h"
#include "runtime.h"

namespace kestrova::app {
namespace {

using Result = std::expected<Json, std::string>;

std::atomic<bool> explicit_quit_flag{false};

std::string not_available(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this build";
}

// Shape check of a record argument whose reader lives with its command body: the page sends records
// as objects (keyed) or arrays (positional).
auto record_shape(std::string_view record_name) {
  return [name = std::string(record_name)](const Json& value) -> Read<Json> {
    if (!value.is_object() && !value.is_array()) return std::unexpected(json_read::invalid_type(value, "struct " + name));
    return value;
  };
}

void answer(platform::Responder& responder, Result result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

// Each command binds its arguments in the order of the command table and runs its body.
Result run_command(CommandContext& context, const platform::Invocation& invocation) {
  const CommandArgs args(invocation);
  const std::string_view name = invocation.command;

  if (name == "update_background_status") {
    auto status = args.text("status");
    if (!status) return std::unexpected(status.error());
    if (auto updated = context.tray.update_background_status(*status); !updated) return std::unexpected(updated.error());
    return Json(nullptr);
  }
  if (name == "confirm_explicit_quit") {
    confirm_explicit_quit(context.host);
    return Json(nullptr);
  }
  if (name == "write_execution_audit_snapshot") {
    auto snapshot = args.record("snapshot", record_shape("ExecutionAuditSnapshot"));
    if (!snapshot) return std::unexpected(snapshot.error());
    return std::unexpected(not_available(name));
  }
  if (name == "save_desktop_session") {
    auto session = args.text("session");
    if (!session) return std::unexpected(session.error());
    return std::unexpected(not_available(name));
  }
  if (name == "managed_gateway_save") {
    auto settings = args.record("settings", record_shape("Config"));
    if (!settings) return std::unexpected(settings.error());
    auto credentials = args.optional_record("credentials", record_shape("Credentials"));
    if (!credentials) return std::unexpected(credentials.error());
    return std::unexpected(not_available(name));
  }
  if (name == "open_desktop_auth_url") {
    auto url = args.text("url");
    if (!url) return std::unexpected(url.error());
    return std::unexpected(not_available(name));
  }
  if (name == "ibkr_read_snapshot") {
    auto host = args.text("host");
    if (!host) return std::unexpected(host.error());
    auto port = args.u16("port");
    if (!port) return std::unexpected(port.error());
    auto client_id = args.i32("clientId");
    if (!client_id) return std::unexpected(client_id.error());
    auto account = args.optional_text("account");
    if (!account) return std::unexpected(account.error());
    auto symbols = args.text_list("quoteSymbols");
    if (!symbols) return std::unexpected(symbols.error());
    return std::unexpected(not_available(name));
  }
  if (name == "ibkr_execute_plan" || name == "longbridge_execute_plan") {
    auto request = args.record("request", record_shape("IbkrExecutionRequest"));
    if (!request) return std::unexpected(request.error());
    auto progress = args.channel("onProgress");
    if (!progress) return std::unexpected(progress.error());
    return std::unexpected(not_available(name));
  }
  if (name == "ibkr_reconcile_orders") {
    auto request = args.record("request", record_shape("IbkrOrderReconciliationRequest"));
    if (!request) return std::unexpected(request.error());
    return std::unexpected(not_available(name));
  }
  if (name == "longbridge_reconcile_orders") {
    auto request = args.record("request", record_shape("LongbridgeOrderReconciliationRequest"));
    if (!request) return std::unexpected(request.error());
    return std::unexpected(not_available(name));
  }
  if (name == "longbridge_connect" || name == "longbridge_read_snapshot") {
    auto symbols = args.text_list("quoteSymbols");
    if (!symbols) return std::unexpected(symbols.error());
    return std::unexpected(not_available(name));
  }
  // Commands without arguments whose bodies are not part of this build.
  return std::unexpected(not_available(name));
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool explicit_quit_confirmed() { return explicit_quit_flag.load(std::memory_order_seq_cst); }

void mark_explicit_quit() { explicit_quit_flag.store(true, std::memory_order_seq_cst); }

void confirm_explicit_quit(HostApp& host) {
  // The managed gateway's stop marker comes first, so that its watchdog stands down before the
  // program's lock file is released.
  managed_gateway::mark_desktop_stopped();
  mark_explicit_quit();
  if (!host.request_exit(0)) std::_Exit(0);
}

bool invoke_handler(CommandContext& context, platform::Invocation invocation) {
  const CommandInfo* command = nullptr;
  for (const auto& candidate : kCommands)
    if (candidate.name == invocation.command) command = &candidate;
  if (command == nullptr) return false;
  if (command->runs == Runs::kUi) {
    answer(*invocation.responder, run_command(context, invocation));
    return true;
  }
  auto task = [&context, invocation = std::move(invocation)]() mutable {
    answer(*invocation.responder, run_command(context, invocation));
  };
  if (context.spawn) {
    context.spawn(std::move(task));
  } else {
    AsyncRuntime::shared().spawn(std::move(task));
  }
  return true;
}

}  // namespace kestrova::app
