// The Longbridge snapshots: the exact BrokerSnapshot JSON the page receives for a table of accounts,
// the tolerant account snapshot against the strict execution snapshot on the same broker faults, and
// the snapshot time taken once the quotes are in.
#include "longbridge/snapshots.h"

#include <mutex>

#include <gtest/gtest.h>

#include "ibkr/market_calendar.h"
#include "ibkr/rfc3339.h"
#include "longbridge/account.h"
#include "longbridge/tests/broker_double.h"
#include "longbridge/tests/broker_fixture.h"
#include "longbridge/tests/fake_http.h"

namespace kestrova::longbridge {
namespace {

using testing::BrokerDouble;
using testing::Fault;
using testing::run;

// Dereferences the parse result unchecked, so the text has to be a valid RFC 3339 time.
records::Instant at(const char* text) { return *ibkr::parse_rfc3339(text); }

// A balances reply with one U.S. dollar entry. Amounts are text, and the available cash sits one
// level deeper than the rest, in cash_infos, apart from the total cash.
Json balances(const char* net, const char* total, const char* available, const char* buy, const char* init,
              const char* maintenance) {
  return Json{{"code", 0},
              {"data",
               {{"list", Json::array({{{"currency", "USD"}, {"net_assets", net}, {"total_cash", total},
                                       {"buy_power", buy}, {"init_margin", init}, {"maintenance_margin", maintenance},
                                       {"cash_infos", Json::array({{{"currency", "USD"}, {"available_cash", available}}})}}})}}}};
}

// Wraps the given stock_info array in a single account channel; an empty array is an account that
// holds nothing.
Json positions(Json stock_info) {
  return Json{{"code", 0}, {"data", {{"list", Json::array({{{"account_channel", "lb"}, {"stock_info", stock_info}}})}}}};
}

// Quantities and cost are text. An empty available stands for a reply that does not say how much
// can be sold; the snapshot then takes the full quantity, 10 for the SPY position below.
Json position(const char* symbol, const char* quantity, const char* available, const char* cost) {
  return Json{{"symbol", symbol}, {"currency", "USD"}, {"quantity", quantity}, {"available_quantity", available},
              {"cost_price", cost}};
}

// Sets six fields and leaves the other members at their defaults. The status is the broker's own
// word, which the snapshot translates.
LongbridgeOrder order(std::string id, std::string symbol, std::string side, double quantity, double price,
                      std::string status) {
  LongbridgeOrder o;
  o.order_id = std::move(id);
  o.symbol = std::move(symbol);
  o.side = std::move(side);
  o.quantity = quantity;
  o.price = price;
  o.status = std::move(status);
  return o;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every step and the
// loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + to.size()))
    text.replace(i, from.size(), to);
  return text;
}

// Compares the whole text, so key order, the .0 on whole numbers and empty lists written as [] are
// all pinned. Changing any of them means changing the expected strings here.
TEST(LongbridgeSnapshotAssembly, TheExactJsonOfATableOfAccounts) {
  struct Case {
    const char* name;
    SnapshotParts parts;
    std::string json;  // {HASH}: the account's fingerprint
  };
  std::vector<Case> cases;

  // Held positions in reply order TLT, SPY; working orders of every kind among finished ones; one
  // quote and one symbol without a quote; a Monday morning of the regular session.
  SnapshotParts trading;
  // Excess liquidity is the available cash, and the cushion is that over net assets: 50000 /
  // 200000 = 0.25. The total cash of 60000 enters neither.
  trading.balances = balances("200000", "60000", "50000", "120000", "1000.5", "800");
  trading.positions =
      positions(Json::array({position("TLT.US", "300", "250", "88.5"), position("SPY.US", "10", "", "480")}));
  trading.account_id = "acct-8842";
  // Filled, canceled and partly withdrawn orders (701, 705, 707) are dropped as finished.
  // WaitToCancel and PendingCancelStatus both become PendingCancel. An unknown status, as on 702,
  // becomes Submitted, so an order in an unfamiliar state stays visible as open.
  trading.orders = {order("701", "SPY", "buy", 5, 499, "FilledStatus"),
                    order("702", "TLT", "sell", 5, 90.1, "SomeStatusNamedNowhere"),
                    order("703", "SPY", "buy", 2, 501.5, "WaitToCancel"),
                    order("704", "QQQ", "buy", 8, 440, "PartialFilledStatus"),
                    order("705", "TLT", "sell", 1, 91, "CanceledStatus"),
                    order("706", "SPY", "sell", 3, 510, "PendingCancelStatus"),
                    order("707", "SPY", "sell", 3, 510, "PartialWithdrawal")};
  // Only SPY has a price, so the gross position value is 10 * 500 = 5000. The 300 TLT add nothing
  // to it.
  trading.quotes = {records::LongbridgeQuote{"SPY", 500, 500, "realtime", at("2026-03-02T15:04:59Z")}};
  trading.issues = {{"TLT", "Longbridge returned no usable U.S. quote"}};
  // 15:05 UTC is 10:05 in New York, inside the session from 14:30 to 21:00 UTC. So nextClose is
  // still today's close, while nextOpen is already Tuesday's.
  trading.market_clock = ibkr::market_clock(at("2026-03-02T15:05:00Z"));
  trading.fetched_at = at("2026-03-02T15:05:03Z");
  // The output has positions sorted by symbol, unlike the reply. The alias shows the last four
  // characters of the account id; the full id does not appear.
  cases.push_back({"trading account", trading,
                   R"({"brokerType":"longbridge","accountAlias":"Longbridge ·••8842","localAccountHash":"{HASH}",)"
                   R"("accountEnvironment":"live","currency":"USD","accountType":"Longbridge OAuth",)"
                   R"("netLiquidation":200000.0,"totalCashValue":60000.0,"availableCash":50000.0,"accruedCash":0.0,)"
                   R"("grossPositionValue":5000.0,"buyingPower":120000.0,"initialMarginRequirement":1000.5,)"
                   R"("maintenanceMarginRequirement":800.0,"excessLiquidity":50000.0,"cushion":0.25,)"
                   R"("dayTradesRemaining":"Unknown",)"
                   R"("positions":[{"symbol":"SPY","quantity":10.0,"availableQuantity":10.0,"averageCost":480.0},)"
                   R"({"symbol":"TLT","quantity":300.0,"availableQuantity":250.0,"averageCost":88.5}],)"
                   R"("openOrders":[{"orderId":"702","symbol":"TLT","side":"sell","quantity":5.0,"limitPrice":90.1,"status":"Submitted"},)"
                   R"({"orderId":"703","symbol":"SPY","side":"buy","quantity":2.0,"limitPrice":501.5,"status":"PendingCancel"},)"
                   R"({"orderId":"704","symbol":"QQQ","side":"buy","quantity":8.0,"limitPrice":440.0,"status":"PartiallyFilled"},)"
                   R"({"orderId":"706","symbol":"SPY","side":"sell","quantity":3.0,"limitPrice":510.0,"status":"PendingCancel"}],)"
                   R"("openOrdersUnknown":false,)"
                   R"("quotes":[{"symbol":"SPY","price":500.0,"last":500.0,"marketDataType":"realtime","asOf":"2026-03-02T15:04:59Z"}],)"
                   R"("quoteIssues":[{"symbol":"TLT","message":"Longbridge returned no usable U.S. quote"}],)"
                   R"("marketClock":{"market":"US","isOpen":true,"session":"regular","tradingDate":"2026-03-02",)"
                   R"("serverTime":"2026-03-02T15:05:00Z","sessionOpen":"2026-03-02T14:30:00Z","sessionClose":"2026-03-02T21:00:00Z",)"
                   R"("nextOpen":"2026-03-03T14:30:00Z","nextClose":"2026-03-02T21:00:00Z"},)"
                   R"("fetchedAt":"2026-03-02T15:05:03Z"})"});

  // Nothing held, net assets 0 (cushion 0), today's orders unreadable, a Saturday.
  SnapshotParts empty;
  // Dividing by zero net assets has no usable result, so the cushion is given as 0.0.
  empty.balances = balances("0", "0", "0", "0", "0", "0");
  empty.positions = positions(Json::array());
  // Shorter than four characters, so the alias shows the id whole.
  empty.account_id = "xy";
  // An empty list alone would read as no open orders; this flag tells the page that they could not
  // be read.
  empty.orders_unknown = true;
  // A day without a session has empty strings for its open and close. The next open is Monday at
  // 13:30 UTC, not 14:30, because New York changes to daylight saving time on the Sunday between.
  empty.market_clock = ibkr::market_clock(at("2026-03-07T17:00:00Z"));
  empty.fetched_at = at("2026-03-07T17:00:00Z");
  cases.push_back({"empty account", empty,
                   R"({"brokerType":"longbridge","accountAlias":"Longbridge ·••xy","localAccountHash":"{HASH}",)"
                   R"("accountEnvironment":"live","currency":"USD","accountType":"Longbridge OAuth",)"
                   R"("netLiquidation":0.0,"totalCashValue":0.0,"availableCash":0.0,"accruedCash":0.0,)"
                   R"("grossPositionValue":0.0,"buyingPower":0.0,"initialMarginRequirement":0.0,)"
                   R"("maintenanceMarginRequirement":0.0,"excessLiquidity":0.0,"cushion":0.0,)"
                   R"("dayTradesRemaining":"Unknown","positions":[],"openOrders":[],"openOrdersUnknown":true,)"
                   R"("quotes":[],"quoteIssues":[],)"
                   R"("marketClock":{"market":"US","isOpen":false,"session":"closed","tradingDate":"2026-03-07",)"
                   R"("serverTime":"2026-03-07T17:00:00Z","sessionOpen":"","sessionClose":"",)"
                   R"("nextOpen":"2026-03-09T13:30:00Z","nextClose":"2026-03-09T20:00:00Z"},)"
                   R"("fetchedAt":"2026-03-07T17:00:00Z"})"});

  // Negative net assets (cushion 0); a position without a quote adds nothing; the later of two
  // quotes of one symbol prices it.
  SnapshotParts margin;
  // Excess liquidity follows the available cash below zero, to -2000. The cushion stays 0.0, since
  // -2000 / -1500.25 would be about 1.33 and make a negative account look comfortable.
  margin.balances = balances("-1500.25", "-3000", "-2000", "0", "0", "0");
  margin.positions = positions(Json::array({position("AAPL.US", "3", "3", "150"), position("MSFT.US", "2", "1", "300")}));
  margin.account_id = "acct-0007";
  // AAPL is worth 3 * 210 = 630 here, not 3 * 200 = 600. Both quotes still appear in the output;
  // only the valuation settles on one.
  margin.quotes = {records::LongbridgeQuote{"AAPL", 200, 200, "realtime", at("2026-03-02T15:04:00Z")},
                   records::LongbridgeQuote{"AAPL", 210, 210, "realtime", at("2026-03-02T15:04:30Z")}};
  margin.market_clock = ibkr::market_clock(at("2026-03-02T15:05:00Z"));
  margin.fetched_at = at("2026-03-02T15:05:01Z");
  cases.push_back({"negative net assets", margin,
                   R"({"brokerType":"longbridge","accountAlias":"Longbridge ·••0007","localAccountHash":"{HASH}",)"
                   R"("accountEnvironment":"live","currency":"USD","accountType":"Longbridge OAuth",)"
                   R"("netLiquidation":-1500.25,"totalCashValue":-3000.0,"availableCash":-2000.0,"accruedCash":0.0,)"
                   R"("grossPositionValue":630.0,"buyingPower":0.0,"initialMarginRequirement":0.0,)"
                   R"("maintenanceMarginRequirement":0.0,"excessLiquidity":-2000.0,"cushion":0.0,)"
                   R"("dayTradesRemaining":"Unknown",)"
                   R"("positions":[{"symbol":"AAPL","quantity":3.0,"availableQuantity":3.0,"averageCost":150.0},)"
                   R"({"symbol":"MSFT","quantity":2.0,"availableQuantity":1.0,"averageCost":300.0}],)"
                   R"("openOrders":[],"openOrdersUnknown":false,)"
                   R"("quotes":[{"symbol":"AAPL","price":200.0,"last":200.0,"marketDataType":"realtime","asOf":"2026-03-02T15:04:00Z"},)"
                   R"({"symbol":"AAPL","price":210.0,"last":210.0,"marketDataType":"realtime","asOf":"2026-03-02T15:04:30Z"}],)"
                   R"("quoteIssues":[],)"
                   R"("marketClock":{"market":"US","isOpen":true,"session":"regular","tradingDate":"2026-03-02",)"
                   R"("serverTime":"2026-03-02T15:05:00Z","sessionOpen":"2026-03-02T14:30:00Z","sessionClose":"2026-03-02T21:00:00Z",)"
                   R"("nextOpen":"2026-03-03T14:30:00Z","nextClose":"2026-03-02T21:00:00Z"},)"
                   R"("fetchedAt":"2026-03-02T15:05:01Z"})"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snapshot = build_longbridge_snapshot(c.parts);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The expected fingerprint comes from longbridge_account_hash itself, so this pins where it
    // goes and which id it is made from, not its value.
    EXPECT_EQ(records::serialize_longbridge_snapshot(*snapshot),
              replaced(c.json, "{HASH}", longbridge_account_hash(c.parts.account_id)));
  }
}

TEST(LongbridgeSnapshotAssembly, ARefusedReplyIsTheResult) {
  struct Case {
    const char* name;
    Json balances;
    Json positions;
    std::string error;
  };
  Json no_usd = balances("1", "1", "1", "1", "1", "1");
  // Only the entry's own currency changes. Its cash_infos still says USD, which is not enough to
  // count as a dollar balance.
  no_usd["data"]["list"][0]["currency"] = "HKD";
  // The reply not named in a row is a good one, so each error has a single cause. The broker's own
  // message, "denied", is not passed on.
  const std::vector<Case> cases = {
      {"balances code 7", Json{{"code", 7}, {"message", "denied"}}, positions(Json::array()),
       "Longbridge account request failed"},
      {"no U.S. dollar balance", no_usd, positions(Json::array()), "Longbridge USD account balance is unavailable"},
      {"positions code 7", balances("1", "1", "1", "1", "1", "1"), Json{{"code", 7}},
       "Longbridge account request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotParts parts;
    parts.balances = c.balances;
    parts.positions = c.positions;
    parts.account_id = "acct-8842";
    const auto snapshot = build_longbridge_snapshot(parts);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), c.error);
  }
}

// The execution form is cut from the full snapshot, so its positions arrive already sorted and
// with the missing availability filled in.
TEST(LongbridgeSnapshotAssembly, TheExecutionFormKeepsWhatThePlanChecksRead) {
  SnapshotParts parts;
  parts.balances = balances("200000", "60000", "50000", "120000", "0", "0");
  parts.positions = positions(Json::array({position("TLT.US", "300", "250", "88.5"), position("SPY.US", "10", "", "480")}));
  parts.account_id = "acct-8842";
  // 701 is finished and drops out. 702 and 703 each add their symbol, so TLT is listed twice: one
  // entry for each unfinished order, not for each symbol.
  parts.orders = {order("701", "SPY", "buy", 5, 499, "FilledStatus"), order("702", "TLT", "sell", 5, 90.1, "NewStatus"),
                  order("703", "TLT", "sell", 1, 90.2, "WaitToCancel")};
  parts.quotes = {records::LongbridgeQuote{"SPY", 500, 500, "realtime", at("2026-03-02T15:04:59Z")},
                  records::LongbridgeQuote{"TLT", 90.05, 90.05, "realtime", at("2026-03-02T15:05:01Z")}};
  parts.market_clock = ibkr::market_clock(at("2026-03-02T15:05:00Z"));
  // The half second has to survive into snapshotTime; cutting it to whole seconds would place the
  // snapshot earlier than it was taken.
  parts.fetched_at = at("2026-03-02T15:05:02.5Z");
  const auto snapshot = build_longbridge_snapshot(parts);
  ASSERT_TRUE(snapshot) << snapshot.error();
  const ibkr::LongbridgeExecutionSnapshot cut = to_longbridge_execution_snapshot(*snapshot);
  EXPECT_EQ(cut.localAccountHash, longbridge_account_hash("acct-8842"));
  ASSERT_EQ(cut.positions.size(), 2u);
  EXPECT_EQ(cut.positions[0].symbol, "SPY");
  EXPECT_EQ(cut.positions[0].quantity, 10);
  EXPECT_EQ(cut.positions[0].availableQuantity, std::optional<double>(10));
  EXPECT_EQ(cut.positions[1].symbol, "TLT");
  EXPECT_EQ(cut.positions[1].availableQuantity, std::optional<double>(250));
  EXPECT_EQ(cut.unfinishedOrderSymbols, (std::vector<std::string>{"TLT", "TLT"}));
  ASSERT_EQ(cut.quotes.size(), 2u);
  EXPECT_EQ(cut.quotes[1].symbol, "TLT");
  EXPECT_EQ(cut.quotes[1].price, 90.05);
  EXPECT_EQ(cut.quotes[1].asOf, "2026-03-02T15:05:01Z");
  EXPECT_EQ(cut.marketClock.session, records::TradingSession::Regular);
  EXPECT_EQ(cut.snapshotTime, at("2026-03-02T15:05:02.5Z"));
  EXPECT_EQ(cut.netLiquidation, 200000);
  // The cash handed to the plan checks is the available 50000, not the total 60000.
  EXPECT_EQ(cut.cashValue, 50000);
}

// A quote connection that records what it was asked, and when in the broker's request log, and may
// move the wall clock while it answers.
class RecordingQuotes final : public QuoteConnector {
 public:
  // Keeps a reference to the broker, which must outlive this object. The hook may be left empty.
  RecordingQuotes(BrokerDouble& broker, std::function<void()> while_answering = {})
      : broker_(broker), inner_(broker), while_answering_(std::move(while_answering)) {}

  struct Call {
    std::vector<std::string> symbols;
    std::size_t requests_before = 0;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> quote_once(
      openapi::OAuthHandle handle, std::vector<std::string> symbols) override {
    {
      // The lock ends with this block, before the co_await. A std::mutex held across a suspension
      // could block other callers, and it must be unlocked by the thread that locked it, which a
      // resumed coroutine may not be on.
      std::lock_guard lock(mutex_);
      // Copies the symbols, because they are moved on below. The length of the log at this moment
      // tells how many broker requests came before the quotes.
      calls_.push_back({symbols, broker_.log().size()});
    }
    auto records = co_await inner_.quote_once(std::move(handle), std::move(symbols));
    // Runs when the quotes are in but the caller does not have them yet, so time moved here falls
    // between the market clock and the snapshot time.
    if (while_answering_) while_answering_();
    co_return records;
  }

 private:
  BrokerDouble& broker_;
  BrokerDouble::Quotes inner_;
  std::function<void()> while_answering_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class LongbridgeSnapshotReads : public testing::BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    broker.positions = {{"AAPL", 10}, {"SPY", 4}};
    // TLT has a price but is not held, while QQQ and IWM have none. The tests below rely on both
    // differences.
    broker.prices = {{"AAPL", 230}, {"SPY", 500}, {"TLT", 90}};
  }
  std::expected<records::LongbridgeSnapshot, std::string> account(std::vector<std::string> symbols) {
    // Built for each call from the current quotes member, so a test can swap the connector before
    // it reads.
    const BrokerAccess access{broker.access(), QuoteAccess{quotes}};
    return run(read_longbridge_account_snapshot(access, config(), testing::held_session(), std::move(symbols)));
  }
  std::expected<ibkr::LongbridgeExecutionSnapshot, std::string> execution(std::vector<std::string> symbols) {
    const BrokerAccess access{broker.access(), QuoteAccess{quotes}};
    return run(read_longbridge_execution_snapshot(access, config(), testing::held_session(), std::move(symbols)));
  }
  static app::LongbridgeOAuthConfig config() {
    return app::LongbridgeOAuthConfig{testing::kClientId, "6 10 11", "https://api.test/oauth2/authorize",
                                      "https://api.test/oauth2/token", "https://api.test"};
  }
  std::vector<std::string> request_kinds() {
    std::vector<std::string> out;
    for (const auto& logged : broker.log()) out.push_back(logged.method + " " + logged.target);
    return out;
  }

  BrokerDouble broker;
  // Declared after broker, to which it refers: members are built in this order and destroyed in
  // reverse.
  std::shared_ptr<RecordingQuotes> quotes = std::make_shared<RecordingQuotes>(broker);
};

TEST_F(LongbridgeSnapshotReads, OneAfterAnotherHeldSymbolsAlwaysQuotedInTheAccountFormOnly) {
  auto snapshot = account({});
  ASSERT_TRUE(snapshot) << snapshot.error();
  // Compared as a list, so the order counts: balances, holdings, then today's orders. This has to
  // come before the later snapshots, which add to the same log.
  EXPECT_EQ(request_kinds(), (std::vector<std::string>{"GET /v1/asset/account?currency=USD", "GET /v1/asset/stock",
                                                       "GET /v1/trade/order/today?market=US"}));
  auto calls = quotes->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].symbols, (std::vector<std::string>{"AAPL.US", "SPY.US"}));
  EXPECT_EQ(calls[0].requests_before, 3u);  // the quotes come after balances, positions and orders

  // The page's symbols join the held ones, normalised.
  ASSERT_TRUE(account({" tlt", "spy"}));
  // " tlt" is trimmed and put in capitals, and "spy" coincides with the held SPY, so two held and
  // two requested symbols make three, not four.
  EXPECT_EQ(quotes->calls().back().symbols, (std::vector<std::string>{"AAPL.US", "SPY.US", "TLT.US"}));

  // The execution snapshot quotes the plan's symbols only.
  auto cut = execution({"TLT"});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(quotes->calls().back().symbols, (std::vector<std::string>{"TLT.US"}));
  ASSERT_EQ(cut->quotes.size(), 1u);
  EXPECT_EQ(cut->quotes[0].symbol, "TLT");
}

// Each row puts the same fault to both forms. The account form turns it into a flag or an issue
// and still succeeds. The execution form fails with the reason, so no plan is checked against
// unknown orders or missing prices.
TEST_F(LongbridgeSnapshotReads, TheAccountFormToleratesWhatFailsTheExecutionForm) {
  struct Case {
    const char* name;
    std::function<void(BrokerDouble&)> fault;
    std::vector<std::string> symbols;
    std::function<void(const records::LongbridgeSnapshot&)> account_check;
    std::string execution_error;
  };
  // A request without any reply has no status to name, hence the shorter text in the second row.
  // Several symbols without a quote are all named in one error, joined by "; ".
  const std::vector<Case> cases = {
      {"today's orders answering HTTP 500",
       [](BrokerDouble& b) { b.fail_next("today", Fault{500, "{}"}); }, {"SPY"},
       [](const records::LongbridgeSnapshot& s) {
         EXPECT_TRUE(s.openOrdersUnknown);
         EXPECT_TRUE(s.openOrders.empty());
         EXPECT_TRUE(s.quoteIssues.empty());
       },
       "Longbridge account request returned HTTP 500"},
      {"today's orders with no reply", [](BrokerDouble& b) { b.fail_next("today", Fault{std::nullopt}); }, {"SPY"},
       [](const records::LongbridgeSnapshot& s) { EXPECT_TRUE(s.openOrdersUnknown); },
       "Longbridge account request failed"},
      {"one symbol without a quote", [](BrokerDouble&) {}, {"SPY", "QQQ"},
       [](const records::LongbridgeSnapshot& s) {
         EXPECT_FALSE(s.openOrdersUnknown);
         ASSERT_EQ(s.quoteIssues.size(), 1u);
         EXPECT_EQ(s.quoteIssues[0].symbol, "QQQ");
         EXPECT_EQ(s.quotes.size(), 2u);  // AAPL (held) and SPY
       },
       "QQQ: Longbridge returned no usable U.S. quote"},
      {"two symbols without a quote", [](BrokerDouble&) {}, {"IWM", "QQQ", "SPY"},
       [](const records::LongbridgeSnapshot& s) { EXPECT_EQ(s.quoteIssues.size(), 2u); },
       "IWM: Longbridge returned no usable U.S. quote; QQQ: Longbridge returned no usable U.S. quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(broker);
    auto snapshot = account(c.symbols);
    ASSERT_TRUE(snapshot) << snapshot.error();
    c.account_check(*snapshot);
    // Armed again because fail_next covers one request, and the account form has used it up. For
    // the same reason nothing carries over into the next row.
    c.fault(broker);
    auto cut = execution(c.symbols);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), c.execution_error);
  }
}

TEST_F(LongbridgeSnapshotReads, ARefusedBalancesReplyIsReportedAfterTheOrdersAndQuotesWereAsked) {
  // The HTTP status is 200, so the request itself succeeds and reading goes on. The code 7 in the
  // body is only judged when the snapshot is built, after three requests and one quote call.
  broker.fail_next("account", Fault{200, R"({"code":7,"message":"denied"})"});
  auto snapshot = account({"SPY"});
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "Longbridge account request failed");
  EXPECT_EQ(request_kinds().size(), 3u);
  EXPECT_EQ(quotes->calls().size(), 1u);

  // A balances request that fails outright ends the snapshot at once.
  broker.fail_next("account", Fault{503, ""});
  auto failed = execution({"SPY"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Longbridge account request returned HTTP 503");
  // The log holds the earlier three requests and this one failed balances request; holdings and
  // orders were not asked for, and the count of quote calls stays at 1.
  EXPECT_EQ(request_kinds().size(), 4u);
  EXPECT_EQ(quotes->calls().size(), 1u);
}

TEST_F(LongbridgeSnapshotReads, TheSnapshotTimeIsTakenOnceTheQuotesHaveArrived) {
  // The wall clock stands at 15:05:00 until the quote connection answers, 4 s later.
  std::mutex mutex;
  records::Instant now = at("2026-03-02T15:05:00Z");
  test_hooks::set_wall_time([&] {
    // Both hooks take the mutex around now, because the coroutine that calls them need not run on
    // the test's thread.
    std::lock_guard lock(mutex);
    return now;
  });
  quotes = std::make_shared<RecordingQuotes>(broker, [&] {
    std::lock_guard lock(mutex);
    // The clock gains 4 s for each quote answer. With one answer per snapshot, the times below go
    // from 15:05:00 to 15:05:04 and then to 15:05:08.
    now += std::chrono::seconds(4);
  });
  auto snapshot = account({"SPY"});
  ASSERT_TRUE(snapshot) << snapshot.error();
  // The market clock (which chose the session's prices) was read before the quotes.
  EXPECT_EQ(records::format_instant(snapshot->marketClock.serverTime), "2026-03-02T15:05:00Z");
  EXPECT_EQ(records::format_instant(snapshot->fetchedAt), "2026-03-02T15:05:04Z");
  // A snapshot stamped before its quotes arrived would hold prices that seem to come from the
  // future.
  for (const auto& quote : snapshot->quotes) EXPECT_LE(quote.asOf, snapshot->fetchedAt);

  auto cut = execution({"SPY"});
  ASSERT_TRUE(cut) << cut.error();
  // The clock is not set back between the runs, so this one starts where the account snapshot
  // ended.
  EXPECT_EQ(records::format_instant(cut->marketClock.serverTime), "2026-03-02T15:05:04Z");
  EXPECT_EQ(records::format_instant(cut->snapshotTime), "2026-03-02T15:05:08Z");
}

}  // namespace
}  // namespace kestrova::longbridge
