/*
 * Pins down the arithmetic that leads from a target and the held positions to a child order: the
 * share difference, the quote, the order type and price, the quantity under the limit and the cost
 * of the buys. The tests work on values built in memory by the small helpers below, without a
 * connection. Error texts are compared word for word, so changing a message breaks them too.
 */
#include "ibkr/child_planning.h"

#include <limits>

#include <gtest/gtest.h>

namespace kestrova::ibkr {
namespace {

// `available` defaults to none, which differs from 0: the cases below treat an unknown count as no
// restriction.
records::IbkrPosition position(const std::string& symbol, double quantity, std::optional<double> available = {}) {
  records::IbkrPosition p;
  p.symbol = symbol;
  p.quantity = quantity;
  p.availableQuantity = available;
  return p;
}

records::IbkrQuote quote(const std::string& symbol, double price, const std::string& type = "realtime",
                         records::TradingSession session = records::TradingSession::Regular) {
  records::IbkrQuote q;
  q.symbol = symbol;
  q.price = price;
  q.marketDataType = type;
  q.session = session;
  return q;
}

// Folds the number or the error into one string, so that a single table can hold both kinds of
// result. The target symbol is always SPY.
std::string delta_text(double target, const std::vector<records::IbkrPosition>& positions) {
  auto delta = remaining_target_delta({"SPY", target}, positions);
  return delta ? std::to_string(*delta) : delta.error();
}

TEST(ChildPlanning, RemainingTargetDelta) {
  // Adding inf and -inf gives NaN, which is how one case below gets a position sum that is not a
  // number.
  const double inf = std::numeric_limits<double>::infinity();
  // The difference is target minus held shares, cut toward zero unless it is a hair from a whole
  // number: 0.4 - 10 = -9.6 gives -9, while 9.9999995 gives 10. The short test has a similar
  // tolerance, passing -0.0000005 and refusing -0.00001.
  struct {
    const char* name;
    double target;
    std::vector<records::IbkrPosition> positions;
    std::string expected;
  } cases[] = {
      {"two positions reach the target", 100, {position("SPY", 60), position("SPY", 40)}, "0"},
      {"no position", 100, {}, "100"},
      {"other symbols do not count", 100, {position("spy", 50), position("SPY ", 50)}, "100"},
      {"a complete exit", 0, {position("SPY", 35)}, "-35"},
      {"a hair below zero is not short", 10, {position("SPY", -0.0000005)}, "10"},
      {"short", 10, {position("SPY", -0.00001)}, "SPY has a managed short position that requires manual reconciliation"},
      {"not a number", 10, {position("SPY", inf), position("SPY", -inf)}, "SPY has an invalid broker position"},
      {"raw 12.0000004", 12.0000004, {}, "12"},
      {"raw 12.4", 12.4, {}, "12"},
      {"raw -12.4", 0, {position("SPY", 12.4)}, "-12"},
      {"raw 9.9999995", 9.9999995, {}, "10"},
      {"raw 9.6", 9.6, {}, "9"},
      {"raw -9.6", 0.4, {position("SPY", 10)}, "-9"},
      {"sale above the available shares", 0, {position("SPY", 50, 30)},
       "SPY requires selling 50 shares but only 30 are currently available"},
      {"fractional available shares", 0, {position("SPY", 50, 29.5)},
       "SPY requires selling 50 shares but only 29.5 are currently available"},
      {"available shares of two positions add up", 0, {position("SPY", 25, 25), position("SPY", 25, 25)}, "-50"},
      {"one position without available shares allows the sale", 0, {position("SPY", 25, 0), position("SPY", 25)}, "-50"},
      {"a buy ignores the available shares", 60, {position("SPY", 50, 0)}, "10"},
      {"beyond the integer range", 1e30, {}, std::to_string(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) EXPECT_EQ(delta_text(c.target, c.positions), c.expected) << c.name;
}

TEST(ChildPlanning, FindFreshQuoteTakesTheFirstExactMatch) {
  // "spy" comes first but differs in case, so the price 2 shows both the exact match and that the
  // earlier of two equal symbols wins.
  std::vector<records::IbkrQuote> quotes = {quote("spy", 1), quote("SPY", 2), quote("SPY", 3)};
  EXPECT_EQ(find_fresh_quote("SPY", quotes)->price, 2);
  EXPECT_EQ(find_fresh_quote("QQQ", quotes).error(), "QQQ has no fresh IBKR quote");
  EXPECT_EQ(find_fresh_quote("QQQ", quotes, QuoteSource::Longbridge).error(), "QQQ has no fresh Longbridge quote");
}

TEST(ChildPlanning, OrderTypeAndPrice) {
  using S = records::TradingSession;
  // The band is a percentage added for a buy and taken off for any other side: 50.004 × 1.003 =
  // 50.154012, rounded to 50.15. The delayed regular quote gives 51.51 here for a sale, and the
  // same price for a buy in BuyPhaseEstimate, so there the side does not matter.
  struct {
    const char* name;
    records::IbkrQuote quote;
    const char* side;
    double band;
    const char* type;
    double price;
  } cases[] = {
      {"buy band", quote("X", 100), "buy", 0.3, "LMT", 100.3},
      {"sell band", quote("X", 100), "sell", 0.3, "LMT", 99.7},
      {"sell 200 at 0.5", quote("X", 200), "sell", 0.5, "LMT", 199},
      {"buy 200 at 0.5", quote("X", 200), "buy", 0.5, "LMT", 201},
      {"half a cent rounds away from zero", quote("X", 10.005), "buy", 0, "LMT", 10.01},
      {"any side but buy is a sell", quote("X", 100), "BUY", 0.3, "LMT", 99.7},
      {"delayed regular: protected market price", quote("X", 50.004, "delayed"), "sell", 0.3, "MKT", 51.51},
      {"delayed after hours is a limit", quote("X", 50.004, "delayed", S::AfterHours), "buy", 0.3, "LMT", 50.15},
      {"delayed frozen is a limit", quote("X", 50.004, "delayed_frozen"), "buy", 0, "LMT", 50},
      {"realtime regular is a limit", quote("X", 50.004), "buy", 0, "LMT", 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child_order_type(c.quote), c.type) << c.name;
    // Compares doubles exactly, so the price must be the very double that the cent value in the
    // table reads as.
    EXPECT_EQ(child_limit_price(c.quote, c.side, c.band), c.price) << c.name;
  }
}

TEST(ChildPlanning, QuantityWithinLimitAndChildNotional) {
  // 10000 / 99.7 is about 100.3, so 100 shares fit; a request for 30 is below that and stays as it
  // is.
  EXPECT_EQ(*child_quantity_within_limit(250, 99.7, 10000), 100u);
  EXPECT_EQ(*child_quantity_within_limit(30, 99.7, 10000), 30u);
  const char* too_big = "One protected share exceeds the single-order limit";
  EXPECT_EQ(child_quantity_within_limit(250, 99.7, 50).error(), too_big);
  EXPECT_EQ(child_quantity_within_limit(250, 0, 10000).error(), too_big);
  EXPECT_EQ(child_quantity_within_limit(250, std::numeric_limits<double>::quiet_NaN(), 10000).error(), too_big);
  // The division overflows to infinity and is refused, whereas the huge but finite quotient on the
  // next line is simply capped at the 250 requested.
  EXPECT_EQ(child_quantity_within_limit(250, 1e-300, 1e300).error(), too_big);
  EXPECT_EQ(*child_quantity_within_limit(250, 1, 1e300), 250u);

  EXPECT_EQ(check_child_notional(100, 100.01, 10000).error(), "Child order exceeds the single-order limit");
  // 100 × 100.0001 is 10000.01, a cent above the limit and still accepted; the 10001 of the line
  // before is not.
  EXPECT_TRUE(check_child_notional(100, 100.0001, 10000));
  EXPECT_TRUE(check_child_notional(0, 1e9, 1));
}

TEST(ChildPlanning, BuyPhaseEstimate) {
  std::vector<FrozenTarget> targets = {{"QQQ", 10}, {"SPY", 0}, {"TLT", 25}};
  std::vector<records::IbkrPosition> positions = {position("SPY", 5), position("TLT", 20)};
  std::vector<records::IbkrQuote> quotes = {quote("QQQ", 500), quote("SPY", 600), quote("TLT", 50.004, "delayed")};
  // 10 × 501.5 (band 0.3) + 5 × 51.51 (protected market price); the sale of SPY does not count.
  EXPECT_EQ(*estimate_buy_phase_notional(targets, 0.3, positions, quotes), 10 * 501.5 + 5 * 51.51);
  // Target 0 with 5 shares held is a sale, so nothing is added and the sum is 0, just as for an
  // empty target list.
  EXPECT_EQ(*estimate_buy_phase_notional({{"SPY", 0}}, 0.3, positions, quotes), 0);
  EXPECT_EQ(*estimate_buy_phase_notional({}, 0.3, positions, quotes), 0);
  // A buy without a quote fails the whole estimate instead of being counted as 0.
  EXPECT_EQ(estimate_buy_phase_notional({{"IWM", 1}}, 0.3, positions, quotes).error(), "IWM has no fresh IBKR quote");
  // The error of the share difference comes through unchanged, even though SPY has a quote.
  EXPECT_EQ(estimate_buy_phase_notional({{"SPY", 10}}, 0.3, {position("SPY", -1)}, quotes).error(),
            "SPY has a managed short position that requires manual reconciliation");
}

}  // namespace
}  // namespace kestrova::ibkr
