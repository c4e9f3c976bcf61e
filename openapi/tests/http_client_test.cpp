// The signed HTTP client, the OTP request, the TLS checks and the access-token supply against the
// loopback fake of the broker's hosts, over TLS with a test CA.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.h"

#include "openapi/http_client.h"
#include "openapi/oauth.h"
#include "openapi/region.h"
#include "openapi/tests/fake_openapi.h"

namespace kestrova::openapi {
namespace {

using testing::FakeOpenApi;
using testing::run;
using nlohmann::json;
namespace asio = boost::asio;

// Setup and teardown both call this, so the name depends on nothing but the process id, which
// stays the same in between.
std::filesystem::path folder() {
  return std::filesystem::temp_directory_path() / ("kestrova-openapi-http-" + std::to_string(::getpid()));
}

// Settles the region as not China without a probe. The OAuth tests count and index the requests
// the fake received, and a probe would shift those numbers.
std::shared_ptr<const Environment> global_env() {
  return std::make_shared<MapEnvironment>(std::map<std::string, std::string, std::less<>>{{"LONGBRIDGE_REGION", "global"}});
}

// All tests of the fixture share one fake process and the process-wide host table that points at
// it, so what a test changes in the fake's settings or in the region cache has to be put back.
class HttpClientFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started first, because the CA path and the host addresses below come from the running fake.
    fake_ = new FakeOpenApi(folder());
    ::setenv("SSL_CERT_FILE", fake_->ca().c_str(), 1);
    // Both regions lead to the same fake, so a wrong region choice cannot reach a real host. The
    // "/geo" and "/oauth2" prefixes keep the probe and the token calls apart from API calls in the
    // recorded paths.
    OpenApiHosts hosts;
    hosts.global_api = hosts.china_api = fake_->base();
    hosts.geo_test = fake_->base() + "/geo";
    hosts.oauth_global = hosts.oauth_china = hosts.oauth_test = fake_->base() + "/oauth2";
    set_openapi_hosts(hosts);
  }
  static void TearDownTestSuite() {
    // The child is stopped before the folder with its certificates is deleted.
    delete fake_;
    std::filesystem::remove_all(folder());
  }
  // Request counts and `at(0)` lookups in the tests rely on an empty record at the start.
  void SetUp() override { fake_->reset(); }

  // The client gets an empty environment, so variables set on the machine that runs the tests
  // cannot alter it. None of the default credentials begins with "us_", which makes this an "ap"
  // account.
  static OpenApiHttpClient key_client(std::string key = "app-key", std::string secret = "app-secret",
                                      std::string token = "access") {
    return http_client_new(HttpClientConfig{fake_->base(), KeyCredentials{key, secret, token}},
                           std::make_shared<MapEnvironment>());
  }
  // Folds both outcomes into one string for the tables. The "ok " in front keeps a password from
  // passing for an error text.
  static std::string result_text(const std::expected<std::string, HttpClientError>& r) {
    return r ? "ok " + *r : r.error().text();
  }

  static FakeOpenApi* fake_;
};
FakeOpenApi* HttpClientFake::fake_ = nullptr;

// Keeps the order and the letter case in which the fake received the names; both are part of what
// the tests check.
std::vector<std::string> header_names(const json& request) {
  std::vector<std::string> names;
  for (const auto& h : request.at("headers")) names.push_back(h.at(0).get<std::string>());
  return names;
}

// Compares names exactly, letter case included, and takes the first match. "<absent>" tells a
// missing header from one with an empty value.
std::string header(const json& request, const std::string& name) {
  for (const auto& h : request.at("headers")) {
    if (h.at(0).get<std::string>() == name) return h.at(1).get<std::string>();
  }
  return "<absent>";
}

TEST_F(HttpClientFake, KeyModeSignsTheRequestWithItsHeadersInOrder) {
  auto client = key_client();
  client.default_headers = {{"accept-language", "en"}};
  EXPECT_EQ(result_text(run(request_otp(client))), "ok otp-secret-1");
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.at("method"), "GET");
  EXPECT_EQ(r.at("path"), "/v1/socket/token");
  // The whole list is compared, so an added, lost or moved header fails the test. The default
  // header set above comes right after Host, ahead of the client's own, and the signature comes
  // last.
  std::vector<std::string> expected{"Host", "accept-language", "User-Agent", "X-Api-Key", "Authorization", "X-Timestamp",
                                    "Content-Type", "x-dc-region", "X-Api-Signature"};
  EXPECT_EQ(header_names(r), expected);
  EXPECT_EQ(header(r, "User-Agent"), "openapi-sdk");
  EXPECT_EQ(header(r, "Authorization"), "access");
  EXPECT_EQ(header(r, "x-dc-region"), "ap");
  EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
  // The fake's own verdict on the signature it received.
  EXPECT_TRUE(r.at("signature_ok").get<bool>());
}

TEST_F(HttpClientFake, SignatureAndDataCentreVariants) {
  // A bearer-looking token or an empty secret: no signature. A "us_" secret: the US data centre.
  struct Case {
    std::string key, secret, token;
    bool signed_;
    std::string dc;
  };
  // The first two rows go unsigned for different reasons, the token's form and the missing secret.
  // The third has an empty token and is signed all the same; its secret alone moves it to "us".
  for (const auto& c : {Case{"k", "s", "Bearer x", false, "ap"}, Case{"k", "", "t", false, "ap"},
                        Case{"k", "us_secret", "", true, "us"}}) {
    fake_->reset();
    EXPECT_EQ(result_text(run(request_otp(key_client(c.key, c.secret, c.token)))), "ok otp-secret-1");
    auto r = fake_->requests().at(0);
    // For an unsigned request the fake leaves the key out instead of setting it to false, so
    // presence is what is compared.
    EXPECT_EQ(r.contains("signature_ok"), c.signed_) << c.token;
    EXPECT_EQ(header(r, "x-dc-region"), c.dc);
  }
  // A caller's own x-dc-region wins.
  fake_->reset();
  // The secret alone would give "us", so the "ap" found at the end can only be the caller's value.
  auto client = key_client("k", "us_s", "t");
  client.default_headers = {{"X-DC-Region", "ap"}};
  run(request_otp(client));
  auto names = header_names(fake_->requests().at(0));
  // The caller's spelling differs in letter case from the client's own. A zero here shows that the
  // two names were taken for the same header and no second one was added.
  EXPECT_EQ(std::count(names.begin(), names.end(), "x-dc-region"), 0);
  EXPECT_EQ(header(fake_->requests().at(0), "X-DC-Region"), "ap");
}

TEST_F(HttpClientFake, RequestsRefusedBeforeAnythingIsSent) {
  // The default client is an "ap" account, so a request marked for the US data centre is turned
  // down locally, with the path quoted in the message.
  ApiRequest us_only;
  us_only.path = "/v1/us";
  us_only.data_center = DataCenter::US;
  EXPECT_EQ(result_text(run(http_send_signed(key_client(), us_only))),
            "this API (/v1/us) is only available in the US data center and is not supported for your AP-region account");
  // A line break inside a header value would end the header early, so the key is checked before a
  // request is built from it.
  EXPECT_EQ(result_text(run(request_otp(key_client("key\nline")))), "invalid api key");
  EXPECT_EQ(result_text(run(request_otp(key_client("k", "s", "tok\x01")))), "invalid access token");
  // Checked before the accepted call below, while an empty record still proves that the three
  // refusals sent nothing.
  EXPECT_TRUE(fake_->requests().empty());
  // A tab and bytes above 127 are allowed.
  EXPECT_EQ(result_text(run(request_otp(key_client("k\t\xc3\xa9")))), "ok otp-secret-1");
}

TEST_F(HttpClientFake, EnvelopeRules) {
  struct Case {
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string expected;
  };
  // The envelope outranks the status: a 500 with a complete envelope succeeds, while a 502 with
  // "{}" is reported as an HTTP error. A trace id with non-ASCII bytes is shown as empty. Column
  // 11 counts within the `data` text {"otp":"x"}, not within the whole body. The connection limit
  // is hit when `online` reaches `limit`: 10 of 10 is refused, 9 of 10 passes.
  const std::vector<Case> cases = {
      {200, "{}", {}, "deserialize response body error: missing field `code` at line 1 column 2"},
      {502, "{}", {{"x-trace-id", "t-9"}}, "unexpected HTTP response: status=502 Bad Gateway, trace_id=t-9, body={}"},
      {502, "{}", {{"x-trace-id", "t\xc3\xa9"}}, "unexpected HTTP response: status=502 Bad Gateway, trace_id=, body={}"},
      {500, R"({"code":0,"message":"","data":{"otp":"x","limit":2,"online":1}})", {}, "ok x"},
      {200, R"({"code":301,"message":"bad sign"})", {}, "openapi error: code=301: bad sign"},
      {200, R"({"code":0,"message":"","data":null})", {}, "unexpected response"},
      {200, R"({"code":0,"message":"","data":{"otp":"x"}})", {}, "deserialize response body error: missing field `limit` at line 1 column 11"},
      {200, R"({"code":0,"message":"","data":{"otp":"x","limit":10,"online":10}})", {}, "connections limitation is hit, limit = 10, online = 10"},
      {200, R"({"code":0,"message":"","data":{"otp":"x","limit":10,"online":9}})", {}, "ok x"},
  };
  for (const auto& c : cases) {
    json reply{{"status", c.status}, {"body", c.body}, {"headers", c.headers}};
    // The fake uses up one scripted reply per request, so each row scripts its own just before the
    // call.
    fake_->script(json::array({reply}));
    EXPECT_EQ(result_text(run(request_otp(key_client()))), c.expected) << c.body;
  }
}

TEST_F(HttpClientFake, TooManyRequestsIsRetriedFiveTimes) {
  json too_many{{"status", 429}, {"body", "slow down"}, {"headers", json::object()}};
  // Five refusals use up the script, and the sixth attempt gets the fake's normal answer: one
  // first try plus five retries make the six requests counted below.
  fake_->script(json::array({too_many, too_many, too_many, too_many, too_many}));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(result_text(run(request_otp(key_client()))), "ok otp-secret-1");
  // The bound lies just under the sum of the pauses. There is no upper bound, since a busy machine
  // may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));  // 3.1 s of pauses
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 6u);
  // Each attempt is signed anew.
  for (const auto& r : requests) EXPECT_TRUE(r.at("signature_ok").get<bool>());

  fake_->reset();
  // With six refusals the last attempt is refused too. Its status and body then come back as an
  // ordinary HTTP error, and no seventh request follows.
  fake_->script(json::array({too_many, too_many, too_many, too_many, too_many, too_many}));
  EXPECT_EQ(result_text(run(request_otp(key_client()))),
            "unexpected HTTP response: status=429 Too Many Requests, trace_id=, body=slow down");
  EXPECT_EQ(fake_->requests().size(), 6u);
}

TEST_F(HttpClientFake, ASlowReplyEndsInRequestTimeout) {
  // The fake holds this reply back well past the 300 ms set below, so the timeout is what ends the
  // call.
  fake_->script(json::array({json{{"status", 200}, {"body", "{}"}, {"delay", 3}}}));
  ApiRequest request;
  request.path = "/v1/socket/token";
  request.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(result_text(run(http_send_signed(key_client(), request))), "request timeout");
}

TEST_F(HttpClientFake, OAuthModeSendsTheBearerTokenUnsigned) {
  OAuthHandle handle("client-1", 0, std::make_shared<FileTokenStorage>(), {global_env(), nullptr});
  // With an hour left the token is used as it stands. No refresh takes place, which is why the
  // first recorded request below is the API call itself.
  run(handle.set_token(OAuthToken{"client-1", "us_token", "refresh", unix_now_secs() + 3600}));
  auto client = http_client_new(HttpClientConfig{fake_->base(), handle}, std::make_shared<MapEnvironment>());
  EXPECT_EQ(result_text(run(request_otp(client))), "ok otp-secret-1");
  auto r = fake_->requests().at(0);
  EXPECT_EQ(header(r, "X-Api-Key"), "client-1");
  EXPECT_EQ(header(r, "Authorization"), "Bearer us_token");
  // The data centre is read from the token behind "Bearer ", here "us_token".
  EXPECT_EQ(header(r, "x-dc-region"), "us");
  EXPECT_FALSE(r.contains("signature_ok"));

  // An expiring token whose refresh is refused: the OAuth error, and nothing reaches the API.
  fake_->reset();
  // Ten seconds of validity still count as expiring, so the next call must refresh before it can
  // send anything.
  run(handle.set_token(OAuthToken{"client-1", "old", "refresh", unix_now_secs() + 10}));
  // The refresh is the first request to arrive and therefore takes this reply; had the API call
  // been sent, it would appear as a second entry in the record.
  fake_->script(json::array({json{{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}));
  EXPECT_EQ(result_text(run(request_otp(client))), "oauth error: failed to refresh token: Server returned error response");
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("path"), "/oauth2/token");
}

// A token store without a disk. `load` finds nothing, so the tokens in these tests come from
// `set_token` or from a refresh, and `fail` makes a save fail on demand.
class MemoryStore final : public TokenStorage {
 public:
  std::optional<OAuthToken> load(const std::string&) override { return std::nullopt; }
  std::expected<void, OAuthError> save(const OAuthToken& token) override {
    // Counted before the failure check, so a failed save counts as well.
    ++saves;
    if (fail) return std::unexpected(OAuthError{oauth_error::WriteTokenFile{"/x", "disk full"}});
    return {};
  }
  // Atomic because the concurrent test runs its coroutines on four threads.
  std::atomic<int> saves{0};
  bool fail = false;
};

TEST_F(HttpClientFake, OneRefreshServesManyConcurrentCallers) {
  // Keeps the one refresh in flight long enough for the other callers to arrive while it is
  // pending.
  fake_->control("settings", {{"token_delay", 0.3}});
  auto store = std::make_shared<MemoryStore>();
  OAuthHandle handle("client-2", 0, store, {global_env(), nullptr});
  // 299 seconds left already counts as expiring, although the token would still be valid for
  // almost five minutes.
  run(handle.set_token(OAuthToken{"client-2", "old", "refresh-0", unix_now_secs() + 299}));
  // The handle is a parameter and not a capture: parameters are copied into the coroutine's frame,
  // while captures live in the lambda object, which can be gone before the coroutine ends.
  auto tokens = run(
      [](OAuthHandle handle) -> asio::awaitable<std::vector<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        std::vector<std::future<std::expected<std::string, OAuthError>>> calls;
        // All sixteen calls are started before the first result is awaited, so they overlap.
        for (int i = 0; i < 16; ++i) calls.push_back(asio::co_spawn(executor, oauth_access_token(handle), asio::use_future));
        std::vector<std::string> out;
        for (auto& c : calls) {
          // Polls with a timer instead of calling `get()` right away, which would block one of the
          // threads that the sixteen calls need in order to finish.
          while (c.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            asio::steady_timer t(executor, std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
          }
          auto v = c.get();
          out.push_back(v ? *v : oauth_error_display(v.error()));
        }
        co_return out;
      }(handle),
      4);
  // The fake outlives this test, so the delay is taken back for the ones that follow.
  fake_->control("settings", {{"token_delay", 0}});
  EXPECT_EQ(fake_->control("counters").at("token_requests"), 1);
  // Together with the single token request above, equal tokens show that the callers shared one
  // result.
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_TRUE(tokens[0].starts_with("access-"));
  EXPECT_EQ(store->saves.load(), 1);
  // The refresh sent the grant and the client id, nothing else.
  auto r = fake_->requests().at(0);
  EXPECT_EQ(r.at("body"), "grant_type=refresh_token&refresh_token=refresh-0&client_id=client-2");
}

TEST_F(HttpClientFake, AFailedSaveKeepsTheOldTokenAndTheNextCallRefreshesAgain) {
  auto store = std::make_shared<MemoryStore>();
  // The refresh itself succeeds at the endpoint; what fails is storing the new token.
  store->fail = true;
  OAuthHandle handle("client-3", 0, store, {global_env(), nullptr});
  run(handle.set_token(OAuthToken{"client-3", "old", "refresh-0", unix_now_secs() + 10}));
  auto first = run(oauth_access_token(handle));
  ASSERT_FALSE(first);
  EXPECT_EQ(oauth_error_display(first.error()), "failed to write token file /x: disk full");
  store->fail = false;
  // Had the new token been kept in memory after the failed save, this call would return it without
  // a request. The counter of 2 below shows that it refreshed again.
  EXPECT_TRUE(run(oauth_access_token(handle)).value().starts_with("access-"));
  EXPECT_EQ(fake_->control("counters").at("token_requests"), 2);
  // No token at all, and no refresh token: no request.
  OAuthHandle empty("client-4", 0, store, {global_env(), nullptr});
  EXPECT_EQ(oauth_error_display(run(oauth_access_token(empty)).error()), "no token available");
  // An expiry of 0 lies far in the past, so a refresh is needed, but there is no refresh token to
  // send.
  run(empty.set_token(OAuthToken{"client-4", "a", std::nullopt, 0}));
  EXPECT_EQ(oauth_error_display(run(oauth_access_token(empty)).error()), "no refresh token available");
  // Still 2, so neither call on the empty handle reached the token endpoint.
  EXPECT_EQ(fake_->control("counters").at("token_requests"), 2);
}

TEST_F(HttpClientFake, RegionProbeRunsOnceAndIsCached) {
  // The cache belongs to the process and not to the fixture. It is emptied here and at the end so
  // that the order of the tests does not matter.
  reset_region_cache();
  fake_->script(json::array({json{{"status", 204}, {"body", ""}}}));
  MapEnvironment none;
  EXPECT_TRUE(run(detect_region_is_china(none)));
  // Answered from the cache, as the single request below confirms.
  EXPECT_TRUE(run(detect_region_is_china(none)));
  EXPECT_EQ(fake_->requests().size(), 1u);
  reset_region_cache();
  // A 404 from the probe means not China, where the 204 above meant China.
  fake_->script(json::array({json{{"status", 404}, {"body", ""}}}));
  EXPECT_FALSE(run(detect_region_is_china(none)));
  // Comparing with false, and not merely testing the value, also proves that a negative answer was
  // stored; an empty cache would not be equal.
  EXPECT_EQ(cached_region(), false);
  // The environment decides without a probe.
  EXPECT_TRUE(run(detect_region_is_china(MapEnvironment(std::map<std::string, std::string, std::less<>>{{"LONGBRIDGE_REGION", "CN"}}))));
  // One request for each of the two real probes; the answer taken from the environment added none.
  EXPECT_EQ(fake_->requests().size(), 2u);
  reset_region_cache();
}

TEST_F(HttpClientFake, AnAbandonedProbeStillFillsTheCache) {
  reset_region_cache();
  fake_->script(json::array({json{{"status", 200}, {"body", ""}, {"delay", 1}}}));
  MapEnvironment none;
  auto answered = run([](const Environment& env) -> asio::awaitable<bool> {
    // The probe's reply is held back far longer than these 50 ms, so the race ends without a value
    // while the probe goes on.
    auto r = co_await async::race(detect_region_is_china(env), async::sleep_for(std::chrono::milliseconds(50)));
    // A second caller while the probe runs does not wait: global.
    bool second = co_await detect_region_is_china(env);
    co_return !r && !second;
  }(none));
  EXPECT_TRUE(answered);
  // `run` returned only after the probe, left to itself, finished.
  EXPECT_EQ(cached_region(), true);
  reset_region_cache();
}

// Uses its own folder and its own fakes, independent of the fixture.
TEST(HttpsTransport, RefusesAnUntrustedCertificateAndAWrongHostName) {
  auto dir = folder().string() + "-tls";
  // The fakes started later in this folder reuse its CA. The "wrong" certificate is therefore
  // signed by a trusted CA and can fail on the host name alone.
  FakeOpenApi trusted(dir);  // makes the certificates
  ::setenv("SSL_CERT_FILE", trusted.ca().c_str(), 1);
  auto client = make_https_client();
  auto ok = run(client->send(HttpRequest{"GET", trusted.base() + "/nothing", {}, {}}, std::chrono::seconds(30)));
  ASSERT_TRUE(ok) << ok.error().text();
  // A 404 is still a completed exchange. It shows that the handshake works with the right
  // certificate, so the refusals below are not just an unreachable server.
  EXPECT_EQ(ok->status, 404);
  for (std::string certificate : {"foreign", "wrong"}) {
    FakeOpenApi fake(dir, certificate);
    auto refused = run(client->send(HttpRequest{"GET", fake.base() + "/nothing", {}, {}}, std::chrono::seconds(30)));
    ASSERT_FALSE(refused) << certificate;
    // The host name is checked as part of certificate verification, so both cases end in the same
    // OpenSSL error text.
    EXPECT_NE(refused.error().text().find("certificate verify failed"), std::string::npos) << refused.error().text();
  }
  std::filesystem::remove_all(dir);
  // Only https URLs are sent.
  auto plain = run(client->send(HttpRequest{"GET", "http://127.0.0.1:1/", {}, {}}, std::chrono::seconds(5)));
  ASSERT_FALSE(plain);
  // The scheme is rejected before a connection is tried; otherwise the text would speak of a
  // failed connection to port 1.
  EXPECT_EQ(plain.error().text(), "builder error for url (http://127.0.0.1:1/): URL scheme is not allowed");
}

TEST(HttpRules, MaskAndDecimal) {
  // The escaped quote belongs to the password, so masking runs on to the real closing quote. The
  // stars are six in number for this five-character value, and the spacing around the colon
  // survives.
  EXPECT_EQ(mask_otp(R"({"data":{"otp" : "abc\"d","limit":1}})"), R"({"data":{"otp" : "******","limit":1}})");
  EXPECT_EQ(parse_u64_decimal("+12"), 12u);
  EXPECT_FALSE(parse_u64_decimal("+"));
  // One more than the largest 64-bit value, so it must be refused and not wrap round to 0.
  EXPECT_FALSE(parse_u64_decimal("18446744073709551616"));
  EXPECT_FALSE(parse_u64_decimal("1 "));
  // The brackets mark an IPv6 address and are dropped from the host. An address without a path
  // gets "/" in front of its query.
  auto url = parse_https_url("https://[::1]:8443?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->target, "/?x=1");
}

}  // namespace
}  // namespace kestrova::openapi
