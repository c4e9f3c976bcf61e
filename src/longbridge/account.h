#pragma once
// The Longbridge account as two REST replies give it (balances in U.S. dollars and the U.S. stock
// positions), the account's fingerprint and alias made from the session's account id, and the
// symbol helpers of the snapshots.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/broker_services.h"
#include "app/records/snapshot_records.h"
#include <boost/asio/awaitable.hpp>

#include "longbridge/http.h"
#include "longbridge/reply_values.h"

namespace kestrova::longbridge {

// The six figures of the balances reply, in U.S. dollars.
struct LongbridgeBalances {
  double netAssets = 0;
  double totalCash = 0;
  double availableCash = 0;
  double buyPower = 0;
  double initMargin = 0;
  double maintenanceMargin = 0;
};

struct LongbridgeAccount {
  LongbridgeBalances balances;
  std::vector<records::LongbridgePosition> positions;  // sorted by symbol, never merged
};

// A figure given as a JSON string: "Longbridge response is missing {key}" when it is no string (or
// `object` is no object), "Longbridge response has invalid {key}" when it does not read as a finite
// number.
std::expected<double, std::string> read_longbridge_decimal_field(const Json& object, std::string_view key);

// Both replies read in the fixed order; the first failure is the result.
std::expected<LongbridgeAccount, std::string> read_longbridge_account_replies(const Json& balances, const Json& positions);

// Both replies fetched one after the other with the session's token (the balances first) and read;
// a request's own text when it fails, else the readers'.
boost::asio::awaitable<std::expected<LongbridgeAccount, std::string>> fetch_longbridge_account(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session);

// The symbols (without ".US") of the positions reply's U.S. dollar ".US" items, normalised; never fails.
std::vector<std::string> parse_longbridge_positions(const Json& positions);

// The list of quote symbols as every command normalises it (trimmed, upper-cased, sorted, once each).
using app::normalize_quote_symbols;

// Quantity times price over the positions that have a quote (the later quote of a symbol wins).
double sum_position_values(const std::vector<records::LongbridgePosition>& positions,
                           const std::vector<records::LongbridgeQuote>& quotes);

// "longbridge_" and the hexadecimal SHA-256 of "kestrova:longbridge:account:v1:<channel>:<account id>".
std::string longbridge_account_hash(std::string_view account_id);
// "Longbridge ·••" followed by the last four characters of the account id.
std::string longbridge_account_alias(std::string_view account_id);

}  // namespace kestrova::longbridge
