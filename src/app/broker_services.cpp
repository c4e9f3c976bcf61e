#include "app/broker_services.h"

#include <algorithm>

#include "app/unicode.h"

namespace kestrova::app {
namespace {

constexpr const char* kIbkrUnavailable = "IBKR broker support is not available in this build";
constexpr const char* kLongbridgeUnavailable = "Longbridge broker support is not available in this build";

// Holds no state, so several pool threads may call it at once. The arguments are not looked at: an
// invalid request gets the same text as a valid one.
class UnavailableIbkr : public IbkrServices {
 public:
  std::expected<records::IbkrSnapshot, std::string> ibkr_snapshot_worker(const std::string&, std::uint16_t, std::int32_t,
                                                                         const std::optional<std::string>&,
                                                                         const std::vector<std::string>&,
                                                                         const Abandoned&) override {
    return std::unexpected(std::string(kIbkrUnavailable));
  }
  std::expected<records::IbkrExecutionResult, std::string> ibkr_execute_plan_worker(const records::IbkrExecutionRequest&,
                                                                                    const ProgressChannel&) override {
    return std::unexpected(std::string(kIbkrUnavailable));
  }
  std::expected<std::vector<records::IbkrReconciliationEvidence>, std::string> ibkr_reconcile_worker(
      const records::IbkrOrderReconciliationRequest&, const Abandoned&) override {
    return std::unexpected(std::string(kIbkrUnavailable));
  }
};

// Keeps the interface's locking rules even without a broker: execute_rebalance and
// reconcile_orders take the lock themselves, so a caller must not hold it when calling them. The
// other operations do not touch it.
class UnavailableLongbridge : public LongbridgeServices {
 public:
  FifoLock& operation_lock() override { return lock_; }
  std::expected<LongbridgeOAuthConfig, std::string> build_oauth_config() override {
    // A caller that builds its config first stops at this text and does not reach the operations
    // that take a config.
    return std::unexpected(std::string("Longbridge OAuth is not configured for this desktop build"));
  }
  std::expected<std::optional<LongbridgeSession>, std::string> read_session() override {
    // A success that holds an empty optional, meaning nobody is signed in; an error would mean
    // that the slot could not be read.
    return std::optional<LongbridgeSession>();
  }
  // Succeeds however often it is called, as this class has no session to hold.
  std::expected<void, std::string> clear_session() override { return {}; }
  std::expected<LongbridgeSession, std::string> refresh_token(const LongbridgeOAuthConfig&, const LongbridgeSession&) override {
    return std::unexpected(std::string(kLongbridgeUnavailable));
  }
  std::expected<LongbridgeSession, std::string> authorize_loopback(const LongbridgeOAuthConfig&) override {
    return std::unexpected(std::string(kLongbridgeUnavailable));
  }
  std::expected<records::LongbridgeSnapshot, std::string> read_account_snapshot(const LongbridgeOAuthConfig&,
                                                                                const LongbridgeSession&,
                                                                                const std::vector<std::string>&) override {
    return std::unexpected(std::string(kLongbridgeUnavailable));
  }
  std::expected<records::LongbridgeExecutionResult, std::string> execute_rebalance(const records::IbkrExecutionRequest&,
                                                                                   const ProgressChannel&) override {
    // Waits its turn however long that takes, because an execution has no Abandoned to end the
    // wait.
    std::lock_guard guard(lock_);
    return std::unexpected(std::string(kLongbridgeUnavailable));
  }
  std::expected<std::vector<records::LongbridgeReconciliationEvidence>, std::string> reconcile_orders(
      const records::LongbridgeOrderReconciliationRequest&, const Abandoned& abandoned) override {
    // False means the wait was given up and the lock is not held, so this must return before the
    // guard below exists.
    if (!lock_.lock_unless(abandoned)) return std::unexpected(std::string(kReadOfGonePage));
    // The lock is already held here. adopt_lock makes the guard only release it; without the tag
    // it would lock a second time.
    std::lock_guard guard(lock_, std::adopt_lock);
    return std::unexpected(std::string(kLongbridgeUnavailable));
  }

 private:
  FifoLock lock_;
};

template <typename Progress, typename Writer>
void emit(const ProgressChannel& channel, const Progress& progress, Writer writer) {
  // Leaves before the writer runs, so an execution without a channel does not pay for serialising.
  if (!channel) return;
  try {
    // The writer is called inside the try too, so that its exceptions do not unwind into the
    // execution.
    channel->send(writer(progress));
  } catch (...) {
    // A record that cannot be written or delivered is dropped; the execution goes on.
  }
}

}  // namespace

// For example, " aapl", "MSFT", "" and "AAPL " become AAPL, MSFT, AAPL after the loop, then AAPL,
// AAPL, MSFT by sorting, and AAPL, MSFT at the end.
std::vector<std::string> normalize_quote_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> normalized;
  for (const auto& symbol : symbols) {
    std::string text = upper_case_unicode(trim_unicode_whitespace(symbol));
    // Tested after trimming, so a symbol of nothing but white space is dropped as well.
    if (!text.empty()) normalized.push_back(std::move(text));
  }
  // std::unique removes only neighbouring equals, so the sort must come first. The caller's order
  // is lost.
  std::sort(normalized.begin(), normalized.end());
  normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
  return normalized;
}

void emit_child_progress(const ProgressChannel& channel, const records::IbkrExecutionProgress& progress) {
  emit(channel, progress, records::serialize_ibkr_progress);
}

void emit_longbridge_child_progress(const ProgressChannel& channel, const records::LongbridgeExecutionProgress& progress) {
  emit(channel, progress, records::serialize_longbridge_progress);
}

IbkrServices& unavailable_ibkr_services() {
  // Built on the first call, which C++ makes thread-safe, and kept until the process ends; callers
  // do not own it.
  static UnavailableIbkr services;
  return services;
}

LongbridgeServices& unavailable_longbridge_services() {
  // There must be one instance, because the operation lock is its member: a second object would
  // have its own lock and exclude nobody.
  static UnavailableLongbridge services;
  return services;
}

}  // namespace kestrova::app
