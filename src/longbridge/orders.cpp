/*
 * Turns the broker's JSON order replies into LongbridgeOrder values and makes the two lookups that
 * fetch them. Each lookup builds a request path, awaits the authorized GET and passes the reply to
 * its reader, which checks the envelope, steps into "data" and has one shared parser read the
 * order objects. Errors travel as text, and the first one ends the work, so a caller gets either a
 * complete result or one message. No state is kept between calls.
 */
#include "longbridge/orders.h"

#include "longbridge/rest.h"


namespace kestrova::longbridge {
namespace {

std::string order_missing(std::string_view key) { return "Longbridge order is missing " + std::string(key); }

// An absent key and a value of another type both come back as empty text, so a field read this way
// cannot fail the order.
std::string optional_text(const Json& order, std::string_view key) {
  const Json* value = member(order, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// The match is exact and case-sensitive, and a name outside the list counts as not terminal:
// "filledstatus" gives false.
bool is_terminal_longbridge_status(std::string_view status) {
  return status == "FilledStatus" || status == "ExpiredStatus" || status == "RejectedStatus" ||
         status == "CanceledStatus" || status == "PartialWithdrawal";
}

std::expected<std::string, std::string> read_longbridge_order_text(const Json& order, std::string_view key) {
  const Json* value = member(order, key);
  // The null and type tests must stand before get_ref, which throws when the value is not a
  // string.
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::unexpected(order_missing(key));
  }
  return value->get<std::string>();
}

std::expected<double, std::string> read_longbridge_order_decimal(const Json& order, std::string_view key) {
  const Json* value = member(order, key);
  // An unquoted JSON number falls under this rule too: 12.5 reads as 0, while the text "12.5"
  // reads as 12.5.
  if (value == nullptr || !value->is_string()) return 0.0;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return 0.0;
  auto parsed = parse_longbridge_decimal(text);
  if (!parsed) return std::unexpected("Longbridge order has invalid " + std::string(key));
  return *parsed;
}

// The first field that fails decides the error, in the order symbol, order ID, side, figures,
// texts; the half-filled result is then dropped.
std::expected<LongbridgeOrder, std::string> parse_longbridge_order(const Json& order) {
  LongbridgeOrder out;
  auto symbol = read_longbridge_order_text(order, "symbol");
  if (!symbol) return std::unexpected(symbol.error());
  if (symbol->size() < 3 || !symbol->ends_with(".US")) {
    return std::unexpected(std::string("Longbridge order is outside the supported U.S. market"));
  }
  // The suffix test above makes the size at least 3, so the subtraction cannot wrap. "ABC.US" has
  // 6 characters, and the first 3 are kept.
  out.symbol = symbol->substr(0, symbol->size() - 3);
  auto order_id = read_longbridge_order_text(order, "order_id");
  if (!order_id) return std::unexpected(order_id.error());
  out.order_id = std::move(*order_id);
  auto side = read_longbridge_order_text(order, "side");
  if (!side) return std::unexpected(side.error());
  // The broker's spelling is mapped to the lower-case form that LongbridgeOrder promises, and any
  // other spelling is refused instead of being passed on.
  if (*side == "Buy") {
    out.side = "buy";
  } else if (*side == "Sell") {
    out.side = "sell";
  } else {
    return std::unexpected(std::string("Longbridge order has invalid side"));
  }
  // Each key is paired with a pointer to the field it fills, so one loop applies the same rule to
  // all four: absent gives 0, an unreadable text ends the parse. The pointers lead into out, which
  // must stay in place while the table is used.
  const std::pair<std::string_view, double*> figures[] = {{"quantity", &out.quantity},
                                                          {"executed_quantity", &out.executed_quantity},
                                                          {"price", &out.price},
                                                          {"executed_price", &out.executed_price}};
  for (const auto& [key, target] : figures) {
    auto value = read_longbridge_order_decimal(order, key);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  // These texts are required, unlike the remark and message below: an absent or empty one fails
  // the whole order.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"status", &out.status}, {"submitted_at", &out.submitted_at}, {"updated_at", &out.updated_at}};
  for (const auto& [key, target] : texts) {
    auto value = read_longbridge_order_text(order, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  out.remark = optional_text(order, "remark");
  out.msg = optional_text(order, "msg");
  return out;
}

std::expected<LongbridgeOrder, std::string> parse_longbridge_order_detail(const Json& reply) {
  if (!passes_longbridge_envelope(reply)) return std::unexpected(std::string("Longbridge order detail lookup failed"));
  const Json* data = member(reply, "data");
  // A single order has to be there, so missing data is an error here, whereas the list reader
  // takes it as no orders.
  if (data == nullptr) return std::unexpected(std::string("Longbridge order detail response is missing data"));
  return parse_longbridge_order(*data);
}

std::expected<std::vector<LongbridgeOrder>, std::string> parse_longbridge_order_list(const Json& reply) {
  if (!passes_longbridge_envelope(reply)) return std::unexpected(std::string("Longbridge order lookup failed"));
  std::vector<LongbridgeOrder> orders;
  const Json* data = member(reply, "data");
  const Json* list = data == nullptr ? nullptr : member(*data, "orders");
  // A reply that passes the envelope but holds no order array counts as an empty list, not as a
  // failure.
  if (list == nullptr || !list->is_array()) return orders;
  for (const auto& element : *list) {
    auto order = parse_longbridge_order(element);
    // One unreadable element fails the whole list: if the third of five is bad, the two already
    // read are dropped and its message is returned.
    if (!order) return std::unexpected(order.error());
    orders.push_back(std::move(*order));
  }
  return orders;
}

bool is_valid_longbridge_order_id(std::string_view order_id) {
  if (order_id.empty()) return false;
  for (const char c : order_id) {
    // Comparing against the character range keeps the test independent of the locale and of
    // whether char is signed.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace kestrova::longbridge

namespace kestrova::longbridge {

// The frame holds its own config, session and ID across the await, but access is a reference, so
// the caller must keep that object alive until the coroutine ends.
boost::asio::awaitable<std::expected<LongbridgeOrder, std::string>> fetch_longbridge_order_detail(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session, std::string order_id) {
  // The ID goes into the query below as it stands, and the digit test keeps out characters that
  // have a meaning there: "12&a=1" ends here.
  if (!is_valid_longbridge_order_id(order_id)) co_return std::unexpected(std::string("Longbridge order ID is invalid"));
  std::string base = config.apiBaseUrl;
  std::string token = session.accessToken;
  std::string path = "/v1/trade/order?order_id=" + order_id;
  auto reply = co_await longbridge_authorized_get(access, std::move(base), std::move(token), std::move(path));
  if (!reply) co_return std::unexpected(reply.error());
  co_return parse_longbridge_order_detail(*reply);
}

boost::asio::awaitable<std::expected<std::vector<LongbridgeOrder>, std::string>> list_longbridge_today_orders(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session,
    std::optional<std::string> order_id) {
  std::string path = "/v1/trade/order/today?market=US";
  // The ID narrows the market query instead of replacing it: with "12" the path ends in
  // "market=US&order_id=12".
  if (order_id) path += "&order_id=" + *order_id;
  std::string base = config.apiBaseUrl;
  std::string token = session.accessToken;
  auto reply = co_await longbridge_authorized_get(access, std::move(base), std::move(token), std::move(path));
  if (!reply) co_return std::unexpected(reply.error());
  co_return parse_longbridge_order_list(*reply);
}

}  // namespace kestrova::longbridge
