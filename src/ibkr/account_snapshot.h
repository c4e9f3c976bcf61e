#pragma once
// The answer to `ibkr_read_snapshot`: one fresh BrokerSnapshot of an IBKR account, read over its
// own TWS API connection under the process-wide operation lock, retried once on a new connection.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/records/snapshot_records.h"

namespace kestrova::ibkr {

struct SnapshotRequest {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t clientId = 0;
  std::optional<std::string> account;
  std::vector<std::string> quoteSymbols;
  // The page that asked is gone (app::Abandoned): the read stops waiting for the lock, makes no
  // second attempt and ends at its next step. Empty: never.
  std::function<bool()> abandoned;
};

// While the managed gateway is configured read-only and desired running, only 127.0.0.1 on the
// mode's port with a verified read-only, ready API session passes. Errors:
// "gateway_manager_unavailable", "Managed Gateway is not ready for a verified read-only connection".
std::expected<void, std::string> check_managed_gateway_gate(const std::string& host, std::uint16_t port);

// The gate, the operation lock, one attempt and on its failure a second one 1 s later, then 1 s
// before the lock is released (whose release pauses 1 s more).
std::expected<records::IbkrSnapshot, std::string> ibkr_snapshot_worker(const SnapshotRequest& request);

// One attempt: connects, reads and closes the connection on every path.
std::expected<records::IbkrSnapshot, std::string> read_ibkr_snapshot(const SnapshotRequest& request);

}  // namespace kestrova::ibkr
