/*
 * Maps four page command names to calls on the gateway services and turns each outcome into an
 * answer. Arguments are read by the table's argument readers before a handler gets them; the
 * handler makes the service call and passes the report through one shared helper, which either
 * serializes it or hands on the error.
 */
#include "managed_gateway/commands.h"

#include "app/records/gateway_records.h"

namespace kestrova::managed_gateway {
namespace {

using app::Answer;
using app::CommandResult;
using app::ManagedGatewayServices;
using app::Responder;
using app::Runs;

// Moves the error text out unchanged, so the page sees the service's own error word.
CommandResult report_or_error(std::expected<records::ManagedGatewayReport, std::string> report) {
  if (!report) return std::unexpected(std::move(report.error()));
  return records::serialize_managed_gateway_report(*report);
}

}  // namespace

app::CommandTable<ManagedGatewayServices> commands() {
  using app::args;
  namespace arg = app::arg;
  return {
      {"managed_gateway_save", Runs::Ui,
       args(arg::record("settings", records::read_gateway_config),
            arg::optional_record("credentials", records::read_gateway_credentials)),
       [](ManagedGatewayServices& gateway, const Responder&, auto settings, auto credentials) -> Answer {
         return report_or_error(gateway.save_gateway_settings(settings, credentials));
       }},
      {"managed_gateway_start", Runs::Ui, args(),
       [](ManagedGatewayServices& gateway, const Responder&) -> Answer {
         return report_or_error(gateway.start_managed_gateway());
       }},
      {"managed_gateway_stop", Runs::Ui, args(),
       [](ManagedGatewayServices& gateway, const Responder&) -> Answer {
         return report_or_error(gateway.stop_managed_gateway());
       }},
      {"managed_gateway_status", Runs::Ui, args(),
       [](ManagedGatewayServices& gateway, const Responder&) -> Answer {
         auto folder = gateway.gateway_runtime_dir();
         // Only the status command needs the folder itself; without one it answers with this fixed
         // word and reads nothing.
         if (!folder) return CommandResult(std::unexpected(std::string("gateway_manager_unavailable")));
         return report_or_error(gateway.read_gateway_status(*folder));
       }},
  };
}

}  // namespace kestrova::managed_gateway
