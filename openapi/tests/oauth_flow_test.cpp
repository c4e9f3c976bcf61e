// The authorization flow against the fake OAuth endpoints with a scripted browser: PKCE checked by the
// fake, forged callbacks answered and ignored, time-out on an injected clock, port in use, and the
// listener of a flow its caller gave up on closed at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.h"

#include "openapi/oauth_flow.h"
#include "openapi/region.h"
#include "openapi/tests/async_runner.h"
#include "openapi/tests/fake_openapi.h"

namespace kestrova::openapi {
namespace {

using testing::FakeOpenApi;
using testing::run;
namespace asio = boost::asio;

// The process id keeps test processes running at the same time apart. Setup and teardown both call
// this and must get the same path, or the folder would be left behind.
std::filesystem::path folder() {
  return std::filesystem::temp_directory_path() / ("kestrova-openapi-flow-" + std::to_string(::getpid()));
}

// What `save` writes goes to `saved`, while `load` answers from `stored`, so a saved token is
// never loaded back by itself. The tests here leave `stored` empty, which makes the builder go
// through authorization, and then read `saved` to see what was kept.
class MemoryStore final : public TokenStorage {
 public:
  std::optional<OAuthToken> load(const std::string&) override { return stored; }
  std::expected<void, OAuthError> save(const OAuthToken& token) override {
    saved = token;
    return {};
  }
  std::optional<OAuthToken> stored, saved;
};

// One plain HTTP GET on the loopback callback; the status line and body.
asio::awaitable<std::string> get_callback(std::uint16_t port, std::string target) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string reply;
  char buffer[4096];
  // The reply ends only when the server closes the connection, since no Content-Length is read.
  // `as_tuple` hands that close back as an error code instead of an exception, and the bytes that
  // came with it are appended before the loop ends.
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    reply.append(buffer, n);
    if (ec) break;
  }
  co_return reply;
}

// Owned by the test and filled by a detached coroutine through a raw pointer, so it has to outlive
// the run. `pages` keeps the replies in the order the requests were made.
struct Browser {
  std::vector<std::string> pages;
  std::string forged_first;  // a callback target sent before the real redirect
};

// Follows the authorization URL to the fake's redirect, then calls the loopback callback.
asio::awaitable<void> browse(std::string url, Browser* browser) {
  auto client = make_https_client();
  HttpRequest request{"GET", url, {}, std::nullopt};
  auto reply = co_await client->send(std::move(request), std::chrono::seconds(30));
  // A failed request ends the browser silently. The flow then gets no callback and the test fails
  // on the flow's own result.
  if (!reply) co_return;
  auto location = reply->header("Location").value_or("");
  auto after = location.substr(std::string("http://localhost:").size());
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(after.substr(0, after.find('/'))));
  std::string target = after.substr(after.find('/'));
  // The forged reply is awaited before the real request goes out, so it is `pages[0]`, and the
  // second request succeeds only if the listener survived the first.
  if (!browser->forged_first.empty()) browser->pages.push_back(co_await get_callback(port, browser->forged_first));
  browser->pages.push_back(co_await get_callback(port, target));
}

class OAuthFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake comes first because the certificate path and the base URL are both read from it.
    // The environment variable is set before any test makes an HTTPS client, so that the fake's
    // certificate can be verified.
    fake_ = new FakeOpenApi(folder());
    ::setenv("SSL_CERT_FILE", fake_->ca().c_str(), 1);
    OpenApiHosts hosts;
    // All three hosts lead to the fake, so the choice of region cannot send a request to a real
    // server.
    hosts.oauth_global = hosts.oauth_china = hosts.oauth_test = fake_->base() + "/oauth2";
    set_openapi_hosts(hosts);
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it was given, so it is not running while its files are
    // removed.
    delete fake_;
    std::filesystem::remove_all(folder());
  }
  // The region comes from a fixed map, so a setting on the machine running the tests does not
  // decide the outcome.
  static OAuthHandle::Options options() {
    return {std::make_shared<MapEnvironment>(std::map<std::string, std::string, std::less<>>{{"LONGBRIDGE_REGION", "global"}}),
            nullptr};
  }
  // One server serves the whole suite. The pointer is owned by the suite's setup and teardown, and
  // the tests only borrow it.
  static FakeOpenApi* fake_;
};
FakeOpenApi* OAuthFlow::fake_ = nullptr;

TEST_F(OAuthFlow, BuildRunsTheFlowWithPkceAndIgnoresAForgedCallback) {
  auto store = std::make_shared<MemoryStore>();
  Browser browser;
  browser.forged_first = "/callback?code=evil&state=wrong";
  OAuthBuilder builder("client-flow");
  // Port 0 lets the system choose a free one. The browser learns the real number from the
  // redirect.
  builder.callback_port = 0;
  builder.token_storage = store;
  builder.handle_options = options();
  // The builder and the browser are passed as parameters because a coroutine keeps its parameters
  // in its own frame, while captures would stay in the lambda object.
  auto result = run([](OAuthBuilder builder, Browser* browser) -> asio::awaitable<std::expected<std::string, OAuthError>> {
    auto executor = co_await asio::this_coro::executor;
    // The browser is only started here, not awaited: the flow has to get control back from
    // `open_url` before it can answer the callback that the browser will make.
    builder.authorize.open_url = [executor, browser](const std::string& url) {
      asio::co_spawn(executor, browse(url, browser), asio::detached);
    };
    auto handle = co_await builder.build();
    if (!handle) co_return std::unexpected(handle.error());
    co_return co_await oauth_access_token(*handle);
  }(builder, &browser));
  ASSERT_TRUE(result) << oauth_error_display(result.error());
  EXPECT_TRUE(result->starts_with("access-"));
  ASSERT_TRUE(store->saved);
  EXPECT_EQ(store->saved->access_token, *result);
  ASSERT_EQ(browser.pages.size(), 2u);
  // The wrong state gets a 400 but does not end the flow. If it did, the real redirect would find
  // no listener and there would be no second page.
  EXPECT_TRUE(browser.pages[0].starts_with("HTTP/1.1 400")) << browser.pages[0];
  EXPECT_NE(browser.pages[0].find("Error: state mismatch"), std::string::npos);
  EXPECT_TRUE(browser.pages[1].starts_with("HTTP/1.1 200")) << browser.pages[1];
  EXPECT_NE(browser.pages[1].find("Authorization Successful!"), std::string::npos);
}

TEST_F(OAuthFlow, ErrorCallbackTimeOutAndPortInUse) {
  // The user refuses: the error reaches the flow; markup is shown as text.
  OAuthHandle handle("client-flow", 0, std::make_shared<MemoryStore>(), options());
  // Only its `pages` are used. The callback is made directly below, without following the
  // authorization URL.
  Browser unused;
  auto refused = run([](OAuthHandle handle, std::vector<std::string>* pages) -> asio::awaitable<std::expected<OAuthToken, OAuthError>> {
    auto executor = co_await asio::this_coro::executor;
    AuthorizeOptions options;
    options.open_url = [executor, pages](const std::string& url) {
      // The offset 6 is the length of `state=`. If no `&` follows, the count becomes huge and
      // `substr` takes the rest of the URL.
      auto state_at = url.find("state=") + 6;
      std::string state = url.substr(state_at, url.find('&', state_at) - state_at);
      // The redirect URI is percent-encoded inside the URL, hence `%3A` for the colon; the marker
      // is 12 characters long. `stoi` stops at the first character that is not a digit, so
      // `51000%2Fcallback` gives 51000.
      auto port_at = url.find("localhost%3A") + 12;
      auto port = static_cast<std::uint16_t>(std::stoi(url.substr(port_at)));
      asio::co_spawn(executor, [](std::uint16_t port, std::string state, std::vector<std::string>* pages) -> asio::awaitable<void> {
        // The real state has to be sent, or the callback would be turned away as a mismatch before
        // its error counted. `%3Cscript%3E` decodes to `<script>`: the error text carries it raw,
        // and only the HTML page escapes it.
        pages->push_back(co_await get_callback(port, "/callback?error=%3Cscript%3E&state=" + state));
      }(port, state, pages), asio::detached);
    };
    co_return co_await oauth_authorize_flow(handle, options);
  }(handle, &unused.pages));
  ASSERT_FALSE(refused);
  EXPECT_EQ(oauth_error_display(refused.error()), "OAuth authorization failed: <script>");
  ASSERT_EQ(unused.pages.size(), 1u);
  EXPECT_NE(unused.pages[0].find("Error: &lt;script&gt;"), std::string::npos);

  // Nobody calls back: the time-out on a clock moved by hand.
  async::ManualClock clock;
  auto timed_out = run([](OAuthHandle handle, async::ManualClock* clock) -> asio::awaitable<std::expected<OAuthToken, OAuthError>> {
    auto executor = co_await asio::this_coro::executor;
    AuthorizeOptions options;
    options.clock = clock;
    options.open_url = [executor, clock](const std::string&) {
      // The clock may move only once the flow is asleep on it. Moved earlier, the jump would be
      // over before the wait began and the time-out would never fire. The polling itself sleeps in
      // real time.
      asio::co_spawn(executor, [](async::ManualClock* clock) -> asio::awaitable<void> {
        while (clock->sleepers() == 0) co_await async::sleep_for(std::chrono::milliseconds(5));
        // Exactly the five minutes of the limit, so this also checks that the deadline itself
        // counts as expired.
        clock->advance(std::chrono::seconds(300));
      }(clock), asio::detached);
    };
    co_return co_await oauth_authorize_flow(handle, options);
  }(handle, &clock));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(oauth_error_display(timed_out.error()), "authorization timeout - no response received within 5 minutes");

  // The callback port is taken.
  asio::io_context io;
  // The constructor binds and listens at once, so the `io_context` never has to run. The acceptor
  // stays open to the end of the test and keeps the port occupied.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  OAuthHandle busy("client-flow", taken.local_endpoint().port(), std::make_shared<MemoryStore>(), options());
  auto bound = run(oauth_authorize_flow(busy, {}));
  ASSERT_FALSE(bound);
  EXPECT_TRUE(oauth_error_display(bound.error()).starts_with("failed to bind callback server on port " +
                                                             std::to_string(taken.local_endpoint().port()) + ": "));
}

// The callback port named in the authorization URL's redirect URI.
std::uint16_t redirect_port(const std::string& url) {
  auto at = url.find("localhost%3A") + 12;
  return static_cast<std::uint16_t>(std::stoi(url.substr(at)));
}

TEST_F(OAuthFlow, AFlowGivenUpByItsCallerClosesItsListenerAndTheNextFlowBinds) {
  // A runner whose `run` returns with the coroutine, whatever else still waits on its threads.
  testing::AsyncRunner runner;
  auto give_up = [](OAuthHandle handle) -> asio::awaitable<std::uint16_t> {
    std::uint16_t port = 0;
    AuthorizeOptions options;
    // Capturing `port` by reference works because it lives in the frame of this coroutine, which
    // waits for the race to end before it returns.
    options.open_url = [&port](const std::string& url) { port = redirect_port(url); };
    // The sleep is meant to win, which leaves `finished` empty. A flow that ended early, for
    // example because it could not bind, yields 0 instead and fails the comparison in the test.
    auto finished = co_await async::race(oauth_authorize_flow(handle, options), async::sleep_for(std::chrono::milliseconds(100)));
    co_return finished ? 0 : port;  // the port the flow was listening on while it waited
  };
  auto port = runner.run(give_up(OAuthHandle("client-flow", 0, std::make_shared<MemoryStore>(), options())));
  ASSERT_NE(port, 0);

  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  boost::system::error_code refused;
  // This runs right after the first flow was given up. A refused connection shows that the
  // listener was closed by then, not at some later cleanup.
  probe.connect({asio::ip::make_address("127.0.0.1"), port}, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);

  // The same port again: the second flow binds it and waits (until it is given up too).
  EXPECT_EQ(runner.run(give_up(OAuthHandle("client-flow", port, std::make_shared<MemoryStore>(), options()))), port);
}

TEST(OAuthFlowRules, QueryPagesAndPkce) {
  // Covers `+` as a space, `%2F` as a slash, an empty value that is kept as an empty string, and
  // an unknown key that is skipped. A key that is absent, like `error`, stays unset.
  auto q = read_oauth_callback_query("code=a+b%2F&state=&x=1");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->code, "a b/");
  EXPECT_EQ(q->state, "");
  EXPECT_FALSE(q->error);
  // A repeated key fails the whole query; neither value wins.
  EXPECT_FALSE(read_oauth_callback_query("code=1&code=2"));
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = oauth_state(), b = oauth_state();
  // 22 characters is the length of 16 bytes in base64url without padding. The verifier's 43
  // correspond to 32 bytes, the shortest length that PKCE allows.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(pkce_verifier().size(), 43u);
  // `substr(0, 0)` adds no text, so the expected page is the literal alone. The ampersand must be
  // escaped before the quotes or in a single pass; otherwise `&#x27;` would itself become
  // `&amp;#x27;`.
  EXPECT_EQ(oauth_callback_page(false, "a&'\""), std::string(oauth_callback_page(true, "")).substr(0, 0) +
            "<html><body><style>html { font-family: system-ui, -apple-system, BlinkMacSystemFont, sans-serif; font-size: 16px; "
            "color: #e0e0e0; background: #202020; padding: 2rem; text-align: center; } </style><h1>Authorization Failed</h1>"
            "<p>Error: a&amp;&#x27;&quot;</p></body></html>");
}

}  // namespace
}  // namespace kestrova::openapi
