/*
 * Works out what a target still has to trade and at which size and price, keeping no state between
 * calls. The signed share delta comes first, the quote then decides order type and price, and the
 * size checks take that price from the caller. The buy estimate chains delta, quote and price over
 * a list of targets and stops at the first refusal. Refusals come back as error texts.
 */
#include "ibkr/child_planning.h"

#include <cmath>
#include <charconv>
#include <limits>

namespace kestrova::ibkr {
namespace {

constexpr const char* kShareAboveLimit = "One protected share exceeds the single-order limit";

// A double as a signed 64-bit count: clamped to the range, 0 for a value that is not a number.
std::int64_t clamp_to_i64(double value) {
  // NaN has to go first: it fails both range comparisons below, and converting it to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  // The bound is 2^63, which a double holds exactly while the largest int64 does not, hence >=
  // here. The lower bound -2^63 is itself a valid int64, hence the strict < there.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t clamp_to_u64(double value) {
  // Written as a negation so that NaN gives 0 along with the negatives.
  if (!(value >= 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string missing_quote_message(const std::string& symbol, QuoteSource source) {
  return symbol + (source == QuoteSource::Ibkr ? " has no fresh IBKR quote" : " has no fresh Longbridge quote");
}

std::string format_share_count(double value) {
  // This also catches negative zero, which would otherwise be written "-0".
  if (value == 0) return "0";
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

std::expected<std::int64_t, std::string> remaining_target_delta(const FrozenTarget& target,
                                                                const std::vector<records::IbkrPosition>& positions) {
  double held = 0;
  bool matched = false;
  bool all_available = true;
  double available = 0;
  for (const auto& position : positions) {
    if (position.symbol != target.symbol) continue;
    held += position.quantity;
    matched = true;
    // One matching position without an available figure switches off the sale check below, as the
    // sum would then be incomplete.
    if (position.availableQuantity)
      available += *position.availableQuantity;
    else
      all_available = false;
  }
  // A single NaN or infinite quantity spoils the sum. This precedes the short test, which NaN
  // would pass.
  if (!std::isfinite(held)) return std::unexpected(target.symbol + " has an invalid broker position");
  if (held < -kShareTolerance)
    return std::unexpected(target.symbol + " has a managed short position that requires manual reconciliation");

  double raw = target.targetQuantity - held;
  double nearest = std::round(raw);
  // Noise within the tolerance snaps to the whole share and a real fraction is cut toward zero.
  // For a target of 10, holding 3.0000004 gives 7, holding 2.5 gives 7 and holding 12.5 gives -2.
  double delta = std::abs(raw - nearest) <= kShareTolerance ? nearest : std::trunc(raw);
  // Without a match, all_available is still true and available 0, so matched keeps that starting
  // state from counting as a figure.
  if (delta < 0 && matched && all_available && available < std::abs(delta) - kShareTolerance)
    return std::unexpected(target.symbol + " requires selling " + format_share_count(std::abs(delta)) +
                           " shares but only " + format_share_count(available) + " are currently available");
  return clamp_to_i64(delta);
}

std::expected<records::IbkrQuote, std::string> find_fresh_quote(const std::string& symbol,
                                                                const std::vector<records::IbkrQuote>& quotes,
                                                                QuoteSource source) {
  // The match is on the symbol alone; the quote's age is not looked at, so freshness rests on the
  // list passed in.
  for (const auto& quote : quotes)
    if (quote.symbol == symbol) return quote;
  return std::unexpected(missing_quote_message(symbol, source));
}

std::string child_order_type(const records::IbkrQuote& quote) {
  return quote.marketDataType == "delayed" && quote.session == records::TradingSession::Regular ? "MKT" : "LMT";
}

double child_limit_price(const records::IbkrQuote& quote, std::string_view side, double band_percent) {
  double p = quote.price;
  // Side and band play no part here, and the cent is rounded up: a price of 10.01 gives 1031.03
  // cents and so 10.32.
  if (child_order_type(quote) == "MKT") return std::ceil(p * 1.03 * 100) / 100;
  // Any side other than "buy" is priced as a sale. At 20.03 with a band of 0.5, a buy gets 20.13
  // and a sale 19.93.
  double factor = side == "buy" ? 1 + band_percent / 100 : 1 - band_percent / 100;
  return std::round(p * factor * 100) / 100;
}

std::expected<std::uint64_t, std::string> child_quantity_within_limit(std::uint64_t shares, double price,
                                                                      double max_single_order_notional) {
  double most = std::floor(max_single_order_notional / price);
  // A price of zero makes the quotient infinite or NaN and is refused here too. With a limit of
  // 1000, a price of 30 allows 33 shares and a price of 1001 none.
  if (!std::isfinite(most) || most < 1) return std::unexpected(std::string(kShareAboveLimit));
  // The quotient is clamped before the comparison, since it may exceed what 64 bits hold.
  return std::min(clamp_to_u64(most), shares);
}

std::expected<void, std::string> check_child_notional(std::uint64_t shares, double price,
                                                      double max_single_order_notional) {
  // The extra cent absorbs rounding in the product: against a limit of 1000, 1000.005 passes and
  // 1000.02 does not.
  if (static_cast<double>(shares) * price > max_single_order_notional + kMoneyTolerance)
    return std::unexpected(std::string("Child order exceeds the single-order limit"));
  return {};
}

std::expected<double, std::string> estimate_buy_phase_notional(const std::vector<FrozenTarget>& targets,
                                                              double band_percent,
                                                              const std::vector<records::IbkrPosition>& positions,
                                                              const std::vector<records::IbkrQuote>& quotes) {
  double total = 0;
  for (const auto& target : targets) {
    auto delta = remaining_target_delta(target, positions);
    if (!delta) return std::unexpected(delta.error());
    // Targets that need no buy are skipped before the quote lookup, so they may lack a quote; an
    // invalid position of theirs still fails the estimate.
    if (*delta <= 0) continue;
    auto quote = find_fresh_quote(target.symbol, quotes);
    if (!quote) return std::unexpected(quote.error());
    // A delayed quote in the regular session counts at its protected market price, 3% up, instead
    // of the band price.
    total += static_cast<double>(*delta) * child_limit_price(*quote, "buy", band_percent);
  }
  return total;
}

}  // namespace kestrova::ibkr
