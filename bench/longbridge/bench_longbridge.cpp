// Prints, for the host's Longbridge execute service (`longbridge_execute_plan` without its JSON
// argument reading) against the in-process broker double (REST replies and quote connection in this
// process, no network, so the figures are the integration's own work):
//  - the time from the call to the first order POST reaching the double (a one-child buy: session
//    check, signed plan check, the plan's execution snapshot, then the child's fresh snapshot);
//  - the whole run of a 10-child buy with the pacing at its minimum: once with the real waits (1 s
//    between children, order reads 1 s apart) and once with every wait divided by 1000, which leaves
//    the run's own work (11 to 21 snapshots, 10 submissions, order reads, progress records).
// The wall clock is set to a Monday morning of the regular session and the request is signed with a
// test key that this program trusts (both through the test build's hooks).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "ibkr/rfc3339.h"
#include "ibkr/test_hooks.h"
#include "ibkr/tests/signing.h"
#include "longbridge/account.h"
#include "longbridge/services.h"
#include "longbridge/session.h"
#include "longbridge/test_hooks.h"
#include "longbridge/tests/broker_double.h"
#include "platform/invocation.h"

namespace {

using namespace kestrova;
using nlohmann::json;
namespace signing = ibkr::testing;
using longbridge::testing::BrokerDouble;
using Steady = std::chrono::steady_clock;

constexpr const char* kAccountId = "bench-8842";
constexpr int kFirstOrderRuns = 9;
constexpr int kRealWaitRuns = 2;
constexpr int kDividedWaitRuns = 5;

// A buy of SPY at 100 worth `allocation` percent of 100000 less the 2 % cash buffer, at most
// `max_notional` per child (the buy limit is 100.3).
records::IbkrExecutionRequest request(double allocation, double max_notional) {
  const std::string account = longbridge::longbridge_account_hash(kAccountId);
  records::IbkrExecutionRequest r;
  r.localAccountHash = account;
  r.intentId = "intent_bench01";
  r.executionSession = records::TradingSession::Regular;
  r.executionStrategyIds = {"core"};
  r.executionSymbols = {"SPY"};
  r.signedStrategies = {signing::signed_strategy(
      signing::signal_payload("core", json::array({{{"symbol", "SPY"}, {"weight", 1.0}}}), {"SPY"}), allocation)};
  r.signedAuthorizations = {signing::signed_authorization(signing::authorization_payload(account, {"core"}))};
  const double desired = std::floor(allocation * 1000 * 0.98 / 100);
  r.targets = {{"SPY", desired}};
  r.cashBufferPercent = 2;
  r.driftPercent = 1;
  r.maxSingleOrderNotional = max_notional;
  r.minimumRebalanceNotional = 500;
  r.limitPriceBandPercent = 0.3;
  r.childOrderIntervalSeconds = 1;  // the shortest pacing a request may ask for
  r.fillTimeoutSeconds = 5;
  r.sessionSafetyBufferSeconds = 120;
  return r;
}

// The double's clients, noting when the first order POST reaches it.
class Timed {
 public:
  explicit Timed(BrokerDouble& broker) : inner_(broker.access().new_client) {}
  longbridge::HttpClientFactory factory() {
    return [this]() -> std::unique_ptr<longbridge::HttpClient> { return std::make_unique<Client>(*this); };
  }
  std::optional<Steady::time_point> first_post() {
    std::lock_guard lock(mutex_);
    return first_post_;
  }

 private:
  class Client final : public longbridge::HttpClient {
   public:
    explicit Client(Timed& owner) : owner_(owner), inner_(owner.inner_()) {}
    boost::asio::awaitable<longbridge::HttpReply> send(longbridge::HttpRequest request,
                                                       async::Clock::time_point deadline) override {
      if (request.method == "POST") {
        std::lock_guard lock(owner_.mutex_);
        if (!owner_.first_post_) owner_.first_post_ = Steady::now();
      }
      co_return co_await inner_->send(std::move(request), deadline);
    }

   private:
    Timed& owner_;
    std::unique_ptr<longbridge::HttpClient> inner_;
  };

  longbridge::HttpClientFactory inner_;
  std::mutex mutex_;
  std::optional<Steady::time_point> first_post_;
};

struct Setup {
  BrokerDouble broker;
  Timed timed{broker};
  Setup() {
    broker.net_assets = 100000;
    broker.cash = 100000;
    broker.prices = {{"SPY", 100}};
    longbridge::install_longbridge_http_client(timed.factory());
    longbridge::install_longbridge_quote_connector(std::make_shared<BrokerDouble::Quotes>(broker));
  }
};

// The page's end of the progress channel: every record is written and counted.
class CountingChannel final : public platform::ChannelSender {
 public:
  bool send(std::string) override {
    ++records;
    return true;
  }
  std::atomic<int> records{0};
};

struct Figures {
  double median = 0;
  double max = 0;
};

Figures summary(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.back()};
}

bool filled(const std::expected<records::LongbridgeExecutionResult, std::string>& result, std::size_t children,
            const char* what) {
  if (result && result->status == "filled" && result->buyOrders.size() == children) return true;
  std::printf("%s failed: %s\n", what,
              result ? (result->status + " " + result->message + " (" + std::to_string(result->buyOrders.size()) +
                        " buy orders)").c_str()
                     : result.error().c_str());
  return false;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  longbridge::test_hooks::set_build_settings(longbridge::LongbridgeBuildSettings{
      "0b1c2d3e-0000-4000-8000-000000000001", "6 10 11", "cn", "https://api.test", "https://api.test", ""});
  ibkr::test_hooks::set_trusted_signing_keys(signing::test_keys());
  const auto start = Steady::now();
  const records::Instant monday = *ibkr::parse_rfc3339("2026-03-02T15:05:00Z");
  longbridge::test_hooks::set_wall_time([start, monday] {
    return monday + std::chrono::duration_cast<records::Instant::duration>(Steady::now() - start);
  });
  app::LongbridgeServices& services = longbridge::longbridge_services();
  auto sign_in = [] {
    (void)longbridge::store_longbridge_session(
        app::LongbridgeSession{"tok-bench", "ref-bench", "Bearer", "6 10 11", kAccountId, 4'000'000'000});
  };

  // One child: 5 % of the account (49 shares at 100.3, under the 15000 cap).
  std::vector<double> first_order_ms;
  for (int run = 0; run < kFirstOrderRuns; ++run) {
    Setup setup;
    sign_in();
    const auto started = Steady::now();
    auto result = services.execute_rebalance(request(5, 15000), std::make_shared<CountingChannel>());
    if (!filled(result, 1, "one-child run")) return 1;
    const auto post = setup.timed.first_post();
    if (!post) {
      std::printf("one-child run: no order POST reached the double\n");
      return 1;
    }
    first_order_ms.push_back(std::chrono::duration<double, std::milli>(*post - started).count());
  }
  const Figures first = summary(first_order_ms);
  std::printf("longbridge execute: call to the first order POST at the in-process broker double %.2f ms median, "
              "%.2f ms max (%d runs; 2 snapshots of 3 REST reads and a quote read each before it)\n",
              first.median, first.max, kFirstOrderRuns);

  // Ten children: 50 % of the account is 490 shares, 49 a child under the 5000 cap.
  for (const int divisor : {1, 1000}) {
    longbridge::test_hooks::set_rebalance_wait_divisor(divisor);
    std::vector<double> whole_s;
    std::size_t requests = 0;
    const int runs = divisor == 1 ? kRealWaitRuns : kDividedWaitRuns;
    for (int run = 0; run < runs; ++run) {
      Setup setup;
      sign_in();
      const auto started = Steady::now();
      auto result = services.execute_rebalance(request(50, 5000), std::make_shared<CountingChannel>());
      const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
      if (!filled(result, 10, "10-child run")) return 1;
      whole_s.push_back(seconds);
      requests = setup.broker.log().size();
    }
    const Figures whole = summary(whole_s);
    if (divisor == 1)
      std::printf("longbridge execute: 10 children, 1 s between children, real waits: whole run %.2f s and %.2f s "
                  "(%d runs; 9 s of pauses between children and 10 order reads 1 s after each child's first "
                  "included; %zu REST requests)\n",
                  whole_s[0], whole_s[1], runs, requests);
    else
      std::printf("longbridge execute: 10 children, every wait divided by %d: whole run %.1f ms median, %.1f ms "
                  "max (%d runs; %zu REST requests)\n",
                  divisor, whole.median * 1000, whole.max * 1000, runs, requests);
  }
  longbridge::test_hooks::set_rebalance_wait_divisor(1);
  (void)longbridge::clear_longbridge_session();
  return 0;
}
