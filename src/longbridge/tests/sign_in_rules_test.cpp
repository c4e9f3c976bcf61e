/*
 * Pins the rules of the sign-in that need no socket and no stored session: text goes in, and a
 * value or an exact error text comes out. They cover the authorize URL with its PKCE values, the
 * head of the request the browser sends back, the check of that request's target, the page shown
 * in answer, and the token reply with the scope it grants. Where a table is used, a failed ASSERT
 * ends the whole test, so the rows behind it are not run.
 */
#include "longbridge/sign_in_rules.h"

#include <gtest/gtest.h>

namespace kestrova::longbridge {
namespace {

const std::string kMismatch =
    "Longbridge granted permissions differ from this build's approved trading scope; granted numeric scopes: ";

// Both sides are compared as sets of words, and the stored scope is those words sorted as text:
// the approved "6 10 11" comes out as "10 11 6". An extra 4 is tolerated and dropped, but it
// replaces nothing, so "4" alone is refused.
TEST(LongbridgeSignInRules, GrantedScopeIsTheApprovedWordsWithOrWithoutFour) {
  struct Case {
    std::optional<std::string> granted;
    std::string expected;  // the stored scope, or the error
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, "10 11 6", true},
      {"", "10 11 6", true},
      {" \t\u3000", "10 11 6", true},
      {"6 10 11", "10 11 6", true},
      {"11  10\t6 6", "10 11 6", true},
      {"4 6 10 11", "10 11 6", true},
      {"6 10", kMismatch + "10,6", false},
      {"6 10 11 12", kMismatch + "10,11,12,6", false},
      {"4", kMismatch + "4", false},
      {"6,10,11", kMismatch + "6,10,11", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted.value_or("<none>"));
    auto scope = check_granted_scope("6 10 11", c.granted);
    // Has to be fatal: the next line takes the value or the error, and reading the wrong side of a
    // std::expected is undefined.
    ASSERT_EQ(scope.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *scope : scope.error(), c.expected);
  }
  // Nothing approved and nothing granted: the text says none.
  auto none = check_granted_scope("", std::string("7"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kMismatch + "7");
}

// Reading and completeness are two steps. A wrong shape makes the reply unreadable; an empty
// access token, a type other than bearer or a lifetime below 1 leaves it readable but incomplete.
TEST(LongbridgeSignInRules, TokenRepliesAreReadStrictly) {
  struct Case {
    std::string body;
    bool readable;
    bool complete;
  };
  // The reply is an object, or an array of exactly five values. expires_in must be written as an
  // integer that fits 64 signed bits: 9223372036854775807 is read, one more is not, nor are 3600.0
  // and 1e3. Refresh token and scope may be absent or null. Repeating a known key makes the reply
  // unreadable, repeating an unknown one does not.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":3600,"scope":"6 10 11"})", true, true},
      {R"({"access_token":"a","token_type":"BEARER","expires_in":1,"extra":{"x":[1,2]}})", true, true},
      {R"({"access_token":"a","refresh_token":null,"token_type":"bEaReR","expires_in":9223372036854775807,"scope":null})",
       true, true},
      {R"(["a","r","bearer",3600,null])", true, true},
      {R"(["a","r","bearer",3600])", false, false},
      {R"(["a","r","bearer",3600,null,1])", false, false},
      {R"({"access_token":"a","token_type":"bearer ","expires_in":3600})", true, false},
      {R"({"access_token":"a","token_type":"mac","expires_in":3600})", true, false},
      {R"({"access_token":"","token_type":"bearer","expires_in":3600})", true, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":0})", true, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":-5})", true, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":3600.5})", false, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":3600.0})", false, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":1e3})", false, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":9223372036854775808})", false, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":"3600"})", false, false},
      {R"({"access_token":"a","token_type":"bearer"})", false, false},
      {R"({"token_type":"bearer","expires_in":3600})", false, false},
      {R"({"access_token":7,"token_type":"bearer","expires_in":3600})", false, false},
      {R"({"access_token":"a","refresh_token":5,"token_type":"bearer","expires_in":3600})", false, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":3600,"scope":["6"]})", false, false},
      {R"({"access_token":"a","access_token":"b","token_type":"bearer","expires_in":3600})", false, false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":3600,"other":1,"other":2})", true, true},
      {R"({"access_token":"a","token_type":"bearer","expires_in":3600} x)", false, false},
      {"", false, false},
      {"null", false, false},
      {"<html>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = read_oauth_token_response(c.body);
    ASSERT_EQ(reply.has_value(), c.readable);
    if (reply) {
      EXPECT_EQ(is_complete_token_response(*reply), c.complete);
    }
  }
  // Fixes which array position feeds which field. The scope is kept as sent; comparing it with the
  // approved one is left to check_granted_scope.
  auto full = read_oauth_token_response(R"(["a","r","Bearer",3600,"4 6"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->expires_in, 3600);
  EXPECT_EQ(full->scope, "4 6");
  auto nulls = read_oauth_token_response(R"({"access_token":"a","refresh_token":null,"token_type":"x","expires_in":1})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->refresh_token);
  EXPECT_FALSE(nulls->scope);
}

// Feeds `chunks` as successive reads (each no larger than the reader allows) and returns the outcome.
CallbackHeadReader::Outcome read_head(CallbackHeadReader& reader, const std::vector<std::string>& chunks) {
  auto outcome = CallbackHeadReader::Outcome::Reading;
  for (const auto& chunk : chunks) {
    std::string_view rest = chunk;
    // The body runs once even for an empty chunk, so "" reaches the reader as a zero-length read.
    // The row that ends in "" depends on this: that read turns Reading into NotCallback.
    do {
      const std::size_t n = std::min(rest.size(), reader.next_read_size());
      // No room left while bytes remain means the head outgrew the reader. Without this return the
      // reader would be fed an empty piece, which means something else.
      if (n == 0 && !rest.empty()) return CallbackHeadReader::Outcome::NotCallback;
      outcome = reader.feed(rest.substr(0, n));
      rest.remove_prefix(n);
    } while (outcome == CallbackHeadReader::Outcome::Reading && !rest.empty());
    if (outcome != CallbackHeadReader::Outcome::Reading) return outcome;
  }
  return outcome;
}

TEST(LongbridgeSignInRules, OnlyAGetOfCallbackIsTheCallback) {
  using Outcome = CallbackHeadReader::Outcome;
  const std::string end = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::vector<std::string> chunks;
    Outcome outcome;
    std::string target;
  };
  // The method must be exactly GET and the path exactly /callback, with or without a query. The
  // HTTP version may be missing. A GET without a target is a Failure, while an empty request line
  // is merely NotCallback. A byte that is not UTF-8 is a Failure even behind the finished head,
  // because it arrived in the same read.
  const Case cases[] = {
      {{"GET /callback?code=c&state=s" + end}, Outcome::Callback, "/callback?code=c&state=s"},
      {{"GET /callback" + end}, Outcome::Callback, "/callback"},
      {{"GET /callback?" + end}, Outcome::Callback, "/callback?"},
      {{"GET /call", "back?code=1", end}, Outcome::Callback, "/callback?code=1"},
      {{"GET   /callback?x=1\tHTTP/1.1\r\n\r\n"}, Outcome::Callback, "/callback?x=1"},
      {{"GET /callback?x=1\r\n\r\n"}, Outcome::Callback, "/callback?x=1"},
      {{"GET /favicon.ico" + end}, Outcome::NotCallback, ""},
      {{"GET /callbackx" + end}, Outcome::NotCallback, ""},
      {{"GET /callback/" + end}, Outcome::NotCallback, ""},
      {{"POST /callback?code=c&state=s" + end}, Outcome::NotCallback, ""},
      {{"get /callback?code=c&state=s" + end}, Outcome::NotCallback, ""},
      {{"\r\n\r\n"}, Outcome::NotCallback, ""},
      {{"GET\r\n\r\n"}, Outcome::Failure, ""},
      {{"GET /callback?x=\xff" + end}, Outcome::Failure, ""},
      {{"GET /callback" + end + "\xff trailing bytes are part of the buffer"}, Outcome::Failure, ""},
      {{"GET /callback?code=c"}, Outcome::Reading, ""},
      {{"GET /callback?code=c", ""}, Outcome::NotCallback, ""},
      {{std::string(9000, 'a')}, Outcome::NotCallback, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks.front().substr(0, 40));
    // A reader keeps the bytes of earlier reads, so each row needs its own.
    CallbackHeadReader reader;
    EXPECT_EQ(read_head(reader, c.chunks), c.outcome);
    if (c.outcome == Outcome::Callback) {
      EXPECT_EQ(reader.target(), c.target);
    }
  }
}

TEST(LongbridgeSignInRules, TheHeadLimitCountsBytesNotReads) {
  using Outcome = CallbackHeadReader::Outcome;
  // A terminator that ends at byte 8192 is found, whatever follows.
  const std::string line = "GET /callback?state=s HTTP/1.1\r\n";
  // The line is 32 bytes, "X-Pad: " 7 and the terminator 4, which leaves 8149 bytes of padding for
  // a head of 8192.
  std::string head = line + "X-Pad: " + std::string(8192 - line.size() - 7 - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 8192u);
  CallbackHeadReader fits;
  EXPECT_EQ(read_head(fits, {head + "more bytes after the head"}), Outcome::Callback);
  EXPECT_EQ(fits.target(), "/callback?state=s");
  // One byte more and the head cannot be read.
  CallbackHeadReader too_long;
  // Taking off 3 instead of 4 gives 8150 bytes of padding and a head of 8193, so the terminator's
  // last byte lies beyond the limit.
  EXPECT_EQ(read_head(too_long, {line + "X-Pad: " + std::string(8192 - line.size() - 7 - 3, 'p') + "\r\n\r\n"}),
            Outcome::NotCallback);
  // Reads are never larger than 1024 bytes.
  CallbackHeadReader reader;
  EXPECT_EQ(reader.next_read_size(), 1024u);
}

// Content-Length has to follow the page text. It is 146 for the first page and 160 for the second,
// whose sentence is 85 bytes long instead of 71. A smaller number would cut the page short in the
// browser.
TEST(LongbridgeSignInRules, TheBrowsersTwoAnswersAreExact) {
  EXPECT_EQ(longbridge_callback_response(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 146\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\n\r\n<!doctype html><meta charset=\"utf-8\"><title>Kestrova Desktop</title><p>"
            "Longbridge authorization completed. You can return to Kestrova Desktop.</p>");
  EXPECT_EQ(longbridge_callback_response(false),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 160\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n<!doctype html><meta charset=\"utf-8\"><title>Kestrova "
            "Desktop</title><p>Longbridge authorization was not completed. Return to Kestrova Desktop and try again.</p>");
}

TEST(LongbridgeCallbackCheck, TheStateComesFirstThenTheErrorThenTheCode) {
  // A leading = marks an expected code, other text an expected error. Values are form-decoded, so
  // s%201 and s+1 both match the state "s 1". Of a repeated state the last one counts. An error
  // parameter refuses the callback even when it is empty, but only once the state matches.
  const std::pair<std::string, std::string> cases[] = {
      {"/callback?code=abc&state=s%201", "=abc"},
      {"/callback?state=s+1&code=a%2Bb", "=a+b"},
      {"/callback?state=other&state=s+1&code=c", "=c"},
      {"/callback?state=s+1&state=other&code=c", "Longbridge OAuth state mismatch"},
      {"/callback?", "Longbridge OAuth state mismatch"},
      {"/callback", "Longbridge OAuth state mismatch"},
      {"/callback?error=access_denied&code=c", "Longbridge OAuth state mismatch"},
      {"/callback?error=access_denied&code=c&state=s+1", "Longbridge OAuth authorization was not approved"},
      {"/callback?error=&state=s+1", "Longbridge OAuth authorization was not approved"},
      {"/callback?state=s+1", "Longbridge OAuth callback is missing a code"},
      {"/callback?state=s+1&code=", "Longbridge OAuth callback is missing a code"},
      {"/callback/x?state=s+1&code=c", "Longbridge OAuth callback path is invalid"},
      {"/callback?state=s+1&code=c\x01", "Longbridge OAuth callback is invalid"},
  };
  for (const auto& [target, expected] : cases) {
    auto code = check_longbridge_callback(target, "s 1");
    if (expected.starts_with('=')) {
      ASSERT_TRUE(code) << target << ": " << code.error();
      EXPECT_EQ(*code, expected.substr(1)) << target;
    } else {
      ASSERT_FALSE(code) << target;
      EXPECT_EQ(code.error(), expected) << target;
    }
  }
}

TEST(LongbridgeAuthorizeUrl, PairsFollowTheConfiguredQueryAndTheChallengeIsS256) {
  app::LongbridgeOAuthConfig config{"client 1", "6 10 11", "https://host.test/oauth2/authorize", "", ""};
  auto url = build_longbridge_authorize_url(config, "http://127.0.0.1:60355/callback", "st", "ch");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://host.test/oauth2/authorize?response_type=code&client_id=client+1&redirect_uri=http%3A%2F%2F127.0.0.1%"
            "3A60355%2Fcallback&state=st&code_challenge=ch&code_challenge_method=S256");
  // An endpoint that already has a query is continued with & instead of ?, and its fragment stays
  // last, behind the added pairs.
  config.authorizeUrl = "https://host.test/a?x=1#top";
  EXPECT_TRUE(build_longbridge_authorize_url(config, "r", "s", "c")->starts_with("https://host.test/a?x=1&response_type="));
  EXPECT_TRUE(build_longbridge_authorize_url(config, "r", "s", "c")->ends_with("S256#top"));
  for (const std::string bad : {"", "host.test/oauth2", "https://", "https:///x", "https://a b/"}) {
    config.authorizeUrl = bad;
    auto refused = build_longbridge_authorize_url(config, "r", "s", "c");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Longbridge authorization endpoint is invalid");
  }
  // RFC 7636's example verifier and challenge.
  EXPECT_EQ(pkce_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Unpadded base64url takes four characters for three bytes, rounded up: 16 bytes give 22, 32
  // give 43 and 64 give 86.
  EXPECT_EQ(random_base64url_token(16)->size(), 22u);
  EXPECT_EQ(random_base64url_token(32)->size(), 43u);
  EXPECT_EQ(random_base64url_token(64)->size(), 86u);
  EXPECT_NE(random_base64url_token(32), random_base64url_token(32));
}

}  // namespace
}  // namespace kestrova::longbridge
