#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <date/date.h>

#include "app/records/execution_records.h"
#include "app/records/gateway_records.h"
#include "app/records/json_write.h"
#include "app/records/snapshot_records.h"
#include "base/tests/comma_locale.h"

namespace kestrova::records {
namespace {

using namespace std::chrono;

Instant at(int year, unsigned month, unsigned day, int h, int m, int s, long long nanos = 0) {
  return Instant(date::sys_days(date::year(year) / month / day)) + hours(h) + minutes(m) + seconds(s) + nanoseconds(nanos);
}

TEST(JsonWrite, DecimalForms) {
  const std::vector<std::pair<double, std::string>> rows = {
      {125000.0, "125000.0"}, {0.5, "0.5"},           {1e16, "1e16"},       {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {1e-6, "1e-6"}, {-2.25, "-2.25"},
      {0.0, "0.0"},           {123.456, "123.456"},   {1.23e17, "1.23e17"}, {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(format_decimal(value), text) << value;
}

TEST(JsonWrite, InstantsAndStrings) {
  EXPECT_EQ(format_instant(at(2025, 1, 2, 14, 30, 0)), "2025-01-02T14:30:00Z");
  EXPECT_EQ(format_instant(at(2025, 1, 2, 14, 30, 0, 120000000)), "2025-01-02T14:30:00.12Z");
  EXPECT_EQ(format_instant(at(2025, 1, 2, 14, 30, 0, 1000)), "2025-01-02T14:30:00.000001Z");
  EXPECT_EQ(format_instant(at(2025, 1, 2, 14, 30, 0, 7)), "2025-01-02T14:30:00.000000007Z");
  EXPECT_EQ(quote("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\u0001é\"");
  EXPECT_EQ(quote("bad\xff"), "\"bad\xEF\xBF\xBD\"");
}

MarketClock clock() {
  return MarketClock{"US", true, TradingSession::Regular, "2025-01-02", at(2025, 1, 2, 15, 0, 0), at(2025, 1, 2, 14, 30, 0),
                     at(2025, 1, 2, 21, 0, 0), at(2025, 1, 3, 14, 30, 0), at(2025, 1, 2, 21, 0, 0)};
}
const std::string kClock =
    R"({"market":"US","isOpen":true,"session":"regular","tradingDate":"2025-01-02","serverTime":"2025-01-02T15:00:00Z",)"
    R"("sessionOpen":"2025-01-02T14:30:00Z","sessionClose":"2025-01-02T21:00:00Z","nextOpen":"2025-01-03T14:30:00Z",)"
    R"("nextClose":"2025-01-02T21:00:00Z"})";

TEST(SnapshotWriters, ClosedClockHasEmptySessionBounds) {
  MarketClock closed{"US", false, TradingSession::Closed, "2025-01-04", at(2025, 1, 4, 17, 0, 0), std::nullopt,
                     std::nullopt, at(2025, 1, 6, 14, 30, 0), at(2025, 1, 6, 21, 0, 0)};
  JsonWriter out;
  serialize_market_clock(out, closed);
  EXPECT_EQ(out.text(),
            R"({"market":"US","isOpen":false,"session":"closed","tradingDate":"2025-01-04","serverTime":"2025-01-04T17:00:00Z",)"
            R"("sessionOpen":"","sessionClose":"","nextOpen":"2025-01-06T14:30:00Z","nextClose":"2025-01-06T21:00:00Z"})");
}

IbkrSnapshot ibkr_snapshot() {
  IbkrSnapshot s;
  s.brokerType = "ibkr";
  s.accountAlias = "IBKR Paper ...1234";
  s.localAccountHash = "h1";
  s.accountEnvironment = "paper";
  s.accountType = "INDIVIDUAL";
  s.netLiquidation = 125000;
  s.totalCashValue = 5000.5;
  s.availableCash = 5000.5;
  s.accruedCash = std::nan("");
  s.grossPositionValue = 1e16;
  s.buyingPower = 1.5e-7;
  s.dayTradesRemaining = "3";
  s.positions = {IbkrPosition{"SPY", 10, 10, 450.25, 470.0, 4700.0, at(2025, 1, 2, 14, 59, 0, 500000000), "ibkr_portfolio", "STK"},
                 IbkrPosition{"QQQ", 2, std::nullopt, 400, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "OPT"}};
  s.openOrders = {IbkrOpenOrder{-5, "SPY", "buy", 1, 470.5, "Submitted", "kestrova:i1:c1"}};
  s.quotes = {IbkrQuote{"SPY", 470.1, 470.0, 470.2, std::nullopt, "delayed", "SMART", "ARCA", 756733,
                        TradingSession::Regular, at(2025, 1, 2, 15, 0, 0)}};
  s.quoteIssues = {QuoteIssue{"XYZ", "No \"quote\""}};
  s.marketClock = clock();
  s.fetchedAt = at(2025, 1, 2, 15, 0, 1, 250000000);
  return s;
}

TEST(SnapshotWriters, IbkrGolden) {
  EXPECT_EQ(serialize_ibkr_snapshot(ibkr_snapshot()),
            R"({"brokerType":"ibkr","accountAlias":"IBKR Paper ...1234","localAccountHash":"h1","accountEnvironment":"paper",)"
            R"("currency":"USD","accountType":"INDIVIDUAL","netLiquidation":125000.0,"totalCashValue":5000.5,"availableCash":5000.5,)"
            R"("accruedCash":null,"grossPositionValue":1e16,"buyingPower":1.5e-7,"initialMarginRequirement":0.0,)"
            R"("maintenanceMarginRequirement":0.0,"excessLiquidity":0.0,"cushion":0.0,"dayTradesRemaining":"3",)"
            R"("positions":[{"symbol":"SPY","quantity":10.0,"availableQuantity":10.0,"averageCost":450.25,"marketPrice":470.0,)"
            R"("marketValue":4700.0,"marketValueAsOf":"2025-01-02T14:59:00.5Z","marketValueSource":"ibkr_portfolio","securityType":"STK"},)"
            R"({"symbol":"QQQ","quantity":2.0,"availableQuantity":null,"averageCost":400.0,"marketPrice":null,"marketValue":null,)"
            R"("marketValueAsOf":null,"marketValueSource":null,"securityType":"OPT"}],)"
            R"("openOrders":[{"orderId":-5,"symbol":"SPY","side":"buy","quantity":1.0,"limitPrice":470.5,"status":"Submitted",)"
            R"("orderRef":"kestrova:i1:c1"}],"openOrdersUnknown":false,)"
            R"("quotes":[{"symbol":"SPY","price":470.1,"bid":470.0,"ask":470.2,"last":null,"marketDataType":"delayed","route":"SMART",)"
            R"("primaryExchange":"ARCA","contractId":756733,"session":"regular","asOf":"2025-01-02T15:00:00Z"}],)"
            R"("quoteIssues":[{"symbol":"XYZ","message":"No \"quote\""}],"marketClock":)" +
                kClock + R"(,"fetchedAt":"2025-01-02T15:00:01.25Z"})");
}

TEST(SnapshotWriters, LongbridgeGoldenAndEmptyLists) {
  LongbridgeSnapshot s;
  s.brokerType = "longbridge";
  s.accountAlias = "Longbridge ·••abcd";
  s.localAccountHash = "lb1";
  s.accountEnvironment = std::nullopt;
  s.accountType = "Longbridge OAuth";
  s.dayTradesRemaining = "Unknown";
  s.openOrdersUnknown = true;
  s.marketClock = clock();
  s.fetchedAt = at(2025, 1, 2, 15, 0, 0);
  EXPECT_EQ(serialize_longbridge_snapshot(s),
            R"({"brokerType":"longbridge","accountAlias":"Longbridge ·••abcd","localAccountHash":"lb1","accountEnvironment":null,)"
            R"("currency":"USD","accountType":"Longbridge OAuth","netLiquidation":0.0,"totalCashValue":0.0,"availableCash":0.0,)"
            R"("accruedCash":0.0,"grossPositionValue":0.0,"buyingPower":0.0,"initialMarginRequirement":0.0,)"
            R"("maintenanceMarginRequirement":0.0,"excessLiquidity":0.0,"cushion":0.0,"dayTradesRemaining":"Unknown",)"
            R"("positions":[],"openOrders":[],"openOrdersUnknown":true,"quotes":[],"quoteIssues":[],"marketClock":)" +
                kClock + R"(,"fetchedAt":"2025-01-02T15:00:00Z"})");

  s.accountEnvironment = "live";
  s.positions = {LongbridgePosition{"AAPL", 3, 2, 180.5}};
  s.openOrders = {LongbridgeOpenOrder{"7012345", "AAPL", "sell", 1, 190, "New"}};
  s.quotes = {LongbridgeQuote{"AAPL", 190.25, 190.25, "realtime", at(2025, 1, 2, 15, 0, 0)}};
  s.quoteIssues = {QuoteIssue{"TSLA", "No quote \\ for \n TSLA"}};
  const std::string text = serialize_longbridge_snapshot(s);
  EXPECT_NE(text.find(R"("quoteIssues":[{"symbol":"TSLA","message":"No quote \\ for \n TSLA"}],"marketClock")"), std::string::npos);
  EXPECT_NE(text.find(R"("accountEnvironment":"live")"), std::string::npos);
  EXPECT_NE(text.find(R"("positions":[{"symbol":"AAPL","quantity":3.0,"availableQuantity":2.0,"averageCost":180.5}])"), std::string::npos);
  EXPECT_NE(text.find(R"("openOrders":[{"orderId":"7012345","symbol":"AAPL","side":"sell","quantity":1.0,"limitPrice":190.0,"status":"New"}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("quotes":[{"symbol":"AAPL","price":190.25,"last":190.25,"marketDataType":"realtime","asOf":"2025-01-02T15:00:00Z"}])"),
            std::string::npos);
}

IbkrChildOrderResult ibkr_child() {
  IbkrChildOrderResult c;
  c.childId = "c1";
  c.sequence = 1;
  c.orderId = 101;
  c.symbol = "SPY";
  c.side = "sell";
  c.requestedQuantity = 5;
  c.filledQuantity = 5;
  c.orderType = "LMT";
  c.limitPrice = 469.9;
  c.averageFillPrice = 470;
  c.status = "Filled";
  c.submittedAt = at(2025, 1, 2, 15, 0, 0);
  c.completedAt = at(2025, 1, 2, 15, 0, 3, 10000000);
  c.executionSession = TradingSession::Regular;
  c.route = "SMART";
  c.primaryExchange = "ARCA";
  c.contractId = 756733;
  return c;
}

TEST(ExecutionWriters, IbkrResultGolden) {
  IbkrExecutionResult r;
  r.intentId = "i1";
  r.localAccountHash = "h1";
  r.accountEnvironment = "paper";
  r.status = "failed";
  r.message = "A sell child did not fill completely; no buy orders were submitted";
  r.sellOrders = {ibkr_child()};
  r.startedAt = at(2025, 1, 2, 15, 0, 0);
  r.completedAt = at(2025, 1, 2, 15, 1, 0);
  r.executionSession = TradingSession::Overnight;
  EXPECT_EQ(serialize_ibkr_execution_result(r),
            R"({"intentId":"i1","localAccountHash":"h1","accountEnvironment":"paper","status":"failed",)"
            R"("message":"A sell child did not fill completely; no buy orders were submitted",)"
            R"("sellOrders":[{"childId":"c1","sequence":1,"orderId":101,"symbol":"SPY","side":"sell","requestedQuantity":5.0,)"
            R"("filledQuantity":5.0,"orderType":"LMT","limitPrice":469.9,"averageFillPrice":470.0,"status":"Filled",)"
            R"("submittedAt":"2025-01-02T15:00:00Z","completedAt":"2025-01-02T15:00:03.01Z","message":null,)"
            R"("executionSession":"regular","route":"SMART","primaryExchange":"ARCA","contractId":756733}],"buyOrders":[],)"
            R"("startedAt":"2025-01-02T15:00:00Z","completedAt":"2025-01-02T15:01:00Z","executionSession":"overnight"})");
}

LongbridgeExecutionResult longbridge_result() {
  LongbridgeChildOrderResult c;
  c.childId = "c2";
  c.sequence = 2;
  c.orderId = "701";
  c.symbol = "AAPL";
  c.side = "buy";
  c.requestedQuantity = 1;
  c.filledQuantity = 0.5;
  c.orderType = "LMT";
  c.limitPrice = 190;
  c.averageFillPrice = std::numeric_limits<double>::infinity();
  c.status = "PartiallyFilled";
  c.submittedAt = at(2025, 1, 2, 15, 0, 0);
  c.completedAt = at(2025, 1, 2, 15, 2, 0);
  c.message = "timed out";
  c.executionSession = TradingSession::Overnight;
  c.route = "OVERNIGHT";
  LongbridgeExecutionResult r;
  r.intentId = "i2";
  r.localAccountHash = "lb";
  r.accountEnvironment = "live";
  r.status = "filled";
  r.message = "Live Longbridge rebalance completed";
  r.buyOrders = {c};
  r.startedAt = at(2025, 1, 2, 15, 0, 0);
  r.completedAt = at(2025, 1, 2, 15, 2, 0);
  r.executionSession = TradingSession::Overnight;
  return r;
}

TEST(ExecutionWriters, LongbridgeResultGolden) {
  EXPECT_EQ(serialize_longbridge_execution_result(longbridge_result()),
            R"({"intentId":"i2","localAccountHash":"lb","accountEnvironment":"live","status":"filled",)"
            R"("message":"Live Longbridge rebalance completed","sellOrders":[],)"
            R"("buyOrders":[{"childId":"c2","sequence":2,"orderId":"701","symbol":"AAPL","side":"buy","requestedQuantity":1.0,)"
            R"("filledQuantity":0.5,"orderType":"LMT","limitPrice":190.0,"averageFillPrice":null,"status":"PartiallyFilled",)"
            R"("submittedAt":"2025-01-02T15:00:00Z","completedAt":"2025-01-02T15:02:00Z","message":"timed out",)"
            R"("executionSession":"overnight","route":"OVERNIGHT"}],)"
            R"("startedAt":"2025-01-02T15:00:00Z","completedAt":"2025-01-02T15:02:00Z","executionSession":"overnight"})");
}

TEST(ExecutionWriters, ProgressGolden) {
  IbkrExecutionProgress p;
  p.intentId = "i1";
  p.childId = "c1";
  p.sequence = 18446744073709551615ull;
  p.orderId = 101;
  p.symbol = "SPY";
  p.side = "sell";
  p.requestedQuantity = 5;
  p.filledQuantity = 0;
  p.orderType = "MKT";
  p.limitPrice = 0;
  p.averageFillPrice = 0;
  p.status = "PendingSubmit";
  p.at = at(2025, 1, 2, 15, 0, 0);
  p.route = "SMART";
  p.primaryExchange = "ARCA";
  p.contractId = 1;
  EXPECT_EQ(serialize_ibkr_progress(p),
            R"({"intentId":"i1","childId":"c1","sequence":18446744073709551615,"orderId":101,"symbol":"SPY","side":"sell",)"
            R"("requestedQuantity":5.0,"filledQuantity":0.0,"orderType":"MKT","limitPrice":0.0,"averageFillPrice":0.0,)"
            R"("status":"PendingSubmit","at":"2025-01-02T15:00:00Z","message":null,"executionSession":"regular","route":"SMART",)"
            R"("primaryExchange":"ARCA","contractId":1})");
  LongbridgeExecutionProgress l;
  l.intentId = "i2";
  l.childId = "c2";
  l.sequence = 2;
  l.orderId = "0042";
  l.symbol = "AAPL";
  l.side = "buy";
  l.requestedQuantity = 1;
  l.orderType = "LMT";
  l.limitPrice = 190;
  l.status = "Submitted";
  l.at = at(2025, 1, 2, 15, 0, 0);
  l.message = "new";
  l.executionSession = TradingSession::PreMarket;
  l.route = "SMART";
  EXPECT_EQ(serialize_longbridge_progress(l),
            R"({"intentId":"i2","childId":"c2","sequence":2,"orderId":"0042","symbol":"AAPL","side":"buy",)"
            R"("requestedQuantity":1.0,"filledQuantity":0.0,"orderType":"LMT","limitPrice":190.0,"averageFillPrice":0.0,)"
            R"("status":"Submitted","at":"2025-01-02T15:00:00Z","message":"new","executionSession":"pre_market","route":"SMART"})");
}

TEST(ExecutionWriters, EvidenceListsGolden) {
  std::vector<IbkrReconciliationEvidence> ibkr = {
      {"c1", 101, "Filled", 5, 470, at(2025, 1, 2, 15, 0, 3), "execution+completed_order"},
      {"c2", std::nullopt, "Unknown", 0, 0, std::nullopt, "none"}};
  EXPECT_EQ(serialize_ibkr_evidence_list(ibkr),
            R"([{"childId":"c1","orderId":101,"status":"Filled","filledQuantity":5.0,"averageFillPrice":470.0,)"
            R"("completedAt":"2025-01-02T15:00:03Z","evidence":"execution+completed_order"},)"
            R"({"childId":"c2","orderId":null,"status":"Unknown","filledQuantity":0.0,"averageFillPrice":0.0,"completedAt":null,"evidence":"none"}])");
  std::vector<LongbridgeReconciliationEvidence> lb = {{"c3", "123", "Cancelled", 0, 0, std::nullopt, "order_detail"}};
  EXPECT_EQ(serialize_longbridge_evidence_list(lb),
            R"([{"childId":"c3","orderId":"123","status":"Cancelled","filledQuantity":0.0,"averageFillPrice":0.0,)"
            R"("completedAt":null,"evidence":"order_detail"}])");
  EXPECT_EQ(serialize_longbridge_evidence_list({}), "[]");
}

// What the page and the stored records receive does not depend on the user's locale: every writer
// gives the same bytes when the C library's locale writes decimals with a comma.
TEST(RecordWriters, TheSameBytesUnderACommaLocale) {
  const auto write_all = [] {
    std::string text = serialize_ibkr_snapshot(ibkr_snapshot()) + serialize_longbridge_execution_result(longbridge_result());
    IbkrExecutionProgress progress;
    progress.limitPrice = 470.125;
    progress.averageFillPrice = 0.1 + 0.2;
    progress.at = at(2025, 1, 2, 15, 0, 0, 250000000);
    text += serialize_ibkr_progress(progress);
    text += serialize_longbridge_evidence_list({{"c3", "123", "Filled", 2.5, 512.3, at(2025, 1, 2, 15, 0, 3, 7), "order_detail"}});
    for (const double value : {-2.25, 1.5e-7, 1234567.891, 1e16, 0.00001}) text += format_decimal(value) + " ";
    return text;
  };
  const std::string in_c = write_all();
  ASSERT_NE(in_c.find("470.125"), std::string::npos);
  base::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.active()) << comma.missing();
  EXPECT_EQ(write_all(), in_c);
}

TEST(GatewayWriters, ReportGolden) {
  ManagedGatewayReport report{GatewayConfig{"C:\\Jts\\ibgateway", "paper", true, false, true, false},
                              GatewayStatus{"stopped", "paper", 4002, false, false, 0, std::nullopt},
                              {}};
  EXPECT_EQ(serialize_managed_gateway_report(report),
            R"({"config":{"gatewayPath":"C:\\Jts\\ibgateway","mode":"paper","enabled":true,"desiredRunning":false,)"
            R"("credentialsSaved":true,"acceptPaperNotice":false},"status":{"phase":"stopped","mode":"paper","port":4002,)"
            R"("readonlyVerified":false,"apiSessionReady":false,"checkedAt":0,"accountSuffix":null},"detectedPaths":[]})");
  report.status.accountSuffix = "1234";
  report.detectedPaths = {"/home/u/Jts/ibgateway/1030", "/opt/ibgateway"};
  EXPECT_EQ(serialize_gateway_status(report.status),
            R"({"phase":"stopped","mode":"paper","port":4002,"readonlyVerified":false,"apiSessionReady":false,"checkedAt":0,"accountSuffix":"1234"})");
  EXPECT_NE(serialize_managed_gateway_report(report).find(R"("detectedPaths":["/home/u/Jts/ibgateway/1030","/opt/ibgateway"]})"),
            std::string::npos);
  // What the writer writes, the status reader reads back.
  EXPECT_EQ(read_gateway_status_object(nlohmann::json::parse(serialize_gateway_status(report.status))).value(), report.status);
  EXPECT_EQ(read_gateway_config(nlohmann::json::parse(serialize_gateway_config(report.config))).value(), report.config);
}

}  // namespace
}  // namespace kestrova::records
