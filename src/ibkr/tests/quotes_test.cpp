/*
 * Feeds price ticks to a TickAccumulator one at a time, then checks the single reference price and
 * the market data type it ends with. The expected values fix an order of preference: the mid of an
 * uncrossed bid and ask first, then the last trade, then a lone side. A price that is not positive
 * and finite leaves no trace, so the result can be empty. The remaining tests check the names of
 * the data types and the quote and contract built from a bare symbol.
 */
#include "ibkr/quotes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrova::ibkr {
namespace {

constexpr int kBid = 1, kAsk = 2, kLast = 4, kClose = 9, kLastRth = 57, kDelayedBid = 66, kDelayedAsk = 67,
              kDelayedLast = 68, kDelayedClose = 75, kHigh = 6;

struct Tick {
  int id;
  double price;
};

TEST(ReferencePrice, FromTheTicksInOrderOfArrival) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    std::vector<Tick> ticks;
    // Compared by exact equality further down, so a mid has to round to the same double as the
    // literal; nullopt stands for no usable price.
    std::optional<double> price;
    int data_type;
  };
  const std::vector<Row> rows = {
      {"mid of bid and ask", {{kBid, 10.00}, {kAsk, 10.02}}, 10.01, 1},
      {"crossed book takes last", {{kBid, 10.05}, {kAsk, 10.00}, {kLast, 10.03}}, 10.03, 1},
      {"crossed book without last takes bid", {{kBid, 10.05}, {kAsk, 10.00}}, 10.05, 1},
      {"bid without ask takes last", {{kBid, 10.0}, {kLast, 9.0}}, 9.0, 1},
      {"last only", {{kLast, 7.5}}, 7.5, 1},
      {"last RTH trade counts as last", {{kLastRth, 7.25}}, 7.25, 1},
      {"ask only", {{kAsk, 3.5}}, 3.5, 1},
      {"close only", {{kClose, 2.5}}, 2.5, 1},
      {"a later tick overwrites an earlier one", {{kLast, 1.0}, {kLast, 2.0}}, 2.0, 1},
      {"delayed kinds mark the data delayed", {{kDelayedBid, 20.0}, {kDelayedAsk, 20.2}}, 20.1, 3},
      {"delayed last", {{kDelayedLast, 5.0}}, 5.0, 3},
      {"delayed close", {{kDelayedClose, 4.0}}, 4.0, 3},
      {"zero, negative and non-finite prices are ignored", {{kBid, 0.0}, {kAsk, -1.0}, {kLast, nan}, {kClose, inf}},
       std::nullopt, 1},
      {"other kinds are ignored", {{kHigh, 11.0}}, std::nullopt, 1},
      {"nothing", {}, std::nullopt, 1},
      // Two finite prices whose mid is not finite: no price rather than an infinite one.
      {"overflowing mid", {{kBid, 1.7e308}, {kAsk, 1.75e308}}, std::nullopt, 1},
  };
  for (const auto& row : rows) {
    TickAccumulator ticks;
    for (const auto& tick : row.ticks) ticks.price_tick(tick.id, tick.price);
    EXPECT_EQ(ticks.reference_price(), row.price) << row.what;
    EXPECT_EQ(ticks.market_data_type, row.data_type) << row.what;
  }
}

TEST(ReferencePrice, DataTypeNames) {
  const std::vector<std::pair<int, std::string>> rows = {
      {0, "unknown"}, {1, "realtime"}, {2, "frozen"}, {3, "delayed"}, {4, "delayed_frozen"}};
  for (const auto& [type, name] : rows) EXPECT_EQ(market_data_type_name(type), name);
  // A fresh accumulator reports type 1, as the row without ticks shows, so the 0 below proves that
  // 9 was taken as unknown rather than ignored.
  TickAccumulator ticks;
  ticks.data_type(9);
  EXPECT_EQ(ticks.market_data_type, 0);
}

TEST(ReferencePriceQuote, OneReferencePrice) {
  const records::Instant at{};
  const auto quote = reference_price_quote("AAPL", 190.5, at, records::TradingSession::Regular);
  EXPECT_EQ(quote.price, 190.5);
  EXPECT_EQ(quote.last, 190.5);
  EXPECT_FALSE(quote.bid);
  EXPECT_FALSE(quote.ask);
  EXPECT_EQ(quote.marketDataType, "realtime");
  EXPECT_EQ(quote.route, "");
  EXPECT_EQ(quote.contractId, 0);
  // Only the symbol is given: routing and currency are filled in, while the primary exchange stays
  // unset.
  const auto spec = ibkr_stock_contract("SPY");
  EXPECT_EQ(spec.exchange, "SMART");
  EXPECT_EQ(spec.currency, "USD");
  EXPECT_FALSE(spec.primary_exchange);
}

}  // namespace
}  // namespace kestrova::ibkr
