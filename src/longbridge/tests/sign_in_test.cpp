/*
 * Runs the whole loopback sign-in over real local sockets, with a fake browser on one side and a
 * FakeHttp token endpoint on the other. The open_url that settings() supplies reads the authorize
 * URL, learns the port and state from it, and starts a thread that plays the test's script against
 * the callback listener. sign_in() waits for both the sign-in and that thread before the test
 * looks at the log. The stored session is shared by all tests, so the fixture clears it before and
 * after each one.
 */
#include "longbridge/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "longbridge/session.h"
#include "longbridge/sign_in_rules.h"
#include "longbridge/test_hooks.h"
#include "longbridge/tests/fake_http.h"
#include "longbridge/tests/loopback_browser.h"

namespace kestrova::longbridge {
namespace {

using testing::FakeHttp;
using testing::get;
using testing::query_of;
using testing::talk;
using testing::run;

constexpr const char* kTokens =
    R"({"access_token":"A","refresh_token":"R","token_type":"Bearer","expires_in":3600,"scope":"6 10 11"})";

LongbridgeOAuthConfig config() {
  return LongbridgeOAuthConfig{"client-1", "6 10 11", "https://oauth.test/oauth2/authorize?tenant=x",
                               "https://oauth.test/oauth2/token", "https://api.test"};
}

// What the fake browser saw: the authorize URL's query and the answer to each request it sent.
struct BrowserLog {
  // Written before the browser thread starts, while answers is filled by that thread. Neither has
  // a lock, so tests read them only after the join in sign_in().
  std::map<std::string, std::string> query;
  std::vector<std::string> answers;
};

using BrowserScript = std::function<void(std::uint16_t port, const std::string& state, BrowserLog& log)>;

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clear_longbridge_session()); }
  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the process, so a test that leaves
    // before its own join is caught here.
    if (browser_.joinable()) browser_.join();
    (void)clear_longbridge_session();
  }

  SignInSettings settings(BrowserScript script) {
    SignInSettings s;
    // Port 0 lets the system choose a free one, so a run does not depend on a fixed port being
    // available.
    s.callback_port = 0;
    s.wait = std::chrono::seconds(30);
    s.open_url = [this, script](const std::string& url) -> std::expected<void, std::string> {
      ++opened_;
      log_.query = query_of(url);
      authorize_url_ = url;
      const std::string redirect = log_.query["redirect_uri"];
      const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
      const std::string state = log_.query["state"];
      // The script needs its own thread: it waits for answers that the sign-in can send only after
      // open_url has returned. Port and state are captured by value because these locals are gone
      // by then.
      browser_ = std::thread([this, script, port, state] { script(port, state, log_); });
      return {};
    };
    return s;
  }

  std::expected<LongbridgeSession, std::string> sign_in(SignInSettings s) { return sign_in(s, http); }
  std::expected<LongbridgeSession, std::string> sign_in(SignInSettings s, FakeHttp& fake) {
    auto result = run(authorize_longbridge_loopback(fake.access(), s, config()));
    // Joining here completes the log before the caller reads it, and leaves browser_ free for the
    // next run; assigning to a joinable thread would end the process.
    if (browser_.joinable()) browser_.join();
    return result;
  }

  FakeHttp http;
  BrowserLog log_;
  std::string authorize_url_;
  int opened_ = 0;
  std::thread browser_;
};

const std::string kCompleted = "Longbridge authorization completed. You can return to Kestrova Desktop.";
const std::string kNotCompleted = "Longbridge authorization was not completed. Return to Kestrova Desktop and try again.";

TEST_F(SignIn, TheAuthorizeUrlCarriesPkceAndTheVerifierMatchesIt) {
  http.answer(200, kTokens);
  auto session = sign_in(settings([](std::uint16_t port, const std::string& state, BrowserLog& log) {
    log.answers.push_back(talk(port, get("/callback?code=C0DE&state=" + state)));
  }));
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(authorize_url_.starts_with("https://oauth.test/oauth2/authorize?tenant=x&response_type=code&client_id=client-1&"))
      << authorize_url_;
  EXPECT_EQ(log_.query["code_challenge_method"], "S256");
  // 43 characters are 32 random bytes in base64url. The challenge has the same length because a
  // SHA-256 hash is also 32 bytes; the 86 characters of the verifier are 64 bytes.
  EXPECT_EQ(log_.query["state"].size(), 43u);
  EXPECT_EQ(log_.query["code_challenge"].size(), 43u);
  EXPECT_FALSE(log_.query.contains("scope"));

  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto form = query_of("?" + *requests[0].body);
  EXPECT_EQ(form["code"], "C0DE");
  EXPECT_EQ(form["redirect_uri"], log_.query["redirect_uri"]);
  EXPECT_EQ(form["code_verifier"].size(), 86u);
  // The endpoint makes this same comparison in PKCE: the verifier sent with the code must hash to
  // the challenge sent with the browser.
  EXPECT_EQ(pkce_code_challenge(form["code_verifier"]), log_.query["code_challenge"]);

  ASSERT_EQ(log_.answers.size(), 1u);
  EXPECT_TRUE(log_.answers[0].starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(log_.answers[0].ends_with(kCompleted + "</p>"));
  auto stored = read_longbridge_session();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->accessToken, "A");
  EXPECT_EQ((*stored)->accountId, session->accountId);
}

TEST_F(SignIn, ConnectionsThatAreNoCallbackAreClosedAndTheWaitGoesOn) {
  struct Mode {
    const char* name;
    std::function<std::string(std::uint16_t port)> before;  // the answer the browser expects: none
  };
  // Each mode's first connection ends with an empty answer, not with the 400 page: that page goes
  // only to requests that are a callback. The oversized head has no terminator within 8192 bytes.
  const Mode modes[] = {
      {"favicon", [](std::uint16_t port) { return talk(port, get("/favicon.ico")); }},
      {"post", [](std::uint16_t port) { return talk(port, "POST /callback?code=x HTTP/1.1\r\n\r\n"); }},
      {"lower-case get", [](std::uint16_t port) { return talk(port, get("/callback?code=x").replace(0, 3, "get")); }},
      {"other path", [](std::uint16_t port) { return talk(port, get("/callbackx?code=x")); }},
      {"oversized head", [](std::uint16_t port) { return talk(port, "GET /callback?" + std::string(9000, 'a')); }},
      {"idle", [](std::uint16_t port) { return talk(port, ""); }},
  };
  for (const auto& mode : modes) {
    // Every mode is a full sign-in with its own token exchange, so it needs a fresh answer, and an
    // emptied log for the count of two to hold.
    http.answer(200, kTokens);
    log_ = {};
    auto session = sign_in(settings([&mode](std::uint16_t port, const std::string& state, BrowserLog& log) {
      log.answers.push_back(mode.before(port));
      log.answers.push_back(talk(port, get("/callback?code=c&state=" + state)));
    }));
    ASSERT_TRUE(session) << mode.name << ": " << session.error();
    ASSERT_EQ(log_.answers.size(), 2u) << mode.name;
    EXPECT_EQ(log_.answers[0], "") << mode.name;
    EXPECT_TRUE(log_.answers[1].starts_with("HTTP/1.1 200 OK")) << mode.name;
  }
}

TEST_F(SignIn, ACallbackWithAnotherStateIsAnsweredAndIgnored) {
  http.answer(200, kTokens);
  auto session = sign_in(settings([](std::uint16_t port, const std::string& state, BrowserLog& log) {
    // A wrong state and a missing one both get the 400 page and leave the sign-in waiting, so a
    // stale browser tab cannot end it. Neither leads to a token request.
    log.answers.push_back(talk(port, get("/callback?code=c&state=stale")));
    log.answers.push_back(talk(port, get("/callback")));
    log.answers.push_back(talk(port, get("/callback?code=c&state=" + state)));
    // The sign-in took its callback: the listener is gone.
    log.answers.push_back(talk(port, get("/callback?code=c&state=" + state)));
  }));
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(log_.answers.size(), 4u);
  EXPECT_TRUE(log_.answers[0].starts_with("HTTP/1.1 400 Bad Request")) << log_.answers[0];
  EXPECT_TRUE(log_.answers[0].ends_with(kNotCompleted + "</p>"));
  EXPECT_TRUE(log_.answers[1].starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(log_.answers[2].starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(log_.answers[3], "<refused>");
  EXPECT_EQ(http.requests().size(), 1u);
}

TEST_F(SignIn, FailuresEndTheSignInWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(FakeHttp&)> script;
    std::function<std::string(const std::string& state)> target;
    std::string error;
  };
  // Every target carries the right state, which is what makes these failures final. The browser's
  // 400 in the last two rows also shows that its answer is held back until the token exchange has
  // been decided.
  const Case cases[] = {
      {"denied", [](FakeHttp&) {}, [](const std::string& s) { return "/callback?error=access_denied&code=c&state=" + s; },
       "Longbridge OAuth authorization was not approved"},
      {"no code", [](FakeHttp&) {}, [](const std::string& s) { return "/callback?code=&state=" + s; },
       "Longbridge OAuth callback is missing a code"},
      {"exchange refused", [](FakeHttp& h) { h.answer(400, "{}"); },
       [](const std::string& s) { return "/callback?code=c&state=" + s; }, "Longbridge OAuth token exchange returned HTTP 400"},
      {"no client", [](FakeHttp& h) { h.unavailable = true; }, [](const std::string& s) { return "/callback?code=c&state=" + s; },
       "Unable to initialize the Longbridge HTTP client"},
  };
  const LongbridgeSession before{"held", "r", "Bearer", "10 11 6", "acct", 1};
  for (const auto& c : cases) {
    ASSERT_TRUE(store_longbridge_session(before));
    // A new fake for each row keeps the unavailable flag and scripted answers from reaching the
    // next one.
    FakeHttp fake;
    c.script(fake);
    log_ = {};
    auto session = sign_in(settings([&c](std::uint16_t port, const std::string& state, BrowserLog& log) {
      log.answers.push_back(talk(port, get(c.target(state))));
    }), fake);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error(), c.error) << c.name;
    // The browser hears that the sign-in did not complete, and the slot keeps what it held.
    ASSERT_EQ(log_.answers.size(), 1u);
    EXPECT_TRUE(log_.answers[0].starts_with("HTTP/1.1 400 Bad Request")) << c.name;
    EXPECT_EQ((*read_longbridge_session())->accessToken, "held") << c.name;
  }
}

TEST_F(SignIn, NoCallbackWithinTheWaitTimesOut) {
  SignInSettings s = settings([](std::uint16_t, const std::string&, BrowserLog&) {});
  s.wait = std::chrono::seconds(1);
  auto session = sign_in(s);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Longbridge OAuth authorization timed out");
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(SignIn, ATakenPortOrABrowserThatCannotOpenEndItAtOnce) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system pick one; getsockname then reports which, and the sign-in is
  // told to use that occupied port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  SignInSettings s = settings([](std::uint16_t, const std::string&, BrowserLog&) {});
  s.callback_port = ntohs(address.sin_port);
  auto taken = sign_in(s);
  ::close(holder);
  ASSERT_FALSE(taken);
  // The text is fixed: it names 60355 although this run asked for the port chosen above.
  EXPECT_EQ(taken.error(), "Longbridge OAuth callback port 60355 is unavailable");
  // The port is taken before the browser is opened, so a user is not sent to a page whose redirect
  // nobody would receive.
  EXPECT_EQ(opened_, 0);

  SignInSettings failing;
  failing.callback_port = 0;
  failing.open_url = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("xdg-open failed with exit code 3"));
  };
  auto unopened = sign_in(failing);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), "Unable to open the Longbridge authorization URL");

  LongbridgeOAuthConfig bad = config();
  bad.authorizeUrl = "not a url";
  // Uses the settings whose open_url fails. Getting the endpoint error instead shows that the URL
  // is checked before the browser is tried.
  auto invalid = run(authorize_longbridge_loopback(http.access(), failing, bad));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Longbridge authorization endpoint is invalid");
}

}  // namespace
}  // namespace kestrova::longbridge
