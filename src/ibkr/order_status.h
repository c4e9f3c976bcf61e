#pragma once
// The order status texts the page follows for both brokers: the nine TWS API order states plus
// "PartiallyFilled" and "Unknown", which are terminal, and the Longbridge translation into them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/records/snapshot_records.h"

namespace kestrova::ibkr {

// "ApiCancelled", "Cancelled", "Filled", "Inactive".
bool is_terminal_status_text(std::string_view status);

// A Longbridge order status name as a common status text, by exact comparison of the whole name;
// every name outside the table (an empty one too) is "Submitted".
std::string map_order_status(std::string_view longbridge_status);

// A Longbridge order as the integration reads it, as far as the open-order list needs.
struct LongbridgeOrderRecord {
  std::string orderId;
  std::string symbol;
  std::string side;
  double quantity = 0;
  double limitPrice = 0;
  std::string status;  // the Longbridge status name
};

// The orders that are not finished ("FilledStatus", "ExpiredStatus", "RejectedStatus",
// "CanceledStatus", "PartialWithdrawal"), in their order, with their status mapped.
std::vector<records::LongbridgeOpenOrder> longbridge_open_orders(const std::vector<LongbridgeOrderRecord>& orders);

// Each pair as first + ": " + second.
std::vector<std::string> join_issue_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kestrova::ibkr
