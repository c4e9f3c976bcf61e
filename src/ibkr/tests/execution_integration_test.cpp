// The plan execution against the fake TWS server where the command harness cannot reach: a managed
// gateway switched to read-only while a run is under way stops the run before its next child.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <thread>

#include "ibkr/plan_execution.h"
#include "ibkr/session_guards.h"
#include "ibkr/tests/signing.h"
#include "managed_gateway/runtime_folder.h"
#include "tws/connection/tests/fake_tws_server.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tws::testing::FakeTwsServer;

constexpr const char* kAccount = "DU1234567";
constexpr const char* kReadOnly = "Managed Gateway is read-only; order submission is disabled";

json script(int next_order_id = 100) {
  const json spy = {{"symbol", "SPY"}, {"con_id", 756733}, {"sec_type", "STK"}, {"exchange", "SMART"},
                    {"primary_exch", "ARCA"}, {"currency", "USD"}};
  const json ticks = {{{"price", 1}, {"value", 100.0}}, {{"price", 2}, {"value", 100.0}}, {{"price", 4}, {"value", 100.0}}};
  json broker = {{"accounts", {kAccount}},
                 {"server_time", 1773154800},  // 2026-03-10 11:00 in New York
                 {"next_order_id", next_order_id},
                 {"account_updates_multi",
                  {{{"account", kAccount}, {"key", "$LEDGER-NetLiquidationByCurrency"}, {"value", "100000"}, {"currency", "BASE"}},
                   {{"account", kAccount}, {"key", "$LEDGER-TotalCashBalance"}, {"value", "100000"}, {"currency", "BASE"}}}},
                 {"positions", json::array()},
                 {"contracts", {spy}},
                 {"quotes", {{"SPY", {{"realtime", ticks}}}}},
                 {"positions_follow_fills", true}};
  return {{"broker", broker},
          {"connections", {{{"handshake", {{"server_version", 222}, {"connection_time", "20260310 11:00:00 US/Eastern"}}}}}}};
}

// A buy of 200 SPY in two children of 100.
records::IbkrExecutionRequest two_child_buy(int port) {
  records::IbkrExecutionRequest r;
  r.host = "127.0.0.1";
  r.port = static_cast<std::uint16_t>(port);
  r.clientId = 7;
  r.account = kAccount;
  r.localAccountHash = account_hash(kAccount);
  r.intentId = "intent";
  r.executionSession = records::TradingSession::Regular;
  r.executionStrategyIds = {"core"};
  r.executionSymbols = {"SPY"};
  r.signedStrategies = {testing::signed_strategy(
      testing::signal_payload("core", json::array({{{"symbol", "SPY"}, {"weight", 1.0}}}), json::array({"SPY"}),
                              "2026-03-10T14:00:00Z", "2026-03-11T21:00:00Z"),
      20)};
  r.signedAuthorizations = {testing::signed_authorization(
      testing::authorization_payload(r.localAccountHash, json::array({"core"}), "2026-03-10T16:00:00.000Z"))};
  r.targets = {{"SPY", 0}};
  r.maxSingleOrderNotional = 10100;
  r.limitPriceBandPercent = 0.5;
  // The pause before the second child leaves the test's watcher seconds to act on a loaded machine.
  r.childOrderIntervalSeconds = 5;
  r.fillTimeoutSeconds = 5;
  r.sessionSafetyBufferSeconds = 60;
  return r;
}

class PlanExecution : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("kestrova-execution-test-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  void TearDown() override {
    managed_gateway::set_managed_gateway_read_only(false);
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
};

TEST_F(PlanExecution, AReadOnlyGatewayRefusesBeforeConnecting) {
  FakeTwsServer fake(script());
  managed_gateway::set_managed_gateway_read_only(true);
  auto result = ibkr_execute_plan_worker(two_child_buy(fake.port()), nullptr, testing::test_keys());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kReadOnly);
  for (const auto& event : fake.events()) EXPECT_NE(event.value("event", ""), "accepted");
}

TEST_F(PlanExecution, ReadOnlySetDuringTheRunStopsItBeforeTheNextChild) {
  FakeTwsServer fake(script());
  std::atomic<bool> done{false};
  // Turns the gateway read-only as soon as the first order reached the fake.
  std::thread watcher([&] {
    while (!done) {
      for (const auto& event : fake.events()) {
        if (event.value("event", "") == "place_order") {
          managed_gateway::set_managed_gateway_read_only(true);
          return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto result = ibkr_execute_plan_worker(two_child_buy(fake.port()), nullptr, testing::test_keys());
  done = true;
  watcher.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "failed");
  EXPECT_EQ(result->message, kReadOnly);
  ASSERT_EQ(result->buyOrders.size(), 1u);
  EXPECT_EQ(result->buyOrders[0].status, "Filled");
  int placed = 0;
  for (const auto& event : fake.events()) placed += event.value("event", "") == "place_order";
  EXPECT_EQ(placed, 1);
}

// The broker's next order id can be any number, also one that the run's connection has already
// handed out as a request id for its reads (the first of them is the first request id): the orders
// take the next numbers that no request of the connection has used, so that neither the bus nor a
// late message of a request can mix the two.
TEST_F(PlanExecution, OrderIdsSkipTheConnectionsRequestIds) {
  FakeTwsServer fake(script(tws::kFirstRequestId));
  auto result = ibkr_execute_plan_worker(two_child_buy(fake.port()), nullptr, testing::test_keys());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "filled") << result->message;
  ASSERT_EQ(result->buyOrders.size(), 2u);
  std::vector<std::int64_t> placed;
  for (const auto& event : fake.events()) {
    if (event.value("event", "") == "place_order") placed.push_back(event.at("order_id").get<std::int64_t>());
  }
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_GT(placed[0], tws::kFirstRequestId);
  EXPECT_GT(placed[1], placed[0]);
}

}  // namespace
}  // namespace kestrova::ibkr
