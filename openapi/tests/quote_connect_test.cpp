// A quote context made from the one configuration, against both fakes: the fake API host hands out
// the one-time password (and writes it to the file the fake quote server accepts), the fake quote
// server serves the connection. The settings and the HTTP client's default headers read from the
// configuration, the data centre of the credentials in the upgrade, the URL chosen by QUOTE_WS_URL or
// the region, a refused password as the first request's error, and the context's events (its HTTP
// requests and token refresh among them) in its own log only.
#include <gtest/gtest.h>

#include <fstream>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "openapi/quote_connect.h"
#include "openapi/region.h"
#include "openapi/tests/async_runner.h"
#include "openapi/tests/fake_api_suite.h"
#include "openapi/tests/fake_openapi.h"
#include "openapi/tests/fake_quote_server.h"

namespace kestrova::openapi {
namespace {

using nlohmann::json;
using testing::AsyncRunner;
using testing::FakeOpenApi;
using testing::FakeQuoteServer;
using namespace std::chrono_literals;

// Keeps order and duplicates, so a comparison sees the headers as the client would send them.
std::vector<std::pair<std::string, std::string>> header_pairs(const std::vector<HttpHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

// The members set to empty here count as not configured, so the environment or the region can
// supply the URLs. Members not named keep the defaults of the struct, such as printing the quote
// packages.
OpenApiConfig config_with(Credentials credentials) {
  return OpenApiConfig{.credentials = std::move(credentials), .http_url = {}, .quote_ws_url = {}, .trade_ws_url = {},
                       .log_path = {}, .extra_headers = {}, .enable_overnight = {}, .push_candlestick_mode = {}};
}

// A key without the "us_" prefix by default; a test for the other data centre passes its own.
// Package printing is on by default and is turned off here.
OpenApiConfig key_config(std::string app_key = "app-key") {
  auto config = config_with(KeyCredentials{std::move(app_key), "app-secret", "access-token"});
  config.enable_print_quote_packages = false;
  return config;
}

TEST(QuoteConnectSettings, QuoteSettingsComeFromTheConfiguration) {
  auto config = key_config();
  config.language = Language::ZH_HK;
  // The map sorts by name, so X-A comes out before X-B although it is given second.
  config.extra_headers = {{"X-B", "2"}, {"X-A", "1"}};
  config.enable_overnight = true;
  config.push_candlestick_mode = PushCandlestickMode::Confirmed;
  config.enable_print_quote_packages = true;
  config.log_path = "/tmp/quote-logs";
  auto s = quote_settings_from_config(config);
  EXPECT_EQ(s.language, "zh-HK");
  EXPECT_EQ(s.extra_headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"X-B", "2"}}));
  EXPECT_EQ(s.enable_overnight, std::optional<bool>(true));
  EXPECT_EQ(s.push_candlestick_mode, std::optional<PushCandlestickMode>(PushCandlestickMode::Confirmed));
  EXPECT_TRUE(s.enable_print_quote_packages);
  EXPECT_EQ(s.log_path, std::optional<std::filesystem::path>("/tmp/quote-logs"));

  // Options that were not set must arrive as unset, not as false, so that later code can tell the
  // two apart.
  auto defaults = quote_settings_from_config(config_with(KeyCredentials{}));
  EXPECT_EQ(defaults.language, "en");
  EXPECT_FALSE(defaults.enable_overnight.has_value());
  EXPECT_FALSE(defaults.push_candlestick_mode.has_value());
  EXPECT_TRUE(defaults.enable_print_quote_packages);
  EXPECT_FALSE(defaults.log_path.has_value());
}

TEST(QuoteConnectSettings, HttpClientDefaultHeadersAndBaseUrl) {
  struct Case {
    const char* name;
    Language language;
    std::map<std::string, std::string> extras;
    bool papertrading;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // A space in the name, a control byte in the value or an empty name drops the header, while a
  // tab in the value is allowed. The literal "a\x01" "b" is split because the escape would
  // otherwise take the b as a hex digit. In the last case the paper trading flag beats the extra
  // header's "no".
  const std::vector<Case> cases = {
      {"language only", Language::ZH_CN, {}, false, {{"accept-language", "zh-CN"}}},
      {"paper trading", Language::EN, {}, true, {{"accept-language", "en"}, {"x-papertrading", "true"}}},
      {"invalid extras skipped",
       Language::EN,
       {{"bad name", "1"}, {"X-Ctl", std::string("a\x01" "b")}, {"X-Tab", "a\tb"}, {"", "empty"}},
       false,
       {{"accept-language", "en"}, {"X-Tab", "a\tb"}}},
      {"an extra replaces a default of the same name",
       Language::EN,
       {{"Accept-Language", "fr"}, {"X-Papertrading", "no"}},
       true,
       {{"accept-language", "fr"}, {"X-Papertrading", "true"}}},
  };
  std::map<std::string, std::string, std::less<>> values{{"LONGBRIDGE_HTTP_URL", "https://env.example"}};
  // The URL comes from this map and not from variables of the machine running the test.
  auto env = std::make_shared<MapEnvironment>(std::move(values));
  for (const auto& c : cases) {
    auto config = key_config();
    config.language = c.language;
    config.extra_headers = c.extras;
    config.papertrading = c.papertrading;
    auto client = config_create_http_client(config, env);
    auto headers = header_pairs(client.default_headers);
    // The replaced header keeps its first name; compare names without case.
    ASSERT_EQ(headers.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      EXPECT_TRUE(strcasecmp(headers[i].first.c_str(), c.expected[i].first.c_str()) == 0) << c.name;
      EXPECT_EQ(headers[i].second, c.expected[i].second) << c.name;
    }
    EXPECT_EQ(client.config->http_url, std::optional<std::string>("https://env.example")) << c.name;
  }
  // A URL in the configuration wins over the environment, which still holds the other one.
  auto config = key_config();
  config.http_url = "https://config.example";
  EXPECT_EQ(config_create_http_client(config, env).config->http_url, std::optional<std::string>("https://config.example"));
}

// Both fakes for the whole suite; the process trusts both test CAs through one bundle.
class QuoteConnectFakes : public testing::FakeApiSuite {
 protected:
  // The list of accepted passwords is empty, so the server has just the file to go by, and a login
  // succeeds only with a password the API host has handed out.
  static json quote_script() {
    return json{{"otps", json::array()},
                {"otp_file", (*dir_ / "otps.txt").string()},
                {"profile", {{"member_id", 7}, {"quote_level", "L2"}, {"rate_limit", json::array()}}},
                {"quotes", {{"700.HK", {{"symbol", "700.HK"}, {"last_done", "301.2"}, {"timestamp", 1700000000}}}}}};
  }

  // With no arguments the environment is empty, so neither a region nor a URL can come from a
  // variable.
  static std::shared_ptr<const Environment> env(std::map<std::string, std::string, std::less<>> values = {}) {
    return std::make_shared<MapEnvironment>(std::move(values));
  }

  // Hands the fixture's log to the context, so a test can read the entries after the context is
  // gone.
  QuoteCoreOptions options() {
    QuoteCoreOptions o;
    o.log = log;
    return o;
  }

  static std::string header(const json& event, const std::string& name) {
    for (const auto& h : event["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<none>";
  }

  AsyncRunner runner;
  // The framework builds a new fixture for each test, so entries of an earlier context are not
  // found here.
  std::shared_ptr<MemoryQuoteLog> log = std::make_shared<MemoryQuoteLog>();
};

TEST_F(QuoteConnectFakes, OneConfigurationMakesAWorkingContext) {
  FakeQuoteServer quote(quote_script());
  auto config = key_config("us_app-key");
  config.http_url = api_->base();
  config.quote_ws_url = quote.url();
  config.language = Language::ZH_HK;
  config.extra_headers = {{"X-Client", "kestrova"}};
  config.papertrading = true;
  // The configuration is copied into a shared constant object, so later changes to the local one
  // would not reach the context.
  auto [ctx, pushes] = quote_context_from_config(std::make_shared<const OpenApiConfig>(config), options(), env());
  EXPECT_EQ(ctx.language(), "zh-HK");
  // Gives background work time to send something. Without the pause, the check below would pass
  // even if creation started a connection slightly later.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(api_->requests().empty());  // creation makes no traffic

  auto quotes = runner.run(ctx.quote({"700.HK"}));
  ASSERT_TRUE(quotes.has_value()) << quotes.error().text();
  ASSERT_EQ(quotes->size(), 1u);
  EXPECT_EQ((*quotes)[0].last_done.to_string(), "301.2");

  // The password came from the API host, through the signed client with the context's headers.
  auto api_requests = api_->requests();
  // One request means the password was fetched once, and that the quote itself did not go through
  // the API host.
  ASSERT_EQ(api_requests.size(), 1u);
  EXPECT_EQ(api_requests[0]["path"], "/v1/socket/token");
  EXPECT_EQ(api_requests[0]["signature_ok"], true);
  EXPECT_EQ(header(api_requests[0], "accept-language"), "zh-HK");
  EXPECT_EQ(header(api_requests[0], "X-Client"), "kestrova");
  EXPECT_EQ(header(api_requests[0], "x-papertrading"), "true");
  // ... and the quote server accepted it; the upgrade carries the data centre of the "us_" key.
  auto auth = quote.requests(2);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["message"]["token"], "otp-from-api");
  auto upgrade = quote.events_of("upgrade");
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(header(upgrade[0], "accept-language"), "zh-HK");
  EXPECT_EQ(header(upgrade[0], "x-dc-region"), "us");
  EXPECT_EQ(header(upgrade[0], "x-client"), "kestrova");
  EXPECT_EQ(quote.requests(4)[0]["message"]["language"], "zh-HK");
  // Checked after a request has gone through, since the profile comes from the quote server and
  // creating the context makes no traffic.
  ASSERT_TRUE(ctx.profile().has_value());
  EXPECT_EQ(ctx.profile()->member_id, 7);
}

TEST_F(QuoteConnectFakes, WithoutQuoteUrlTheRegionChoosesTheEndpoint) {
  FakeQuoteServer quote(quote_script());
  // The hosts are a setting of the whole process, so the old values are kept for putting back at
  // the end.
  auto saved = openapi_hosts();
  auto hosts = saved;
  hosts.china_quote = quote.url();                   // ".../v2": served
  hosts.global_quote = quote.url() + "-global";      // another path: refused by the fake, but logged
  set_openapi_hosts(hosts);
  struct Case {
    const char* region;
    const char* path;
    bool served;
  };
  // The path seen by the fake tells which host entry was used: both lead to the same server and
  // differ in the suffix alone.
  for (const Case& c : {Case{"cn", "/v2", true}, Case{"global", "/v2-global", false}}) {
    auto config = key_config();
    config.http_url = api_->base();
    auto [ctx, pushes] = quote_context_from_config(std::make_shared<const OpenApiConfig>(config), options(),
                                                   env({{"LONGBRIDGE_REGION", c.region}}));
    // One server serves both cases and its events add up, so the count is taken before the
    // request: 0 for the first case and 1 for the second.
    auto before = quote.events_of("upgrade").size();
    auto quotes = runner.run(ctx.quote({"700.HK"}));
    EXPECT_EQ(quotes.has_value(), c.served) << c.region;
    auto upgrades = quote.events_of("upgrade");
    ASSERT_EQ(upgrades.size(), before + 1) << c.region;
    EXPECT_EQ(upgrades.back()["path"], c.path) << c.region;
    // The data centre follows from the key, which has no "us_" prefix, and not from the region
    // variable: it is "ap" in both cases.
    EXPECT_EQ(header(upgrades.back(), "x-dc-region"), "ap") << c.region;
  }
  set_openapi_hosts(saved);
}

TEST_F(QuoteConnectFakes, RefusedPasswordIsTheFirstRequestsError) {
  FakeQuoteServer quote(quote_script());
  // As many connections online as the limit allows, 2 of 2, so the client has to give up on this
  // password.
  api_->control("otp", json{{"otp", "otp-over-limit"}, {"limit", 2}, {"online", 2}});
  auto config = key_config();
  config.http_url = api_->base();
  config.quote_ws_url = quote.url();
  auto [ctx, pushes] = quote_context_from_config(std::make_shared<const OpenApiConfig>(config), options(), env());
  auto quotes = runner.run(ctx.quote({"700.HK"}));
  ASSERT_FALSE(quotes.has_value());
  EXPECT_EQ(quotes.error().text(), "connections limitation is hit, limit = 2, online = 2");
  // The refusal comes from the numbers sent with the password, before a connection to the quote
  // server is tried.
  EXPECT_TRUE(quote.events_of("upgrade").empty());

  // The next request asks for a password again and gets through.
  api_->control("otp", json{{"otp", "otp-fresh"}, {"limit", 2}, {"online", 1}});
  auto again = runner.run(ctx.quote({"700.HK"}));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(quote.requests(2).back()["message"]["token"], "otp-fresh");
}

// Loads nothing and reports success on saving without keeping the token, so the handle works with
// the token the test sets and leaves nothing on disk.
class NoStore final : public TokenStorage {
 public:
  std::optional<OAuthToken> load(const std::string&) override { return std::nullopt; }
  std::expected<void, OAuthError> save(const OAuthToken&) override { return {}; }
};

// What reaches the application's default logger while it lives; the old logger is put back after.
class ApplicationLogCapture {
 public:
  // The sink is declared before the saved logger and is therefore ready when the constructor's
  // body uses it.
  ApplicationLogCapture() : saved_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("application", sink_);
    // A new logger starts at the info level. Without this, debug and trace lines would be filtered
    // out and the test for an empty log could pass wrongly.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  }
  ~ApplicationLogCapture() { spdlog::set_default_logger(saved_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  // Holds the last 100 lines, which is enough here, since one line is already a failure.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  std::shared_ptr<spdlog::logger> saved_;
};

TEST_F(QuoteConnectFakes, TheContextLogsOnlyToItsOwnLogAlsoForItsRequestsAndTokenRefresh) {
  FakeQuoteServer quote(quote_script());
  auto saved = openapi_hosts();
  auto hosts = saved;
  // All three addresses point to the fake, so the refresh arrives there whichever one is chosen.
  hosts.oauth_global = hosts.oauth_china = hosts.oauth_test = api_->base() + "/oauth2";
  set_openapi_hosts(hosts);
  auto region = env({{"LONGBRIDGE_REGION", "global"}});
  OAuthHandle handle("client-log", 0, std::make_shared<NoStore>(), {region, nullptr});
  // Expiring: the one-time password's request refreshes it first.
  runner.run(handle.set_token(OAuthToken{"client-log", "old", "refresh-0", unix_now_secs() + 10}));
  auto config = config_with(handle);
  config.http_url = api_->base();
  config.quote_ws_url = quote.url();
  config.enable_print_quote_packages = false;

  // Starts after the token is set and before the context exists, so it covers the context's whole
  // life and leaves out the preparation.
  ApplicationLogCapture application_log;
  auto [ctx, pushes] = quote_context_from_config(std::make_shared<const OpenApiConfig>(config), options(), region);
  auto quotes = runner.run(ctx.quote({"700.HK"}));
  ASSERT_TRUE(quotes.has_value()) << quotes.error().text();
  { auto gone = std::move(ctx); }
  set_openapi_hosts(saved);

  // The block above has already destroyed the context, so its last entry is covered by this check
  // and by the list below.
  EXPECT_EQ(application_log.lines(), std::vector<std::string>{});
  struct Expected {
    const char* message;
    const char* target;
  };
  // The entries may come in any order and be mixed with others: each message just has to appear,
  // and its first occurrence must carry the expected target.
  for (const auto& e : {Expected{"creating quote context", "openapi::quote"}, Expected{"refreshing OAuth token", "openapi::oauth"},
                        Expected{"token refreshed successfully", "openapi::oauth"}, Expected{"http request", "openapi::http"},
                        Expected{"http response", "openapi::http"}, Expected{"create otp", "openapi::http"},
                        Expected{"quote context dropped", "openapi::quote"}}) {
    // Kept in a local variable so that both iterators and the result of the search refer to the
    // same container.
    auto entries = log->entries();
    auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.message == e.message; });
    ASSERT_NE(found, entries.end()) << e.message;
    EXPECT_EQ(found->target, e.target) << e.message;
  }
}

}  // namespace
}  // namespace kestrova::openapi
