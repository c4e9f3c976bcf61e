#pragma once
// The host's side of `ibkr_reconcile_orders`: the child orders that the page has not seen to their end,
// looked up by their order references among the account's executions of the last day, its completed
// orders and its open orders, over one connection that places, changes and cancels nothing.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/records/execution_records.h"
#include "app/records/reconciliation_request.h"
#include "tws/requests/order_records.h"

namespace kestrova::ibkr {

// What the streams revealed about one child.
struct ChildEvidence {
  std::vector<std::string> kinds;  // "execution", "completed_order", "open_order", each once, in order found
  std::optional<records::Instant> completedAt;
  std::optional<std::int32_t> orderId;
  double filledQuantity = 0;
  double averageFillPrice = 0;
  std::optional<tws::OrderStatusKind> brokerStatus;
  void add_kind(const std::string& kind);
};

// Keyed by the child's order reference.
using EvidenceMap = std::map<std::string, ChildEvidence>;

// One record per target, in order.
std::vector<records::IbkrReconciliationEvidence> ibkr_reconciliation_status(
    const std::vector<records::OrderReconciliationTarget>& targets, const EvidenceMap& evidence,
    records::Instant reconciliation_time);

// A completion time as TWS writes it ("20260310-15:01:02", "20260310 10:01:02 America/New_York",
// with or without a zone name, "UTC" when none): the instant, or none when it cannot be read.
std::optional<records::Instant> parse_completion_time(const std::string& text);

// `abandoned`: the page that asked is gone (app::Abandoned): the lookup stops waiting for the lock and
// ends at its next step.
std::expected<std::vector<records::IbkrReconciliationEvidence>, std::string> ibkr_reconcile_worker(
    const records::IbkrOrderReconciliationRequest& request, const std::function<bool()>& abandoned = {});

}  // namespace kestrova::ibkr
