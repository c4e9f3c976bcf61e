// Prints, for the host's Longbridge execute service (`longbridge_execute_plan` without its JSON
// argument reading), against two fakes:
//  - the in-process broker double (REST replies and quote connection in this process, no network), so
//    the figures are the integration's own work;
//  - when KESTROVA_BENCH_LONGBRIDGE_FAKE names its origin (bench/longbridge/run.sh starts it), the
//    Python fake broker's order simulator over TLS on loopback through the program's verified HTTPS
//    client (the quote connection stays in this process, with the simulator's prices);
// the figures:
//  - the time from the call to the first order POST reaching the fake (a one-child buy: session
//    check, signed plan check, the plan's execution snapshot, then the child's fresh snapshot);
//  - the whole run of a 10-child buy with the pacing at its minimum: once with the real waits (1 s
//    between children, order reads 1 s apart) and once with every wait divided by 1000 (the double),
//    which leaves the run's own work (snapshots, submissions, order reads, progress records), or by 20
//    (the Python fake, whose REST round trips would outlast a fill deadline divided by 1000).
// The wall clock is set to a Monday morning of the regular session and the request is signed with a
// test key that this program trusts (both through the test build's hooks).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "async/run.h"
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

// One fake broker: a fresh account for every run, and what it saw of the run.
struct Fake {
  const char* name;
  std::function<void()> reset;  // a new account: 100000 net assets and cash, SPY at 100, nothing held
  std::function<std::optional<Steady::time_point>()> first_post;
  std::function<std::size_t()> rest_requests;
  // The divisor of the shortened run: the fill deadline (5 s) divided by it must stay above a few REST
  // round trips, or the children are cancelled at their deadline.
  int short_divisor;
};

class DoubleFake {
 public:
  Fake fake() {
    return Fake{"the in-process broker double",
                [this] {
                  broker_ = std::make_unique<BrokerDouble>();
                  broker_->net_assets = 100000;
                  broker_->cash = 100000;
                  broker_->prices = {{"SPY", 100}};
                  timed_ = std::make_unique<Timed>(*broker_);
                  longbridge::install_longbridge_http_client(timed_->factory());
                  longbridge::install_longbridge_quote_connector(std::make_shared<BrokerDouble::Quotes>(*broker_));
                },
                [this] { return timed_->first_post(); }, [this] { return broker_->log().size(); }, 1000};
  }

 private:
  std::unique_ptr<BrokerDouble> broker_;
  std::unique_ptr<Timed> timed_;
};

// Quote records at fixed prices, made in this process.
class FixedQuotes final : public longbridge::QuoteConnector {
 public:
  boost::asio::awaitable<std::expected<std::vector<longbridge::QuoteRecord>, longbridge::QuoteFailure>> quote_once(
      openapi::OAuthHandle, std::vector<std::string> symbols) override {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        longbridge::longbridge_wall_time().time_since_epoch());
    std::vector<longbridge::QuoteRecord> records;
    for (const auto& symbol : symbols)
      if (symbol == "SPY.US") records.push_back({symbol, {"100.00", now.count()}, {}, {}, {}});
    co_return records;
  }
};

// The Python fake at `origin`, driven through its control paths with the program's own HTTPS client.
class PythonFake {
 public:
  explicit PythonFake(std::string origin) : origin_(std::move(origin)) {}

  Fake fake() {
    return Fake{"the Python fake broker over TLS",
                [this] {
                  longbridge::install_longbridge_http_client(longbridge::verified_https_clients());
                  longbridge::install_longbridge_quote_connector(std::make_shared<FixedQuotes>());
                  control("/_control/grant", R"({"accessToken":"tok-bench","refreshToken":"ref-bench"})");
                  control("/_control/simulate", R"({"netAssets":100000,"cash":100000,"positions":{},"prices":{"SPY":100}})");
                  log_start_ = log().size();
                },
                [this]() -> std::optional<Steady::time_point> {
                  const json entries = log();
                  for (std::size_t i = log_start_; i < entries.size(); ++i)
                    if (entries[i].value("method", "") == "POST" && entries[i].value("path", "") == "/v1/trade/order")
                      return Steady::time_point(std::chrono::duration_cast<Steady::duration>(
                          std::chrono::duration<double>(entries[i]["at"].get<double>())));
                  return std::nullopt;
                },
                [this] {
                  const json entries = log();
                  std::size_t count = 0;
                  for (std::size_t i = log_start_; i < entries.size(); ++i)
                    count += entries[i].value("path", "").starts_with("/v1/") ? 1 : 0;
                  return count;
                },
                20};
  }
  const std::string& origin() const { return origin_; }

  // One authorised GET on a new verified client, as every REST request of the run is made.
  double one_get_ms() {
    longbridge::HttpRequest request;
    request.method = "GET";
    request.url = origin_ + "/v1/asset/stock";
    request.headers = {{"authorization", "Bearer tok-bench"}};
    const auto started = Steady::now();
    auto client = longbridge::verified_https_clients()();
    const auto reply = async::run_to_end(client->send(std::move(request), async::steady_clock().now() + std::chrono::seconds(30)));
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
    return reply.status && *reply.status == 200 ? ms : -1;
  }

 private:
  longbridge::HttpReply send(std::string method, std::string path, std::string body) {
    longbridge::HttpRequest request;
    request.method = std::move(method);
    request.url = origin_ + path;
    request.headers = {{"content-type", "application/json"}};
    if (!body.empty()) request.body = std::move(body);
    auto client = longbridge::verified_https_clients()();
    return async::run_to_end(client->send(std::move(request), async::steady_clock().now() + std::chrono::seconds(30)));
  }
  void control(std::string path, std::string body) {
    const auto reply = send("POST", std::move(path), std::move(body));
    if (!reply.status || *reply.status != 200) {
      std::printf("the Python fake refused a control request\n");
      std::exit(1);
    }
  }
  json log() {
    const auto reply = send("GET", "/_control/log", "");
    if (!reply.status || *reply.status != 200 || !reply.body) {
      std::printf("the Python fake's log could not be read\n");
      std::exit(1);
    }
    return json::parse(*reply.body);
  }

  std::string origin_;
  std::size_t log_start_ = 0;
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

void sign_in() {
  (void)longbridge::store_longbridge_session(
      app::LongbridgeSession{"tok-bench", "ref-bench", "Bearer", "6 10 11", kAccountId, 4'000'000'000});
}

void set_origin(const std::string& origin) {
  longbridge::test_hooks::set_build_settings(longbridge::LongbridgeBuildSettings{
      "0b1c2d3e-0000-4000-8000-000000000001", "6 10 11", "cn", origin, origin, ""});
}

// The figures of one fake; false when a run did not end as planned.
bool measure(const Fake& fake) {
  app::LongbridgeServices& services = longbridge::longbridge_services();
  // One child: 5 % of the account (49 shares at 100.3, under the 15000 cap).
  std::vector<double> first_order_ms;
  for (int run = 0; run < kFirstOrderRuns; ++run) {
    fake.reset();
    sign_in();
    const auto started = Steady::now();
    auto result = services.execute_rebalance(request(5, 15000), std::make_shared<CountingChannel>());
    if (!filled(result, 1, "one-child run")) return false;
    const auto post = fake.first_post();
    if (!post) {
      std::printf("one-child run: no order POST reached %s\n", fake.name);
      return false;
    }
    first_order_ms.push_back(std::chrono::duration<double, std::milli>(*post - started).count());
  }
  const Figures first = summary(first_order_ms);
  std::printf("longbridge execute, %s: call to the first order POST %.2f ms median, %.2f ms max (%d runs; 2 "
              "execution snapshots of 3 REST reads and a quote read each before it)\n",
              fake.name, first.median, first.max, kFirstOrderRuns);

  // Ten children: 50 % of the account is 490 shares, 49 a child under the 5000 cap.
  for (const int divisor : {1, fake.short_divisor}) {
    longbridge::test_hooks::set_rebalance_wait_divisor(divisor);
    std::vector<double> whole_s;
    std::size_t requests = 0;
    const int runs = divisor == 1 ? kRealWaitRuns : kDividedWaitRuns;
    for (int run = 0; run < runs; ++run) {
      fake.reset();
      sign_in();
      const auto started = Steady::now();
      auto result = services.execute_rebalance(request(50, 5000), std::make_shared<CountingChannel>());
      const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
      if (!filled(result, 10, "10-child run")) return false;
      whole_s.push_back(seconds);
      requests = fake.rest_requests();
    }
    const Figures whole = summary(whole_s);
    if (divisor == 1)
      std::printf("longbridge execute, %s: 10 children, 1 s between children, real waits: whole run %.2f s and "
                  "%.2f s (%d runs; 9 s of pauses between children and 10 order reads 1 s after each child's first "
                  "included; %zu REST requests)\n",
                  fake.name, whole_s[0], whole_s[1], runs, requests);
    else
      std::printf("longbridge execute, %s: 10 children, every wait divided by %d: whole run %.1f ms median, "
                  "%.1f ms max (%d runs; %zu REST requests)\n",
                  fake.name, divisor, whole.median * 1000, whole.max * 1000, runs, requests);
  }
  longbridge::test_hooks::set_rebalance_wait_divisor(1);
  return true;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  ibkr::test_hooks::set_trusted_signing_keys(signing::test_keys());
  const auto start = Steady::now();
  const records::Instant monday = *ibkr::parse_rfc3339("2026-03-02T15:05:00Z");
  longbridge::test_hooks::set_wall_time([start, monday] {
    return monday + std::chrono::duration_cast<records::Instant::duration>(Steady::now() - start);
  });

  set_origin("https://api.test");
  DoubleFake in_process;
  bool ok = measure(in_process.fake());

  if (const char* origin = std::getenv("KESTROVA_BENCH_LONGBRIDGE_FAKE"); ok && origin && *origin) {
    set_origin(origin);
    PythonFake python(origin);
    ok = measure(python.fake());
    if (ok) {
      std::vector<double> gets;
      for (int i = 0; i < kFirstOrderRuns; ++i) gets.push_back(python.one_get_ms());
      const Figures get = summary(gets);
      std::printf("longbridge REST, the Python fake broker over TLS: one authorised GET on a new verified client "
                  "(connection, TLS handshake, request, reply) %.2f ms median, %.2f ms max (%d requests)\n",
                  get.median, get.max, kFirstOrderRuns);
    }
  } else if (ok) {
    std::printf("longbridge execute: KESTROVA_BENCH_LONGBRIDGE_FAKE is not set: no figures against the Python "
                "fake (bench/longbridge/run.sh starts it)\n");
  }
  (void)longbridge::clear_longbridge_session();
  return ok ? 0 : 1;
}
