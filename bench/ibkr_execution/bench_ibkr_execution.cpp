// Prints, for `ibkr_execute_plan`'s worker against the fake TWS server on loopback:
//  - the time from the call to the first PlaceOrder logged by the fake (a one-child buy: the
//    preparation connects, checks the signed plan and reads the plan's snapshot, then the post-sell
//    snapshot and the child's snapshot are read), and the same without the account values' 100 ms
//    settle pause of each snapshot (pacing: one per account-values request before the order);
//  - the whole run of a 10-child buy with the pause between children at its minimum (1 s), which
//    includes the 9 pauses and the operation lock's 1 s release pause.
// The request is signed with a test key that this program trusts; the fake is Python, so its own time
// is part of the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <spdlog/spdlog.h>

#include "ibkr/plan_execution.h"
#include "ibkr/session_guards.h"
#include "ibkr/tests/signing.h"
#include "tws/connection/tests/fake_tws_server.h"

namespace {

using namespace kestrova;
using nlohmann::json;
namespace signing = ibkr::testing;

constexpr const char* kAccount = "DU1234567";
constexpr int kFirstOrderRuns = 7;
constexpr int kWholeRuns = 2;

json script() {
  const json spy = {{"symbol", "SPY"}, {"con_id", 756733}, {"sec_type", "STK"}, {"exchange", "SMART"},
                    {"primary_exch", "ARCA"}, {"currency", "USD"}};
  const json ticks = {{{"price", 1}, {"value", 100.0}}, {{"price", 2}, {"value", 100.0}}, {{"price", 4}, {"value", 100.0}}};
  json broker = {{"accounts", {kAccount}},
                 {"server_time", 1773154800},  // 2026-03-10 11:00 in New York: the regular session
                 {"next_order_id", 100},
                 {"account_updates_multi",
                  {{{"account", kAccount}, {"key", "$LEDGER-NetLiquidationByCurrency"}, {"value", "200000"}, {"currency", "BASE"}},
                   {{"account", kAccount}, {"key", "$LEDGER-TotalCashBalance"}, {"value", "200000"}, {"currency", "BASE"}}}},
                 {"positions", json::array()},
                 {"contracts", {spy}},
                 {"quotes", {{"SPY", {{"realtime", ticks}}}}},
                 {"positions_follow_fills", true}};
  return {{"broker", broker},
          {"connections", {{{"handshake", {{"server_version", 222}, {"connection_time", "20260310 11:00:00 US/Eastern"}}}}}}};
}

// A buy of SPY worth `allocation` percent of 200000 at 100 a share, `max_notional` per child.
records::IbkrExecutionRequest request(int port, double allocation, double max_notional) {
  records::IbkrExecutionRequest r;
  r.host = "127.0.0.1";
  r.port = static_cast<std::uint16_t>(port);
  r.clientId = 7;
  r.account = kAccount;
  r.localAccountHash = ibkr::account_hash(kAccount);
  r.intentId = "bench-intent";
  r.executionSession = records::TradingSession::Regular;
  r.executionStrategyIds = {"core"};
  r.executionSymbols = {"SPY"};
  r.signedStrategies = {signing::signed_strategy(
      signing::signal_payload("core", json::array({{{"symbol", "SPY"}, {"weight", 1.0}}}), json::array({"SPY"}),
                              "2026-03-10T14:00:00Z", "2026-03-11T21:00:00Z"),
      allocation)};
  r.signedAuthorizations = {signing::signed_authorization(
      signing::authorization_payload(r.localAccountHash, json::array({"core"}), "2026-03-10T16:00:00.000Z"))};
  r.targets = {{"SPY", 0}};
  r.maxSingleOrderNotional = max_notional;
  r.limitPriceBandPercent = 0.5;
  r.childOrderIntervalSeconds = 1;
  r.fillTimeoutSeconds = 5;
  r.sessionSafetyBufferSeconds = 60;
  return r;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Figures {
  double median = 0;
  double max = 0;
};

Figures summary(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.back()};
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  // The account lease lives in the user's data folder: keep it in a folder of this run.
  const auto home = std::filesystem::temp_directory_path() / ("kestrova-bench-execution-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  const ibkr::TrustedSigningKeys keys = signing::test_keys();

  std::vector<double> first_order_ms;
  std::vector<double> without_pacing_ms;
  int settle_pauses = 0;
  for (int run = 0; run < kFirstOrderRuns; ++run) {
    tws::testing::FakeTwsServer fake(script());
    const double started = wall_seconds();
    auto result = ibkr::ibkr_execute_plan_worker(request(fake.port(), 5, 20000), nullptr, keys);
    if (!result || result->status != "filled") {
      std::printf("one-child run failed: %s\n", result ? result->message.c_str() : result.error().c_str());
      return 1;
    }
    int account_value_reads = 0;
    for (const auto& event : fake.events()) {
      if (event.value("event", "") == "frame" && event.value("id", 0) == 276) ++account_value_reads;
      if (event.value("event", "") == "place_order") {
        const double ms = (event["t"].get<double>() - started) * 1000;
        first_order_ms.push_back(ms);
        without_pacing_ms.push_back(ms - 100.0 * account_value_reads);
        settle_pauses = account_value_reads;
        break;
      }
    }
  }
  const Figures first = summary(first_order_ms);
  const Figures unpaced = summary(without_pacing_ms);
  std::printf("ibkr_execute_plan: call to the first PlaceOrder at the fake %.0f ms median, %.0f ms max (%d runs); "
              "without the %d account-values settle pauses of 100 ms: %.0f ms median, %.0f ms max\n",
              first.median, first.max, kFirstOrderRuns, settle_pauses, unpaced.median, unpaced.max);

  std::vector<double> whole_s;
  for (int run = 0; run < kWholeRuns; ++run) {
    tws::testing::FakeTwsServer fake(script());
    const auto started = std::chrono::steady_clock::now();
    // 50 % of 200000 at 100: 1000 shares; 10100 per child at the buy price 100.5: 100 shares a child.
    auto result = ibkr::ibkr_execute_plan_worker(request(fake.port(), 50, 10100), nullptr, keys);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result || result->status != "filled" || result->buyOrders.size() != 10) {
      std::printf("10-child run failed: %s\n", result ? result->message.c_str() : result.error().c_str());
      return 1;
    }
    whole_s.push_back(seconds);
  }
  const Figures whole = summary(whole_s);
  std::printf("ibkr_execute_plan: 10 children, 1 s between children: whole run %.2f s median, %.2f s max (%d runs; "
              "9 s of pauses and the 1 s release pause included)\n",
              whole.median, whole.max, kWholeRuns);
  std::filesystem::remove_all(home);
  return 0;
}
