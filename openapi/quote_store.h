// The quote core's in-memory picture of every symbol it has heard of: the latest merged quote, depth
// and broker queues merged level by level, a bounded list of recent trades, candlestick series and the
// symbol's board. Only the quote core's task touches it; reads return copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "openapi/candlesticks.h"
#include "openapi/push_event.h"
#include "openapi/quote_types.h"

namespace kestrova::openapi {

inline constexpr std::size_t kMaxStoredTrades = 1000;
inline constexpr std::size_t kTradeTrimStep = 500;

struct SecurityData {
  std::vector<Depth> asks;  // sorted by position, one level per position
  std::vector<Depth> bids;
  std::vector<Brokers> ask_brokers;  // sorted by position, one entry per position
  std::vector<Brokers> bid_brokers;
  std::vector<Trade> trades;  // oldest first, at most kMaxStoredTrades
  PushQuote quote;
  std::map<std::int32_t, CandlestickSeries> candlesticks;  // by period number
  SecurityBoard board = SecurityBoard::Unknown;
};

// Keyed by the exact symbol text.
using QuoteStore = std::unordered_map<std::string, SecurityData>;

struct RealtimeQuote {
  std::string symbol;
  Decimal last_done;
  Decimal open;
  Decimal high;
  Decimal low;
  DateTime timestamp;
  std::int64_t volume = 0;
  Decimal turnover;
  TradeStatus trade_status = TradeStatus::Normal;
  friend bool operator==(const RealtimeQuote&, const RealtimeQuote&) = default;
};

struct SecurityDepth {
  std::vector<Depth> asks;
  std::vector<Depth> bids;
  friend bool operator==(const SecurityDepth&, const SecurityDepth&) = default;
};

struct SecurityBrokers {
  std::vector<Brokers> ask_brokers;
  std::vector<Brokers> bid_brokers;
  friend bool operator==(const SecurityBrokers&, const SecurityBrokers&) = default;
};

// The market of a symbol by the exactly two letters after its last dot: US, HK, SH or SZ (CN), SG.
std::optional<Market> market_of_symbol(std::string_view symbol);

// Merges a depth, broker, trade or quote push into the symbol's entry (created when missing). A quote
// event gets the merged last_done, open, high, low, volume and turnover written back, so that the caller
// sees the filled-in quote. Candlestick events never come here.
void update_quote_store(QuoteStore& store, PushEvent& event);

std::vector<RealtimeQuote> quotes_of(const QuoteStore& store, const std::vector<std::string>& symbols);
SecurityDepth depth_of(const QuoteStore& store, std::string_view symbol);
SecurityBrokers brokers_of(const QuoteStore& store, std::string_view symbol);
// The last `count` trades, oldest first.
std::vector<Trade> trades_of(const QuoteStore& store, std::string_view symbol, std::size_t count);
// The last `count` candlesticks of the series, oldest first.
std::vector<Candlestick> candlesticks_of(const QuoteStore& store, std::string_view symbol, std::int32_t period,
                                         std::size_t count);

}  // namespace kestrova::openapi
