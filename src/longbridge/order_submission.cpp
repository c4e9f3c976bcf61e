/*
 * Turns a planned child order into a REST submission, reads the order id from the reply and
 * cancels orders by id. build_longbridge_order validates the child and fills the request, which
 * submit_longbridge_order serializes and posts. The decoded reply comes back unjudged, so
 * parse_longbridge_submit_reply has to run before the order counts as accepted; a cancellation
 * checks its own reply. No state is kept between calls, and failures travel as texts in
 * std::expected.
 */
#include "longbridge/order_submission.h"

#include <array>
#include <charconv>
#include <cmath>

#include <openssl/sha.h>

#include "app/records/json_write.h"
#include "longbridge/config.h"
#include "longbridge/rest.h"
#include "app/unicode.h"

namespace kestrova::longbridge {
namespace {

constexpr RestTexts kSubmitTexts{kSubmissionRequestFailed, kSubmissionResponseInvalid, kSubmissionReturnedHttp};
constexpr RestTexts kCancelTexts{"Longbridge cancel request failed", "Longbridge cancel response is invalid",
                                 "Longbridge cancel request returned HTTP "};

// Only ASCII letters are raised, whatever the locale; the bytes of other UTF-8 characters pass
// through unchanged.
std::string trim_and_upper_ascii(std::string_view symbol) {
  std::string text = app::trim_unicode_whitespace(symbol);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Two decimals after a point, whatever decimal sign the user's locale writes ("512.30").
std::string price_text(double price) {
  // With a sign, the point and two decimals that makes 313 characters at most, so the conversion
  // always fits and its error code needs no check.
  char buffer[400];  // the largest finite double has 309 digits before the point
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, price, std::chars_format::fixed, 2);
  return std::string(buffer, written.ptr);
}

}  // namespace

std::string longbridge_child_remark(std::string_view child_id) { return "Kestrova " + std::string(child_id); }

// The zero bytes keep the parts apart: without them intent "ab" with child "c" would give the same
// digest as intent "a" with child "bc". Changing the order, the separators or the channel word
// changes every id, and a resubmitted order would no longer match its first attempt.
std::string longbridge_client_request_id(std::string_view channel, std::string_view intent_id,
                                         std::string_view child_id) {
  std::string material;
  material.reserve(channel.size() + intent_id.size() + child_id.size() + 2);
  material.append(channel);
  material.push_back('\0');
  material.append(intent_id);
  material.push_back('\0');
  material.append(child_id);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  // High half first, so byte 0xA7 gives "a7" and the 32-byte digest becomes 64 characters.
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

std::expected<LongbridgeOrderRequest, std::string> build_longbridge_order(std::string_view intent_id,
                                                                          const ibkr::LongbridgeChildOrder& child) {
  const std::string symbol = trim_and_upper_ascii(child.symbol);
  // Infinity would pass the comparison with zero, hence the separate finite test.
  const bool price_ok = std::isfinite(child.limitPrice) && child.limitPrice > 0;
  // The market suffix is appended below, so a symbol that already has a point is refused: "SPY.US"
  // would otherwise become "SPY.US.US".
  if (symbol.empty() || symbol.find('.') != std::string::npos || child.quantity == 0 || !price_ok)
    return std::unexpected(std::string("Longbridge child order is invalid"));
  std::string side;
  // The match is exact and in lower case; "Buy" as input is refused.
  if (child.side == "buy") side = "Buy";
  else if (child.side == "sell") side = "Sell";
  else return std::unexpected(std::string("Longbridge child order side is invalid"));
  std::string outside_rth;
  // Pre-market and after-hours share one value, while overnight has its own. A session not listed
  // here yields an error, so no request is built for it.
  switch (child.executionSession) {
    case records::TradingSession::Regular: outside_rth = "RTH_ONLY"; break;
    case records::TradingSession::PreMarket:
    case records::TradingSession::AfterHours: outside_rth = "ANY_TIME"; break;
    case records::TradingSession::Overnight: outside_rth = "OVERNIGHT"; break;
    default: return std::unexpected(std::string("The U.S. trading session is closed"));
  }
  // A child " spy " with quantity 10 and price 512.3 becomes "SPY.US", "10" and "512.30". The
  // request id covers only channel, intent and child, so a changed price or quantity under the
  // same ids keeps the same id.
  return LongbridgeOrderRequest{
      .symbol = symbol + ".US",
      .order_type = "LO",
      .submitted_price = price_text(child.limitPrice),
      .submitted_quantity = std::to_string(child.quantity),
      .side = std::move(side),
      .outside_rth = std::move(outside_rth),
      .time_in_force = "Day",
      .remark = longbridge_child_remark(child.childId),
      .client_request_id = longbridge_client_request_id(longbridge_build_channel(), intent_id, child.childId),
  };
}

std::string serialize_longbridge_order_request(const LongbridgeOrderRequest& request) {
  // Written by hand: the keys in this order, no spaces.
  std::string out = "{";
  // Appends one key and value. An absent value is written as null rather than left out, and dump()
  // supplies the quotes and escapes.
  auto field = [&out](const char* key, const std::optional<std::string>& value, bool first = false) {
    if (!first) out += ',';
    out += Json(key).dump();
    out += ':';
    out += value ? Json(*value).dump() : std::string("null");
  };
  field("symbol", request.symbol, true);
  field("order_type", request.order_type);
  field("submitted_price", request.submitted_price);
  field("submitted_quantity", request.submitted_quantity);
  field("side", request.side);
  field("outside_rth", request.outside_rth);
  field("time_in_force", request.time_in_force);
  field("remark", request.remark);
  field("client_request_id", request.client_request_id);
  out += '}';
  return out;
}

std::string serialize_longbridge_cancel_request(std::string_view order_id) {
  // dump() quotes and escapes the id, so a quotation mark in it cannot break the body.
  return "{\"order_id\":" + Json(std::string(order_id)).dump() + "}";
}

// The coroutine keeps `access` by reference, so the caller must keep it alive until completion;
// the other arguments are taken by value and live in the coroutine.
boost::asio::awaitable<std::expected<Json, std::string>> submit_longbridge_order(const HttpAccess& access,
                                                                                 std::string access_token,
                                                                                 std::string api_base, std::string path,
                                                                                 LongbridgeOrderRequest request) {
  LongbridgeRestRequest rest{"POST", std::move(api_base), std::move(access_token), std::move(path),
                             serialize_longbridge_order_request(request)};
  auto reply = co_await send_longbridge_request(access, std::move(rest), kSubmitTexts);
  co_return reply;
}

std::expected<std::string, std::string> parse_longbridge_submit_reply(const Json& reply) {
  // The envelope is judged before the data, so a refusal is reported as such and not as a missing
  // id.
  if (!passes_longbridge_envelope(reply)) return std::unexpected(std::string("Longbridge rejected the order submission"));
  const Json* data = member(reply, "data");
  // A reply without "data" and one whose data lacks "order_id" give the same error.
  const Json* id = data ? member(*data, "order_id") : nullptr;
  if (!id) return std::unexpected(std::string(kOrderIdMissing));
  if (id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  // A numeric id is accepted and turned into its JSON text, so 123 becomes "123". An empty string,
  // a boolean or an object falls through to the invalid-id error.
  if (id->is_number()) return id->dump();
  return std::unexpected(std::string(kOrderIdInvalid));
}

boost::asio::awaitable<std::expected<void, std::string>> cancel_longbridge_order(const HttpAccess& access,
                                                                                 app::LongbridgeOAuthConfig config,
                                                                                 app::LongbridgeSession session,
                                                                                 std::string order_id) {
  // The cancellation goes to the same path as the submission; the method and the body with the
  // order id tell them apart.
  LongbridgeRestRequest rest{"DELETE", config.apiBaseUrl, session.accessToken, kOrderPath,
                             serialize_longbridge_cancel_request(order_id)};
  auto reply = co_await send_longbridge_request(access, std::move(rest), kCancelTexts);
  if (!reply) co_return std::unexpected(reply.error());
  // A reply that arrived and decoded can still carry a refusal, so success needs both checks.
  if (!passes_longbridge_envelope(*reply)) co_return std::unexpected(std::string("Longbridge rejected the cancel request"));
  co_return std::expected<void, std::string>{};
}

}  // namespace kestrova::longbridge
