// Every wait of the client that includes a name lookup keeps its bound under a resolver that stalls
// (lookups of stall-<ms>.invalid sleep, async/tests/stalling_resolver.h): a signed request's time-out,
// the region probe's 5 s, a token refresh abandoned by its caller (the token lock is free again at
// once), and the quote connection's 5 s, during which another quote context connects unhindered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "async/race.h"
#include "async/tests/stalling_resolver.h"
#include "openapi/http_client.h"
#include "openapi/oauth.h"
#include "openapi/quote_context.h"
#include "openapi/region.h"
#include "openapi/tests/async_runner.h"
#include "openapi/tests/fake_openapi.h"
#include "openapi/tests/fake_quote_server.h"
#include "openapi/tests/fixed_connector.h"

namespace kestrova::openapi {
namespace {

namespace asio = boost::asio;
using async::testing::stalling_host;
using nlohmann::json;
using testing::FixedConnector;
using testing::AsyncRunner;
using testing::FakeQuoteServer;
using testing::run;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const Environment> global_env() {
  return std::make_shared<MapEnvironment>(std::map<std::string, std::string, std::less<>>{{"LONGBRIDGE_REGION", "global"}});
}

class MemoryStore final : public TokenStorage {
 public:
  std::optional<OAuthToken> load(const std::string&) override { return std::nullopt; }
  std::expected<void, OAuthError> save(const OAuthToken&) override { return {}; }
};

class StalledLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(async::testing::stalling_resolver_loaded()) << "the stalling resolver is not preloaded";
    // Trust the small test CA (SSL_CERT_FILE): each request loads its trusted certificates before the
    // lookup, and the system's whole bundle takes long in an instrumented build.
    testing::TestCertificates::get();
    saved_hosts_ = openapi_hosts();
  }
  void TearDown() override {
    set_openapi_hosts(saved_hosts_);
    reset_region_cache();
  }
  OpenApiHosts saved_hosts_;
};

TEST_F(StalledLookup, ASignedRequestEndsAtItsTimeOut) {
  auto client = http_client_new(HttpClientConfig{"https://" + stalling_host(20'000), KeyCredentials{"key", "secret", "token"}},
                                global_env());
  ApiRequest request;
  request.path = "/v1/socket/token";
  request.timeout = 300ms;
  const auto started = Clock::now();
  auto reply = run(http_send_signed(client, request));
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "request timeout");
  // The bound is 300 ms; the lookup would have stalled 20 s. The limit tells the two apart, whatever else
  // the machine is doing.
  EXPECT_LT(waited, 10s);
}

TEST_F(StalledLookup, TheRegionProbeAnswersWithinFiveSeconds) {
  auto hosts = saved_hosts_;
  hosts.geo_test = "https://" + stalling_host(30'000);
  set_openapi_hosts(hosts);
  reset_region_cache();
  const auto started = Clock::now();
  const bool china = run(detect_region_is_china(MapEnvironment{}));
  const auto waited = Clock::now() - started;
  EXPECT_FALSE(china);
  EXPECT_EQ(cached_region(), false);
  // The probe's bound is 5 s; the lookup would have stalled 30 s.
  EXPECT_LT(waited, 15s);
}

TEST_F(StalledLookup, AnAbandonedTokenRefreshFreesTheTokenLockAtOnce) {
  auto hosts = saved_hosts_;
  hosts.oauth_global = "https://" + stalling_host(20'000) + "/oauth2";
  set_openapi_hosts(hosts);
  OAuthHandle handle("client-1", 0, std::make_shared<MemoryStore>(), {global_env(), nullptr});
  run(handle.set_token(OAuthToken{"client-1", "old", "refresh-1", 0}));  // expiring: refreshed first
  const auto started = Clock::now();
  auto abandoned = run(async::race(oauth_access_token(handle), async::sleep_for(300ms)));
  const auto waited = Clock::now() - started;
  EXPECT_FALSE(abandoned);
  // Abandoned after 300 ms; the refresh's lookup would have stalled 20 s.
  EXPECT_LT(waited, 10s);
  // Nothing holds the token lock any more: a new token goes in and is served without a refresh.
  auto fresh = run(async::race(handle.set_token(OAuthToken{"client-1", "fresh", "refresh-2", 4'000'000'000}),
                               async::sleep_for(5s)));
  EXPECT_TRUE(fresh);
  EXPECT_EQ(run(oauth_access_token(handle)).value_or("none"), "fresh");
}

TEST_F(StalledLookup, AQuoteConnectionEndsAtItsTimeOutWhileAnotherContextConnects) {
  FakeQuoteServer fake(json{{"otps", {"otp-1"}},
                            {"profile", {{"member_id", 1}, {"quote_level", "L1"}, {"rate_limit", json::array()}}},
                            {"quotes", {{"AAPL.US", {{"symbol", "AAPL.US"}, {"last_done", "1.5"}, {"timestamp", 1700000000}}}}}});
  QuoteSettings settings;
  settings.enable_print_quote_packages = false;
  QuoteCoreOptions options;
  options.log = discarding_quote_log();
  // Both contexts' cores run on the one quote runtime.
  auto [stalled, stalled_pushes] =
      QuoteContext::try_new(settings, std::make_shared<FixedConnector>("wss://" + stalling_host(20'000) + ":443/v2"), options);
  // "localhost" is looked up too (the fake's certificate names it).
  auto url = fake.url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  auto [served, served_pushes] = QuoteContext::try_new(settings, std::make_shared<FixedConnector>(url), options);

  AsyncRunner runner;
  const auto before = async::testing::stalled_lookups();
  const auto started = Clock::now();
  auto stalled_quote = runner.start(stalled.quote({"AAPL.US"}));
  while (async::testing::stalled_lookups() == before) std::this_thread::sleep_for(1ms);
  auto quotes = runner.run(served.quote({"AAPL.US"}));
  ASSERT_TRUE(quotes) << quotes.error().text();
  EXPECT_EQ(quotes->size(), 1u);
  EXPECT_EQ(stalled_quote.wait_for(0s), std::future_status::timeout) << "the stalled connection ended first";

  auto failed = AsyncRunner::wait(std::move(stalled_quote));
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connect timeout");
  // The connection's bound is 5 s; the lookup would have stalled 20 s.
  EXPECT_LT(waited, 10s);
}

}  // namespace
}  // namespace kestrova::openapi

int main(int argc, char** argv) {
  return kestrova::async::testing::stalling_resolver_main(KESTROVA_STALLING_RESOLVER, argc, argv);
}
