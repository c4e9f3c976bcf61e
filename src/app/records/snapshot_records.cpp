/*
 * Turns a broker snapshot into the JSON text that the page receives. One template writes the
 * account fields shared by both brokers and takes four element writers, which supply the shape of
 * positions, orders, quotes and quote issues. The writers append to one JsonWriter passed by
 * reference, so the text is well formed only if each key is followed by exactly one value and each
 * object is closed by the function that opened it. The two public snapshot functions just choose
 * the element writers.
 */
#include "app/records/snapshot_records.h"

namespace kestrova::records {
namespace {

// Accepts any snapshot type with the members named below, so differences between the brokers need
// no branch here. The key order is the order of these calls, not that of the struct: a member
// added to the struct stays out of the JSON until it gets a line here.
template <typename Snapshot, typename PositionWriter, typename OrderWriter, typename QuoteWriter, typename IssueWriter>
std::string write_snapshot(const Snapshot& s, PositionWriter position, OrderWriter order, QuoteWriter quote,
                           IssueWriter issue) {
  JsonWriter out;
  out.begin_object();
  out.key("brokerType").string(s.brokerType);
  out.key("accountAlias").string(s.accountAlias);
  out.key("localAccountHash").string(s.localAccountHash);
  out.key("accountEnvironment").optional_string(s.accountEnvironment);
  out.key("currency").string(s.currency);
  out.key("accountType").string(s.accountType);
  out.key("netLiquidation").decimal(s.netLiquidation);
  out.key("totalCashValue").decimal(s.totalCashValue);
  out.key("availableCash").decimal(s.availableCash);
  out.key("accruedCash").decimal(s.accruedCash);
  out.key("grossPositionValue").decimal(s.grossPositionValue);
  out.key("buyingPower").decimal(s.buyingPower);
  out.key("initialMarginRequirement").decimal(s.initialMarginRequirement);
  out.key("maintenanceMarginRequirement").decimal(s.maintenanceMarginRequirement);
  out.key("excessLiquidity").decimal(s.excessLiquidity);
  out.key("cushion").decimal(s.cushion);
  out.key("dayTradesRemaining").string(s.dayTradesRemaining);
  out.key("positions").array(s.positions, position);
  out.key("openOrders").array(s.openOrders, order);
  // The list above is written whatever this flag says, so a consumer has to look at both.
  out.key("openOrdersUnknown").boolean(s.openOrdersUnknown);
  out.key("quotes").array(s.quotes, quote);
  out.key("quoteIssues").array(s.quoteIssues, issue);
  // The key only opens the member; the call on the next line must follow directly to supply its
  // value.
  out.key("marketClock");
  serialize_market_clock(out, s.marketClock);
  out.key("fetchedAt").instant(s.fetchedAt);
  out.end_object();
  // Taken only after the outermost object is closed, so the returned text is complete.
  return out.take();
}

}  // namespace

// Written by name, not by number, so reordering the enum leaves the JSON unchanged.
void serialize_trading_session(JsonWriter& out, TradingSession session) { out.string(trading_session_name(session)); }

// Appends one whole object but no key of its own; inside an object the caller writes the key
// first, as write_snapshot does.
void serialize_market_clock(JsonWriter& out, const MarketClock& clock) {
  out.begin_object();
  out.key("market").string(clock.market);
  out.key("isOpen").boolean(clock.isOpen);
  out.key("session");
  serialize_trading_session(out, clock.session);
  out.key("tradingDate").string(clock.tradingDate);
  out.key("serverTime").instant(clock.serverTime);
  // The test comes first because dereferencing an empty optional is undefined. With no time the
  // key is still written, holding an empty text, so consumers find a string in either case.
  out.key("sessionOpen").string(clock.sessionOpen ? format_instant(*clock.sessionOpen) : "");
  out.key("sessionClose").string(clock.sessionClose ? format_instant(*clock.sessionClose) : "");
  out.key("nextOpen").instant(clock.nextOpen);
  out.key("nextClose").instant(clock.nextClose);
  out.end_object();
}

void serialize_quote_issue(JsonWriter& out, const QuoteIssue& issue) {
  out.begin_object();
  out.key("symbol").string(issue.symbol);
  out.key("message").string(issue.message);
  out.end_object();
}

// Both brokers share the QuoteIssue type, so forwarding keeps their JSON for an issue identical.
void serialize_longbridge_quote_issue(JsonWriter& out, const QuoteIssue& issue) { serialize_quote_issue(out, issue); }

// Members that may be unknown go through the optional writers. Quantity and averageCost are plain
// numbers, so one that was never filled in is written as 0 and looks like a real zero.
void serialize_ibkr_position(JsonWriter& out, const IbkrPosition& p) {
  out.begin_object();
  out.key("symbol").string(p.symbol);
  out.key("quantity").decimal(p.quantity);
  out.key("availableQuantity").optional_decimal(p.availableQuantity);
  out.key("averageCost").decimal(p.averageCost);
  out.key("marketPrice").optional_decimal(p.marketPrice);
  out.key("marketValue").optional_decimal(p.marketValue);
  out.key("marketValueAsOf").optional_instant(p.marketValueAsOf);
  out.key("marketValueSource").optional_string(p.marketValueSource);
  out.key("securityType").string(p.securityType);
  out.end_object();
}

// Narrower than the IBKR form: availableQuantity is a plain number here, and there are no market
// price, market value or security type keys.
void serialize_longbridge_position(JsonWriter& out, const LongbridgePosition& p) {
  out.begin_object();
  out.key("symbol").string(p.symbol);
  out.key("quantity").decimal(p.quantity);
  out.key("availableQuantity").decimal(p.availableQuantity);
  out.key("averageCost").decimal(p.averageCost);
  out.end_object();
}

void serialize_ibkr_open_order(JsonWriter& out, const IbkrOpenOrder& o) {
  out.begin_object();
  // A number here but a text in the Longbridge form, so code that handles both forms cannot assume
  // one type for orderId.
  out.key("orderId").integer(o.orderId);
  out.key("symbol").string(o.symbol);
  out.key("side").string(o.side);
  out.key("quantity").decimal(o.quantity);
  out.key("limitPrice").decimal(o.limitPrice);
  out.key("status").string(o.status);
  out.key("orderRef").string(o.orderRef);
  out.end_object();
}

void serialize_longbridge_open_order(JsonWriter& out, const LongbridgeOpenOrder& o) {
  out.begin_object();
  out.key("orderId").string(o.orderId);
  out.key("symbol").string(o.symbol);
  out.key("side").string(o.side);
  out.key("quantity").decimal(o.quantity);
  out.key("limitPrice").decimal(o.limitPrice);
  out.key("status").string(o.status);
  out.end_object();
}

void serialize_ibkr_quote(JsonWriter& out, const IbkrQuote& q) {
  out.begin_object();
  out.key("symbol").string(q.symbol);
  out.key("price").decimal(q.price);
  // Bid, ask and last can each be missing independently of the others, while price is written as a
  // plain number.
  out.key("bid").optional_decimal(q.bid);
  out.key("ask").optional_decimal(q.ask);
  out.key("last").optional_decimal(q.last);
  out.key("marketDataType").string(q.marketDataType);
  out.key("route").string(q.route);
  out.key("primaryExchange").string(q.primaryExchange);
  out.key("contractId").integer(q.contractId);
  out.key("session");
  serialize_trading_session(out, q.session);
  out.key("asOf").instant(q.asOf);
  out.end_object();
}

// Has no bid, ask or session keys, and last is a plain number, unlike in the IBKR form.
void serialize_longbridge_quote(JsonWriter& out, const LongbridgeQuote& q) {
  out.begin_object();
  out.key("symbol").string(q.symbol);
  out.key("price").decimal(q.price);
  out.key("last").decimal(q.last);
  out.key("marketDataType").string(q.marketDataType);
  out.key("asOf").instant(q.asOf);
  out.end_object();
}

// The position, order and quote writers must fit the element types of the snapshot; pairing one
// with the other broker's lists does not compile.
std::string serialize_ibkr_snapshot(const IbkrSnapshot& snapshot) {
  return write_snapshot(snapshot, serialize_ibkr_position, serialize_ibkr_open_order, serialize_ibkr_quote,
                        serialize_quote_issue);
}

std::string serialize_longbridge_snapshot(const LongbridgeSnapshot& snapshot) {
  return write_snapshot(snapshot, serialize_longbridge_position, serialize_longbridge_open_order,
                        serialize_longbridge_quote, serialize_longbridge_quote_issue);
}

}  // namespace kestrova::records
