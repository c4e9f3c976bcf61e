// The program's quote connection against the fake API host (one-time passwords) and the fake quote
// server: the snapshots' quote read gets the server's records converted for the session, and a quote
// server that refuses the connection gives every symbol the failed request's issue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "longbridge/quote_context_connector.h"
#include "longbridge/test_hooks.h"
#include "openapi/region.h"
#include "longbridge/tests/fake_http.h"
#include "openapi/tests/fake_api_suite.h"
#include "openapi/tests/fake_openapi.h"
#include "openapi/tests/fake_quote_server.h"

namespace kestrova::longbridge {
namespace {

using app::LongbridgeOAuthConfig;
using app::LongbridgeSession;
using nlohmann::json;
using openapi::testing::FakeOpenApi;
using openapi::testing::FakeQuoteServer;

LongbridgeOAuthConfig oauth_config() {
  return LongbridgeOAuthConfig{"client-1", "6 10 11", "https://oauth.test/oauth2/authorize",
                               "https://oauth.test/oauth2/token", "https://api.test"};
}

// Valid far beyond the call: the handle is built without any request.
LongbridgeSession session() { return LongbridgeSession{"tok-quote-A", "ref-A", "Bearer", "10 11 6", "acct", 4'000'000'000}; }

records::Instant at(std::int64_t seconds) { return records::Instant(std::chrono::seconds(seconds)); }

// A loopback port that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class LongbridgeQuoteConnection : public openapi::testing::FakeApiSuite {
 protected:
  static json quote_script() {
    const json overnight = {{"last_done", "581.25"}, {"timestamp", 1700003600}};
    return json{{"otps", json::array()},
                {"otp_file", (*dir_ / "otps.txt").string()},
                {"profile", {{"member_id", 7}, {"quote_level", "L1"}, {"rate_limit", json::array()}}},
                {"quotes",
                 {{"SPY.US", {{"symbol", "SPY.US"}, {"last_done", "580.5"}, {"timestamp", 1700000000},
                              {"over_night_quote", overnight}}},
                  {"QQQ.US", {{"symbol", "QQQ.US"}, {"last_done", "401.75"}, {"timestamp", 1700000001}}},
                  {"MSFT.US", {{"symbol", "MSFT.US"}, {"last_done", "0"}, {"timestamp", 1700000002}}}}}};
  }

  // The connector reads its settings from this environment, not the process's.
  static std::shared_ptr<OpenApiQuoteConnector> connector(const std::string& quote_url) {
    std::map<std::string, std::string, std::less<>> values{{"LONGBRIDGE_HTTP_URL", api_->base()},
                                                           {"LONGBRIDGE_QUOTE_WS_URL", quote_url}};
    // Printing of quote packages asked for: the connection turns it off anyway.
    values.emplace("LONGBRIDGE_PRINT_QUOTE_PACKAGES", "true");
    return std::make_shared<OpenApiQuoteConnector>(std::make_shared<openapi::MapEnvironment>(std::move(values)));
  }

  static QuoteReading read(const std::shared_ptr<QuoteConnector>& quotes, std::vector<std::string> symbols,
                           records::TradingSession trading_session) {
    testing::FakeHttp http;
    const QuoteAccess access{quotes, &async::steady_clock()};
    auto reading = testing::run(read_longbridge_quotes(http.access(), access, std::move(symbols),
                                                                oauth_config(), session(), trading_session));
    EXPECT_TRUE(http.requests().empty());  // the session's token is used as it is
    return reading;
  }
};

TEST_F(LongbridgeQuoteConnection, QuotesArriveConvertedForTheSnapshot) {
  FakeQuoteServer quote(quote_script());
  const auto quotes = connector(quote.url());

  struct Case {
    records::TradingSession session;
    double spy;
    std::int64_t spy_at;
    bool qqq;  // QQQ has no overnight quote
  };
  const Case cases[] = {{records::TradingSession::Regular, 580.5, 1700000000, true},
                        {records::TradingSession::Overnight, 581.25, 1700003600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.session));
    const auto reading = read(quotes, {"SPY", "QQQ", "MSFT", "AAPL"}, c.session);
    std::vector<std::string> tickers;
    for (const auto& q : reading.quotes) {
      tickers.push_back(q.symbol);
      EXPECT_EQ(q.price, q.last);
      EXPECT_EQ(q.marketDataType, "realtime");
    }
    const std::vector<std::string> expected_tickers =
        c.qqq ? std::vector<std::string>{"QQQ", "SPY"} : std::vector<std::string>{"SPY"};
    ASSERT_EQ(tickers, expected_tickers);
    if (c.qqq) {
      EXPECT_EQ(reading.quotes[0].price, 401.75);
      EXPECT_EQ(reading.quotes[0].asOf, at(1700000001));
    }
    EXPECT_EQ(reading.quotes.back().price, c.spy);
    EXPECT_EQ(reading.quotes.back().asOf, at(c.spy_at));
    // MSFT's price is 0 and AAPL is not served.
    std::vector<std::string> issue_symbols;
    for (const auto& issue : reading.issues) {
      issue_symbols.push_back(issue.symbol);
      EXPECT_EQ(issue.message, "Longbridge returned no usable U.S. quote");
    }
    const std::vector<std::string> expected_issues =
        c.qqq ? std::vector<std::string>{"MSFT", "AAPL"} : std::vector<std::string>{"QQQ", "MSFT", "AAPL"};
    EXPECT_EQ(issue_symbols, expected_issues);
  }

  // Each read signed in on a connection of its own with a password from the API host, asking for the
  // overnight quotes, and sent the symbols with the market suffix in the caller's order.
  const auto auth = quote.requests(2);
  ASSERT_EQ(auth.size(), 2u);
  for (const auto& request : auth) {
    EXPECT_EQ(request["message"]["token"], "otp-from-api");
    EXPECT_EQ(request["message"]["metadata"].value("need_over_night_quote", ""), "true");
  }
  EXPECT_EQ(quote.events_of("upgrade").size(), 2u);
  const auto asked = quote.requests(11);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["message"]["symbol"], json({"SPY.US", "QQQ.US", "MSFT.US", "AAPL.US"}));
  const auto api_requests = api_->requests();
  ASSERT_EQ(api_requests.size(), 2u);
  EXPECT_EQ(api_requests[0]["path"], "/v1/socket/token");
}

TEST_F(LongbridgeQuoteConnection, ARefusedConnectionIsEverySymbolsIssue) {
  const auto quotes = connector("wss://127.0.0.1:" + std::to_string(closed_port()) + "/v2");
  const auto reading = read(quotes, {"SPY", "QQQ"}, records::TradingSession::Regular);
  EXPECT_TRUE(reading.quotes.empty());
  ASSERT_EQ(reading.issues.size(), 2u);
  EXPECT_EQ(reading.issues[0].symbol, "SPY");
  EXPECT_EQ(reading.issues[1].symbol, "QQQ");
  // The password was handed out; the quote server's connection was refused, with no second attempt.
  for (const auto& issue : reading.issues)
    EXPECT_EQ(issue.message, "Longbridge real-time quote request failed: other error: Connection refused");
  EXPECT_EQ(api_->requests().size(), 1u);
}

// The quote connection goes to the build's region, as the REST requests do: the one-time password
// from the region's OpenAPI origin and the region's quote server, whatever region the environment
// names (the other region's hosts, and the region probe, listen nowhere here).
TEST_F(LongbridgeQuoteConnection, TheBuildsRegionChoosesTheQuoteHosts) {
  FakeQuoteServer quote(quote_script());
  const std::string nowhere_api = "https://127.0.0.1:" + std::to_string(closed_port());
  const std::string nowhere_quote = "wss://127.0.0.1:" + std::to_string(closed_port()) + "/v2";
  const openapi::OpenApiHosts saved = openapi::openapi_hosts();
  struct Restore {
    openapi::OpenApiHosts hosts;
    ~Restore() {
      openapi::set_openapi_hosts(hosts);
      openapi::reset_region_cache();
      test_hooks::restore_build_settings();
    }
  } restore{saved};
  for (const std::string region : {"cn", "global"}) {
    SCOPED_TRACE(region);
    const bool china = region == "cn";
    openapi::OpenApiHosts hosts = saved;
    hosts.china_quote = china ? quote.url() : nowhere_quote;
    hosts.global_quote = china ? nowhere_quote : quote.url();
    hosts.china_api = hosts.global_api = hosts.geo_test = nowhere_api;
    openapi::set_openapi_hosts(hosts);
    openapi::reset_region_cache();
    test_hooks::set_build_settings(LongbridgeBuildSettings{.client_id = "client-1",
                                                           .scopes = "6 10 11",
                                                           .region = region,
                                                           .china_origin = china ? api_->base() : nowhere_api,
                                                           .global_origin = china ? nowhere_api : api_->base(),
                                                           .oauth_origin = ""});
    const auto quotes = std::make_shared<OpenApiQuoteConnector>(std::make_shared<openapi::MapEnvironment>(
        std::map<std::string, std::string, std::less<>>{{"LONGBRIDGE_REGION", china ? "global" : "cn"}}));
    const auto reading = read(quotes, {"SPY"}, records::TradingSession::Regular);
    ASSERT_EQ(reading.quotes.size(), 1u) << (reading.issues.empty() ? "" : reading.issues[0].message);
    EXPECT_EQ(reading.quotes[0].price, 580.5);
  }
}

TEST_F(LongbridgeQuoteConnection, TheProgramsConnectionTakesNoAddressFromTheEnvironmentOrADotEnvFile) {
  FakeQuoteServer quote(quote_script());
  const std::string nowhere_api = "https://127.0.0.1:" + std::to_string(closed_port());
  const std::string nowhere_quote = "wss://127.0.0.1:" + std::to_string(closed_port()) + "/v2";
  const openapi::OpenApiHosts saved = openapi::openapi_hosts();
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Restore {
    openapi::OpenApiHosts hosts;
    std::filesystem::path cwd;
    ~Restore() {
      ::unsetenv("LONGBRIDGE_QUOTE_WS_URL");
      ::unsetenv("LONGBRIDGE_HTTP_URL");
      std::filesystem::current_path(cwd);
      openapi::set_openapi_hosts(hosts);
      openapi::reset_region_cache();
      test_hooks::restore_build_settings();
    }
  } restore{saved, cwd};
  // Addresses elsewhere, in the process environment and in a `.env` file of the working directory.
  ::setenv("LONGBRIDGE_QUOTE_WS_URL", nowhere_quote.c_str(), 1);
  ::setenv("LONGBRIDGE_HTTP_URL", nowhere_api.c_str(), 1);
  const std::filesystem::path folder = *dir_ / "working-directory";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".env") << "LONGBRIDGE_QUOTE_WS_URL=" << nowhere_quote << "\nLONGBRIDGE_REGION=cn\n";
  std::filesystem::current_path(folder);

  openapi::OpenApiHosts hosts = saved;
  hosts.global_quote = quote.url();
  hosts.china_quote = nowhere_quote;
  hosts.china_api = hosts.global_api = hosts.geo_test = nowhere_api;
  openapi::set_openapi_hosts(hosts);
  openapi::reset_region_cache();
  test_hooks::set_build_settings(LongbridgeBuildSettings{.client_id = "client-1",
                                                         .scopes = "6 10 11",
                                                         .region = "global",
                                                         .china_origin = nowhere_api,
                                                         .global_origin = api_->base(),
                                                         .oauth_origin = ""});
  const auto reading = read(program_quote_connector(), {"SPY"}, records::TradingSession::Regular);
  ASSERT_EQ(reading.quotes.size(), 1u) << (reading.issues.empty() ? "" : reading.issues[0].message);
  EXPECT_EQ(reading.quotes[0].price, 580.5);
}

TEST(LongbridgeQuoteRecords, TheClientsRecordAndErrorAsTheSnapshotsReadThem) {
  openapi::SecurityQuote quote;
  quote.symbol = "SPY.US";
  quote.last_done = *openapi::Decimal::parse("580.50");
  quote.timestamp = *openapi::DateTime::from_unix_utc(1700000000);
  openapi::PrePostQuote overnight;
  overnight.last_done = *openapi::Decimal::parse("581.25");
  overnight.timestamp = *openapi::DateTime::from_unix_utc(1700003600);
  quote.over_night_quote = overnight;
  const QuoteRecord record = quote_record_of(quote);
  EXPECT_EQ(record.symbol, "SPY.US");
  EXPECT_EQ(convert_longbridge_quote(record, records::TradingSession::Regular)->price, 580.5);
  EXPECT_EQ(record.regular.timestamp, 1700000000);
  EXPECT_FALSE(record.pre_market);
  EXPECT_FALSE(record.post_market);
  ASSERT_TRUE(record.overnight);
  EXPECT_EQ(record.overnight->timestamp, 1700003600);
  EXPECT_EQ(convert_longbridge_quote(record, records::TradingSession::Overnight)->price, 581.25);

  // The settings forced on every quote call, whatever the environment says.
  openapi::MapEnvironment env({{"LONGBRIDGE_ENABLE_OVERNIGHT", "false"}, {"LONGBRIDGE_PRINT_QUOTE_PACKAGES", "true"},
                               {"LONGBRIDGE_LANGUAGE", "zh-HK"}});
  testing::FakeHttp http;
  auto handle = testing::run(build_quote_oauth_handle(http.access(), oauth_config(), session()));
  ASSERT_TRUE(handle) << handle.error();
  const openapi::OpenApiConfig config = quote_client_config(std::move(*handle), env);
  EXPECT_EQ(config.enable_overnight, std::optional<bool>(true));
  EXPECT_FALSE(config.enable_print_quote_packages);
  EXPECT_EQ(config.language, openapi::Language::ZH_HK);  // the other settings stay as read

  // A closed core keeps its exact words (the caller retries on them); the simple form is the other kind's.
  openapi::WsClientError ws_closed;
  ws_closed.kind = openapi::ws_error::ClientClosed{};
  openapi::OpenApiError closed;
  closed.kind = ws_closed;
  const QuoteFailure failure = quote_failure_of(closed);
  EXPECT_EQ(failure.text, "Client is closed");
  EXPECT_EQ(failure.simple_text, "other error: Client is closed");
}

}  // namespace
}  // namespace kestrova::longbridge
