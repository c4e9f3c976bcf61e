/*
 * Turns stock symbols into priced quotes over a TWS connection. Each symbol is resolved to one
 * contract, readdressed to the route of the session, then priced from a short snapshot stream,
 * first with realtime data and, if that gives no price, with delayed data. Ticks from a stream
 * gather in a TickAccumulator, which picks one reference price once the stream ends or its time
 * runs out. A symbol that fails becomes an issue entry and the rest carry on. The data type is set
 * on the client before each subscription, so that order must hold.
 */
#include "ibkr/quotes.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "tws/connection/log.h"
#include "tws/requests/market_data.h"

namespace kestrova::ibkr {
namespace {

using Clock = std::chrono::steady_clock;

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The one US dollar stock contract of a symbol, or the issue text.
std::expected<tws::TwsContract, std::string> resolve_contract(tws::TwsApiClient& client, const std::string& symbol) {
  auto details = tws::tws_contract_details(client, tws::stock_contract(ibkr_stock_contract(symbol)));
  if (!details) return std::unexpected("Unable to resolve " + symbol + " IBKR contract: " + details.error().display());
  std::vector<tws::TwsContract> matching;
  for (const auto& detail : *details) {
    const tws::TwsContract& contract = detail.contract;
    if (!equal_ignoring_ascii_case(contract.symbol, symbol)) continue;
    if (contract.sec_type.kind() != tws::SecurityType::Kind::STK) continue;
    // The contract id and primary exchange are copied into the contract that gets quoted, so a
    // candidate lacking either is dropped here.
    if (contract.currency != "USD" || contract.con_id <= 0 || contract.primary_exch.empty()) continue;
    matching.push_back(contract);
  }
  // std::unique removes only adjacent repeats, so the ids must be sorted first. Ids 7, 3, 7 become
  // 3, 7 and the symbol is refused as ambiguous; 7, 7 become a single 7 and it is accepted.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const tws::TwsContract& a, const tws::TwsContract& b) { return a.con_id < b.con_id; });
  matching.erase(std::unique(matching.begin(), matching.end(),
                             [](const tws::TwsContract& a, const tws::TwsContract& b) { return a.con_id == b.con_id; }),
                 matching.end());
  if (matching.size() != 1) return std::unexpected(symbol + " does not have one unambiguous USD stock contract");
  return matching.front();
}

}  // namespace

tws::StockContractSpec ibkr_stock_contract(const std::string& symbol) {
  return tws::StockContractSpec{symbol, "SMART", "USD", std::nullopt, std::nullopt};
}

void TickAccumulator::price_tick(int tick_id, double price) {
  // TWS sends -1 when it has no price. Such a tick is dropped, so a good value received earlier is
  // kept.
  if (!std::isfinite(price) || !(price > 0)) return;
  switch (tick_id) {
    // Delayed ticks fill the same fields as their live counterparts and also mark the data as type
    // 3, even if realtime was requested. A later tick for the same field replaces the earlier one.
    case 66: market_data_type = 3; [[fallthrough]];
    case 1: bid = price; break;
    case 67: market_data_type = 3; [[fallthrough]];
    case 2: ask = price; break;
    case 68: market_data_type = 3; [[fallthrough]];
    case 4:
    case 57: last = price; break;
    case 75: market_data_type = 3; [[fallthrough]];
    case 9: close = price; break;
    default: break;
  }
}

std::optional<double> TickAccumulator::reference_price() const {
  std::optional<double> price;
  // Bid 10.00 and ask 10.10 give 10.05. A crossed pair, such as bid 10.10 and ask 10.00, has no
  // midpoint taken: it falls to the next branch, which prefers the last trade and otherwise uses
  // the bid.
  if (bid && ask && *ask >= *bid) {
    price = (*bid + *ask) * 0.5;
  } else if (bid) {
    price = last ? *last : *bid;
  } else if (last) {
    price = *last;
  } else if (ask) {
    price = *ask;
  } else if (close) {
    price = *close;
  }
  // A mid of two huge prices can overflow: a price that is not finite and above 0 is no price.
  if (price && (!std::isfinite(*price) || !(*price > 0))) return std::nullopt;
  return price;
}

std::string market_data_type_name(int type) {
  switch (type) {
    case 1: return "realtime";
    case 2: return "frozen";
    case 3: return "delayed";
    case 4: return "delayed_frozen";
    default: return "unknown";
  }
}

std::expected<records::IbkrQuote, std::string> collect_ibkr_market_data(tws::TwsApiClient& client,
                                                                        const tws::TwsContract& contract,
                                                                        const std::string& symbol, records::Instant now,
                                                                        records::TradingSession session,
                                                                        int requested_type) {
  tws::MarketDataParams params;
  params.client = &client;
  params.contract = contract;
  params.snapshot = true;
  params.regulatory_snapshot = false;
  auto stream = tws::tws_request_market_data(params);
  if (!stream) return std::unexpected("Unable to subscribe to market data: " + stream.error().display());
  // The deadline is fixed once and each wait gets only the time left, so a steady flow of messages
  // cannot stretch the window.
  const auto deadline = Clock::now() + kMarketDataWindow;
  TickAccumulator ticks;
  // Starts as the requested type, which stands unless a type message or a delayed tick changes it.
  ticks.market_data_type = requested_type;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto delivered = stream->subscription_next(left);
    // Ending the loop is not a failure in itself: ticks already gathered can still give a price.
    // The same holds for the error exits below.
    if (!delivered) break;
    if (const auto* notice = delivered->as_notice()) {
      tws::connection_log().info("market data notice for {}: {}", symbol, notice->display());
      continue;
    }
    if (const auto* error = delivered->as_error()) {
      tws::connection_log().info("market data for {} ended: {}", symbol, error->display());
      break;
    }
    auto item = stream->decode(*delivered->as_response());
    if (!item) {
      // A message of an unexpected kind is skipped, while any other decoding error ends the
      // collection.
      if (item.error().is<tws::TwsError::UnexpectedResponse>()) continue;
      tws::connection_log().info("market data for {} ended: {}", symbol, item.error().display());
      break;
    }
    if (std::holds_alternative<tws::MarketDataItem::SnapshotEnd>(item->value)) break;
    if (const auto* price = std::get_if<tws::MarketDataItem::Price>(&item->value)) {
      ticks.price_tick(price->tick_type.id, price->price);
    } else if (const auto* price_size = std::get_if<tws::MarketDataItem::PriceSize>(&item->value)) {
      ticks.price_tick(price_size->price_tick_type.id, price_size->price);
    } else if (const auto* type = std::get_if<tws::MarketDataItem::MarketDataType>(&item->value)) {
      ticks.data_type(type->market_data_type);
    }
  }
  // Every exit from the loop arrives here, so the subscription is cancelled before the return for
  // a missing price.
  stream->cancel_subscription();

  const auto price = ticks.reference_price();
  if (!price) {
    return std::unexpected("No usable market data was received within " + std::to_string(kMarketDataWindow.count()) +
                           " seconds");
  }
  records::IbkrQuote quote;
  quote.symbol = symbol;
  quote.price = *price;
  quote.bid = ticks.bid;
  quote.ask = ticks.ask;
  quote.last = ticks.last;
  quote.marketDataType = market_data_type_name(ticks.market_data_type);
  quote.route = contract.exchange;
  quote.primaryExchange = contract.primary_exch;
  quote.contractId = contract.con_id;
  quote.session = session;
  const bool delayed = ticks.market_data_type == 3 || ticks.market_data_type == 4;
  // Delayed data is dated 20 minutes back, so a quote read at 15:00 carries 14:40.
  quote.asOf = delayed ? now - std::chrono::minutes(20) : now;
  return quote;
}

IbkrQuoteSet read_ibkr_quotes(tws::TwsApiClient& client, const std::vector<std::string>& symbols, records::Instant now,
                              records::TradingSession session) {
  IbkrQuoteSet set;
  // A closed session gives an empty set with no issues, and the broker is not asked.
  if (session == records::TradingSession::Closed) return set;
  const std::string route = session == records::TradingSession::Overnight ? "OVERNIGHT" : "SMART";
  for (const auto& symbol : symbols) {
    auto resolved = resolve_contract(client, symbol);
    if (!resolved) {
      set.issues.push_back(records::QuoteIssue{symbol, resolved.error()});
      continue;
    }
    // The contract is rebuilt from the symbol so that it carries the session's route; only the
    // primary exchange and contract id come from the resolved one.
    tws::StockContractSpec spec = ibkr_stock_contract(symbol);
    spec.exchange = route;
    spec.currency = "USD";
    spec.primary_exchange = tws::display_exchange(resolved->primary_exch);
    tws::TwsContract contract = tws::stock_contract(spec);
    contract.con_id = resolved->con_id;

    std::string realtime_error;
    std::optional<records::IbkrQuote> quote;
    // Set again for each symbol, because the delayed attempt for the previous one may have left
    // the client on type 3.
    if (auto typed = tws::tws_market_data_type(client, 1); !typed) {
      realtime_error = "Unable to request realtime market data: " + typed.error().display();
    } else if (auto collected = collect_ibkr_market_data(client, contract, symbol, now, session, 1)) {
      quote = std::move(*collected);
    } else {
      realtime_error = collected.error();
    }
    // Delayed data is tried after any realtime failure, including a refused type change. Both
    // error texts are kept for the issue.
    if (!quote) {
      std::string delayed_error;
      if (auto typed = tws::tws_market_data_type(client, 3); !typed) {
        delayed_error = "Unable to request delayed market data: " + typed.error().display();
      } else if (auto collected = collect_ibkr_market_data(client, contract, symbol, now, session, 3)) {
        quote = std::move(*collected);
      } else {
        delayed_error = collected.error();
      }
      if (!quote) {
        set.issues.push_back(records::QuoteIssue{
            symbol, "Realtime quote failed: " + realtime_error + "; delayed quote failed: " + delayed_error});
        continue;
      }
    }
    set.quotes.push_back(std::move(*quote));
    // Stores the routed contract that was quoted, not the resolved one. A repeated symbol adds a
    // second quote but overwrites this entry.
    set.contracts[symbol] = contract;
  }
  return set;
}

// Builds a quote from a price the caller already has, without asking the broker. Bid and ask are
// not set, and contract id 0 cannot clash with a resolved contract, whose id is above 0. The price
// is not checked here.
records::IbkrQuote reference_price_quote(const std::string& symbol, double price, records::Instant as_of,
                                         records::TradingSession session) {
  records::IbkrQuote quote;
  quote.symbol = symbol;
  quote.price = price;
  quote.last = price;
  quote.marketDataType = "realtime";
  quote.contractId = 0;
  quote.session = session;
  quote.asOf = as_of;
  return quote;
}

}  // namespace kestrova::ibkr
