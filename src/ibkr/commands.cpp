#include "ibkr/commands.h"

namespace kestrova::ibkr {

app::CommandTable<CommandContext> commands() {
  using app::Answer;
  using app::args;
  using app::Responder;
  using app::Runs;
  namespace arg = app::arg;
  return {
      {"ibkr_read_snapshot", Runs::TaskBlocking,
       args(arg::text("host"), arg::u16("port"), arg::i32("clientId"), arg::optional_text("account"),
            arg::text_list("quoteSymbols")),
       [](CommandContext& c, const Responder& responder, std::string host, std::uint16_t port, std::int32_t client_id,
          std::optional<std::string> account, std::vector<std::string> quote_symbols) -> Answer {
         app::answer_from_blocking_pool(
             c.run_blocking, responder, "IBKR worker failed: ",
             [&ibkr = c.ibkr, host = std::move(host), port, client_id, account = std::move(account),
              quote_symbols = std::move(quote_symbols)] {
               return ibkr.ibkr_snapshot_worker(host, port, client_id, account, quote_symbols);
             },
             records::serialize_ibkr_snapshot);
         return app::kAnswersLater;
       }},
      {"ibkr_execute_plan", Runs::TaskBlocking,
       args(arg::record("request", records::read_ibkr_execution_request), arg::channel("onProgress")),
       [](CommandContext& c, const Responder& responder, records::IbkrExecutionRequest request,
          app::ProgressChannel progress) -> Answer {
         app::answer_from_blocking_pool(
             c.run_blocking, responder, "IBKR execution worker failed: ",
             [&ibkr = c.ibkr, request = std::move(request), progress = std::move(progress)] {
               return ibkr.ibkr_execute_plan_worker(request, progress);
             },
             records::serialize_ibkr_execution_result);
         return app::kAnswersLater;
       }},
      {"ibkr_reconcile_orders", Runs::TaskBlocking,
       args(arg::record("request", records::read_ibkr_order_reconciliation_request)),
       [](CommandContext& c, const Responder& responder, records::IbkrOrderReconciliationRequest request) -> Answer {
         app::answer_from_blocking_pool(
             c.run_blocking, responder, "IBKR reconciliation worker failed: ",
             [&ibkr = c.ibkr, request = std::move(request)] { return ibkr.ibkr_reconcile_worker(request); },
             records::serialize_ibkr_evidence_list);
         return app::kAnswersLater;
       }},
  };
}

}  // namespace kestrova::ibkr
