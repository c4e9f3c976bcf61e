#pragma once
// Quotes of US dollar stocks over a connected TWS API client: each symbol resolved to exactly one
// contract, a market-data snapshot taken as real-time data and else as delayed data within 8 s, the
// ticks reduced to one reference price. Symbols that cannot be priced become quote issues.
#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "app/records/snapshot_records.h"
#include "tws/connection/client.h"
#include "tws/requests/contract.h"

namespace kestrova::ibkr {

inline constexpr std::chrono::seconds kMarketDataWindow{8};

struct IbkrQuoteSet {
  std::vector<records::IbkrQuote> quotes;                // in the order of the symbols asked for
  std::map<std::string, tws::TwsContract> contracts;     // symbol as asked for → market-data contract
  std::vector<records::QuoteIssue> issues;               // in the order of the symbols asked for
};

// Symbol, "SMART", "USD", no primary exchange.
tws::StockContractSpec ibkr_stock_contract(const std::string& symbol);

// Empty at once, without any request, when the session is closed.
IbkrQuoteSet read_ibkr_quotes(tws::TwsApiClient& client, const std::vector<std::string>& symbols, records::Instant now,
                              records::TradingSession session);

// One market-data snapshot request and its 8 s window, with the market data type last requested.
std::expected<records::IbkrQuote, std::string> collect_ibkr_market_data(tws::TwsApiClient& client,
                                                                        const tws::TwsContract& contract,
                                                                        const std::string& symbol, records::Instant now,
                                                                        records::TradingSession session,
                                                                        int requested_type);

// The ticks of one request, folded in their order of arrival.
struct TickAccumulator {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<double> close;
  int market_data_type = 1;
  // A price tick counts only when finite and above 0; the delayed kinds also mark the data delayed.
  void price_tick(int tick_id, double price);
  void data_type(int type) { market_data_type = (type >= 0 && type <= 4) ? type : 0; }
  // The reference price: mid of bid and ask, else last, bid, ask or close; none unless finite and
  // above 0.
  std::optional<double> reference_price() const;
};

// "unknown", "realtime", "frozen", "delayed", "delayed_frozen".
std::string market_data_type_name(int type);

// The quote form for a broker that gives one reference price per symbol.
records::IbkrQuote reference_price_quote(const std::string& symbol, double price, records::Instant as_of,
                                         records::TradingSession session);

}  // namespace kestrova::ibkr
