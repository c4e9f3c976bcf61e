/*
 * Carries the host's Longbridge commands to the coroutines and session functions that do the work.
 * An operation that goes to the network first takes its HTTP access (and, for snapshots and
 * rebalancing, its quote access) under a short settings lock, then runs its coroutine to the end
 * on the calling thread with that lock released. A separate operation lock, held by the one
 * integration object, puts whole operations in turn. The install functions and the test hooks
 * change only the settings, so they need no operation lock.
 */
#include "longbridge/services.h"

#include <mutex>


#include "async/run.h"
#include "ibkr/execution_settings.h"
#include "longbridge/config.h"
#include "longbridge/quote_context_connector.h"
#include "longbridge/rebalance.h"
#include "longbridge/reconciliation.h"
#include "longbridge/snapshots.h"
#include "longbridge/session.h"
#include "longbridge/test_hooks.h"
#include "longbridge/token_requests.h"
#include "platform/url_opener.h"

namespace kestrova::longbridge {
namespace {

// Guards the factory, the connector and, in test builds, the sign-in overrides. It is held just
// long enough to read or replace them, not while a request runs.
std::mutex settings_mutex;
HttpClientFactory http_client_factory = verified_https_clients();
std::shared_ptr<QuoteConnector> quote_connector = program_quote_connector();
#ifdef KESTROVA_TEST_OVERRIDES
std::optional<test_hooks::SignInOverrides> sign_in_overrides;
#endif

HttpAccess http_access() {
  std::lock_guard lock(settings_mutex);
  return HttpAccess{http_client_factory, &async::steady_clock()};
}

// Both accesses are read under one lock, so an install cannot fall between them. Calling
// http_access() with the lock held would lock the same non-recursive mutex twice.
BrokerAccess broker_access() {
  std::lock_guard lock(settings_mutex);
  return BrokerAccess{HttpAccess{http_client_factory, &async::steady_clock()},
                      QuoteAccess{quote_connector, &async::steady_clock()}};
}

SignInSettings sign_in_settings() {
  SignInSettings settings;
  settings.open_url = [](const std::string& url) { return platform::open_url_with_system_opener(url); };
#ifdef KESTROVA_TEST_OVERRIDES
  // Held until the settings are returned, so a test cannot change the overrides halfway through.
  std::lock_guard lock(settings_mutex);
  if (sign_in_overrides) {
    const test_hooks::SignInOverrides overrides = *sign_in_overrides;
    if (!overrides.opener_program.empty()) {
      // The program name is captured by value because the opener is called after this function's
      // copy of the overrides is gone.
      settings.open_url = [program = overrides.opener_program](const std::string& url) {
        return platform::open_url_with_system_opener(url, std::chrono::seconds(10), program);
      };
    }
    // Applied after the opener program, so when a test sets both, this function wins. The port and
    // the wait are taken from the overrides whenever overrides are set at all; the limit for each
    // connection keeps its default.
    if (overrides.open_url) settings.open_url = overrides.open_url;
    settings.callback_port = overrides.callback_port;
    settings.wait = overrides.wait;
  }
#endif
  return settings;
}

class LongbridgeIntegration final : public app::LongbridgeServices {
 public:
  app::FifoLock& operation_lock() override { return lock_; }

  std::expected<app::LongbridgeOAuthConfig, std::string> build_oauth_config() override {
    return build_longbridge_auth_config();
  }
  std::expected<std::optional<app::LongbridgeSession>, std::string> read_session() override {
    return read_longbridge_session();
  }
  std::expected<void, std::string> clear_session() override { return clear_longbridge_session(); }

  std::expected<app::LongbridgeSession, std::string> refresh_token(const app::LongbridgeOAuthConfig& config,
                                                                   const app::LongbridgeSession& session) override {
    // The account snapshot that follows: a failed renewal keeps the held token while it lasts the snapshot.
    auto kept = async::run_to_end(keep_longbridge_session(http_access(), config, session, kSnapshotBound));
    if (!kept) return std::unexpected(kept.error());
    return std::move(kept->session);
  }

  std::expected<app::LongbridgeSession, std::string> authorize_loopback(const app::LongbridgeOAuthConfig& config) override {
    const HttpAccess access = http_access();
    const SignInSettings settings = sign_in_settings();
    return async::run_to_end(authorize_longbridge_loopback(access, settings, config));
  }

  // Called with the operation lock held.
  std::expected<records::LongbridgeSnapshot, std::string> read_account_snapshot(
      const app::LongbridgeOAuthConfig& config, const app::LongbridgeSession& session,
      const std::vector<std::string>& symbols) override {
    const BrokerAccess access = broker_access();
    return async::run_to_end(read_longbridge_account_snapshot(access, config, session, symbols));
  }
  std::expected<records::LongbridgeExecutionResult, std::string> execute_rebalance(
      const records::IbkrExecutionRequest& request, const app::ProgressChannel& progress) override {
    // Takes the operation lock itself, unlike read_account_snapshot, whose caller brings it. The
    // access is read only once the lock is held, so a request that waited its turn uses the
    // settings in force when it starts.
    std::lock_guard guard(lock_);
    const BrokerAccess access = broker_access();
    return async::run_to_end(execute_longbridge_rebalance(access, ibkr::execution_trusted_keys(), request, progress));
  }
  std::expected<std::vector<records::LongbridgeReconciliationEvidence>, std::string> reconcile_orders(
      const records::LongbridgeOrderReconciliationRequest& request, const app::Abandoned& abandoned) override {
    // The wait for the lock can end without it when the request is abandoned; then nothing is sent
    // to the broker.
    if (!lock_.lock_unless(abandoned)) return std::unexpected(std::string(app::kReadOfGonePage));
    // Adopts the lock taken just above, so it is released on return and also when the
    // reconciliation throws.
    std::lock_guard guard(lock_, std::adopt_lock);
    const HttpAccess access = http_access();
    return async::run_to_end(reconcile_longbridge_orders(access, request));
  }

 private:
  app::FifoLock lock_;
};

}  // namespace

app::LongbridgeServices& longbridge_services() {
  // Built on the first call and shared by all callers. One instance means one operation lock for
  // the whole process.
  static LongbridgeIntegration integration;
  return integration;
}

void install_longbridge_http_client(HttpClientFactory factory) {
  std::lock_guard lock(settings_mutex);
  http_client_factory = std::move(factory);
}

void install_longbridge_quote_connector(std::shared_ptr<QuoteConnector> connector) {
  std::lock_guard lock(settings_mutex);
  quote_connector = std::move(connector);
}

#ifdef KESTROVA_TEST_OVERRIDES
void test_hooks::set_sign_in_overrides(const SignInOverrides& overrides) {
  std::lock_guard lock(settings_mutex);
  sign_in_overrides = overrides;
}

void test_hooks::restore_sign_in() {
  std::lock_guard lock(settings_mutex);
  sign_in_overrides.reset();
}
#endif

}  // namespace kestrova::longbridge
