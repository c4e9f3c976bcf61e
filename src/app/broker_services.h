#pragma once
// What the broker commands need of the broker work: the IBKR session's three blocking workers and
// the Longbridge integration's lock, session slot and operations. The broker components implement
// these interfaces; until they are installed, every operation answers that it is not available.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/execution_records.h"
#include "app/records/execution_request.h"
#include "app/records/reconciliation_request.h"
#include "app/records/snapshot_records.h"
#include "app/workers/fifo_lock.h"
#include "platform/invocation.h"

namespace kestrova::app {

// The page's progress channel of an execution; may be null (then nothing is sent).
using ProgressChannel = std::shared_ptr<platform::ChannelSender>;

// Tells a read (an account snapshot, an order lookup) that nobody waits for its answer any more: the
// page that asked for it is gone. Such a read stops waiting for the broker's lock, so that the reads
// of the page that came back are not kept behind it, and ends at its next step if it already talks to
// the broker (a read changes nothing there). Executions are never told: they go on to their end.
// Empty: the read is never abandoned.
using Abandoned = std::function<bool()>;
// The error of a read that stopped so.
inline constexpr std::string_view kReadOfGonePage = "The read was stopped: the page that asked for it is gone";

class IbkrServices {
 public:
  virtual ~IbkrServices() = default;
  // Each blocks its thread for the whole broker work; an error is the text the page receives.
  virtual std::expected<records::IbkrSnapshot, std::string> ibkr_snapshot_worker(
      const std::string& host, std::uint16_t port, std::int32_t client_id, const std::optional<std::string>& account,
      const std::vector<std::string>& quote_symbols, const Abandoned& abandoned) = 0;
  // Sends one progress record per child-order event through `emit_child_progress` while it runs.
  virtual std::expected<records::IbkrExecutionResult, std::string> ibkr_execute_plan_worker(
      const records::IbkrExecutionRequest& request, const ProgressChannel& progress) = 0;
  virtual std::expected<std::vector<records::IbkrReconciliationEvidence>, std::string> ibkr_reconcile_worker(
      const records::IbkrOrderReconciliationRequest& request, const Abandoned& abandoned) = 0;
};

// The signed-in Longbridge user's session; in memory only.
struct LongbridgeSession {
  std::string accessToken;
  std::string refreshToken;
  std::string tokenType;
  std::string scope;
  std::string accountId;
  std::int64_t expiresAt = 0;  // Unix seconds
};

// The OAuth client settings of the build.
struct LongbridgeOAuthConfig {
  std::string clientId;
  std::string scope;
  std::string authorizeUrl;
  std::string tokenUrl;
  std::string apiBaseUrl;
};

class LongbridgeServices {
 public:
  virtual ~LongbridgeServices() = default;
  // The process-wide operation lock (first come, first served) held by every Longbridge command.
  virtual FifoLock& operation_lock() = 0;
  virtual std::expected<LongbridgeOAuthConfig, std::string> build_oauth_config() = 0;
  // The held session, none when nobody is signed in; "Longbridge in-memory session is unavailable".
  virtual std::expected<std::optional<LongbridgeSession>, std::string> read_session() = 0;
  // Empties the session slot; "Longbridge in-memory session is unavailable" when it cannot.
  virtual std::expected<void, std::string> clear_session() = 0;
  virtual std::expected<LongbridgeSession, std::string> refresh_token(const LongbridgeOAuthConfig& config,
                                                                      const LongbridgeSession& session) = 0;
  // Interactive sign-in through the browser; the new session is already stored in the slot.
  virtual std::expected<LongbridgeSession, std::string> authorize_loopback(const LongbridgeOAuthConfig& config) = 0;
  virtual std::expected<records::LongbridgeSnapshot, std::string> read_account_snapshot(
      const LongbridgeOAuthConfig& config, const LongbridgeSession& session, const std::vector<std::string>& symbols) = 0;
  // Both take the operation lock themselves for their whole run; the lookup gives up waiting for it
  // once it is abandoned.
  virtual std::expected<records::LongbridgeExecutionResult, std::string> execute_rebalance(
      const records::IbkrExecutionRequest& request, const ProgressChannel& progress) = 0;
  virtual std::expected<std::vector<records::LongbridgeReconciliationEvidence>, std::string> reconcile_orders(
      const records::LongbridgeOrderReconciliationRequest& request, const Abandoned& abandoned) = 0;
};

// Writes one progress record and hands it to the channel at once; a record that cannot be written
// or delivered is dropped and the execution goes on.
void emit_child_progress(const ProgressChannel& channel, const records::IbkrExecutionProgress& progress);
void emit_longbridge_child_progress(const ProgressChannel& channel, const records::LongbridgeExecutionProgress& progress);

// Each trimmed of Unicode white space and upper-cased (full Unicode case mapping, the same in every
// locale), empty ones dropped, then sorted by bytes with duplicates removed.
std::vector<std::string> normalize_quote_symbols(const std::vector<std::string>& symbols);

// The stand-ins used until the broker components are built in.
IbkrServices& unavailable_ibkr_services();
LongbridgeServices& unavailable_longbridge_services();

}  // namespace kestrova::app
