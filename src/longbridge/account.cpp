/*
 * Turns the broker's balances and positions replies into one account record, or into the text of
 * the first problem found. The full reader picks the U.S. dollar account and cash entry, reads the
 * figures and then checks each dollar position; one bad position fails the whole read. A lenient
 * reader uses the same walk over the positions but only collects symbols. The fetching coroutine
 * requests the two replies in turn and passes them to the full reader. The hash, the alias and the
 * position value are computed from their arguments without touching a reply.
 */
#include "longbridge/account.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/utf8.h"
#include "longbridge/config.h"
#include "longbridge/rest.h"

namespace kestrova::longbridge {
namespace {

std::string missing(std::string_view key) { return "Longbridge response is missing " + std::string(key); }

// A missing currency or one that is no string counts as not U.S. dollars, so the entry is passed
// over and raises no error.
bool is_usd(const Json& entry) {
  const Json* currency = member(entry, "currency");
  return currency != nullptr && currency->is_string() && currency->get_ref<const std::string&>() == "USD";
}

// The first element of `list` (an array) whose currency is exactly "USD".
const Json* first_usd(const Json* list) {
  // Null is accepted so that the result of a member lookup can be passed straight in. Null out
  // means either no array or no dollar entry.
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const auto& entry : *list) {
    if (is_usd(entry)) return &entry;
  }
  return nullptr;
}

// The result may be something other than an array, so callers test its type themselves.
const Json* data_list(const Json& reply) {
  const Json* data = member(reply, "data");
  return data == nullptr ? nullptr : member(*data, "list");
}

// The symbol without ".US" when the text ends so (exact case), else none.
std::optional<std::string> us_symbol(const std::string& text) {
  // "AAPL.US" gives "AAPL", while "700.HK" and "aapl.us" give none.
  if (text.size() < 3 || !text.ends_with(".US")) return std::nullopt;
  return text.substr(0, text.size() - 3);
}

// Calls `visit` with every U.S. dollar item of the positions reply's stock lists, in order; stops at
// the first failure.
template <typename Visit>
std::expected<void, std::string> for_each_usd_item(const Json& positions, Visit visit) {
  const Json* list = data_list(positions);
  // A reply without a list counts as an account without positions: success, with no visit.
  if (list == nullptr || !list->is_array()) return {};
  for (const auto& entry : *list) {
    const Json* items = member(entry, "stock_info");
    // A group without a stock array is skipped, and the walk goes on with the next group.
    if (items == nullptr || !items->is_array()) continue;
    for (const auto& item : *items) {
      if (!is_usd(item)) continue;
      if (auto visited = visit(item); !visited) return visited;
    }
  }
  return {};
}

// The order of the checks decides which text is reported when several fields are bad: symbol,
// market, quantity, available quantity, cost.
std::expected<records::LongbridgePosition, std::string> read_position(const Json& item) {
  const Json* symbol_value = member(item, "symbol");
  if (symbol_value == nullptr || !symbol_value->is_string()) {
    return std::unexpected(std::string("Longbridge position is missing symbol"));
  }
  auto symbol = us_symbol(symbol_value->get_ref<const std::string&>());
  if (!symbol) return std::unexpected(std::string("Longbridge position is outside the supported U.S. market"));
  auto quantity = read_longbridge_decimal_field(item, "quantity");
  if (!quantity) return std::unexpected(quantity.error());

  const std::string invalid_available = "Longbridge position has invalid available_quantity";
  // The whole quantity counts as available unless the reply gives a non-empty text. A missing,
  // empty or non-text value keeps this default.
  double available = *quantity;
  const Json* available_value = member(item, "available_quantity");
  if (available_value != nullptr && available_value->is_string() &&
      !available_value->get_ref<const std::string&>().empty()) {
    auto parsed = parse_longbridge_decimal(available_value->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(invalid_available);
    available = *parsed;
  }
  // Available must lie between zero and the quantity, with a tiny allowance for rounding. This
  // also refuses each negative quantity: with -5 the default of -5 is below zero, and a given 0 is
  // above -5.
  if (!std::isfinite(available) || available < 0 || available > *quantity + std::numeric_limits<double>::epsilon()) {
    return std::unexpected(invalid_available);
  }
  auto cost = read_longbridge_decimal_field(item, "cost_price");
  if (!cost) return std::unexpected(cost.error());
  return records::LongbridgePosition{std::move(*symbol), *quantity, available, *cost};
}

// Two lowercase digits per byte, high half first, so 0xAF becomes "af" and the 32-byte digest 64
// characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

std::expected<double, std::string> read_longbridge_decimal_field(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(missing(key));
  auto parsed = parse_longbridge_decimal(value->get_ref<const std::string&>());
  // The parser's own error is replaced by a text that names the field.
  if (!parsed) return std::unexpected("Longbridge response has invalid " + std::string(key));
  return *parsed;
}

// Both envelopes are checked before any content, so a failed positions reply is reported ahead of
// a defect in the balances.
std::expected<LongbridgeAccount, std::string> read_longbridge_account_replies(const Json& balances, const Json& positions) {
  const std::string request_failed = "Longbridge account request failed";
  if (!passes_longbridge_envelope(balances)) return std::unexpected(request_failed);
  if (!passes_longbridge_envelope(positions)) return std::unexpected(request_failed);
  const Json* accounts = data_list(balances);
  if (accounts == nullptr || !accounts->is_array()) {
    return std::unexpected(std::string("Longbridge response is missing account balances"));
  }
  // The array check above keeps two cases apart: no balances at all, and balances without a dollar
  // account.
  const Json* account = first_usd(accounts);
  if (account == nullptr) return std::unexpected(std::string("Longbridge USD account balance is unavailable"));
  // Cash is looked up inside the chosen dollar account, not across all accounts.
  const Json* cash = first_usd(member(*account, "cash_infos"));
  if (cash == nullptr) return std::unexpected(std::string("Longbridge USD cash balance is unavailable"));

  LongbridgeAccount out;
  // Pairs each field with the entry it is read from and the place it goes to; only the available
  // cash comes from the cash entry. The row order decides which bad field is reported first. The
  // pointers lead into the result, which must stay in place while the table is used.
  const std::pair<const Json*, std::pair<std::string_view, double*>> figures[] = {
      {account, {"net_assets", &out.balances.netAssets}},
      {account, {"total_cash", &out.balances.totalCash}},
      {cash, {"available_cash", &out.balances.availableCash}},
      {account, {"buy_power", &out.balances.buyPower}},
      {account, {"init_margin", &out.balances.initMargin}},
      {account, {"maintenance_margin", &out.balances.maintenanceMargin}},
  };
  for (const auto& [source, figure] : figures) {
    auto value = read_longbridge_decimal_field(*source, figure.first);
    if (!value) return std::unexpected(value.error());
    *figure.second = *value;
  }

  // The visitor's error ends the walk, so positions gathered so far are never returned as a
  // partial account.
  auto walked = for_each_usd_item(positions, [&](const Json& item) -> std::expected<void, std::string> {
    auto position = read_position(item);
    if (!position) return std::unexpected(position.error());
    out.positions.push_back(std::move(*position));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // A stable sort keeps several entries of one symbol in the order of the reply.
  std::stable_sort(out.positions.begin(), out.positions.end(),
                   [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  return out;
}

// Unlike the full reader, this skips an item with an unusable symbol and ignores its quantity and
// cost. The visitor always succeeds, which is why the walk's result can be dropped.
std::vector<std::string> parse_longbridge_positions(const Json& positions) {
  std::vector<std::string> symbols;
  (void)for_each_usd_item(positions, [&](const Json& item) -> std::expected<void, std::string> {
    const Json* symbol = member(item, "symbol");
    if (symbol != nullptr && symbol->is_string()) {
      if (auto us = us_symbol(symbol->get_ref<const std::string&>())) symbols.push_back(std::move(*us));
    }
    return {};
  });
  return normalize_quote_symbols(symbols);
}

double sum_position_values(const std::vector<records::LongbridgePosition>& positions,
                           const std::vector<records::LongbridgeQuote>& quotes) {
  std::map<std::string, double, std::less<>> prices;
  // Assignment, not insertion, makes a later quote replace an earlier one.
  for (const auto& quote : quotes) prices[quote.symbol] = quote.price;
  double sum = 0;
  for (const auto& position : positions) {
    // A position without a quote adds nothing: 10 shares quoted at 500 and 5 shares without a
    // quote give 5000. Repeated symbols are each counted.
    if (auto found = prices.find(position.symbol); found != prices.end()) sum += position.quantity * found->second;
  }
  return sum;
}

std::string longbridge_account_hash(std::string_view account_id) {
  // The build channel is part of the hashed text, so one account id gives different hashes in
  // different channels. Any change to this text changes all hashes.
  const std::string key = "kestrova:longbridge:account:v1:" + longbridge_build_channel() + ":" + std::string(account_id);
  return "longbridge_" + sha256_hex(key);
}

std::string longbridge_account_alias(std::string_view account_id) {
  // The start of each of the last four characters.
  std::vector<std::size_t> starts;
  // Walks by UTF-8 characters so that the cut never splits one. An invalid byte counts as one
  // character, which also keeps the loop moving.
  for (std::size_t at = 0; at < account_id.size();) {
    starts.push_back(at);
    const base::Utf8Step step = base::read_utf8(account_id, at);
    at += step.valid ? step.length : 1;
  }
  // An id of up to four characters is shown whole. "AB12345" has seven starts, so the cut is at
  // index 3 and leaves "2345".
  const std::size_t from = starts.size() <= 4 ? 0 : starts[starts.size() - 4];
  return "Longbridge \u00B7\u2022\u2022" + std::string(account_id.substr(from));
}

}  // namespace kestrova::longbridge

namespace kestrova::longbridge {

// Configuration and session are taken by value and so live as long as the coroutine. The access
// object is only referenced, so the caller must keep it alive until the coroutine ends.
boost::asio::awaitable<std::expected<LongbridgeAccount, std::string>> fetch_longbridge_account(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session) {
  std::string base = config.apiBaseUrl;
  std::string token = session.accessToken;
  std::string balances_path = "/v1/asset/account?currency=USD";
  auto balances = co_await longbridge_authorized_get(access, base, token, std::move(balances_path));
  // When the balances fail, the positions are not requested.
  if (!balances) co_return std::unexpected(balances.error());
  std::string positions_path = "/v1/asset/stock";
  auto positions = co_await longbridge_authorized_get(access, base, token, std::move(positions_path));
  if (!positions) co_return std::unexpected(positions.error());
  co_return read_longbridge_account_replies(*balances, *positions);
}

}  // namespace kestrova::longbridge
