/*
 * Merges pushes into a per-symbol picture of the market and answers reads from it.
 * update_quote_store finds or creates the symbol's entry and picks the merge by the kind of event:
 * depth and brokers by position, trades by appending, quotes field by field. A quote is also
 * written back into the event, so the caller must pass one that may change and use it afterwards.
 * The read functions look a symbol up without creating it and give an empty result when it is
 * unknown.
 */
#include "openapi/quote_store.h"

#include <algorithm>
#include <type_traits>

namespace kestrova::openapi {
namespace {

// Replaces the stored level of the same position, or inserts the pushed one in position order.
template <class T>
void merge_by_position(std::vector<T>& stored, std::vector<T> pushed) {
  // The pushed levels are the function's own copy, so moving out of them leaves the caller's event
  // complete.
  for (auto& level : pushed) {
    // The search relies on the stored vector being sorted by position, and inserting at its result
    // keeps it so. With 1, 2, 4 stored, a pushed 2 replaces the second level and a pushed 3 goes
    // in before 4. The iterator is found anew for each level because an insert invalidates the old
    // one.
    auto it = std::lower_bound(stored.begin(), stored.end(), level.position,
                               [](const T& s, std::int32_t position) { return s.position < position; });
    if (it != stored.end() && it->position == level.position) {
      *it = std::move(level);
    } else {
      stored.insert(it, std::move(level));
    }
  }
}

const SecurityData* find(const QuoteStore& store, std::string_view symbol) {
  // Uses find, not operator[], so a read never adds an entry.
  auto it = store.find(std::string(symbol));
  return it == store.end() ? nullptr : &it->second;
}

template <class T>
std::vector<T> last_n(const std::vector<T>& items, std::size_t count) {
  // The clamp keeps the start iterator in range: asking for 10 of 3 items returns all 3, and 0
  // returns none.
  const std::size_t n = std::min(count, items.size());
  return std::vector<T>(items.end() - static_cast<std::ptrdiff_t>(n), items.end());
}

}  // namespace

std::optional<Market> market_of_symbol(std::string_view symbol) {
  // Searching from the end lets the code itself contain dots: "A.B.US" yields "US". The comparison
  // is case-sensitive.
  const auto dot = symbol.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = symbol.substr(dot + 1);
  if (suffix == "US") return Market::US;
  if (suffix == "HK") return Market::HK;
  if (suffix == "SH" || suffix == "SZ") return Market::CN;
  if (suffix == "SG") return Market::SG;
  return std::nullopt;
}

void update_quote_store(QuoteStore& store, PushEvent& event) {
  // The entry is created for whatever event arrives, before its kind is looked at.
  SecurityData& entry = store[event.symbol];
  if (auto* depth = std::get_if<PushDepth>(&event.detail)) {
    merge_by_position(entry.asks, depth->asks);
    merge_by_position(entry.bids, depth->bids);
  } else if (auto* brokers = std::get_if<PushBrokers>(&event.detail)) {
    merge_by_position(entry.ask_brokers, brokers->ask_brokers);
    merge_by_position(entry.bid_brokers, brokers->bid_brokers);
  } else if (auto* trades = std::get_if<PushTrades>(&event.detail)) {
    entry.trades.insert(entry.trades.end(), trades->trades.begin(), trades->trades.end());
    // Trimmed in one step: 500 at least, and always back to the bound whatever the push's size.
    if (entry.trades.size() > kMaxStoredTrades) {
      // One push takes 1000 trades to 1001: max(500, 1) removes 500 and leaves 501, so the vector
      // is not shifted on every push. If 900 grow to 1600, max(500, 600) removes 600 and leaves
      // 1000.
      const std::size_t remove = std::max(kTradeTrimStep, entry.trades.size() - kMaxStoredTrades);
      entry.trades.erase(entry.trades.begin(), entry.trades.begin() + static_cast<std::ptrdiff_t>(remove));
    }
  } else if (auto* quote = std::get_if<PushQuote>(&event.detail)) {
    PushQuote& stored = entry.quote;
    // Zero counts as "nothing new": with 10.5 stored and 0 pushed, both sides end up as 10.5.
    auto keep = [](Decimal& stored_value, Decimal& pushed) {
      if (!pushed.is_zero()) stored_value = pushed;
      pushed = stored_value;
    };
    keep(stored.last_done, quote->last_done);
    keep(stored.open, quote->open);
    keep(stored.high, quote->high);
    keep(stored.low, quote->low);
    keep(stored.turnover, quote->turnover);
    if (quote->volume != 0) stored.volume = quote->volume;
    quote->volume = stored.volume;
    // From here on the pushed values are taken as they are, zeros included.
    stored.timestamp = quote->timestamp;
    stored.trade_status = quote->trade_status;
    stored.trade_session = quote->trade_session;
    stored.current_volume = quote->current_volume;
    stored.current_turnover = quote->current_turnover;
  }
  // Candlestick events are made by the client and never merged here.
}

std::vector<RealtimeQuote> quotes_of(const QuoteStore& store, const std::vector<std::string>& symbols) {
  std::vector<RealtimeQuote> out;
  for (const auto& symbol : symbols) {
    const SecurityData* entry = find(store, symbol);
    // Unknown symbols are skipped, so the result can be shorter than the request; match by symbol,
    // not by index.
    if (!entry) continue;
    const PushQuote& q = entry->quote;
    out.push_back(RealtimeQuote{symbol, q.last_done, q.open, q.high, q.low, q.timestamp, q.volume, q.turnover,
                                q.trade_status});
  }
  return out;
}

SecurityDepth depth_of(const QuoteStore& store, std::string_view symbol) {
  const SecurityData* entry = find(store, symbol);
  if (!entry) return {};
  return SecurityDepth{entry->asks, entry->bids};
}

SecurityBrokers brokers_of(const QuoteStore& store, std::string_view symbol) {
  const SecurityData* entry = find(store, symbol);
  if (!entry) return {};
  return SecurityBrokers{entry->ask_brokers, entry->bid_brokers};
}

std::vector<Trade> trades_of(const QuoteStore& store, std::string_view symbol, std::size_t count) {
  const SecurityData* entry = find(store, symbol);
  if (!entry) return {};
  return last_n(entry->trades, count);
}

std::vector<Candlestick> candlesticks_of(const QuoteStore& store, std::string_view symbol, std::int32_t period,
                                         std::size_t count) {
  const SecurityData* entry = find(store, symbol);
  if (!entry) return {};
  // The period must equal the stored key exactly; a missing series gives an empty list.
  auto it = entry->candlesticks.find(period);
  if (it == entry->candlesticks.end()) return {};
  return last_n(it->second.candlesticks, count);
}

}  // namespace kestrova::openapi
