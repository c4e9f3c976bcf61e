/*
 * The data model of a broker snapshot and the functions that write it as JSON. A shared template
 * holds the account figures, the lists and the market clock, and each broker plugs in its own
 * position, order and quote types. A snapshot is filled as plain data and then passed to its
 * broker's serialize function, which uses the element writers for the lists. Optional members can
 * say that a value is unknown; plain ones fall back to their defaults.
 */
#pragma once
// The broker snapshot as the page receives it, in the Interactive Brokers and Longbridge forms.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/records/json_write.h"
#include "app/records/trading_session.h"

namespace kestrova::records {

// A default clock is closed in both isOpen and session. Nothing here ties the two together, so
// code that changes one has to set the other to match.
struct MarketClock {
  std::string market = "US";
  bool isOpen = false;
  TradingSession session = TradingSession::Closed;
  std::string tradingDate;  // YYYY-MM-DD in New York
  Instant serverTime{};
  // Both absent while the market is closed (written as empty texts).
  std::optional<Instant> sessionOpen;
  // Tested separately from sessionOpen when written, so one may be present without the other.
  std::optional<Instant> sessionClose;
  Instant nextOpen{};
  Instant nextClose{};
};

struct QuoteIssue {
  std::string symbol;
  std::string message;
};

struct IbkrPosition {
  std::string symbol;
  double quantity = 0;
  // Absent is kept apart from 0, which would say that none of the position is available.
  std::optional<double> availableQuantity;
  double averageCost = 0;
  std::optional<double> marketPrice;
  std::optional<double> marketValue;
  // Not tied to marketValue by any check: the value, its time and its source are each written on
  // their own.
  std::optional<Instant> marketValueAsOf;
  std::optional<std::string> marketValueSource;
  // The contract's security type as the gateway names it ("STK", "OPT", …).
  std::string securityType;
};

struct LongbridgePosition {
  std::string symbol;
  double quantity = 0;
  double availableQuantity = 0;
  double averageCost = 0;
};

struct IbkrOpenOrder {
  std::int32_t orderId = 0;
  std::string symbol;
  std::string side;
  double quantity = 0;
  double limitPrice = 0;
  std::string status;
  std::string orderRef;
};

struct LongbridgeOpenOrder {
  std::string orderId;
  std::string symbol;
  std::string side;
  double quantity = 0;
  double limitPrice = 0;
  std::string status;
};

struct IbkrQuote {
  std::string symbol;
  double price = 0;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::string marketDataType;
  std::string route;
  std::string primaryExchange;
  std::int32_t contractId = 0;
  // Reads as closed until it is set, so a forgotten assignment looks like a real closed session.
  TradingSession session = TradingSession::Closed;
  Instant asOf{};
};

struct LongbridgeQuote {
  std::string symbol;
  double price = 0;
  double last = 0;
  // Starts as "realtime", so code that fills in other data has to overwrite it; the IBKR quote
  // starts with an empty text instead.
  std::string marketDataType = "realtime";
  Instant asOf{};
};

// The serializer is a template that reaches these members by name, so renaming one here means
// renaming it there as well. The JSON keys are separate literals and do not follow.
template <typename Position, typename OpenOrder, typename Quote>
struct BrokerSnapshotOf {
  std::string brokerType;
  std::string accountAlias;
  std::string localAccountHash;
  std::optional<std::string> accountEnvironment;
  std::string currency = "USD";
  std::string accountType;
  double netLiquidation = 0;
  double totalCashValue = 0;
  double availableCash = 0;
  double accruedCash = 0;
  double grossPositionValue = 0;
  double buyingPower = 0;
  double initialMarginRequirement = 0;
  double maintenanceMarginRequirement = 0;
  double excessLiquidity = 0;
  double cushion = 0;
  std::string dayTradesRemaining;
  std::vector<Position> positions;
  std::vector<OpenOrder> openOrders;
  // Starts as false, and with false an empty openOrders list reads as an account with no open
  // orders.
  bool openOrdersUnknown = false;
  std::vector<Quote> quotes;
  std::vector<QuoteIssue> quoteIssues;
  MarketClock marketClock;
  Instant fetchedAt{};
};

using IbkrSnapshot = BrokerSnapshotOf<IbkrPosition, IbkrOpenOrder, IbkrQuote>;
using LongbridgeSnapshot = BrokerSnapshotOf<LongbridgePosition, LongbridgeOpenOrder, LongbridgeQuote>;

// These two create their own writer and return the finished text; the element writers below append
// to a writer that the caller owns.
std::string serialize_ibkr_snapshot(const IbkrSnapshot& snapshot);
std::string serialize_longbridge_snapshot(const LongbridgeSnapshot& snapshot);

// Element writers: each appends one value.
void serialize_ibkr_position(JsonWriter& out, const IbkrPosition& position);
void serialize_longbridge_position(JsonWriter& out, const LongbridgePosition& position);
void serialize_ibkr_open_order(JsonWriter& out, const IbkrOpenOrder& order);
void serialize_longbridge_open_order(JsonWriter& out, const LongbridgeOpenOrder& order);
void serialize_ibkr_quote(JsonWriter& out, const IbkrQuote& quote);
void serialize_longbridge_quote(JsonWriter& out, const LongbridgeQuote& quote);
void serialize_quote_issue(JsonWriter& out, const QuoteIssue& issue);
void serialize_longbridge_quote_issue(JsonWriter& out, const QuoteIssue& issue);
void serialize_market_clock(JsonWriter& out, const MarketClock& clock);
void serialize_trading_session(JsonWriter& out, TradingSession session);

}  // namespace kestrova::records
