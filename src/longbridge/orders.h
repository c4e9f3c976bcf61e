#pragma once
// One broker order as the REST API describes it (numbers as decimal texts), and the two lookups: one
// order by its broker id, and today's orders in the U.S. market.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "longbridge/http.h"
#include "longbridge/reply_values.h"

namespace kestrova::longbridge {

struct LongbridgeOrder {
  std::string order_id;
  std::string symbol;  // without ".US"
  std::string side;    // "buy" or "sell"
  double quantity = 0;
  double executed_quantity = 0;
  double price = 0;
  double executed_price = 0;
  std::string status;  // the broker's name, e.g. "FilledStatus"
  std::string submitted_at;
  std::string updated_at;
  std::string remark;
  std::string msg;
};

// True for "FilledStatus", "ExpiredStatus", "RejectedStatus", "CanceledStatus" and "PartialWithdrawal".
bool is_terminal_longbridge_status(std::string_view status);

// A non-empty JSON string, unchanged; else "Longbridge order is missing {key}".
std::expected<std::string, std::string> read_longbridge_order_text(const Json& order, std::string_view key);
// An empty string, a missing key and any non-string read as 0; a text that does not read as a finite
// number is "Longbridge order has invalid {key}".
std::expected<double, std::string> read_longbridge_order_decimal(const Json& order, std::string_view key);

std::expected<LongbridgeOrder, std::string> parse_longbridge_order(const Json& order);
std::expected<LongbridgeOrder, std::string> parse_longbridge_order_detail(const Json& reply);
std::expected<std::vector<LongbridgeOrder>, std::string> parse_longbridge_order_list(const Json& reply);

// True for a non-empty text of the ASCII digits 0 to 9 only.
bool is_valid_longbridge_order_id(std::string_view order_id);

// "Longbridge order ID is invalid" (no request made), the request's texts, or the reader's.
boost::asio::awaitable<std::expected<LongbridgeOrder, std::string>> fetch_longbridge_order_detail(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session, std::string order_id);
boost::asio::awaitable<std::expected<std::vector<LongbridgeOrder>, std::string>> list_longbridge_today_orders(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session,
    std::optional<std::string> order_id);

}  // namespace kestrova::longbridge
