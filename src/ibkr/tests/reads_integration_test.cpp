// The IBKR session's reads against the fake TWS server over real sockets on 127.0.0.1: account
// values, positions, open orders, quotes, cancel and lookup of an order, the same-client reconnect
// and the execution snapshot with its attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "ibkr/account_reads.h"
#include "ibkr/execution_snapshot.h"
#include "ibkr/order_followup.h"
#include "ibkr/quotes.h"
#include "ibkr/session_guards.h"
#include "tws/connection/client.h"
#include "tws/connection/tests/fake_tws_server.h"
#include "tws/requests/order_requests.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tws::testing::FakeTwsServer;
using Clock = std::chrono::steady_clock;

// Default account of the fake broker and of the items built by ledger(). Rows that name U1 or
// DU7654321 stand for accounts whose data must not leak into a read.
const std::string kAccount = "DU1234567";
// Contracts in the form the fake server takes. Tests copy one and change single fields, so a
// variant differs from the stock only in the type, id, currency or symbol that matters to the
// case.
const json kSpy = {{"symbol", "SPY"}, {"con_id", 756733}, {"sec_type", "STK"}, {"exchange", "SMART"},
                   {"primary_exch", "ARCA"}, {"currency", "USD"}};
const json kQqq = {{"symbol", "QQQ"}, {"con_id", 320227571}, {"sec_type", "STK"}, {"exchange", "SMART"},
                   {"primary_exch", "NASDAQ"}, {"currency", "USD"}};

// Completes a scenario without overriding it: the account list and the handshake are added only
// where the test has not set its own. With no connections argument there is one empty connection
// entry, which leaves the server to answer from the broker data alone. Both arguments are taken by
// value, since they are changed here and then moved into the result.
json script(json broker, json connections = json::array({json::object()})) {
  if (!broker.contains("accounts")) broker["accounts"] = json::array({kAccount});
  for (auto& connection : connections)
    if (!connection.contains("handshake"))
      connection["handshake"] = {{"server_version", 222}, {"connection_time", "20260310 11:00:00 US/Eastern"}};
  return {{"broker", std::move(broker)}, {"connections", std::move(connections)}};
}

// Answers requests of one kind with an error in place of the normal reply, even when the broker
// has data for it. The text $id is a placeholder that the server replaces with the id of the
// request it answers, which makes the error one addressed to that request.
json error_rule(int kind, int code, const std::string& message) {
  return {{"kind", kind}, {"reply", json::array({{{"send", {{"error", {{"id", "$id"}, {"code", code}, {"msg", message}}}}}}})}};
}

// Uses EXPECT because an ASSERT cannot leave a function that returns a value. A failure therefore
// comes back as a null client, and each caller has to check it with ASSERT_TRUE before going on.
// The default client id 3 also matters to the lookup tests, where executions of client 3 count as
// the session's own.
std::unique_ptr<tws::TwsApiClient> connect(const FakeTwsServer& fake, std::int32_t client_id = 3) {
  auto client = tws::tws_connect(fake.address(), client_id);
  EXPECT_TRUE(client) << client.error().display();
  return client ? std::move(*client) : nullptr;
}

// One account value item. Values are text, not numbers, so that a row can send something like n/a
// and see how the read treats it.
json ledger(const std::string& key, const std::string& value, const std::string& currency,
            const std::string& account = kAccount) {
  return {{"account", account}, {"key", key}, {"value", value}, {"currency", currency}};
}

// Flattens a result to one string so that tags, values and errors are all checked by a single
// comparison. A table with NetLiquidation 3 and TotalCashValue 2 becomes
// "NetLiquidation=3;TotalCashValue=2;". The expected strings list the tags in alphabetical order
// and depend on the table iterating that way.
std::string as_text(const std::expected<AccountValueTable, std::string>& table) {
  if (!table) return "error: " + table.error();
  std::string text;
  for (const auto& [tag, value] : *table) text += tag + "=" + value + ";";
  return text;
}

// ---- account values ----

TEST(AccountValuesRead, LedgerKeysCurrenciesAndAccounts) {
  // The items reach the client in the order written, and several rows differ only in that order.
  // The expected text is what as_text() makes of the table or of the error.
  struct Row {
    const char* what;
    json items;
    std::string expected;
  };
  // The base currency beats US dollars whichever arrives first: 1 USD then 2 BASE gives 2, and so
  // does 2 BASE then 1 USD. CashBalance is only a stand-by for TotalCashBalance: of 5, 6 and 7 the
  // 6 stays, because the later 7 is again a mere CashBalance. A value that is not a number is kept
  // as text at this stage. Single items are wrapped in json::array, because braces around one json
  // value may be taken as that value instead of a list of one.
  const std::vector<Row> rows = {
      {"ledger prefix in US dollars",
       {ledger("$LEDGER-TotalCashBalance", "2500", "USD"), ledger("$LEDGER-NetLiquidationByCurrency", "9000", "USD")},
       "NetLiquidation=9000;TotalCashValue=2500;"},
      {"base currency after US dollars wins",
       {ledger("TotalCashBalance", "1", "USD"), ledger("TotalCashBalance", "2", "BASE"),
        ledger("NetLiquidationByCurrency", "3", "USD")},
       "NetLiquidation=3;TotalCashValue=2;"},
      {"US dollars after the base currency are ignored",
       {ledger("TotalCashBalance", "2", "BASE"), ledger("TotalCashBalance", "1", "USD"),
        ledger("NetLiquidationByCurrency", "3", "BASE")},
       "NetLiquidation=3;TotalCashValue=2;"},
      {"cash balance only while no total cash value is known",
       {ledger("CashBalance", "5", "USD"), ledger("TotalCashBalance", "6", "USD"), ledger("CashBalance", "7", "USD"),
        ledger("NetLiquidationByCurrency", "8", "USD")},
       "NetLiquidation=8;TotalCashValue=6;"},
      {"accrued cash and stock value; other currencies, accounts and keys ignored",
       {ledger("AccruedCash", "1.5", "BASE"), ledger("StockMarketValue", "100", "USD"),
        ledger("NetLiquidationByCurrency", "50", "EUR"), ledger("NetLiquidationByCurrency", "60", "BASE", "U1"),
        ledger("$LEDGER", "1", "BASE"), ledger("BuyingPower", "9", "USD"), ledger("NetLiquidationByCurrency", "70", "USD"),
        ledger("TotalCashBalance", "n/a", "BASE")},
       "AccruedCash=1.5;GrossPositionValue=100;NetLiquidation=70;TotalCashValue=n/a;"},
      {"missing total cash", json::array({ledger("NetLiquidationByCurrency", "70", "USD")}),
       "error: IBKR account values are incomplete; missing TotalCashValue"},
      {"both missing", json::array(), "error: IBKR account values are incomplete; missing NetLiquidation, TotalCashValue"},
  };
  for (const auto& row : rows) {
    FakeTwsServer fake(script({{"account_updates_multi", row.items}}));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    EXPECT_EQ(as_text(read_ibkr_account_values(*client, kAccount)), row.expected) << row.what;
  }
}

TEST(AccountValuesRead, ValuesThatDoNotReadAreUnknownNotZero) {
  // A value counts only if its whole text is a finite number. Trailing or leading characters, an
  // empty text, an overflow such as 1e400 and a literal nan all give NaN, so that a caller cannot
  // mistake them for a real balance.
  const AccountValueTable table = {{"A", "12.5"}, {"B", "n/a"}, {"C", ""}, {"D", "1e400"}, {"E", "nan"}, {"F", " 1"}};
  EXPECT_EQ(account_value(table, "A"), 12.5);
  for (const char* tag : {"B", "C", "D", "E", "F"}) EXPECT_TRUE(std::isnan(account_value(table, tag))) << tag;
  // An absent tag is a different case from an unreadable one: it gives 0, or an empty text from
  // account_text, and not NaN.
  EXPECT_EQ(account_value(table, "absent"), 0.0);
  EXPECT_EQ(account_text(table, "B"), "n/a");
  EXPECT_EQ(account_text(table, "absent"), "");
}

TEST(AccountValuesRead, ErrorsAndWarningsAddressedToTheRequest) {
  const json items = {ledger("TotalCashBalance", "1", "USD"), ledger("NetLiquidationByCurrency", "2", "USD")};
  {
    // A warning addressed to the request, among the items, is passed over.
    auto item = [](const char* key, const char* value) {
      // The message is spelled out field by field, with n as the field number, because the
      // broker's plain item list has no place for a warning between two items.
      return json{{"send", {{"proto", 73},
                             {"body", {{{"n", 1}, {"varint", "$id"}}, {{"n", 2}, {"string", kAccount}},
                                       {{"n", 4}, {"string", key}}, {{"n", 5}, {"string", value}},
                                       {{"n", 6}, {"string", "USD"}}}}}}};
    };
    // Carries the id of the request just as a real failure would, so the read has to tell the two
    // apart by the code: 2104 lets the stream go on, while 321 in the next block ends it.
    const json warn = {{"send", {{"error", {{"id", "$id"}, {"code", 2104}, {"msg", "Market data farm connection is OK"}}}}}};
    const json end = {{"send", {{"proto", 74}, {"body", {{{"n", 1}, {"varint", "$id"}}}}}}};
    // A rule replaces the server's own answer completely, so it must also send the closing
    // message; without it the read would wait for an end that does not come.
    const json rule = {{"kind", 76}, {"reply", {item("TotalCashBalance", "1"), warn, item("NetLiquidationByCurrency", "2"), end}}};
    FakeTwsServer fake(script(json::object(), json::array({{{"on", json::array({rule})}}})));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    EXPECT_EQ(as_text(read_ibkr_account_values(*client, kAccount)), "NetLiquidation=2;TotalCashValue=1;");
  }
  {
    // The broker holds both required values, yet the read must report the error: the rule answers
    // first, and the items are not sent.
    FakeTwsServer fake(script({{"account_updates_multi", items}},
                              json::array({{{"on", json::array({error_rule(76, 321, "Error validating request")})}}})));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    EXPECT_EQ(as_text(read_ibkr_account_values(*client, kAccount)),
              "error: IBKR account values stream failed: [321] Error validating request");
    // The stream was cancelled once afterwards.
    ASSERT_TRUE(fake.wait_for([](const std::vector<json>& events) {
      return tws::testing::frames_with_id(events, 0, 277) == 1;
    }));
  }
}

// ---- positions ----

TEST(PositionsRead, SortedEveryTypeAboveEpsilonOfTheAccount) {
  // Variants chosen to test sorting and filtering together. The option shares the symbol SPY with
  // the stock, which makes a tie in the sort, and the euro contract gets the symbol AAA, so it
  // must move to the front although it is sent last. Of the five positions sent, the one of 1e-17
  // and the one of account U1 are dropped, which leaves three.
  json option = kSpy;
  option["sec_type"] = "OPT";
  option["con_id"] = 99;
  json euro = kQqq;
  euro["currency"] = "EUR";
  euro["symbol"] = "AAA";
  FakeTwsServer fake(script({{"positions",
                              {{{"account", kAccount}, {"contract", kSpy}, {"position", "10"}, {"avg_cost", 450.25}},
                               {{"account", kAccount}, {"contract", option}, {"position", "-2"}, {"avg_cost", 3.5}},
                               {{"account", kAccount}, {"contract", kQqq}, {"position", "1e-17"}, {"avg_cost", 1}},
                               {{"account", "U1"}, {"contract", kQqq}, {"position", "5"}, {"avg_cost", 1}},
                               {{"account", kAccount}, {"contract", euro}, {"position", "3"}, {"avg_cost", 7}}}}}));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto positions = read_ibkr_positions(*client, kAccount);
  ASSERT_TRUE(positions) << positions.error();
  ASSERT_EQ(positions->size(), 3u);
  EXPECT_EQ((*positions)[0].position.symbol, "AAA");
  EXPECT_EQ((*positions)[0].currency, "EUR");
  // Its type is STK, but its currency is EUR: is_stock() is true only for stocks in US dollars, so
  // a position like this one is kept in the list without counting as a stock.
  EXPECT_FALSE((*positions)[0].is_stock());
  EXPECT_EQ((*positions)[1].position.symbol, "SPY");
  EXPECT_EQ((*positions)[1].position.quantity, 10);
  EXPECT_EQ((*positions)[1].position.averageCost, 450.25);
  EXPECT_TRUE((*positions)[1].is_stock());
  EXPECT_EQ((*positions)[2].position.securityType, "OPT");  // equal symbols keep their order of arrival
  EXPECT_EQ((*positions)[2].position.quantity, -2);
  // The positions stream brings neither an available quantity nor a market price, and both stay
  // unset instead of reading as zero.
  EXPECT_FALSE((*positions)[2].position.availableQuantity || (*positions)[2].position.marketPrice);
  // The stream was cancelled.
  ASSERT_TRUE(fake.wait_for([](const std::vector<json>& e) { return tws::testing::frames_with_id(e, 0, 275) == 1; }));
}

// One unreadable quantity fails the whole read. Skipping the position or taking it as zero would
// hide a holding from the caller, so the error names the symbol instead.
TEST(PositionsRead, AQuantityThatDoesNotReadFailsTheRead) {
  FakeTwsServer fake(script(
      {{"positions", json::array({{{"account", kAccount}, {"contract", kSpy}, {"position", "n/a"}, {"avg_cost", 1}}})}}));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto positions = read_ibkr_positions(*client, kAccount);
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error(), "IBKR positions stream failed: the position of SPY is not a number");
}

TEST(PositionsRead, NoEndWithinTheDeadlineIsATimeOut) {
  // An empty reply list makes the server take the request and stay silent, so nothing but the
  // read's own deadline can end the wait. The test therefore takes at least 15 seconds.
  FakeTwsServer fake(script(json::object(), json::array({{{"on", json::array({{{"kind", 74}, {"reply", json::array()}}})}}})));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  const auto started = Clock::now();
  auto positions = read_ibkr_positions(*client, kAccount);
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error(), "Timed out waiting for IBKR Gateway response");
  EXPECT_GE(Clock::now() - started, 15s);
}

// ---- open orders ----

TEST(OpenOrdersRead, OpenStatusesOfTheAccountSortedById) {
  // A missing limit turns the order into a market order and leaves out the price field altogether,
  // which is how the case of order 10 comes to read a limit price of 0.
  auto order = [](int id, const json& contract, const char* action, double quantity, std::optional<double> limit,
                  const char* status, const char* account, const char* ref) {
    json fields = {{"order_id", id}, {"contract", contract}, {"action", action}, {"quantity", quantity},
                   {"order_type", limit ? "LMT" : "MKT"}, {"status", status}, {"account", account}, {"order_ref", ref}};
    if (limit) fields["lmt_price"] = *limit;
    return fields;
  };
  // Sent out of order, so the ids 10, 20, 30 in the result come from sorting. Orders 25, 26 and 27
  // have ended and order 5 belongs to U1, so the read must drop all four. Order 10 names no
  // account and is still kept. The action SSHORT of order 20 comes out as a plain sell.
  FakeTwsServer fake(script({{"orders",
                              {order(30, kSpy, "BUY", 1, 400.5, "Submitted", "DU1234567", "zrk_prod_1"),
                               order(10, kQqq, "SELL", 2, std::nullopt, "PreSubmitted", "", ""),
                               order(20, kSpy, "SSHORT", 3, 1.0, "PendingSubmit", "DU1234567", ""),
                               order(25, kSpy, "BUY", 1, 1.0, "Filled", "DU1234567", ""),
                               order(26, kSpy, "BUY", 1, 1.0, "Inactive", "DU1234567", ""),
                               order(27, kSpy, "BUY", 1, 1.0, "ApiCancelled", "DU1234567", ""),
                               order(5, kSpy, "BUY", 1, 1.0, "Submitted", "U1", "")}},
                             {"open_order_listing", {{"reverse", true}, {"include_terminal", true}}}}));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto orders = read_ibkr_open_orders(*client, kAccount);
  ASSERT_TRUE(orders) << orders.error();
  std::vector<std::string> seen;
  // Each order becomes one line of text, so a mismatch shows every field at once. std::to_string
  // prints a double with six decimals, hence 400.500000, and an empty reference leaves a space at
  // the end of the line.
  for (const auto& o : *orders)
    seen.push_back(std::to_string(o.orderId) + " " + o.symbol + " " + o.side + " " + std::to_string(o.quantity) + " " +
                   std::to_string(o.limitPrice) + " " + o.status + " " + o.orderRef);
  EXPECT_EQ(seen, (std::vector<std::string>{"10 QQQ sell 2.000000 0.000000 PreSubmitted ",
                                            "20 SPY sell 3.000000 1.000000 PendingSubmit ",
                                            "30 SPY buy 1.000000 400.500000 Submitted zrk_prod_1"}));
  // No cancel message for the listing.
  EXPECT_EQ(tws::testing::frames_with_id(fake.events(), 0, 204), 0);
}

// ---- quotes ----

TEST(QuotesRead, ContractResolution) {
  // Same symbol under a second contract id, which makes the lookup ambiguous. The list with kSpy
  // twice is the counterpart: equal ids count as one contract, so repetition alone is no
  // ambiguity.
  json other_id = kSpy;
  other_id["con_id"] = 756734;
  json no_primary = kSpy;
  no_primary["primary_exch"] = "";
  struct Row {
    const char* what;
    json contracts;
    std::string issue;  // empty: a quote
  };
  const std::vector<Row> rows = {
      {"one contract listed twice", {kSpy, kSpy}, ""},
      {"two contract ids", {kSpy, other_id}, "SPY does not have one unambiguous USD stock contract"},
      {"no primary exchange", json::array({no_primary}), "SPY does not have one unambiguous USD stock contract"},
  };
  for (const auto& row : rows) {
    FakeTwsServer fake(script({{"contracts", row.contracts},
                               {"quotes", {{"SPY", {{"realtime", json::array({{{"price", 4}, {"value", 470.1}}})}}}}}}));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    // The time plays no part in these rows. What is checked is that each symbol ends either as a
    // quote or as an issue.
    const auto set = read_ibkr_quotes(*client, {"SPY"}, records::Instant{}, records::TradingSession::Regular);
    if (row.issue.empty()) {
      ASSERT_EQ(set.quotes.size(), 1u) << row.what;
      EXPECT_EQ(set.quotes[0].contractId, 756733) << row.what;
      EXPECT_TRUE(set.issues.empty()) << row.what;
    } else {
      ASSERT_EQ(set.issues.size(), 1u) << row.what;
      EXPECT_EQ(set.issues[0].message, row.issue) << row.what;
      // A symbol with an issue leaves nothing half done: no quote, and no contract that a caller
      // could go on to trade with.
      EXPECT_TRUE(set.quotes.empty() && set.contracts.empty()) << row.what;
    }
  }
}

// Looks for a text inside a frame that the server logged as hex. Each byte becomes two lower-case
// digits, the high half first: S is 0x53 and M is 0x4d, so "SM" is searched as "534d". The log
// must use lower case as well for a match.
bool hex_contains(const std::string& hex, const std::string& text) {
  std::string wanted;
  static const char* digits = "0123456789abcdef";
  // Read as unsigned char so that a byte above 127 cannot turn into a negative index into the
  // digits.
  for (unsigned char c : text) {
    wanted += digits[c >> 4];
    wanted += digits[c & 15];
  }
  return hex.find(wanted) != std::string::npos;
}

TEST(QuotesRead, OvernightRoutesMarketDataButLooksContractsUpOnSmart) {
  // The contract is listed on SMART with ARCA as its primary exchange, so the OVERNIGHT found in
  // the result can only come from the session passed to the read. Bid 10.00 and ask 10.02 give the
  // mid of 10.01.
  FakeTwsServer fake(script({{"contracts", json::array({kSpy})},
                             {"quotes", {{"SPY", {{"realtime", {{{"price", 1}, {"value", 10.0}}, {{"price", 2}, {"value", 10.02}}}}}}}}}));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  const records::Instant now = records::Instant(std::chrono::seconds(1773192600));
  const auto set = read_ibkr_quotes(*client, {"SPY"}, now, records::TradingSession::Overnight);
  ASSERT_EQ(set.quotes.size(), 1u);
  const auto& quote = set.quotes[0];
  EXPECT_EQ(quote.route, "OVERNIGHT");
  EXPECT_EQ(quote.primaryExchange, "ARCA");
  EXPECT_EQ(quote.session, records::TradingSession::Overnight);
  EXPECT_DOUBLE_EQ(quote.price, 10.01);
  // Real-time data is stamped with the time passed in, unchanged; the shift in the next test
  // applies to delayed data only.
  EXPECT_EQ(quote.asOf, now);
  // The contract handed back keeps the id found on SMART but carries the overnight route, so
  // whoever uses it afterwards is routed the same way as the quote was.
  EXPECT_EQ(set.contracts.at("SPY").exchange, "OVERNIGHT");
  EXPECT_EQ(set.contracts.at("SPY").con_id, 756733);
  std::vector<std::string> lookups;
  std::vector<std::string> requests;
  // The log mixes frames with other events. The defaults given to value() let an event without
  // these keys pass through the checks, where a plain lookup of a missing key would not do.
  for (const auto& e : fake.events()) {
    if (e.value("event", "") != "frame") continue;
    if (e.value("id", 0) == 209) lookups.push_back(e["hex"]);
    if (e.value("id", 0) == 201) requests.push_back(e["hex"]);
  }
  ASSERT_EQ(lookups.size(), 1u);
  ASSERT_EQ(requests.size(), 1u);
  // Both halves are needed: the lookup must name SMART and must not mention OVERNIGHT, or a route
  // set too early would go unnoticed.
  EXPECT_TRUE(hex_contains(lookups[0], "SMART") && !hex_contains(lookups[0], "OVERNIGHT"));
  EXPECT_TRUE(hex_contains(requests[0], "OVERNIGHT"));
  // The market-data stream was cancelled after its window.
  ASSERT_TRUE(fake.wait_for([](const std::vector<json>& e) { return tws::testing::frames_with_id(e, 0, 202) == 1; }));
}

TEST(QuotesRead, DelayedTicksOnTheRealTimeAttemptAndTheTwentyMinuteShift) {
  // The server falls back to delayed data by itself: the first attempt already has the quote.
  FakeTwsServer fake(script({{"contracts", json::array({kSpy})},
                             {"quotes", {{"SPY", {{"realtime", {{{"market_data_type", 3}}, {{"price", 68}, {"value", 5.5}}}}}}}}}));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  // Ten minutes after midnight UTC, chosen so that the shift crosses into another date: 00:10 less
  // twenty minutes is 23:50 of the day before.
  const records::Instant now = records::Instant(std::chrono::seconds(1773100800 + 600));  // 00:10Z
  const auto set = read_ibkr_quotes(*client, {"SPY"}, now, records::TradingSession::Overnight);
  ASSERT_EQ(set.quotes.size(), 1u);
  EXPECT_EQ(set.quotes[0].marketDataType, "delayed");
  EXPECT_EQ(set.quotes[0].asOf, now - std::chrono::minutes(20));  // the previous date
  // A second market-data request would mean that the read went on to ask for delayed data although
  // the first attempt had already produced a price.
  EXPECT_EQ(tws::testing::frames_with_id(fake.events(), 0, 201), 1);
}

// ---- cancel and lookup ----

TEST(CancelOrder, FollowsTheCancelToItsTerminalStatus) {
  // The order is accepted, fills 40 of its 100 shares at 10.5 and then rests until a cancel
  // arrives, so the cancel meets a partly filled order.
  FakeTwsServer fake(script({{"default_plan", {{{"status", "Submitted"}}, {{"fill", 40}, {"price", 10.5}}, {{"wait_cancel", true}}}}}));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto order = tws::build_order_checked([] {
    tws::OrderTicket ticket;
    ticket.action = tws::OrderAction::BUY;
    ticket.quantity = 100;
    ticket.order_type = tws::OrderKind::LMT;
    ticket.limit_price = 10.5;
    return ticket;
  }());
  ASSERT_TRUE(order) << order.error().display();
  const std::int32_t order_id = 41;
  auto placed = tws::tws_place_order(*client, order_id, tws::stock_contract(ibkr_stock_contract("SPY")), *order);
  ASSERT_TRUE(placed);
  // Wait until the partial fill is through before cancelling.
  for (bool partly_filled = false; !partly_filled;) {
    auto read = placed->next(30s);
    const auto* update = std::get_if<tws::PlaceOrderUpdate>(&read);
    ASSERT_TRUE(update) << "read kind " << read.index();
    if (const auto* status = std::get_if<tws::TwsOrderStatus>(&update->value)) partly_filled = status->filled == 40;
  }
  // Starts with nothing filled, so the 40 shares at 10.5 checked below must have been written by
  // cancel_ibkr_order through the reference.
  ChildFillState state{tws::OrderStatusKind::Submitted, 0, 0, {}};
  auto terminal = cancel_ibkr_order(*client, order_id, state);
  // Two separate answers: the outer one says whether the cancel could be followed at all, the
  // inner bool whether the order reached a terminal status.
  ASSERT_TRUE(terminal) << terminal.error();
  EXPECT_TRUE(*terminal);
  EXPECT_EQ(state.status, tws::OrderStatusKind::Cancelled);
  EXPECT_EQ(state.filledQuantity, 40);
  EXPECT_EQ(state.averageFillPrice, 10.5);
  // The answer to the cancel may carry the figure from before it: the lookup confirms it.
  EXPECT_TRUE(state.endUnconfirmed);
  // Terminal is not the same as settled. Until a lookup has confirmed the filled quantity, the 40
  // may still be too low, and the state must not be treated as final.
  EXPECT_FALSE(is_settled(state));
}

TEST(CancelOrder, ASilentCancelIsNotTerminalAfterFifteenSeconds) {
  // The server swallows the cancel without a reply. No order 77 is ever placed, so no status can
  // arrive by another way either.
  FakeTwsServer fake(script(json::object(), json::array({{{"on", json::array({{{"kind", 4}, {"reply", json::array()}}})}}})));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  // Non-zero figures, so that the comparison at the end shows that silence leaves the earlier 5
  // shares at 9.5 alone instead of resetting them.
  ChildFillState state{tws::OrderStatusKind::Submitted, 5, 9.5, {}};
  const auto started = Clock::now();
  auto terminal = cancel_ibkr_order(*client, 77, state);
  // Silence is a result and not an error: the call succeeds with false, and the caller still has
  // to find out what became of the order.
  ASSERT_TRUE(terminal) << terminal.error();
  EXPECT_FALSE(*terminal);
  EXPECT_GE(Clock::now() - started, 15s);
  EXPECT_EQ(state, (ChildFillState{tws::OrderStatusKind::Submitted, 5, 9.5, {}}));
}

TEST(CancelOrder, TheOrdersOwnCancelNoticeEndsTheWaitAnotherOrdersDoesNot) {
  // Order 41 rests until cancelled. Its cancel is answered by a 202 alone (the order cancelled in
  // the book, no status), or by a 202 for order 42 at once and its own statuses 2 s later.
  struct Row {
    // The column terminal is what the cancel returns, and status is what it leaves in the state; a
    // wait can end early and still return false.
    const char* what;
    json cancel_plan;
    bool terminal;
    tws::OrderStatusKind status;
  };
  // In the first row the notice ends the wait but proves no final status, so the result is false
  // and the status stays as it was. In the second row a wait that stopped at the notice of order
  // 42 would give that same false; only by waiting on for 2 seconds does the read see order 41
  // become Cancelled.
  const std::vector<Row> rows = {
      {"a notice alone", {{"reply", "notice_only"}}, false, tws::OrderStatusKind::PendingCancel},
      {"another order's notice first", {{"reply", "accept"}, {"stray_notice", true}, {"delay", 2}}, true,
       tws::OrderStatusKind::Cancelled},
  };
  for (const auto& row : rows) {
    FakeTwsServer fake(script({{"default_plan", {{{"status", "Submitted"}}, {{"wait_cancel", true}}}},
                               {"cancel_plans", json::array({row.cancel_plan})}}));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    tws::OrderTicket ticket;
    ticket.action = tws::OrderAction::BUY;
    ticket.quantity = 100;
    ticket.order_type = tws::OrderKind::LMT;
    ticket.limit_price = 10.5;
    auto order = tws::build_order_checked(std::move(ticket));
    ASSERT_TRUE(order) << order.error().display();
    auto placed = tws::tws_place_order(*client, 41, tws::stock_contract(ibkr_stock_contract("SPY")), *order);
    ASSERT_TRUE(placed);
    // The order rests: its Submitted status is read here, so that none of the placement's own
    // statuses can arrive during the cancel.
    for (bool resting = false; !resting;) {
      auto read = placed->next(30s);
      const auto* update = std::get_if<tws::PlaceOrderUpdate>(&read);
      ASSERT_TRUE(update) << row.what << ": read kind " << read.index();
      if (const auto* status = std::get_if<tws::TwsOrderStatus>(&update->value))
        resting = status->status == tws::OrderStatusKind::Submitted;
    }
    drop_tws_subscription(*placed);
    // Begins in PendingCancel, the status the first row expects back, so any Cancelled in the
    // second row must come from the order's own status message.
    ChildFillState state{tws::OrderStatusKind::PendingCancel, 0, 0, {}};
    const auto started = Clock::now();
    auto terminal = cancel_ibkr_order(*client, 41, state);
    ASSERT_TRUE(terminal) << row.what << ": " << terminal.error();
    EXPECT_EQ(*terminal, row.terminal) << row.what;
    EXPECT_EQ(state.status, row.status) << row.what;
    // The 15 s window bounds a cancel that nothing ends: far from it, the notice ended this one.
    EXPECT_LT(Clock::now() - started, kCancelFollowTime / 2) << row.what;
  }
}

TEST(Lookup, ExecutionsAndCompletedOrdersByReference) {
  const std::string ref = "zrk_prod_0123456789abcdef01234567";
  // The execution id is made from the order id and the reference, so that two executions of one
  // row stay distinct. Reports that share an id apart from its suffix would be taken as
  // corrections of each other. The quantity is cumulative: 60 followed by 99.9999995 means the
  // latter in total, not the sum.
  auto execution = [&](int order_id, int client_id, const std::string& order_ref, double cum, double avg) {
    return json{{"order_id", order_id}, {"contract", kSpy}, {"side", "BOT"}, {"shares", cum}, {"price", avg},
                {"cum_qty", cum}, {"avg_price", avg}, {"account", kAccount}, {"client_id", client_id},
                {"order_ref", order_ref}, {"exec_id", "e" + std::to_string(order_id) + order_ref}};
  };
  // The order size is fixed at 100, the same quantity the lookup is told, and the filled figure is
  // 0 unless a row sets it.
  auto completed = [&](int order_id, const char* status, const std::string& order_ref, double filled = 0) {
    return json{{"order_id", order_id}, {"contract", kSpy}, {"action", "BUY"}, {"quantity", 100},
                {"order_type", "LMT"}, {"lmt_price", 10}, {"status", status}, {"account", kAccount},
                {"order_ref", order_ref}, {"completed_time", "20260310 11:00:00"}, {"filled", filled}};
  };
  auto corrected = [](json report, const char* exec_id) {
    report["exec_id"] = exec_id;
    return report;
  };
  using K = tws::OrderStatusKind;
  // Fields that are not named here keep their defaults, and the whole struct is compared later, so
  // a lookup that set any other field would fail the row.
  auto state = [](K status, double filled, double average, std::vector<double> reported, bool unknown = false) {
    return ChildFillState{.status = status, .filledQuantity = filled, .averageFillPrice = average,
                          .reportedFills = std::move(reported), .filledUnknown = unknown};
  };
  struct Row {
    const char* what;
    json executions;
    json orders;
    // The reported fills keep each accepted figure in order of arrival, including one that was
    // corrected later: 40 corrected to 30 gives {40, 30} with a filled quantity of 30.
    ChildFillState expected;
    bool terminal;
    // Completed orders are asked for only when the executions do not already show the order as
    // filled, so this is false exactly in the two rows where they do.
    bool completed_asked;
  };
  // An execution counts by its reference, or by order id, client and account together. With 100
  // requested, 99.9999995 is near enough to be Filled. Where executions and a cancelled order
  // disagree, the larger figure wins: 30 against 40 gives 40, and 60 against 40 gives 60. A
  // completed order that says Filled counts for the full 100 even when its own figure is 0. An
  // execution of 250 is left out of the quantity, though its average price of 10.1 is kept.
  const std::vector<Row> rows = {
      {"filled to within the tolerance by executions",
       {execution(50, 3, ref, 60, 10.0), execution(51, 3, ref, 99.9999995, 10.2)}, json::array(),
       state(K::Filled, 99.9999995, 10.2, {60, 99.9999995}), true, false},
      {"another reference but the same order, client and account counts",
       json::array({execution(50, 3, "other", 100, 10.1)}), json::array(), state(K::Filled, 100, 10.1, {100}), true, false},
      {"the same order id of another client does not",
       json::array({execution(50, 4, "other", 100, 10.1)}), json::array(), state(K::Submitted, 0, 0, {}), false, true},
      {"a completed order with the reference, filled", json::array(), json::array({completed(50, "Filled", ref)}),
       state(K::Filled, 100, 0, {100}), true, true},
      {"a completed order with the reference, cancelled", json::array({execution(50, 3, ref, 30, 9.9)}),
       json::array({completed(50, "Cancelled", ref)}), state(K::Cancelled, 30, 9.9, {30}), true, true},
      // The executions of a cancelled order may not be reported yet: its own filled quantity counts.
      {"a cancelled order's filled quantity without its executions", json::array(),
       json::array({completed(50, "Cancelled", ref, 40)}), state(K::Cancelled, 40, 0, {40}), true, true},
      {"the completed order shows more than the executions", json::array({execution(50, 3, ref, 30, 9.9)}),
       json::array({completed(50, "Cancelled", ref, 40)}), state(K::Cancelled, 40, 9.9, {30, 40}), true, true},
      {"the executions show more than the completed order", json::array({execution(50, 3, ref, 60, 9.9)}),
       json::array({completed(50, "Cancelled", ref, 40)}), state(K::Cancelled, 60, 9.9, {60}), true, true},
      // No figure above the order's size is one it filled: it counts for nothing.
      {"an execution beyond the requested quantity", json::array({execution(50, 3, ref, 250, 10.1)}),
       json::array(), state(K::Submitted, 0, 10.1, {}), false, true},
      {"a cancelled order's figure beyond the requested quantity leaves it unknown", json::array(),
       json::array({completed(50, "Cancelled", ref, 1e308)}), state(K::Cancelled, 0, 0, {}, true), true, true},
      // A corrected report (the same execution id, the next suffix) replaces the one it corrects.
      {"a corrected execution", json::array({corrected(execution(50, 3, ref, 40, 9.9), "c.01"),
                                             corrected(execution(50, 3, ref, 30, 9.8), "c.02")}),
       json::array({completed(50, "Cancelled", ref, 30)}), state(K::Cancelled, 30, 9.8, {40, 30}), true, true},
  };
  for (const auto& row : rows) {
    FakeTwsServer fake(script({{"executions", row.executions}, {"orders", row.orders}}));
    // The id must be 3 to match the executions above; the row with client 4 depends on the
    // difference.
    auto client = connect(fake, 3);
    ASSERT_TRUE(client);
    ChildFillState looked_up{.status = K::Submitted};
    auto terminal = request_ibkr_reconciliation(*client, kAccount, 50, ref, 100, looked_up);
    ASSERT_TRUE(terminal) << row.what << ": " << terminal.error();
    EXPECT_EQ(*terminal, row.terminal) << row.what;
    // Compares every field of the state, so averages and reported fills are checked together with
    // the status.
    EXPECT_EQ(looked_up, row.expected) << row.what;
    EXPECT_EQ(tws::testing::frames_with_id(fake.events(), 0, 299) == 1, row.completed_asked) << row.what;
  }
}

TEST(Lookup, ReadsTheFigureOfAnOrderThatEndedWithoutOne) {
  // The order's stream said Filled with a filled quantity that could not be taken. The lookup makes
  // the figure known when the executions cover the order or a completed order carries one it can
  // take, and leaves it unknown otherwise.
  const std::string ref = "zrk_prod_89abcdef0123456789abcdef";
  // Covers the order in full with 100 of 100 shares, so on its own it is enough to make the figure
  // known.
  const json execution = {{"order_id", 50}, {"contract", kSpy}, {"side", "BOT"}, {"shares", 100}, {"price", 10.2},
                          {"cum_qty", 100}, {"avg_price", 10.2}, {"account", kAccount}, {"client_id", 3},
                          {"order_ref", ref}, {"exec_id", "e1"}};
  auto completed = [&](const char* status, double filled) {
    return json{{"order_id", 50}, {"contract", kSpy}, {"action", "BUY"}, {"quantity", 100}, {"order_type", "LMT"},
                {"lmt_price", 10.5}, {"status", status}, {"account", kAccount}, {"order_ref", ref},
                {"filled", filled}, {"completed_time", "20260310 11:00:00"}};
  };
  // A filled quantity of 0 has two meanings, nothing filled or figure not known, so it can only be
  // read together with the flag beside it.
  struct Row {
    const char* what;
    json executions;
    json orders;
    double filled;
    bool unknown;
  };
  // Filled with a figure of 0 still gives 100, because the status itself implies the full
  // quantity. Cancelled with 250 gives nothing, since 250 exceeds the 100 ordered and the status
  // does not say how much was filled.
  const std::vector<Row> rows = {
      {"executions that cover the order", json::array({execution}), json::array(), 100, false},
      {"a completed order that filled", json::array(), json::array({completed("Filled", 0)}), 100, false},
      {"a completed order whose figure is no figure of the order", json::array(),
       json::array({completed("Cancelled", 250)}), 0, true},
      {"nothing found", json::array(), json::array(), 0, true},
  };
  for (const auto& row : rows) {
    FakeTwsServer fake(script({{"executions", row.executions}, {"orders", row.orders}}));
    auto client = connect(fake, 3);
    ASSERT_TRUE(client);
    // Already terminal at the start, which is why the lookup returns true in each row, even in the
    // one where it finds nothing. What changes is only whether the figure is known.
    ChildFillState state{.status = tws::OrderStatusKind::Filled, .orderQuantity = 100, .filledUnknown = true};
    ASSERT_FALSE(is_settled(state));
    auto terminal = request_ibkr_reconciliation(*client, kAccount, 50, ref, 100, state);
    ASSERT_TRUE(terminal) << row.what << ": " << terminal.error();
    EXPECT_TRUE(*terminal) << row.what;
    EXPECT_EQ(state.filledQuantity, row.filled) << row.what;
    EXPECT_EQ(state.filledUnknown, row.unknown) << row.what;
    // With a terminal status, the state is settled exactly when the figure is known, so an order
    // may not be closed on the status alone.
    EXPECT_EQ(is_settled(state), !row.unknown) << row.what;
  }
}

// ---- same-client reconnect ----

TEST(Reconnect, ThreeFailedAttemptsAreListedInOrder) {
  // Relies on nothing listening on port 1 of the local machine, so each attempt fails at the
  // connection itself. No account is requested by name, and the fingerprint plays no part because
  // no connection gets that far.
  SameClientTarget target{"127.0.0.1", 1, 7, std::nullopt, account_hash(kAccount)};
  const auto started = Clock::now();
  auto client = reconnect_ibkr_same_client(target, kAccount);
  ASSERT_FALSE(client);
  // Refused connections take next to no time, so these two seconds come from the pauses between
  // the three attempts.
  EXPECT_GE(Clock::now() - started, 2s);
  const std::string& text = client.error();
  EXPECT_TRUE(text.starts_with("IBKR connection failed: client ID 7 reconnect failed: attempt 1: ")) << text;
  // Only the frame of the message is checked, since the cause after each number depends on the
  // operating system.
  const auto second = text.find("; attempt 2: ");
  const auto third = text.find("; attempt 3: ");
  EXPECT_TRUE(second != std::string::npos && third != std::string::npos && second < third) << text;
}

TEST(Reconnect, TheNewConnectionMustServeTheSameAccount) {
  // The accounts are what the new connection announces. The requested account is the one asked for
  // by name, if any, and the hash is the fingerprint of the account served before.
  struct Row {
    const char* what;
    std::vector<std::string> accounts;
    std::optional<std::string> requested;
    std::string hash;
    std::string expected;  // "ok" or the error
  };
  const std::string changed = "IBKR account changed while reconnecting for an execution snapshot";
  // Without a requested account the first one announced is used, so DU7654321 in front counts as a
  // change although the old account is still in the list. With a requested account its presence
  // comes first, and a missing one gets an error of its own; the fingerprint must match as well,
  // even when the name does.
  const std::vector<Row> rows = {
      {"same account", {kAccount}, std::nullopt, account_hash(kAccount), "ok"},
      {"another first account", {"DU7654321", kAccount}, std::nullopt, account_hash(kAccount), changed},
      {"another fingerprint", {kAccount}, std::string(kAccount), account_hash("DU7654321"), changed},
      {"the requested account is gone", {"DU7654321"}, std::string(kAccount), account_hash(kAccount),
       "Requested IBKR account is not in the managed accounts list"},
  };
  for (const auto& row : rows) {
    FakeTwsServer fake(script({{"accounts", row.accounts}}));
    SameClientTarget target{"127.0.0.1", static_cast<std::uint16_t>(fake.port()), 7, row.requested, row.hash};
    auto client = reconnect_ibkr_same_client(target, kAccount);
    EXPECT_EQ(client ? std::string("ok") : client.error(), row.expected) << row.what;
    if (client) {
      // The server must see the same client id again, since the session's orders and executions
      // are tied to it.
      EXPECT_EQ((*client)->client_id(), 7);
    }
  }
}

// ---- execution snapshot ----

json execution_broker() {
  // A complete account that each snapshot test starts from and then breaks in one place. The
  // option has the symbol of the stock, so one symbol carries both a stock and a non-stock
  // position.
  json option = kSpy;
  option["sec_type"] = "OPT";
  option["con_id"] = 9;
  return {{"accounts", json::array({kAccount})},
          {"server_time", 1773154800},
          {"account_updates_multi",
           {ledger("NetLiquidationByCurrency", "125000.5", "BASE"), ledger("TotalCashBalance", "5000.25", "BASE")}},
          {"positions",
           {{{"account", kAccount}, {"contract", kSpy}, {"position", "10"}, {"avg_cost", 450}},
            {{"account", kAccount}, {"contract", option},
             {"position", "1"}, {"avg_cost", 3}}}},
          {"orders", json::array({{{"order_id", 12}, {"contract", kSpy}, {"action", "BUY"}, {"quantity", 1}, {"order_type", "LMT"},
                       {"lmt_price", 400}, {"status", "Submitted"}, {"account", kAccount}}})},
          {"contracts", json::array({kSpy})},
          {"quotes", {{"SPY", {{"realtime", json::array({{{"price", 4}, {"value", 470.5}}})}}}}}};
}

// The client id is 7, so the tests have to open their first connection with 7 too for the
// reconnect to be one of the same client.
SameClientTarget target_of(const FakeTwsServer& fake) {
  return SameClientTarget{"127.0.0.1", static_cast<std::uint16_t>(fake.port()), 7, std::nullopt, account_hash(kAccount)};
}

TEST(ExecutionSnapshot, OneFailedReadReconnectsAndTheCallerKeepsTheNewClient) {
  // Only the first connection refuses the account values. The second entry is empty, so after the
  // reconnect the same read is answered from the broker data.
  const json first = {{"on", json::array({error_rule(76, 321, "Error validating request")})}};
  FakeTwsServer fake(script(execution_broker(), json::array({first, json::object()})));
  auto client = connect(fake, 7);
  ASSERT_TRUE(client);
  // Kept only to compare addresses; it is not dereferenced, because the client it points to may be
  // gone after the reconnect.
  const tws::TwsApiClient* original = client.get();
  const auto started = Clock::now();
  // The client is passed as the caller's own pointer and is replaced in place on a reconnect. XYZ
  // has no contract or quote in the broker, to show that a symbol without a quote does not fail
  // the snapshot.
  auto snapshot = read_ibkr_execution_snapshot(client, target_of(fake), kAccount, {"SPY", "XYZ"},
                                               records::TradingSession::Regular);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // One failed attempt costs a pause of at least a second before the read is tried again.
  EXPECT_GE(Clock::now() - started, 1s);
  EXPECT_NE(client.get(), original);
  EXPECT_EQ(tws::testing::frames_with_id(fake.events(), 1, 271), 1);
  EXPECT_EQ(snapshot->netLiquidation, 125000.5);
  EXPECT_EQ(snapshot->totalCashValue, 5000.25);
  // The two positions of the broker are split by kind: the stock goes to positions and the option
  // to otherPositions, so code that sizes stock trades does not see the option as shares.
  ASSERT_EQ(snapshot->positions.size(), 1u);
  EXPECT_EQ(snapshot->positions[0].symbol, "SPY");
  ASSERT_EQ(snapshot->otherPositions.size(), 1u);
  EXPECT_EQ(snapshot->otherPositions[0].position.securityType, "OPT");
  // SPY is asked for twice and reported once, and QQQ is left out because no other position
  // carries its symbol.
  EXPECT_EQ(non_stock_positions_on(*snapshot, {"QQQ", "SPY", "SPY"}), std::vector<std::string>{"SPY"});
  ASSERT_EQ(snapshot->openOrders.size(), 1u);
  ASSERT_EQ(snapshot->quotes.size(), 1u);  // the issue of XYZ is dropped
  EXPECT_EQ(snapshot->contracts.count("SPY"), 1u);
  EXPECT_EQ(snapshot->serverTime, records::Instant(std::chrono::seconds(1773154800)));
  EXPECT_EQ(snapshot->marketClock.session, records::TradingSession::Regular);
}

TEST(ExecutionSnapshot, ThreeFailuresOfOneRead) {
  // The single connection entry has to serve the reconnects as well, since all three attempts must
  // meet the same error.
  const json failing = {{"on", json::array({error_rule(74, 321, "Error validating request")})}};
  FakeTwsServer fake(script(execution_broker(), json::array({failing})));
  auto client = connect(fake, 7);
  ASSERT_TRUE(client);
  auto snapshot = read_ibkr_execution_snapshot(client, target_of(fake), kAccount, {}, records::TradingSession::Regular);
  ASSERT_FALSE(snapshot);
  const std::string entry = "IBKR positions stream failed: [321] Error validating request";
  // The message names the step that failed and lists the cause of each attempt in order, even when
  // the causes are identical.
  EXPECT_EQ(snapshot.error(), "IBKR execution snapshot positions failed after 3 attempts: attempt 1: " + entry +
                                  "; attempt 2: " + entry + "; attempt 3: " + entry);
}

TEST(ExecutionSnapshot, FiguresThatDoNotReadFailTheSnapshot) {
  json broker = execution_broker();
  // Index 0 is the net liquidation item in execution_broker(), so this line depends on the order
  // of the list there.
  broker["account_updates_multi"][0] = ledger("NetLiquidationByCurrency", "n/a", "BASE");
  FakeTwsServer fake(script(broker));
  auto client = connect(fake, 7);
  ASSERT_TRUE(client);
  auto snapshot = read_ibkr_execution_snapshot(client, target_of(fake), kAccount, {}, records::TradingSession::Regular);
  ASSERT_FALSE(snapshot);
  // The values arrive without any stream error and only fail when they are turned into numbers.
  // That counts as a failure of the step like any other: it is retried, and the error quotes the
  // text that was received.
  const std::string entry = "IBKR account values are not numbers: NetLiquidation \"n/a\"";
  EXPECT_EQ(snapshot.error(), "IBKR execution snapshot account values failed after 3 attempts: attempt 1: " + entry +
                                  "; attempt 2: " + entry + "; attempt 3: " + entry);
}

TEST(ExecutionSnapshot, AReconnectToAnotherAccountEndsTheSnapshot) {
  // The first connection cannot list its open orders; the next one serves another account.
  const json first = {{"on", json::array({{{"kind", 16}, {"reply", json::array()}}})}};
  // The other account is announced both after the start and in reply to a request of kind 17, so
  // the client learns of the change whichever of the two it goes by.
  const json other = {{"after_start", {{{"send", {{"next_valid_id", 1}}}}, {{"send", {{"managed_accounts", "DU7654321"}}}}}},
                      {"on", json::array({{{"kind", 17}, {"reply", json::array({{{"send", {{"managed_accounts", "DU7654321"}}}}})}}})}};
  FakeTwsServer fake(script(execution_broker(), json::array({first, other})));
  auto client = connect(fake, 7);
  ASSERT_TRUE(client);
  auto snapshot = read_ibkr_execution_snapshot(client, target_of(fake), kAccount, {}, records::TradingSession::Regular);
  ASSERT_FALSE(snapshot);
  const std::string& text = snapshot.error();
  // The reason for the failed reconnect comes first and the read errors so far follow. Only
  // attempt 1 is listed, because a changed account ends the snapshot at once: reading on would mix
  // the figures of two accounts.
  const std::string prefix =
      "IBKR execution snapshot open orders failed and same-client reconnect failed: IBKR account changed while "
      "reconnecting for an execution snapshot; read errors: attempt 1: Timed out waiting for IBKR Gateway response";
  EXPECT_EQ(text, prefix);
}

}  // namespace
}  // namespace kestrova::ibkr
