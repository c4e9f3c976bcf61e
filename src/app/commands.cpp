#include "app/commands.h"

#include <atomic>
#include <optional>

#include "app/command_args.h"
#include "app/records/audit_snapshot.h"
#include "app/records/execution_request.h"
#include "app/records/gateway_records.h"
#include "app/records/reconciliation_request.h"
#include "app/runtime.h"
#include "app/stores/audit_snapshot_file.h"
#include "app/workers/broker_commands.h"
#include "managed_gateway/early.h"
#include "platform/paths.h"
#include "platform/url_opener.h"

namespace kestrova::app {
namespace {

// A command's result as JSON text, so that the writers' key order and number forms reach the page.
using Result = std::expected<std::string, std::string>;
const std::string kNull = "null";
using Responder = std::shared_ptr<platform::Responder>;

std::atomic<bool> explicit_quit_flag{false};

void answer(platform::Responder& responder, Result result) {
  if (result) {
    responder.resolve_json(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

Result null_or_error(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return kNull;
}

Result json_or_error(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

Result report_or_error(std::expected<records::ManagedGatewayReport, std::string> report) {
  if (!report) return std::unexpected(std::move(report.error()));
  return records::serialize_managed_gateway_report(*report);
}

// Runs a body that may block (a browser hand-over, Longbridge work) on the blocking pool and
// answers from there.
template <typename Body>
void answer_blocking(CommandServices& services, Responder responder, Body body) {
  services.run_blocking([responder = std::move(responder), body = std::move(body)]() mutable {
    Result result;
    try {
      result = body();
    } catch (const std::exception& error) {
      result = std::unexpected(std::string(error.what()));
    } catch (...) {
      result = std::unexpected(std::string("the command stopped on an unknown error"));
    }
    answer(*responder, std::move(result));
  });
}

#define BIND(variable, expression)                                      \
  auto variable = (expression);                                        \
  if (!variable) return Result(std::unexpected(std::move(variable.error())))

// Each command binds its arguments in the order of the command table and runs its body. None
// means that the body answers by itself, later.
std::optional<Result> run_command(CommandContext& context, const platform::Invocation& invocation) {
  CommandServices& services = context.services ? *context.services : process_command_services();
  const CommandArgs args(invocation);
  const std::string_view name = invocation.command;
  const Responder& responder = invocation.responder;

  if (name == "update_background_status") {
    BIND(status, args.text("status"));
    if (auto updated = context.tray.update_background_status(*status); !updated) return std::unexpected(updated.error());
    return kNull;
  }
  if (name == "confirm_explicit_quit") {
    confirm_explicit_quit(context.host);
    return kNull;
  }
  if (name == "write_execution_audit_snapshot") {
    BIND(snapshot, args.record("snapshot", records::read_execution_audit_snapshot));
    return null_or_error(write_execution_audit_snapshot(services.app_data_dir, *snapshot));
  }
  if (name == "save_desktop_session" || name == "load_desktop_session" || name == "clear_desktop_session") {
    DesktopSessionStore sessions(*services.private_store, services.app_data_dir);
    if (name == "save_desktop_session") {
      BIND(session, args.text("session"));
      return null_or_error(sessions.save(*session));
    }
    if (name == "load_desktop_session") {
      auto loaded = sessions.load();
      if (!loaded) return std::unexpected(loaded.error());
      return *loaded ? Json(**loaded).dump(-1, ' ', false, Json::error_handler_t::replace) : kNull;
    }
    return null_or_error(sessions.clear());
  }
  if (name == "managed_gateway_save") {
    BIND(settings, args.record("settings", records::read_gateway_config));
    BIND(credentials, args.optional_record("credentials", records::read_gateway_credentials));
    return report_or_error(services.gateway->save_gateway_settings(*settings, *credentials));
  }
  if (name == "managed_gateway_start") return report_or_error(services.gateway->start_managed_gateway());
  if (name == "managed_gateway_stop") return report_or_error(services.gateway->stop_managed_gateway());
  if (name == "managed_gateway_status") {
    auto folder = services.gateway->gateway_runtime_dir();
    if (!folder) return std::unexpected(std::string("gateway_manager_unavailable"));
    return report_or_error(services.gateway->read_gateway_status(*folder));
  }
  if (name == "open_ibkr_gateway_download") {
    answer_blocking(services, responder, [&services]() -> Result {
      return null_or_error(open_ibkr_gateway_download(services.web, services.open_url));
    });
    return std::nullopt;
  }
  if (name == "open_desktop_auth_url") {
    BIND(url, args.text("url"));
    answer_blocking(services, responder, [&services, url = std::move(*url)]() -> Result {
      return null_or_error(open_desktop_auth_url(url, services.web, services.open_url));
    });
    return std::nullopt;
  }
  if (name == "ibkr_read_snapshot") {
    BIND(host, args.text("host"));
    BIND(port, args.u16("port"));
    BIND(client_id, args.i32("clientId"));
    BIND(account, args.optional_text("account"));
    BIND(symbols, args.text_list("quoteSymbols"));
    ibkr_read_snapshot_body(*services.ibkr, services.run_blocking, responder, std::move(*host), *port, *client_id,
                            std::move(*account), std::move(*symbols));
    return std::nullopt;
  }
  if (name == "ibkr_execute_plan" || name == "longbridge_execute_plan") {
    BIND(request, args.record("request", records::read_ibkr_execution_request));
    BIND(progress, args.channel("onProgress"));
    if (name == "ibkr_execute_plan") {
      ibkr_execute_plan_body(*services.ibkr, services.run_blocking, responder, std::move(*request), std::move(*progress));
    } else {
      answer_blocking(services, responder,
                      [&services, request = std::move(*request), progress = std::move(*progress)]() -> Result {
                        return json_or_error(longbridge_execute_plan_body(*services.longbridge, request, progress));
                      });
    }
    return std::nullopt;
  }
  if (name == "ibkr_reconcile_orders") {
    BIND(request, args.record("request", records::read_ibkr_order_reconciliation_request));
    ibkr_reconcile_orders_body(*services.ibkr, services.run_blocking, responder, std::move(*request));
    return std::nullopt;
  }
  if (name == "longbridge_reconcile_orders") {
    BIND(request, args.record("request", records::read_longbridge_order_reconciliation_request));
    answer_blocking(services, responder, [&services, request = std::move(*request)]() -> Result {
      return json_or_error(longbridge_reconcile_orders_body(*services.longbridge, request));
    });
    return std::nullopt;
  }
  if (name == "longbridge_connect" || name == "longbridge_read_snapshot") {
    BIND(symbols, args.text_list("quoteSymbols"));
    const bool connect = name == "longbridge_connect";
    answer_blocking(services, responder, [&services, connect, symbols = std::move(*symbols)]() -> Result {
      return json_or_error(connect ? longbridge_connect_body(*services.longbridge, symbols)
                                   : longbridge_read_snapshot_body(*services.longbridge, symbols));
    });
    return std::nullopt;
  }
  if (name == "longbridge_disconnect" || name == "longbridge_forget_authorization") {
    const bool forget = name == "longbridge_forget_authorization";
    answer_blocking(services, responder, [&services, forget]() -> Result {
      return null_or_error(forget ? longbridge_forget_authorization_body(*services.longbridge)
                                  : longbridge_disconnect_body(*services.longbridge));
    });
    return std::nullopt;
  }
  return std::unexpected(command_not_found(name));
}

#undef BIND

// Answers exactly once, also when a body fails in an unforeseen way (the page then gets the cause
// instead of waiting forever, and the host goes on).
void run_and_answer(CommandContext& context, const platform::Invocation& invocation) {
  std::optional<Result> result;
  try {
    result = run_command(context, invocation);
  } catch (const std::exception& error) {
    result = Result(std::unexpected("Command " + invocation.command + " failed: " + error.what()));
  } catch (...) {
    result = Result(std::unexpected("Command " + invocation.command + " failed"));
  }
  if (result) answer(*invocation.responder, std::move(*result));
}

}  // namespace

CommandServices& process_command_services() {
  static CommandServices services = [] {
    CommandServices defaults;
    defaults.app_data_dir = [] { return platform::app_data_dir(); };
    defaults.private_store = &private_file_store();
    defaults.ibkr = &unavailable_ibkr_services();
    defaults.longbridge = &unavailable_longbridge_services();
    defaults.gateway = &unavailable_gateway_services();
    defaults.web = build_web_page_settings();
    defaults.open_url = [](const std::string& url) { return platform::open_url_with_system_opener(url); };
    defaults.run_blocking = [](std::function<void()> work) { AsyncRuntime::shared().spawn_blocking(std::move(work)); };
    return defaults;
  }();
  return services;
}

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
  if (command->runs == Runs::Ui) {
    run_and_answer(context, invocation);
    return true;
  }
  auto task = [&context, invocation = std::move(invocation)]() mutable { run_and_answer(context, invocation); };
  if (context.spawn) {
    context.spawn(std::move(task));
  } else {
    AsyncRuntime::shared().spawn(std::move(task));
  }
  return true;
}

}  // namespace kestrova::app
