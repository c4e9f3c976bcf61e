#include "longbridge/rebalance.h"
#include "longbridge/order_submission.h"

#include <mutex>

#include <gtest/gtest.h>

#include "ibkr/tests/signing.h"
#include "longbridge/tests/broker_double.h"
#include "longbridge/tests/broker_fixture.h"
#include "longbridge/tests/fake_http.h"

namespace kestrova::longbridge {
namespace {

using nlohmann::json;
using testing::BrokerDouble;
using testing::Fault;
using testing::run;

class ProgressRecorder final : public platform::ChannelSender {
 public:
  bool send(std::string text) override {
    std::lock_guard lock(mutex_);
    records_.push_back(json::parse(text));
    return true;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r["childId"].get<std::string>() + " " + r["status"].get<std::string>());
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<json> records_;
};

// Targets SPY 49 and TLT 245 from SPY 10 and TLT 300: one TLT sell of 55, then SPY buys of at most 30.
records::IbkrExecutionRequest request() {
  namespace t = ibkr::testing;
  const std::string account = longbridge_account_hash(testing::kAccountId);
  records::IbkrExecutionRequest r;
  r.localAccountHash = account;
  r.intentId = "intent_0a1b2c3d";
  r.executionSession = records::TradingSession::Regular;
  r.executionStrategyIds = {"alpha"};
  r.executionSymbols = {"SPY", "TLT"};
  r.signedStrategies = {t::signed_strategy(
      t::signal_payload("alpha", json::array({{{"symbol", "SPY"}, {"weight", 0.5}}, {{"symbol", "TLT"}, {"weight", 0.45}}}),
                        {"SPY", "TLT", "SHV"}),
      50)};
  r.signedAuthorizations = {t::signed_authorization(t::authorization_payload(account, {"alpha"}))};
  r.targets = {{"SPY", 49}, {"TLT", 245}};
  r.cashBufferPercent = 2;
  r.driftPercent = 1;
  r.maxSingleOrderNotional = 15000;
  r.minimumRebalanceNotional = 500;
  r.limitPriceBandPercent = 0.3;
  r.childOrderIntervalSeconds = 1;
  r.fillTimeoutSeconds = 5;
  r.sessionSafetyBufferSeconds = 120;
  return r;
}

void seed(BrokerDouble& broker) {
  broker.positions = {{"SPY", 10}, {"TLT", 300}};
  broker.prices = {{"SPY", 500}, {"TLT", 90}};
}

class LongbridgeRebalance : public testing::BrokerFixture {
 protected:
  std::expected<records::LongbridgeExecutionResult, std::string> execute(BrokerDouble& broker,
                                                                          std::shared_ptr<ProgressRecorder> progress = {}) {
    BrokerAccess access{broker.access(), broker.quotes()};
    return run(execute_longbridge_rebalance(access, ibkr::testing::test_keys(), request(), progress));
  }
};

std::vector<std::string> posted(BrokerDouble& broker) {
  std::vector<std::string> out;
  for (const auto& body : broker.submissions())
    out.push_back(body["side"].get<std::string>() + " " + body["symbol"].get<std::string>() + " " +
                  body["submitted_quantity"].get<std::string>());
  return out;
}

TEST_F(LongbridgeRebalance, SellsThenBuysEachSettledBeforeTheNext) {
  BrokerDouble broker;
  seed(broker);
  broker.position_lag = 2;
  auto progress = std::make_shared<ProgressRecorder>();
  auto result = execute(broker, progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "filled") << result->message;
  EXPECT_EQ(result->message, "Live Longbridge rebalance completed");
  EXPECT_EQ(posted(broker), (std::vector<std::string>{"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"}));
  ASSERT_EQ(result->sellOrders.size(), 1u);
  ASSERT_EQ(result->buyOrders.size(), 2u);
  EXPECT_EQ(result->buyOrders[1].childId, "intent_0a1b2c3d:buy:SPY:2");
  EXPECT_EQ(result->buyOrders[1].sequence, 3u);
  EXPECT_EQ(progress->statuses(),
            (std::vector<std::string>{"intent_0a1b2c3d:sell:TLT:1 Submitted", "intent_0a1b2c3d:sell:TLT:1 Filled",
                                      "intent_0a1b2c3d:buy:SPY:1 Submitted", "intent_0a1b2c3d:buy:SPY:1 Filled",
                                      "intent_0a1b2c3d:buy:SPY:2 Submitted", "intent_0a1b2c3d:buy:SPY:2 Filled"}));
}

TEST_F(LongbridgeRebalance, ADroppedConnectionIsResubmittedWithTheSameClientRequestId) {
  BrokerDouble broker;
  seed(broker);
  // The sell's first POST is lost after its body went out; the first buy's reply is unreadable once.
  broker.fail_next("submit", Fault{std::nullopt, "", true});
  broker.fail_next("submit", Fault{.pass = true});
  broker.fail_next("submit", Fault{200, "<html>", true});
  auto result = execute(broker);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "filled") << result->message;
  const auto bodies = broker.submissions();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[2], bodies[3]);
  EXPECT_NE(bodies[1]["client_request_id"], bodies[2]["client_request_id"]);
  EXPECT_EQ(broker.order_count(), 3u);  // one per child, whatever the repetitions
}

TEST_F(LongbridgeRebalance, StopsAndTheirResults) {
  struct Case {
    std::string name;
    std::function<void(BrokerDouble&)> script;
    std::string message;
    std::size_t sells;
  };
  const std::string unknown = std::string(kSubmissionRequestFailed) + kResubmissionUnknown;
  const Case cases[] = {
      {"the resubmission fails too",
       [](BrokerDouble& b) {
         b.fail_next("submit", Fault{std::nullopt, "", true});
         b.fail_next("submit", Fault{std::nullopt, "", false});
       },
       unknown, 0},
      {"a refused status is final", [](BrokerDouble& b) { b.fail_next("submit", Fault{500, "{}", false}); },
       "Longbridge order submission returned HTTP 500", 0},
      {"a partial fill cancelled at the fill deadline",
       [](BrokerDouble& b) { b.order_script = {{"NewStatus", 0}, {"PartialFilledStatus", 3}}; },
       "A Longbridge sell child did not fill completely; no buy orders were submitted", 1},
      {"filled short of the quantity", [](BrokerDouble& b) { b.order_script = {{"FilledStatus", 54.5}}; },
       "A Longbridge sell child did not fill completely; no buy orders were submitted", 1},
      {"positions that never follow", [](BrokerDouble& b) { b.position_lag = -1; },
       "Longbridge position for TLT did not reflect the filled order; remaining orders were stopped", 1},
      {"an order read that fails leaves no working order",
       [](BrokerDouble& b) {
         b.order_script = {{"NewStatus", 0}};
         b.fail_next("detail", Fault{500, "{}", true});
       },
       "Longbridge account request returned HTTP 500; Longbridge order 701000 has ended", 1},
      {"a refused cancellation is tried once more",
       [](BrokerDouble& b) {
         b.order_script = {{"NewStatus", 0}};
         b.fail_next("cancel", Fault{403, "{}", false});
       },
       "Longbridge cancel request returned HTTP 403; Longbridge order 701000 has ended", 1},
  };
  for (const auto& c : cases) {
    BrokerDouble broker;
    seed(broker);
    c.script(broker);
    auto result = execute(broker);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->status, "failed") << c.name;
    EXPECT_EQ(result->message, c.message) << c.name;
    EXPECT_EQ(result->sellOrders.size(), c.sells) << c.name;
    EXPECT_TRUE(result->buyOrders.empty()) << c.name;
    for (const auto& line : posted(broker)) EXPECT_EQ(line.rfind("Sell", 0), 0u) << c.name << ": " << line;
  }
}

// Another client trades the account after the run's first snapshot: the run still trades no more than
// that snapshot left to do for each target, and the final comparison fails the run. Position reads: 1 the
// first snapshot, 2 before the sell, 3-4 its settle, 5 before the first buy, 6 its settle, 7 before the second.
TEST_F(LongbridgeRebalance, AnotherClientsTradesNeverMakeTheRunTradeMoreThanItsPlan) {
  struct Case {
    std::string name;
    BrokerDouble::OtherTrade trade;
  };
  const Case cases[] = {
      {"another client sells what the run is buying", {2, "SPY", -5}},
      {"another client buys what the run is selling", {2, "TLT", 20}},
      {"another client sells between two buys", {7, "SPY", -5}},
  };
  for (const auto& c : cases) {
    BrokerDouble broker;
    seed(broker);
    broker.other_trades = {c.trade};
    auto result = execute(broker);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->status, "failed") << c.name;
    EXPECT_EQ(result->message, "Longbridge positions do not match the frozen execution targets") << c.name;
    EXPECT_EQ(posted(broker), (std::vector<std::string>{"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"})) << c.name;
  }
}

TEST_F(LongbridgeRebalance, TheCancelledPartialFillIsReportedWithWhatWasExecuted) {
  BrokerDouble broker;
  seed(broker);
  broker.order_script = {{"NewStatus", 0}, {"PartialFilledStatus", 3}};
  auto result = execute(broker);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->sellOrders.size(), 1u);
  EXPECT_EQ(result->sellOrders[0].status, "Cancelled");
  EXPECT_EQ(result->sellOrders[0].filledQuantity, 3);
  bool cancelled = false;
  for (const auto& l : broker.log()) cancelled = cancelled || (l.method == "DELETE" && l.body == R"({"order_id":"701000"})");
  EXPECT_TRUE(cancelled);
}

TEST_F(LongbridgeRebalance, AReachedTargetNeedsNoChildWhateverTheCash) {
  for (double cash : {0.0, -1.5}) {
    BrokerDouble broker;
    broker.positions = {{"SPY", 49}, {"TLT", 245}};
    broker.prices = {{"SPY", 500}, {"TLT", 90}};
    broker.cash = cash;
    auto result = execute(broker);
    ASSERT_TRUE(result) << cash << ": " << result.error();
    EXPECT_EQ(result->status, "filled") << cash << ": " << result->message;
    EXPECT_EQ(broker.order_count(), 0u) << cash;
  }
}

TEST_F(LongbridgeRebalance, FailuresBeforeAnyOrderAreErrors) {
  BrokerDouble broker;
  seed(broker);
  broker.fail_next("today", Fault{500, "{}", true});
  auto result = execute(broker);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Longbridge account request returned HTTP 500");
  EXPECT_EQ(broker.order_count(), 0u);

  BrokerDouble no_quote;
  seed(no_quote);
  no_quote.prices.erase("TLT");
  EXPECT_EQ(execute(no_quote).error(), "TLT: Longbridge returned no usable U.S. quote");

  ASSERT_TRUE(clear_longbridge_session());
  EXPECT_EQ(execute(broker).error(), "Longbridge OAuth authorization is required");
}

}  // namespace
}  // namespace kestrova::longbridge
