/*
 * Turns calls on the two broker services into one JSON text or one error text. The three IBKR
 * bodies pack their arguments into a job for answer_from_blocking_pool and return without a
 * result, since the job answers the responder itself. The Longbridge bodies run on the calling
 * thread and hand their result back. Connecting and reading a snapshot both go through
 * configuration, held session and token refresh, in that order, before read_snapshot_with, and
 * keep the operation lock until the JSON is built.
 */
#include "app/workers/broker_commands.h"

#include <mutex>

namespace kestrova::app {

void ibkr_read_snapshot_body(IbkrServices& ibkr, const BlockingRunner& run_blocking,
                             std::shared_ptr<platform::Responder> responder, std::string host, std::uint16_t port,
                             std::int32_t client_id, std::optional<std::string> account,
                             std::vector<std::string> quote_symbols) {
  // The job may run after this call has returned, so the arguments are moved into the closure.
  // Only ibkr is held by reference and must outlive the job. The runner takes a std::function, so
  // whatever is captured must also be copyable.
  answer_from_blocking_pool(
      run_blocking, std::move(responder), "IBKR worker failed: ",
      [&ibkr, host = std::move(host), port, client_id, account = std::move(account),
       quote_symbols = std::move(quote_symbols)] {
        return ibkr.ibkr_snapshot_worker(host, port, client_id, account, quote_symbols);
      },
      records::serialize_ibkr_snapshot);
}

void ibkr_execute_plan_body(IbkrServices& ibkr, const BlockingRunner& run_blocking,
                            std::shared_ptr<platform::Responder> responder, records::IbkrExecutionRequest request,
                            ProgressChannel progress) {
  // The progress channel travels inside the job, so it lasts as long as the worker that reports
  // through it.
  answer_from_blocking_pool(
      run_blocking, std::move(responder), "IBKR execution worker failed: ",
      [&ibkr, request = std::move(request), progress = std::move(progress)] {
        return ibkr.ibkr_execute_plan_worker(request, progress);
      },
      records::serialize_ibkr_execution_result);
}

void ibkr_reconcile_orders_body(IbkrServices& ibkr, const BlockingRunner& run_blocking,
                                std::shared_ptr<platform::Responder> responder,
                                records::IbkrOrderReconciliationRequest request) {
  answer_from_blocking_pool(
      run_blocking, std::move(responder), "IBKR reconciliation worker failed: ",
      [&ibkr, request = std::move(request)] { return ibkr.ibkr_reconcile_worker(request); },
      records::serialize_ibkr_evidence_list);
}

namespace {

// Reads the account with a session that is fresh, after the lock and the configuration.
std::expected<std::string, std::string> read_snapshot_with(LongbridgeServices& longbridge,
                                                           const LongbridgeOAuthConfig& config,
                                                           const LongbridgeSession& session,
                                                           const std::vector<std::string>& quote_symbols) {
  // Both callers pass their symbols as received; they are normalized here, so the two routes ask
  // for quotes in the same form.
  auto snapshot = longbridge.read_account_snapshot(config, session, normalize_quote_symbols(quote_symbols));
  if (!snapshot) return std::unexpected(snapshot.error());
  return records::serialize_longbridge_snapshot(*snapshot);
}

}  // namespace

std::expected<std::string, std::string> longbridge_connect_body(LongbridgeServices& longbridge,
                                                                const std::vector<std::string>& quote_symbols) {
  // Held until return, sign-in included: a body that needs this lock waits while
  // authorize_loopback runs.
  std::lock_guard guard(longbridge.operation_lock());
  auto config = longbridge.build_oauth_config();
  if (!config) return std::unexpected(config.error());
  auto held = longbridge.read_session();
  if (!held) return std::unexpected(held.error());
  std::optional<LongbridgeSession> session;
  // Two layers: held itself fails when the session cannot be read, while an empty *held means that
  // there is none and leads straight to the sign-in below.
  if (*held) {
    auto refreshed = longbridge.refresh_token(*config, **held);
    if (refreshed) {
      session = std::move(*refreshed);
    } else if (requires_longbridge_reauthorization(refreshed.error())) {
      // The refused session is cleared before the new sign-in. If clearing fails, the connect
      // stops here with a fixed text, and the cause is not passed on.
      if (auto cleared = longbridge.clear_session(); !cleared)
        return std::unexpected(std::string("Longbridge in-memory session is unavailable"));
    } else {
      // Other refresh failures end the connect without clearing the session here, so a later
      // attempt can try it again.
      return std::unexpected(refreshed.error());
    }
  }
  // Reached with no session in two cases: none was held, or the held one was just cleared.
  if (!session) {
    auto signed_in = longbridge.authorize_loopback(*config);
    if (!signed_in) return std::unexpected(signed_in.error());
    session = std::move(*signed_in);
  }
  return read_snapshot_with(longbridge, *config, *session, quote_symbols);
}

std::expected<std::string, std::string> longbridge_read_snapshot_body(LongbridgeServices& longbridge,
                                                                      const std::vector<std::string>& quote_symbols) {
  std::lock_guard guard(longbridge.operation_lock());
  auto config = longbridge.build_oauth_config();
  if (!config) return std::unexpected(config.error());
  auto held = longbridge.read_session();
  if (!held) return std::unexpected(held.error());
  // Unlike connecting, a read does not start a sign-in; without a held session it fails before a
  // token is requested.
  if (!*held) return std::unexpected(std::string("Longbridge OAuth authorization is required"));
  auto session = longbridge.refresh_token(*config, **held);
  // A refresh error is returned as it is, even one that calls for a new authorization; only
  // connecting acts on that by clearing the session.
  if (!session) return std::unexpected(session.error());
  return read_snapshot_with(longbridge, *config, *session, quote_symbols);
}

std::expected<std::string, std::string> longbridge_execute_plan_body(LongbridgeServices& longbridge,
                                                                     const records::IbkrExecutionRequest& request,
                                                                     const ProgressChannel& progress) {
  auto result = longbridge.execute_rebalance(request, progress);
  if (!result) return std::unexpected(result.error());
  return records::serialize_longbridge_execution_result(*result);
}

std::expected<std::string, std::string> longbridge_reconcile_orders_body(
    LongbridgeServices& longbridge, const records::LongbridgeOrderReconciliationRequest& request) {
  auto evidence = longbridge.reconcile_orders(request);
  if (!evidence) return std::unexpected(evidence.error());
  return records::serialize_longbridge_evidence_list(*evidence);
}

std::expected<void, std::string> longbridge_disconnect_body(LongbridgeServices& longbridge) {
  // Waits for the operation in progress and those queued before it; the session stays held.
  std::lock_guard guard(longbridge.operation_lock());
  // Taking the lock is the whole effect; it is released on return, so an operation that asks for
  // it later can still run.
  return {};
}

std::expected<void, std::string> longbridge_forget_authorization_body(LongbridgeServices& longbridge) {
  std::lock_guard guard(longbridge.operation_lock());
  // Under the lock, so the session is not cleared in the middle of a connect or a snapshot read.
  if (auto cleared = longbridge.clear_session(); !cleared)
    return std::unexpected(std::string("Longbridge in-memory session is unavailable"));
  return {};
}

}  // namespace kestrova::app
