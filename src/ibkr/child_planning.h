#pragma once
// How a rebalance becomes child orders: the shares a frozen target still needs, the quote of a
// symbol, a child's order type and price, its size under the single-order limit, and the cash the buy
// phase will need. Pure rules over the data passed in; both brokers size and price with them.
//
// The arithmetic is IEEE double precision in the order written here (this library is built without
// fused multiply-add contraction), so that the page's planner and the host reach the same shares and
// cents for the same inputs.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/snapshot_records.h"

namespace kestrova::ibkr {

inline constexpr double kShareTolerance = 0.000001;
inline constexpr double kMoneyTolerance = 0.01;

// A whole-share target of one symbol, the same for both brokers.
struct FrozenTarget {
  std::string symbol;          // normalised
  double targetQuantity = 0;   // a whole number of shares, at least 0
  bool operator==(const FrozenTarget&) const = default;
};

// Which broker's words a shared check uses where they differ (the missing-quote text).
enum class QuoteSource { Ibkr, Longbridge };

// symbol + " has no fresh IBKR quote" / " has no fresh Longbridge quote".
std::string missing_quote_message(const std::string& symbol, QuoteSource source = QuoteSource::Ibkr);

// Signed whole shares still to trade (positive: buy, negative: sell) against the summed positions of
// the symbol; refuses a position that is not a number, a short position and, where every matching
// position tells its available shares, a sale of more than are available.
std::expected<std::int64_t, std::string> remaining_target_delta(const FrozenTarget& target,
                                                                const std::vector<records::IbkrPosition>& positions);

// The first quote of the symbol.
std::expected<records::IbkrQuote, std::string> find_fresh_quote(const std::string& symbol,
                                                                const std::vector<records::IbkrQuote>& quotes,
                                                                QuoteSource source = QuoteSource::Ibkr);

// "MKT" for a delayed quote in the regular session, else "LMT".
std::string child_order_type(const records::IbkrQuote& quote);

// The child's price in whole cents: the protected price ceil(p × 1.03 × 100) / 100 of a market
// child; else round(p × (1 ± band / 100) × 100) / 100, + for the side "buy".
double child_limit_price(const records::IbkrQuote& quote, std::string_view side, double band_percent);

// The smaller of the shares still to trade and the whole shares the limit allows at the price.
// Error: "One protected share exceeds the single-order limit".
std::expected<std::uint64_t, std::string> child_quantity_within_limit(std::uint64_t shares, double price,
                                                                      double max_single_order_notional);

// Error: "Child order exceeds the single-order limit" when shares × price > limit + 0.01.
std::expected<void, std::string> check_child_notional(std::uint64_t shares, double price,
                                                      double max_single_order_notional);

// The US dollars the buys of the targets need at their buy prices.
std::expected<double, std::string> estimate_buy_phase_notional(const std::vector<FrozenTarget>& targets,
                                                              double band_percent,
                                                              const std::vector<records::IbkrPosition>& positions,
                                                              const std::vector<records::IbkrQuote>& quotes);

// A number as the messages write it: shortest decimal form, no fraction when whole.
std::string format_share_count(double value);

}  // namespace kestrova::ibkr
