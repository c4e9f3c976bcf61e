#include "ibkr/commands.h"

namespace kestrova::ibkr {
namespace {

// The handler of a command whose worker, work(ibkr, argument values…), blocks its thread: it runs
// on the blocking pool and answers with the JSON that `write` makes of its result; a worker that
// ends abnormally answers `failure_prefix` and the cause.
template <typename Work, typename Write>
auto on_worker(const char* failure_prefix, Work work, Write write) {
  return
      [failure_prefix, work, write](CommandContext& c, const app::Responder& responder, auto... values) -> app::Answer {
        app::answer_from_blocking_pool(
            c.run_blocking, responder, failure_prefix,
            [&ibkr = c.ibkr, work, ... values = std::move(values)] { return work(ibkr, values...); }, write);
        return app::kAnswersLater;
      };
}

// The same for a read: its worker is also told, as its last argument, when the page that asked is
// gone (app::Abandoned). An execution is never told.
template <typename Work, typename Write>
auto on_read(const char* failure_prefix, Work work, Write write) {
  return
      [failure_prefix, work, write](CommandContext& c, const app::Responder& responder, auto... values) -> app::Answer {
        app::answer_from_blocking_pool(
            c.run_blocking, responder, failure_prefix,
            [&ibkr = c.ibkr, work, abandoned = app::when_caller_gone(responder), ... values = std::move(values)] {
              return work(ibkr, values..., abandoned);
            },
            write);
        return app::kAnswersLater;
      };
}

}  // namespace

app::CommandTable<CommandContext> commands() {
  using app::args;
  using app::IbkrServices;
  using app::Runs;
  namespace arg = app::arg;
  return {
      {"ibkr_read_snapshot", Runs::TaskBlocking,
       args(arg::text("host"), arg::u16("port"), arg::i32("clientId"), arg::optional_text("account"),
            arg::text_list("quoteSymbols")),
       on_read("IBKR worker failed: ", std::mem_fn(&IbkrServices::ibkr_snapshot_worker),
                 records::serialize_ibkr_snapshot)},
      {"ibkr_execute_plan", Runs::TaskBlocking,
       args(arg::record("request", records::read_ibkr_execution_request), arg::channel("onProgress")),
       on_worker("IBKR execution worker failed: ", std::mem_fn(&IbkrServices::ibkr_execute_plan_worker),
                 records::serialize_ibkr_execution_result)},
      {"ibkr_reconcile_orders", Runs::TaskBlocking,
       args(arg::record("request", records::read_ibkr_order_reconciliation_request)),
       on_read("IBKR reconciliation worker failed: ", std::mem_fn(&IbkrServices::ibkr_reconcile_worker),
                 records::serialize_ibkr_evidence_list)},
  };
}

}  // namespace kestrova::ibkr
