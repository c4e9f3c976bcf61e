/*
 * Runs the code exchange, the token refresh and the keeping of a session against a scripted HTTP
 * client and a fixed clock. A case queues a reply in a FakeHttp, passes its access() to the call,
 * drives it to the end with run(), then checks the result, the recorded requests and the stored
 * session. The session slot and the clock outlive a single test, so the fixture resets both around
 * each one, and loops that need an empty slot clear it again per case. Error texts are compared
 * word for word.
 */
#include "longbridge/token_requests.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/tests/log_lines.h"

#include "longbridge/session.h"
#include "longbridge/test_hooks.h"
#include "longbridge/tests/fake_http.h"

namespace kestrova::longbridge {
namespace {

using testing::FakeHttp;
using testing::header;
using base::LogLines;
using testing::run;

// The fixed current time in Unix seconds. Expiries are written as offsets from it, so a boundary
// case can be exact to the second.
constexpr std::int64_t kNow = 1'750'000'000;

// The scope is written "6 10 11" here, while sessions are expected to hold "10 11 6": the ids are
// sorted as text, so "10" comes before "6".
LongbridgeOAuthConfig config() {
  return LongbridgeOAuthConfig{"0b1c2d3e-0000-4000-8000-000000000001", "6 10 11", "https://oauth.test/oauth2/authorize",
                               "https://oauth.test/oauth2/token", "https://api.test"};
}

// The scope is already in the sorted form and agrees with config(), so cases differ by the expiry
// alone; a test that needs a wrong scope overwrites the field.
LongbridgeSession held(std::int64_t expires_at) {
  return LongbridgeSession{"old-access", "old-refresh", "Bearer", "10 11 6", "acct-id-of-twenty-two", expires_at};
}

// Starts each test with the clock at kNow and an empty session slot, so that no result depends on
// the order of the tests.
class TokenRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    test_hooks::set_wall_clock([] { return kNow; });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a slot that
    // could not be cleared.
    ASSERT_TRUE(clear_longbridge_session());
  }
  void TearDown() override {
    // Takes the fixed clock away so that kNow does not leak into later tests. The clear after it
    // may drop its result, since the next SetUp checks its own.
    test_hooks::set_wall_clock({});
    (void)clear_longbridge_session();
  }
  // Serves the tests with one conversation; the table-driven ones make their own per case.
  FakeHttp http;
};

// The reply is not in the stored form: "BEARER" has to become "Bearer", and the scope "4 6 10 11"
// has to become "10 11 6", so an extra 4 is accepted and left out.
TEST_F(TokenRequests, TheCodeExchangeSendsTheFormAndMakesANewSession) {
  http.answer(200, R"({"access_token":"A1","refresh_token":"R1","token_type":"BEARER","expires_in":3600,"scope":"4 6 10 11"})");
  auto session = run(exchange_longbridge_code(http.access(), config(), "the code", "verifier-86", "http://127.0.0.1:60355/callback"));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->accessToken, "A1");
  EXPECT_EQ(session->refreshToken, "R1");
  EXPECT_EQ(session->tokenType, "Bearer");
  EXPECT_EQ(session->scope, "10 11 6");
  // The reply gives a relative lifetime and the session an absolute second: 1,750,000,000 + 3,600
  // = 1,750,003,600.
  EXPECT_EQ(session->expiresAt, kNow + 3600);
  // The identity is not taken from the reply, so the test can check its length but not its value.
  EXPECT_EQ(session->accountId.size(), 22u);

  const auto requests = http.requests();
  // Fatal, because the checks below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "https://oauth.test/oauth2/token");
  ASSERT_EQ(requests[0].headers.size(), 1u);
  EXPECT_EQ(header(requests[0], "content-type"), "application/x-www-form-urlencoded");
  // Form encoding turns the space in "the code" into a plus sign and the colons and slashes of the
  // redirect address into %3A and %2F. The whole string is compared, so the order of the fields
  // counts too.
  EXPECT_EQ(*requests[0].body,
            "grant_type=authorization_code&client_id=0b1c2d3e-0000-4000-8000-000000000001&redirect_uri=http%3A%2F%2F127.0."
            "0.1%3A60355%2Fcallback&code=the+code&code_verifier=verifier-86");

  // Every exchange makes a new account identity.
  http.answer(200, R"({"access_token":"A2","refresh_token":"R2","token_type":"bearer","expires_in":10})");
  // This reply has no scope field and is still accepted: an absent scope is not a mismatch.
  auto again = run(exchange_longbridge_code(http.access(), config(), "c", "v", "r"));
  ASSERT_TRUE(again);
  EXPECT_NE(again->accountId, session->accountId);
}

// The status is judged before the body: a 503 without a body reports its status, while a 200
// without one is an invalid response.
TEST_F(TokenRequests, CodeExchangeFailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    // Prepares the fake before the call, by queuing a reply or marking the client unavailable.
    std::function<void(FakeHttp&)> script;
    std::string text;
  };
  // The reply grants "6 10", reported sorted as text and joined by commas; the absent 11 makes the
  // mismatch.
  const std::string scope_text =
      "Longbridge granted permissions differ from this build's approved trading scope; granted numeric scopes: 10,6";
  // "Invalid" stands for a body that cannot be read in the expected form, a lifetime of 3600.5
  // included. "Incomplete" stands for a readable body with unusable values, such as a token type
  // with a trailing space or a lifetime of 0. A null or empty refresh token has a text of its own.
  const Case cases[] = {
      {"no client", [](FakeHttp& h) { h.unavailable = true; }, "Unable to initialize the Longbridge HTTP client"},
      {"no reply", [](FakeHttp& h) { h.answer_nothing(); }, "Longbridge OAuth token exchange failed"},
      {"400", [](FakeHttp& h) { h.answer(400, "{}"); }, "Longbridge OAuth token exchange returned HTTP 400"},
      {"503 head only", [](FakeHttp& h) { h.answer_head_only(503); }, "Longbridge OAuth token exchange returned HTTP 503"},
      {"body cut", [](FakeHttp& h) { h.answer_head_only(200); }, "Longbridge OAuth token response is invalid"},
      {"not json", [](FakeHttp& h) { h.answer(200, "<html>"); }, "Longbridge OAuth token response is invalid"},
      {"fraction", [](FakeHttp& h) { h.answer(200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":3600.5})"); },
       "Longbridge OAuth token response is invalid"},
      {"type", [](FakeHttp& h) { h.answer(200, R"({"access_token":"a","refresh_token":"r","token_type":"bearer ","expires_in":1})"); },
       "Longbridge OAuth token response is incomplete"},
      {"lifetime", [](FakeHttp& h) { h.answer(200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":0})"); },
       "Longbridge OAuth token response is incomplete"},
      {"no refresh", [](FakeHttp& h) { h.answer(200, R"({"access_token":"a","refresh_token":null,"token_type":"Bearer","expires_in":9})"); },
       "Longbridge OAuth response is missing a refresh token"},
      {"empty refresh", [](FakeHttp& h) { h.answer(200, R"({"access_token":"a","refresh_token":"","token_type":"Bearer","expires_in":9})"); },
       "Longbridge OAuth response is missing a refresh token"},
      {"scope", [](FakeHttp& h) { h.answer(200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":9,"scope":"6 10"})"); },
       scope_text},
  };
  for (const auto& c : cases) {
    // A fresh fake per case, so that the unavailable flag or a queued reply does not carry over.
    FakeHttp fake;
    c.script(fake);
    auto session = run(exchange_longbridge_code(fake.access(), config(), "c", "v", "r"));
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error(), c.text) << c.name;
  }
  // The outer value says that the read worked, the inner one whether a session was found. One
  // check after the loop covers all the failures, since the slot began empty.
  EXPECT_FALSE(*read_longbridge_session());
}

// No reply is queued: 301 s left is one second over the margin, so the held session must come back
// without a request.
TEST_F(TokenRequests, ASessionWithMoreThanTheMarginLeftIsUsedAsItIs) {
  auto session = run(refresh_longbridge_token(http.access(), config(), held(kNow + 301)));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->accessToken, "old-access");
  EXPECT_TRUE(http.requests().empty());
  EXPECT_FALSE(*read_longbridge_session());  // nothing stored

  // The stored scope is checked even then.
  LongbridgeSession widened = held(kNow + 3600);
  // 12 is not in the configured scope. With 3600 s left no refresh is due, so the refusal can come
  // from the scope alone.
  widened.scope = "10 11 12 6";
  auto refused = run(refresh_longbridge_token(http.access(), config(), widened));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(requires_longbridge_reauthorization(refused.error())) << refused.error();
  EXPECT_TRUE(http.requests().empty());
}

// Each expiry calls for a refresh: at the margin, past, the lowest 64-bit value and now. The
// lowest value also tests the arithmetic, as subtracting the current time from it would overflow.
TEST_F(TokenRequests, ARefreshRenewsTheTokensAndKeepsTheAccount) {
  struct Case {
    std::int64_t expires_at;
    std::string reply;
    // The refresh token expected afterwards: one in the reply replaces the old one, and an absent
    // or null one keeps it.
    std::string refresh_after;
  };
  const Case cases[] = {
      {kNow + 300, R"({"access_token":"new","refresh_token":"rotated","token_type":"bearer","expires_in":7200})", "rotated"},
      {kNow - 5, R"({"access_token":"new","token_type":"Bearer","expires_in":7200})", "old-refresh"},
      {std::numeric_limits<std::int64_t>::min(), R"({"access_token":"new","refresh_token":null,"token_type":"Bearer","expires_in":7200,"scope":null})",
       "old-refresh"},
      {kNow, R"({"access_token":"new","refresh_token":"","token_type":"Bearer","expires_in":7200,"scope":"11 10 6 4"})", ""},
  };
  for (const auto& c : cases) {
    FakeHttp fake;
    fake.answer(200, c.reply);
    auto session = run(refresh_longbridge_token(fake.access(), config(), held(c.expires_at)));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->accessToken, "new");
    EXPECT_EQ(session->refreshToken, c.refresh_after);
    EXPECT_EQ(session->tokenType, "Bearer");
    EXPECT_EQ(session->scope, "10 11 6");
    // Unlike the code exchange, which makes a new identity, a refresh carries the held one over.
    EXPECT_EQ(session->accountId, "acct-id-of-twenty-two");
    EXPECT_EQ(session->expiresAt, kNow + 7200);
    auto stored = read_longbridge_session();
    // Both layers are checked before the double dereference: the read must work and must find a
    // session.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->accessToken, "new");
    EXPECT_EQ((*stored)->refreshToken, c.refresh_after);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://oauth.test/oauth2/token");
    // The request names no scope, and it sends the old refresh token even when the reply brings a
    // new one.
    EXPECT_EQ(*requests[0].body,
              "grant_type=refresh_token&client_id=0b1c2d3e-0000-4000-8000-000000000001&refresh_token=old-refresh");
  }
}

// A 400 or 401 asks for a new sign-in by its status; the 401 here has an empty body. A 403, 429,
// 5xx or missing reply is a plain failure.
TEST_F(TokenRequests, OnlyARefusedGrantAsksForANewSignIn) {
  struct Case {
    std::function<void(FakeHttp&)> script;
    std::string text;
  };
  const std::string reauth = "Longbridge OAuth reauthorization is required";
  const std::string failed = "Longbridge OAuth token refresh failed";
  // An array is valid JSON but not the object expected, hence invalid; an empty access token or
  // the type "mac" is incomplete. In the last case the extra 99 makes the mismatch.
  const Case cases[] = {
      {[](FakeHttp& h) { h.answer(400, R"({"error":"invalid_grant"})"); }, reauth},
      {[](FakeHttp& h) { h.answer(401, ""); }, reauth},
      {[](FakeHttp& h) { h.answer(429, ""); }, failed},
      {[](FakeHttp& h) { h.answer(500, ""); }, failed},
      {[](FakeHttp& h) { h.answer_head_only(503); }, failed},
      {[](FakeHttp& h) { h.answer(403, ""); }, failed},
      {[](FakeHttp& h) { h.answer_nothing(); }, failed},
      {[](FakeHttp& h) { h.unavailable = true; }, "Unable to initialize the Longbridge HTTP client"},
      {[](FakeHttp& h) { h.answer(200, "[1,2]"); }, "Longbridge OAuth refresh response is invalid"},
      {[](FakeHttp& h) { h.answer(200, R"({"access_token":"","token_type":"Bearer","expires_in":60})"); },
       "Longbridge OAuth refresh response is incomplete"},
      {[](FakeHttp& h) { h.answer(200, R"({"access_token":"a","token_type":"mac","expires_in":60})"); },
       "Longbridge OAuth refresh response is incomplete"},
      {[](FakeHttp& h) { h.answer(200, R"({"access_token":"a","token_type":"Bearer","expires_in":60,"scope":"6 10 11 99"})"); },
       "Longbridge granted permissions differ from this build's approved trading scope; granted numeric scopes: 10,11,6,99"},
  };
  // With 100 s left a refresh is due in each case, and storing the session first gives a failure
  // something it could damage.
  const LongbridgeSession before = held(kNow + 100);
  ASSERT_TRUE(store_longbridge_session(before));
  for (const auto& c : cases) {
    FakeHttp fake;
    c.script(fake);
    auto session = run(refresh_longbridge_token(fake.access(), config(), before));
    ASSERT_FALSE(session) << c.text;
    EXPECT_EQ(session.error(), c.text);
    // A failed refresh leaves the held session, its refresh token included, as it was.
    auto stored = read_longbridge_session();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->refreshToken, "old-refresh");
    EXPECT_EQ((*stored)->accessToken, "old-access");
  }
}

// Keeping the session for requests that end within 40 s (a snapshot): a renewal is asked for when the
// token would come within the five minutes before they end (340 s left), and a failed one keeps the
// held token while it lasts the 40 s and the 30 s margin (71 s left); the texts and the log carry no
// secret.
TEST_F(TokenRequests, AFailedRenewalKeepsTheHeldTokenWhileItLastsTheRequestsAhead) {
  struct Case {
    const char* name;
    std::int64_t left;
    // False stands for a renewal already tried in this step; it holds back another one while the
    // held token still lasts.
    bool try_renewal;
    std::function<void(FakeHttp&)> script;
    std::size_t requests;
    std::string access_after;  // or the error text, after "error: "
    // The renewal's error text, carried along with a session that stays usable. It is empty when
    // no renewal was asked for or it succeeded, and in the error cases, which expect no log line
    // about the held token either.
    std::optional<std::string> failure;
  };
  const std::string failed = "Longbridge OAuth token refresh failed";
  const std::string reauth = "Longbridge OAuth reauthorization is required";
  const std::string scope = "Longbridge granted permissions differ from this build's approved trading scope; granted "
                            "numeric scopes: 10,11,6,99";
  const std::string renewed = R"({"access_token":"new-access","token_type":"Bearer","expires_in":3600})";
  auto none = [](FakeHttp&) {};
  // Both limits are strict: 341 s exceeds 300 + 40 and asks for nothing, 340 s does not; 71 s
  // exceeds 40 + 30 and lasts, 70 s does not.
  const Case cases[] = {
      {"beyond the margin and the requests", 341, true, none, 0, "old-access", std::nullopt},
      {"within them: renewed", 340, true, [&](FakeHttp& h) { h.answer(200, renewed); }, 1, "new-access", std::nullopt},
      {"a busy endpoint", 200, true, [](FakeHttp& h) { h.answer(503, ""); }, 1, "old-access", failed},
      {"no reply", 200, true, [](FakeHttp& h) { h.answer_nothing(); }, 1, "old-access", failed},
      {"a refused grant", 200, true, [](FakeHttp& h) { h.answer(400, ""); }, 1, "old-access", reauth},
      {"a reply granting another scope", 200, true,
       [](FakeHttp& h) {
         // A 200 can be a failed renewal too: the extra 99 rules the reply out, and its token is
         // not used.
         h.answer(200, R"({"access_token":"a","token_type":"Bearer","expires_in":60,"scope":"6 10 11 99"})");
       },
       1, "old-access", scope},
      {"the last second that lasts", 71, true, [](FakeHttp& h) { h.answer(503, ""); }, 1, "old-access", failed},
      {"one that does not last", 70, true, [](FakeHttp& h) { h.answer(503, ""); }, 1, "error: " + failed, std::nullopt},
      {"a refused grant and a token that does not last", 70, true, [](FakeHttp& h) { h.answer(401, ""); }, 1,
       "error: " + reauth, std::nullopt},
      {"tried in this step already: not asked again", 200, false, none, 0, "old-access", std::nullopt},
      {"tried already, but the token would not last: the last try", 70, false,
       [&](FakeHttp& h) { h.answer(200, renewed); }, 1, "new-access", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    FakeHttp fake;
    c.script(fake);
    // A successful renewal stores its session, which would otherwise still be in the slot for the
    // next case. The held session is passed as an argument and not stored, so a filled slot means
    // a renewal wrote it.
    ASSERT_TRUE(clear_longbridge_session());
    auto kept = run(keep_longbridge_session(fake.access(), config(), held(kNow + c.left), std::chrono::seconds(40),
                                            c.try_renewal));
    EXPECT_EQ(fake.requests().size(), c.requests);
    // This flag reports that a request went out, whether or not the renewal succeeded.
    if (kept) EXPECT_EQ(kept->asked, c.requests > 0);
    if (c.access_after.starts_with("error: ")) {
      ASSERT_FALSE(kept);
      EXPECT_EQ("error: " + kept.error(), c.access_after);
    } else {
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_EQ(kept->session.accessToken, c.access_after);
      EXPECT_EQ(kept->renewal_failure, c.failure);
      // Only a renewal that succeeded changes the slot.
      EXPECT_EQ(read_longbridge_session()->has_value(), c.access_after == "new-access");
    }
    EXPECT_EQ(log.contains("the held access token stays in use"), c.failure.has_value());
    for (const char* secret : {"old-access", "old-refresh", "new-access"}) EXPECT_FALSE(log.contains(secret));
  }

  // The held session's own scope is checked first, without any request.
  FakeHttp fake;
  // With 200 s left a renewal would be due, so the empty request list shows that the scope check
  // comes before it.
  LongbridgeSession widened = held(kNow + 200);
  widened.scope = "10 11 12 6";
  auto refused = run(keep_longbridge_session(fake.access(), config(), widened, std::chrono::seconds(40)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(requires_longbridge_reauthorization(refused.error())) << refused.error();
  EXPECT_TRUE(fake.requests().empty());
}

// A renewal that answers 200 with a token that would not last the requests ahead (40 s and the 30 s
// margin: 70 s) is not used for them: the held token stays in use while it lasts them, with the renewed
// refresh token, and the renewed session is stored all the same (its refresh token is the one in
// force); when neither token lasts them, the answer is the renewal's text.
TEST_F(TokenRequests, ARenewedTokenMustLastWhatTheHeldOneMust) {
  struct Case {
    const char* name;
    std::int64_t left;
    // The expires_in of the reply. It counts from kNow, as left does, so the two can be compared
    // directly.
    std::int64_t lifetime;
    std::string access_after;  // or the error text, after "error: "
    std::optional<std::string> failure;
  };
  // Held as a std::string so that the error cases can join it to a literal.
  const std::string too_short = kRenewedTokenTooShort;
  // In the last case 65 s is more than 60 s but both fall short of the need, so the longer one is
  // not taken as a second best.
  const Case cases[] = {
      {"a renewed token that lasts them", 200, 71, "new-access", std::nullopt},
      {"one that does not, while the held one lasts", 200, 70, "old-access", too_short},
      {"a 50 s token for a held one of 200 s", 200, 50, "old-access", too_short},
      {"neither lasts", 60, 50, "error: " + too_short, std::nullopt},
      {"the renewed one is the longer but does not last either", 60, 65, "error: " + too_short, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    FakeHttp fake;
    fake.answer(200, R"({"access_token":"new-access","refresh_token":"new-refresh","token_type":"Bearer",)"
                     R"("expires_in":)" + std::to_string(c.lifetime) + "}");
    ASSERT_TRUE(clear_longbridge_session());
    // The renewal flag is left at its default, which allows the request counted below.
    auto kept = run(keep_longbridge_session(fake.access(), config(), held(kNow + c.left), std::chrono::seconds(40)));
    EXPECT_EQ(fake.requests().size(), 1u);
    if (c.access_after.starts_with("error: ")) {
      ASSERT_FALSE(kept);
      EXPECT_EQ("error: " + kept.error(), c.access_after);
    } else {
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_TRUE(kept->asked);
      EXPECT_EQ(kept->session.accessToken, c.access_after);
      // The expiry goes with the access token in use: a 50 s renewal of a token with 200 s left
      // gives kNow + 200.
      EXPECT_EQ(kept->session.expiresAt, kNow + (c.access_after == "new-access" ? c.lifetime : c.left));
      EXPECT_EQ(kept->session.refreshToken, "new-refresh");
      EXPECT_EQ(kept->session.accountId, "acct-id-of-twenty-two");
      EXPECT_EQ(kept->renewal_failure, c.failure);
    }
    // Checked after an error as well: the slot then holds newer tokens than the session the caller
    // passed in.
    auto stored = read_longbridge_session();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->accessToken, "new-access");
    EXPECT_EQ((*stored)->refreshToken, "new-refresh");
    // The slot and the returned session can differ: in the 50 s case the slot has the new access
    // token and its expiry, the returned session the old ones.
    EXPECT_EQ((*stored)->expiresAt, kNow + c.lifetime);
    EXPECT_EQ(log.contains("the held access token stays in use"), c.failure.has_value());
    for (const char* secret : {"old-access", "old-refresh", "new-access", "new-refresh"})
      EXPECT_FALSE(log.contains(secret)) << secret;
  }
}

TEST_F(TokenRequests, ExpirySaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(expiry_after(kNow, 3600), kNow + 3600);
  // The plain sum would overflow a signed 64-bit integer, which is undefined behaviour in C++, so
  // the largest value is expected instead.
  EXPECT_EQ(expiry_after(kNow, kMax), kMax);
  EXPECT_TRUE(needs_longbridge_refresh(held(kNow + 300), kNow));
  EXPECT_FALSE(needs_longbridge_refresh(held(kNow + 301), kNow));
}

}  // namespace
}  // namespace kestrova::longbridge
