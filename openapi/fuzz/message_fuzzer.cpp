// Bodies of replies and pushes: the first byte picks the decoder, the rest is the body. What decodes
// is converted into the client's values and printed as debug text, so those paths run on odd values too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "openapi/quote_proto.h"
#include "openapi/quote_types.h"

using namespace kestrova::openapi;
namespace qp = kestrova::openapi::quote_proto;

namespace {

// Runs the debug printer on a decoded value, or the error text on a failure, and drops the string.
// The aim is only to execute the code, so a problem shows up as a crash and not as a result.
template <class T>
void touch(const qp::Decoded<T>& d) {
  if (d) (void)qp::debug_text(*d);
  else (void)d.error().text();
}

}  // namespace

// Entry point that libFuzzer calls repeatedly in one process. The input belongs to the fuzzer and
// is only read here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const qp::Body body(data + 1, size - 1);
  // Remainders 0 to 12 each have a decoder, and 13 to 15 share the default. A first byte of 29
  // gives 13 and so tests the text parsers. Renumbering the cases changes what saved inputs
  // exercise.
  switch (data[0] % 16) {
    case 0: touch(qp::decode_auth_response(body)); break;
    case 1: touch(qp::decode_reconnect_response(body)); break;
    case 2: touch(qp::decode_ws_error(body)); break;
    case 3: {
      auto d = qp::decode_user_quote_profile_response(body);
      touch(d);
      // The two lists are converted independently, so a failure in one does not keep the other
      // from being exercised.
      if (d && d->quote_level_detail) {
        auto packages = convert_package_details(d->quote_level_detail->by_package_key);
        auto markets = convert_market_package_details(d->quote_level_detail->by_market_code);
        if (packages)
          for (const auto& p : *packages) (void)debug_text(p);
        if (!markets) (void)markets.error().text();
      }
      break;
    }
    case 4: touch(qp::decode_empty_message(body)); break;
    case 5: touch(qp::decode_security_static_info_response(body)); break;
    case 6: {
      auto d = qp::decode_security_quote_response(body);
      touch(d);
      if (d)
        for (auto& q : d->secu_quote) {
          auto c = convert_security_quote(q);
          if (!c) (void)c.error().text();
        }
      break;
    }
    case 7: {
      auto d = qp::decode_market_trade_day_response(body);
      touch(d);
      if (d) {
        auto days = parse_trade_day_list(d->half_trade_day);
        if (!days) (void)days.error().text();
      }
      break;
    }
    case 8: {
      auto d = qp::decode_security_candlestick_response(body);
      touch(d);
      if (d)
        for (auto& k : d->candlesticks) {
          auto c = convert_candlestick(k);
          if (c) (void)debug_text(*c);
        }
      break;
    }
    case 9: {
      auto d = qp::decode_push_quote(body);
      touch(d);
      if (d) {
        auto c = convert_push_quote(*d);
        if (c) (void)debug_text(c->first);
      }
      break;
    }
    case 10: {
      auto d = qp::decode_push_depth(body);
      touch(d);
      if (d)
        for (const auto& level : convert_depth_list(d->ask)) (void)debug_text(level);
      break;
    }
    case 11: {
      auto d = qp::decode_push_brokers(body);
      touch(d);
      if (d)
        for (auto& b : d->bid_brokers) (void)debug_text(convert_brokers(b));
      break;
    }
    case 12: {
      auto d = qp::decode_push_trade(body);
      touch(d);
      if (d) {
        auto c = convert_push_trades(d->trade);
        if (c)
          for (const auto& t : *c) (void)debug_text(t);
      }
      break;
    }
    default: {
      // Decimal and date texts straight from the input.
      const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      auto d = parse_decimal_field(text);
      if (d) {
        // The printed form reads back as the same number with the same scale.
        auto again = Decimal::parse(d->to_string());
        // Scale is compared separately because equal numbers can differ in it, as 1.5 and 1.50 do.
        // The abort is what turns a broken rule into a finding for the fuzzer.
        if (!again || *again != *d || again->scale() != d->scale()) std::abort();
        auto twice = d->checked_add(*d);
        auto neg = d->checked_sub(*d);
        // Subtracting a number from itself can never overflow, so a missing result counts as a
        // failure just like a nonzero one.
        if (!neg || !neg->is_zero()) std::abort();
        // Doubling must move a number away from zero: for -3, -6 < -3 is true and the sign is
        // negative, so both sides agree. Zero is excluded because doubling leaves it in place, and
        // an empty result of the checked addition is skipped.
        if (twice && (*twice < *d) != d->is_negative() && !d->is_zero()) std::abort();
      }
      (void)parse_trade_date(text);
      break;
    }
  }
  return 0;
}
