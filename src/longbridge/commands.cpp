/*
 * Binds the Longbridge command names to functions that block, runs them on the blocking pool and
 * turns their results into JSON text, null or an error. Connecting and reading a snapshot hold the
 * operation lock from the configuration to the finished snapshot, so no other holder of the lock
 * can change the session between its refresh and its use. Disconnecting only waits for that lock,
 * and forgetting clears the session under it. Execution and reconciliation take no lock here and
 * go straight to the service. Reads also learn whether the asking page is gone; executing and
 * forgetting do not.
 */
#include "longbridge/commands.h"

#include <mutex>

#include "longbridge/account.h"
#include "longbridge/session.h"

namespace kestrova::longbridge {

using app::LongbridgeOAuthConfig;
using app::LongbridgeServices;
using app::LongbridgeSession;
using app::ProgressChannel;

namespace {

// Reads the account with a session that is fresh, after the lock and the configuration.
std::expected<std::string, std::string> read_snapshot_with(LongbridgeServices& longbridge,
                                                           const LongbridgeOAuthConfig& config,
                                                           const LongbridgeSession& session,
                                                           const std::vector<std::string>& quote_symbols) {
  // Symbols are normalised here, so both callers pass on the same trimmed, sorted list without
  // repeats.
  auto snapshot = longbridge.read_account_snapshot(config, session, normalize_quote_symbols(quote_symbols));
  if (!snapshot) return std::unexpected(snapshot.error());
  return records::serialize_longbridge_snapshot(*snapshot);
}

// Waits for the operation lock, unless the page that asked is gone first (app::Abandoned); false then.
bool take_operation_lock(LongbridgeServices& longbridge, const app::Abandoned& abandoned) {
  // True means the lock is now held and the caller has to release it, by adopting it in a guard or
  // by unlocking it.
  return longbridge.operation_lock().lock_unless(abandoned);
}

// An empty function means nobody can report the page as gone, so it counts as still there. Calling
// it untested would throw.
bool gone(const app::Abandoned& abandoned) { return abandoned && abandoned(); }

std::unexpected<std::string> read_of_gone_page() { return std::unexpected(std::string(app::kReadOfGonePage)); }

// Ends with a usable session in one of two ways: by refreshing the held one, or by a sign-in when
// none is held or the held one needs a new authorization. Any other refresh failure is returned
// and leaves the held session alone, so a later try can use it.
std::expected<std::string, std::string> longbridge_connect_body(LongbridgeServices& longbridge,
                                                                const std::vector<std::string>& quote_symbols,
                                                                const app::Abandoned& abandoned) {
  if (!take_operation_lock(longbridge, abandoned)) return read_of_gone_page();
  // Adopts the lock taken above and releases it on each return. Locking a second time here would
  // be an error, since this thread already owns it.
  std::lock_guard guard(longbridge.operation_lock(), std::adopt_lock);
  auto config = longbridge.build_oauth_config();
  if (!config) return std::unexpected(config.error());
  // There are two layers: the outer one tells whether reading worked, the inner one whether a
  // session is held. That is why the session is reached with two stars.
  auto held = longbridge.read_session();
  if (!held) return std::unexpected(held.error());
  std::optional<LongbridgeSession> session;
  if (*held) {
    auto refreshed = longbridge.refresh_token(*config, **held);
    if (refreshed) {
      session = std::move(*refreshed);
    } else if (requires_longbridge_reauthorization(refreshed.error())) {
      // The refused session is dropped before the sign-in starts, so it is not left behind if the
      // sign-in fails. If it cannot be dropped, no sign-in is tried.
      if (auto cleared = longbridge.clear_session(); !cleared)
        return std::unexpected(std::string("Longbridge in-memory session is unavailable"));
    } else {
      return std::unexpected(refreshed.error());
    }
  }
  // Still empty when nothing was held or when the held session has just been cleared.
  if (!session) {
    // No sign-in page is opened for a page that is gone.
    if (gone(abandoned)) return read_of_gone_page();
    // The sign-in runs with the operation lock held, so other commands that need the lock wait
    // until it ends.
    auto signed_in = longbridge.authorize_loopback(*config);
    if (!signed_in) return std::unexpected(signed_in.error());
    session = std::move(*signed_in);
  }
  return read_snapshot_with(longbridge, *config, *session, quote_symbols);
}

// Never opens a sign-in. Where connecting would start one, this returns an error, and a refused
// session is not cleared here.
std::expected<std::string, std::string> longbridge_read_snapshot_body(LongbridgeServices& longbridge,
                                                                      const std::vector<std::string>& quote_symbols,
                                                                      const app::Abandoned& abandoned) {
  if (!take_operation_lock(longbridge, abandoned)) return read_of_gone_page();
  std::lock_guard guard(longbridge.operation_lock(), std::adopt_lock);
  auto config = longbridge.build_oauth_config();
  if (!config) return std::unexpected(config.error());
  auto held = longbridge.read_session();
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::unexpected(std::string("Longbridge OAuth authorization is required"));
  auto session = longbridge.refresh_token(*config, **held);
  if (!session) return std::unexpected(session.error());
  // Asked again after the refresh, because the page may have gone in the meantime; this spares the
  // snapshot requests.
  if (gone(abandoned)) return read_of_gone_page();
  return read_snapshot_with(longbridge, *config, *session, quote_symbols);
}

// Only passes the request and progress channel on and serialises the result. It has no way to hear
// that the page is gone, so closing the page does not stop it from here.
std::expected<std::string, std::string> longbridge_execute_plan_body(LongbridgeServices& longbridge,
                                                                     const records::IbkrExecutionRequest& request,
                                                                     const ProgressChannel& progress) {
  auto result = longbridge.execute_rebalance(request, progress);
  if (!result) return std::unexpected(result.error());
  return records::serialize_longbridge_execution_result(*result);
}

std::expected<std::string, std::string> longbridge_reconcile_orders_body(
    LongbridgeServices& longbridge, const records::LongbridgeOrderReconciliationRequest& request,
    const app::Abandoned& abandoned) {
  // The check for a gone page is handed to the service, since this function has no step of its own
  // at which to ask.
  auto evidence = longbridge.reconcile_orders(request, abandoned);
  if (!evidence) return std::unexpected(evidence.error());
  return records::serialize_longbridge_evidence_list(*evidence);
}

std::expected<void, std::string> longbridge_disconnect_body(LongbridgeServices& longbridge, const app::Abandoned& abandoned) {
  // Waits for the operation in progress and those queued before it; the session stays held. Nobody
  // waits for that any more once the page that asked is gone.
  if (!take_operation_lock(longbridge, abandoned)) return read_of_gone_page();
  // Having got the lock is all that was wanted, so it is given back at once. No guard is involved,
  // so this call is what balances the successful lock.
  longbridge.operation_lock().unlock();
  return {};
}

// Waits for the lock without a way out, so the session is still cleared when the page has gone in
// the meantime.
std::expected<void, std::string> longbridge_forget_authorization_body(LongbridgeServices& longbridge) {
  std::lock_guard guard(longbridge.operation_lock());
  if (auto cleared = longbridge.clear_session(); !cleared)
    return std::unexpected(std::string("Longbridge in-memory session is unavailable"));
  return {};
}

// A body's result as the command's answer: its JSON text, or null when it gives nothing.
app::CommandResult answer_of(std::expected<std::string, std::string> result) {
  // The overload is chosen by the body's result type, so a body that returns text and one that
  // returns nothing can share the same wrappers.
  return app::json_or_error(std::move(result));
}
app::CommandResult answer_of(std::expected<void, std::string> result) { return app::null_or_error(std::move(result)); }

// The handler of a command whose body, body(longbridge, argument values…), blocks its thread: it
// runs on the blocking pool and answers from there.
template <typename Body>
auto on_blocking_pool(Body body) {
  // Arguments arrive by value and are moved into the job, because this handler returns before the
  // body runs. The services are only referenced and must outlive the job. The job's copies are
  // constant, so a body takes its arguments by const reference or by value.
  return [body](CommandContext& c, const app::Responder& responder, auto... values) -> app::Answer {
    app::answer_blocking(c.run_blocking, responder,
                         [&longbridge = c.longbridge, body, ... values = std::move(values)]() -> app::CommandResult {
                           return answer_of(body(longbridge, values...));
                         });
    // Tells the caller not to expect an answer now; it comes through the responder once the body
    // is done.
    return app::kAnswersLater;
  };
}

// The same for a read: its body is also told, as its last argument, when the page that asked is gone
// (app::Abandoned). An execution is never told.
template <typename Body>
auto on_blocking_pool_read(Body body) {
  // The check for a gone page is made from the responder here, before the job is queued, so it
  // also covers the time spent waiting in the pool.
  return [body](CommandContext& c, const app::Responder& responder, auto... values) -> app::Answer {
    app::answer_blocking(c.run_blocking, responder,
                         [&longbridge = c.longbridge, body, abandoned = app::when_caller_gone(responder),
                          ... values = std::move(values)]() -> app::CommandResult {
                           // The check comes after the command's own arguments, so a body used
                           // with this wrapper must declare it as its last parameter.
                           return answer_of(body(longbridge, values..., abandoned));
                         });
    return app::kAnswersLater;
  };
}

}  // namespace

app::CommandTable<CommandContext> commands() {
  using app::args;
  using app::Runs;
  namespace arg = app::arg;
  // The arguments listed in a row must match the body's parameters after the services, in the same
  // order. The wrapper must fit too: a body that expects the check for a gone page does not
  // compile with the plain one, nor the other way round.
  return {
      {"longbridge_connect", Runs::Task, args(arg::text_list("quoteSymbols")),
       on_blocking_pool_read(longbridge_connect_body)},
      {"longbridge_disconnect", Runs::Task, args(), on_blocking_pool_read(longbridge_disconnect_body)},
      {"longbridge_read_snapshot", Runs::Task, args(arg::text_list("quoteSymbols")),
       on_blocking_pool_read(longbridge_read_snapshot_body)},
      {"longbridge_execute_plan", Runs::Task,
       args(arg::record("request", records::read_ibkr_execution_request), arg::channel("onProgress")),
       on_blocking_pool(longbridge_execute_plan_body)},
      {"longbridge_reconcile_orders", Runs::Task,
       args(arg::record("request", records::read_longbridge_order_reconciliation_request)),
       on_blocking_pool_read(longbridge_reconcile_orders_body)},
      {"longbridge_forget_authorization", Runs::Task, args(), on_blocking_pool(longbridge_forget_authorization_body)},
  };
}

}  // namespace kestrova::longbridge
