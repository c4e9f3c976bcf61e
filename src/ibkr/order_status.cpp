/*
 * Translates Longbridge order status names through a fixed table, and uses that translation to
 * build the list of orders still working from the raw records. The functions keep no state; text
 * that is not recognised is treated as a live order, not as an error.
 */
#include "ibkr/order_status.h"

#include <array>

namespace kestrova::ibkr {

bool is_terminal_status_text(std::string_view status) {
  // The comparison is exact. Run::record counts at least the full requested quantity of a child as
  // committed unless its text is one of these four.
  return status == "ApiCancelled" || status == "Cancelled" || status == "Filled" || status == "Inactive";
}

std::string map_order_status(std::string_view longbridge_status) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable{{
      {"FilledStatus", "Filled"},
      {"PartialFilledStatus", "PartiallyFilled"},
      {"WaitToCancel", "PendingCancel"},
      {"PendingCancelStatus", "PendingCancel"},
      {"RejectedStatus", "Inactive"},
      {"CanceledStatus", "Cancelled"},
      {"ExpiredStatus", "Cancelled"},
      {"PartialWithdrawal", "Cancelled"},
  }};
  for (const auto& [name, text] : kTable)
    if (name == longbridge_status) return std::string(text);
  return "Submitted";
}

std::vector<records::LongbridgeOpenOrder> longbridge_open_orders(const std::vector<LongbridgeOrderRecord>& orders) {
  std::vector<records::LongbridgeOpenOrder> open;
  for (const auto& order : orders) {
    const auto& status = order.status;
    // These five names are the table rows that map to a terminal text, so a change to either list
    // must be matched in the other. A name the table lacks stays in the list as "Submitted".
    if (status == "FilledStatus" || status == "ExpiredStatus" || status == "RejectedStatus" ||
        status == "CanceledStatus" || status == "PartialWithdrawal")
      continue;
    open.push_back({order.orderId, order.symbol, order.side, order.quantity, order.limitPrice,
                    map_order_status(order.status)});
  }
  return open;
}

std::vector<std::string> join_issue_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> joined;
  joined.reserve(pairs.size());
  for (const auto& [first, second] : pairs) joined.push_back(first + ": " + second);
  return joined;
}

}  // namespace kestrova::ibkr
