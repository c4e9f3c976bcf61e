// The HTTP side's pure rules: configuration, region and data-centre decisions, reply records with
// their exact error texts, the request signature, the token record and the token endpoint's replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openapi/config.h"
#include "openapi/data_center.h"
#include "openapi/oauth.h"
#include "openapi/region.h"
#include "openapi/reply.h"
#include "openapi/signature.h"

namespace kestrova::openapi {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Each row holds one complete environment and every setting read from it, so a row also shows that
// a variable leaves the other settings at their defaults.
TEST(Config, EnvironmentTable) {
  struct Case {
    Env env;
    Language language;
    bool print_packages;
    bool papertrading;
    // Empty means that the variable is unset. Once set, nothing but the exact text "true" turns it
    // on: "TRUE" below gives false, not empty.
    std::optional<bool> overnight;
    // Empty again means unset, whereas an unknown text such as "Confirmed" with a capital letter
    // gives Realtime.
    std::optional<PushCandlestickMode> mode;
    // An empty string is a value here: the first prefix is set to "", so the address under the
    // second prefix is not consulted.
    std::optional<std::string> http_url;
  };
  // The first prefix wins whenever it holds a readable value, even an empty or unknown one.
  // Language names are compared exactly, so "zh-cn" falls back to English. Printing packages is on
  // by default, and any of "false", "1" or "" turns it off.
  const std::vector<Case> cases = {
      {{}, Language::EN, true, false, std::nullopt, std::nullopt, std::nullopt},
      {{{"LONGBRIDGE_LANGUAGE", "zh-HK"}, {"DARIVUDI_LANGUAGE", "zh-CN"}}, Language::ZH_HK, true, false, {}, {}, {}},
      {{{"DARIVUDI_LANGUAGE", "zh-CN"}}, Language::ZH_CN, true, false, {}, {}, {}},
      {{{"LONGBRIDGE_LANGUAGE", "zh-cn"}}, Language::EN, true, false, {}, {}, {}},
      {{{"LONGBRIDGE_HTTP_URL", ""}, {"DARIVUDI_HTTP_URL", "https://x"}}, Language::EN, true, false, {}, {}, ""},
      {{{"DARIVUDI_ENABLE_OVERNIGHT", "TRUE"}}, Language::EN, true, false, false, {}, {}},
      {{{"LONGBRIDGE_ENABLE_OVERNIGHT", "true"}}, Language::EN, true, false, true, {}, {}},
      {{{"LONGBRIDGE_PRINT_QUOTE_PACKAGES", "false"}}, Language::EN, false, false, {}, {}, {}},
      {{{"LONGBRIDGE_PRINT_QUOTE_PACKAGES", "1"}}, Language::EN, false, false, {}, {}, {}},
      {{{"LONGBRIDGE_PRINT_QUOTE_PACKAGES", ""}}, Language::EN, false, false, {}, {}, {}},
      {{{"LONGBRIDGE_PUSH_CANDLESTICK_MODE", "Confirmed"}}, Language::EN, true, false, {}, PushCandlestickMode::Realtime, {}},
      {{{"LONGBRIDGE_PUSH_CANDLESTICK_MODE", "confirmed"}}, Language::EN, true, false, {}, PushCandlestickMode::Confirmed, {}},
      {{{"LONGBRIDGE_PAPERTRADING", "true"}}, Language::EN, true, true, {}, {}, {}},
      // A value that is not valid UTF-8 counts as unset: the second prefix applies.
      {{{"LONGBRIDGE_LANGUAGE", "\xff"}, {"DARIVUDI_LANGUAGE", "zh-HK"}}, Language::ZH_HK, true, false, {}, {}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The reader gets a map instead of the process environment, so the rows cannot influence each
    // other. The row number after each check tells which one failed.
    auto e = read_config_env(MapEnvironment(c.env));
    EXPECT_EQ(e.language, c.language) << i;
    EXPECT_EQ(e.enable_print_quote_packages, c.print_packages) << i;
    EXPECT_EQ(e.papertrading, c.papertrading) << i;
    EXPECT_EQ(e.enable_overnight, c.overnight) << i;
    EXPECT_EQ(e.push_candlestick_mode, c.mode) << i;
    EXPECT_EQ(e.http_url, c.http_url) << i;
  }
  EXPECT_EQ(language_header_text(Language::ZH_CN), "zh-CN");
  EXPECT_EQ(language_header_text(Language::EN), "en");
  EXPECT_EQ(language_header_text(Language::ZH_HK), "zh-HK");
}

// With OAuth an override must use https or wss. One that does not is dropped as if it were unset,
// without an error.
TEST(Config, OAuthModeRefusesUnencryptedOverrides) {
  OAuthHandle handle("client", 0, nullptr);
  MapEnvironment env({{"LONGBRIDGE_HTTP_URL", "http://plain.example"},
                      {"LONGBRIDGE_QUOTE_WS_URL", "ws://plain.example/v2"},
                      {"LONGBRIDGE_LOG_PATH", "/tmp/logs"}});
  auto config = config_from_oauth(handle, env);
  EXPECT_FALSE(config.http_url);
  EXPECT_FALSE(config.quote_ws_url);
  // Refusal works setting by setting: the log path from the same environment is still taken.
  EXPECT_EQ(config.log_path, "/tmp/logs");
  EXPECT_TRUE(config.extra_headers.empty());
  // The second variable uses the other prefix, which shows that either prefix may supply an
  // encrypted address.
  MapEnvironment secure({{"LONGBRIDGE_HTTP_URL", "https://127.0.0.1:4443"}, {"DARIVUDI_QUOTE_WS_URL", "wss://q/v2"}});
  auto ok = config_from_oauth(handle, secure);
  EXPECT_EQ(ok.http_url, "https://127.0.0.1:4443");
  EXPECT_EQ(ok.quote_ws_url, "wss://q/v2");
  // Key mode takes the address as it is.
  EXPECT_EQ(http_config_from_credentials("k", "s", "t", env).http_url, "http://plain.example");
}

TEST(Config, EnvFileSyntaxStopsAtTheFirstMalformedLine) {
  // The comment and the blank line are skipped, and "export" and the quotes are stripped. "broken
  // line" has no equals sign and ends the reading there, so the valid line after it is lost while
  // the two entries before it are kept: size 2.
  auto entries = parse_env_file("# comment\nLONGBRIDGE_A=1\n\nexport LONGBRIDGE_B=\"two words\"\nbroken line\nLONGBRIDGE_C=3\n");
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("LONGBRIDGE_A"), "1");
  EXPECT_EQ(entries.at("LONGBRIDGE_B"), "two words");
  // The environment wins over the file; the file fills in what the environment lacks.
  auto env = layered_environment(std::make_shared<MapEnvironment>(Env{{"LONGBRIDGE_A", "env"}}), entries);
  EXPECT_EQ(read_prefixed_env_var(*env, "A"), "env");
  EXPECT_EQ(read_prefixed_env_var(*env, "B"), "two words");
  // The entry behind the malformed line is in neither layer, so the lookup comes back empty.
  EXPECT_FALSE(read_prefixed_env_var(*env, "C"));
}

TEST(Region, ValueTable) {
  struct Case {
    Env env;
    // Empty means that the environment leaves the question open, which is the case in which
    // `detect_region_is_china` has to probe.
    std::optional<bool> decided;
  };
  // The value must be "cn" in any letter case and nothing more: " cn" with a blank and "china"
  // both decide false. A readable value under the first prefix settles the matter, even an empty
  // one, so the "cn" under the second prefix does not count. The invalid byte in the seventh row
  // is passed over, and there the second prefix decides.
  const std::vector<Case> cases = {
      {{{"LONGBRIDGE_REGION", "CN"}}, true},
      {{{"LONGBRIDGE_REGION", "cN"}}, true},
      {{{"LONGBRIDGE_REGION", "china"}, {"DARIVUDI_REGION", "cn"}}, false},
      {{{"LONGBRIDGE_REGION", " cn"}}, false},
      {{{"LONGBRIDGE_REGION", ""}, {"DARIVUDI_REGION", "cn"}}, false},
      {{{"DARIVUDI_REGION", "cN"}}, true},
      {{{"LONGBRIDGE_REGION", "\xff"}, {"DARIVUDI_REGION", "Cn"}}, true},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(region_from_environment(MapEnvironment(cases[i].env)), cases[i].decided) << i;
  }
}

// One leading "Bearer " is removed, and the rest must begin with "us_". "Bearer Bearer us_x" still
// starts with "Bearer" after that one removal and is not US. Both parts are matched with their
// letter case, and "Bearerus_x" lacks the blank that makes it a prefix.
TEST(DataCenter, CredentialTable) {
  struct Case {
    std::string text;
    bool us;
  };
  for (const auto& c : std::vector<Case>{{"Bearer us_abc", true},
                                         {"bearer us_abc", false},
                                         {"us_", true},
                                         {"US_abc", false},
                                         {"Bearer Bearer us_x", false},
                                         {"Bearer ", false},
                                         {"us", false},
                                         {"Bearerus_x", false},
                                         {"", false}}) {
    EXPECT_EQ(credential_is_us(c.text), c.us) << c.text;
  }
  // Without credentials the answer is the default, "ap".
  EXPECT_FALSE(any_credential_is_us({}));
  // A match at any position is enough; here only the last of three credentials has the mark.
  EXPECT_TRUE(any_credential_is_us({"key", "", "us_secret"}));
  EXPECT_EQ(data_center_header(true), "us");
  EXPECT_EQ(data_center_header(false), "ap");
}

TEST(Signature, Vectors) {
  struct Case {
    // Method, path, query without its question mark, and body. A missing body and an empty one are
    // different inputs and give different signatures.
    SignedRequestView request;
    std::string key, secret;
    std::optional<std::string> token;
    std::uint64_t timestamp;
    // Empty means that the request goes out unsigned, which is the expected outcome and not an
    // error.
    std::optional<std::string> expected;
  };
  // The list of signed headers when a token is given. Without a token "authorization" drops out of
  // it, so that row spells out its own text.
  const std::string sig = "HMAC-SHA256 SignedHeaders=authorization;x-api-key;x-timestamp, Signature=";
  // The last three rows must stay unsigned: two have a token that starts with "Bearer " including
  // the blank, even with nothing after it, and one has an empty secret. The timestamps are fixed
  // because they enter the signature.
  const std::vector<Case> cases = {
      {{"GET", "/v1/socket/token", "", std::nullopt}, "app-key", "app-secret", "tok", 1700000000,
       sig + "1495c100aeade9cf8cfb99128c11dd9888b5fa855864fd892824520b489ee1ad"},
      // An empty body is a body; a token starting with "Bearer" without the blank is signed.
      {{"POST", "/v1/trade/order", "a=1&b=%20x", ""}, "app-key", "app-secret", "Bearertok", 1700000001,
       sig + "794dd76864ba55ad12028168e72d940647cb02fdbecddec6138f5715ad036ccf"},
      // A secret longer than 64 bytes is hashed first (RFC 2104); an empty token takes the three-line form.
      {{"POST", "/v1/x", "", "{\"k\":1}"}, "app-key", std::string(100, 's'), "", 42,
       sig + "69c34afe80c4fb74f68b06f7629e26fd52574e4cff47528cf17549caf4f3d26c"},
      {{"PURGE", "/p", "q=1", std::nullopt}, "k", "s", std::nullopt, 7,
       "HMAC-SHA256 SignedHeaders=x-api-key;x-timestamp, Signature=3b11ef34ff6207902edde1db0c7bd4351bf9b333fb09506a7bdb915039c098ee"},
      {{"GET", "/", "", std::nullopt}, "k", "s", "Bearer ", 1, std::nullopt},
      {{"GET", "/", "", std::nullopt}, "k", "s", "Bearer abc", 1, std::nullopt},
      {{"GET", "/", "", std::nullopt}, "k", "", "tok", 1, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(sign_request(c.request, c.key, c.secret, c.token, c.timestamp), c.expected) << i;
  }
  // The parts are joined by bars: method, path, query, header lines, header names and body digest.
  // The empty query leaves two bars side by side, every header line ends with a line break, and
  // the missing body leaves nothing after the last bar.
  EXPECT_EQ(canonical_request({"GET", "/v1/socket/token", "", std::nullopt}, "k", std::string("t"), 5),
            "GET|/v1/socket/token||authorization:t\nx-api-key:k\nx-timestamp:5\n|authorization;x-api-key;x-timestamp|");
  // An empty body does add a digest, in contrast to the missing body above.
  EXPECT_TRUE(canonical_request({"GET", "/", "", ""}, "k", std::nullopt, 5).ends_with("|da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

// Turns either outcome into text, so a table row can hold a whole record or an error message in
// the same column.
std::string envelope_result(std::string_view body) {
  auto r = read_openapi_response(body);
  return r ? describe(*r) : r.error().text();
}

TEST(Replies, EnvelopeTable) {
  struct Case {
    std::string body, expected;
  };
  // `data` is kept as the raw text of its value, so "[1, 2]" keeps its inner blank but not the one
  // before it. An absent `data` and a null both read as None, and unknown fields are skipped. The
  // code must fit 32 bits: -2147483648 passes and 2147483648 is refused as a value, while 1.0 is
  // refused as a type. Column 9 is where the number starts, right after the eight characters
  // {"code":.
  const std::vector<Case> cases = {
      {R"({"code":0,"message":"ok","data":{"otp":"x"}})", R"(OpenApiResponse { code: 0, message: "ok", data: Some("{\"otp\":\"x\"}") })"},
      {R"({"code":0,"message":"ok","data": [1, 2] })", R"(OpenApiResponse { code: 0, message: "ok", data: Some("[1, 2]") })"},
      {R"({"code":0,"message":"ok"})", R"(OpenApiResponse { code: 0, message: "ok", data: None })"},
      {R"({"code":0,"message":"ok","data":null})", R"(OpenApiResponse { code: 0, message: "ok", data: None })"},
      {R"({"code":-2147483648,"message":"","extra":{"a":[]}})", R"(OpenApiResponse { code: -2147483648, message: "", data: None })"},
      {"{\"code\":0,\"message\":\"ok\"}  \n\r\t ", R"(OpenApiResponse { code: 0, message: "ok", data: None })"},
      {R"({"code":2147483648,"message":""})", "invalid value: integer `2147483648`, expected i32 at line 1 column 9"},
      {R"({"code":1.0,"message":""})", "invalid type: floating point `1.0`, expected i32 at line 1 column 9"},
      {R"({"code":1e2,"message":""})", "invalid type: floating point `1e2`, expected i32 at line 1 column 9"},
      {R"({"code":"0","message":""})", R"(invalid type: string "0", expected i32 at line 1 column 9)"},
      {R"({"message":""})", "missing field `code` at line 1 column 14"},
      {"{}", "missing field `code` at line 1 column 2"},
      {R"({"code":0,"code":1,"message":""})", "duplicate field `code` at line 1 column 18"},
      {"{\"code\":0,\"message\":\"\"}\n{}", "trailing characters at line 2 column 1"},
      {R"({"code":0,"message":"","data":{"a":1)", "EOF while parsing a value at line 1 column 36"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"code":0,"message":"","x":tru})", "expected ident at line 1 column 28"},
      {R"({"code":0,"message":"a\qb"})", "invalid escape at line 1 column 25"},
  };
  // Error texts are compared whole, position included, so a change in where the reader stops fails
  // here even if the wording stays the same.
  for (const auto& c : cases) EXPECT_EQ(envelope_result(c.body), c.expected) << c.body;
}

TEST(Replies, NestingDeeperThan128IsRefused) {
  // Puts that many arrays inside each other: a depth of 2 makes the `data` value [[]].
  auto nested = [](int depth) {
    return R"({"code":0,"message":"","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_openapi_response(nested(127)));  // the envelope itself is the first level
  // 128 arrays and the envelope around them make 129 levels, one more than allowed.
  auto deep = read_openapi_response(nested(128));
  ASSERT_FALSE(deep);
  // Compares the bare description, since the full text would also carry the position.
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
  // Deep nesting of a huge input does not exhaust the stack.
  EXPECT_FALSE(read_openapi_response(nested(100000)));
}

TEST(Replies, OtpTable) {
  struct Case {
    std::string data, expected;
  };
  // A missing field is reported at the closing brace, here column 24. Text after the object is
  // refused at its first character that is not a blank, the x in column 37.
  const std::vector<Case> cases = {
      {R"({"otp":"abc","limit":10,"online":9})", R"(OtpResponse { otp: "abc", limit: 10, online: 9 })"},
      {R"({"otp":"abc","limit":10})", "missing field `online` at line 1 column 24"},
      {R"({"otp":"abc","limit":10,"online":9} x)", "trailing characters at line 1 column 37"},
      {R"({"otp":1,"limit":10,"online":9})", "invalid type: integer `1`, expected a string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = read_otp_response(c.data);
    EXPECT_EQ(r ? describe(*r) : r.error().text(), c.expected) << c.data;
  }
}

TEST(Replies, TokenReplyTable) {
  struct Case {
    std::string body, expected;
  };
  // The token type is compared without regard to letter case, and an unknown one is kept in lower
  // case, so "DPoP" becomes "dpop". The scope is split at every single blank: "a  b" yields an
  // empty middle part, and "" yields one empty part instead of None. The largest 64-bit lifetime
  // passes and one more is refused. Unlike the envelope and the password reply, text after the
  // object is tolerated.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","token_type":"BeArEr","expires_in":3600,"refresh_token":"r","scope":"6 10 11"})",
       R"(OAuthTokenReply { access_token: "a", token_type: Bearer, expires_in: Some(3600), refresh_token: Some("r"), scope: Some(["6", "10", "11"]) })"},
      {R"({"access_token":"a","token_type":"MAC","expires_in":null,"x":{"y":[1]}})",
       R"(OAuthTokenReply { access_token: "a", token_type: Mac, expires_in: None, refresh_token: None, scope: None })"},
      {R"({"access_token":"a","token_type":"DPoP","scope":"a  b"})",
       R"(OAuthTokenReply { access_token: "a", token_type: Extension("dpop"), expires_in: None, refresh_token: None, scope: Some(["a", "", "b"]) })"},
      {R"({"access_token":"a","token_type":"bearer","scope":""})",
       R"(OAuthTokenReply { access_token: "a", token_type: Bearer, expires_in: None, refresh_token: None, scope: Some([""]) })"},
      {R"({"access_token":"a","token_type":"bearer","expires_in":18446744073709551615} trailing)",
       R"(OAuthTokenReply { access_token: "a", token_type: Bearer, expires_in: Some(18446744073709551615), refresh_token: None, scope: None })"},
      {R"({"access_token":"a","token_type":"bearer","expires_in":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 56 [expires_in]"},
      {R"({"access_token":"a","token_type":"bearer","expires_in":3600.5})", "invalid type: floating point `3600.5`, expected u64 at line 1 column 56 [expires_in]"},
      {R"({"access_token":"a","token_type":"bearer","expires_in":18446744073709551616})", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 56 [expires_in]"},
      {R"({"token_type":"bearer"})", "missing field `access_token` at line 1 column 23 []"},
  };
  for (const auto& c : cases) {
    auto r = read_oauth_token_reply(c.body);
    std::string got;
    if (r) {
      got = describe(*r);
    } else {
      // Appends the path to the failing field in brackets. It is "[expires_in]" for a bad value,
      // and "[]" for a missing field, which is an error of the object as a whole.
      got = r.error().error.text() + " [";
      for (const auto& k : r.error().path) got += k;
      got += "]";
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

TEST(Replies, ErrorReplyTable) {
  struct Case {
    std::string body, expected;
  };
  // Error codes are matched with their letter case, unlike token types: "INVALID_GRANT" is kept as
  // an extension and not taken for the known code. A null field reads the same as an absent one.
  const std::vector<Case> cases = {
      {R"({"error":"invalid_grant","error_description":"expired"})",
       R"(OAuthErrorReply { error: InvalidGrant, error_description: Some("expired"), error_uri: None })"},
      {R"({"error":"INVALID_GRANT","error_uri":null})", R"(OAuthErrorReply { error: Extension("INVALID_GRANT"), error_description: None, error_uri: None })"},
      {R"({"error":"unsupported_grant_type","other":1})", R"(OAuthErrorReply { error: UnsupportedGrantType, error_description: None, error_uri: None })"},
      {R"({"error_description":"x"})", "missing field `error` at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = read_oauth_error_reply(c.body);
    EXPECT_EQ(r ? describe(*r) : r.error().error.text(), c.expected) << c.body;
  }
}

TEST(TokenEndpoint, ReplyJudgementTable) {
  struct Case {
    std::uint16_t status;
    // Empty means that the reply has no such header, which is accepted as if it were JSON.
    std::optional<std::string> content_type;
    std::string body;
    std::string expected;  // "ok" or the failure text
  };
  // Complete enough to be accepted, so the rows that use it and still fail do so because of the
  // status or the content type.
  const std::string good = R"({"access_token":"a","token_type":"bearer"})";
  // Status 200 is the only one here that leads to a token. A 201 carrying a perfectly good token
  // fails to parse, and a 302 with no body gets the text for an empty error reply. The content
  // type is compared without regard to letter case, and its charset parameter is ignored.
  const std::vector<Case> cases = {
      {200, "application/json", good, "ok"},
      {200, "APPLICATION/JSON; charset=UTF-8", good, "ok"},
      {200, std::nullopt, good, "ok"},
      {200, "text/html", good, "Other error: Unexpected response Content-Type: \"text/html\", should be `application/json`"},
      {200, "application/json", "", "Other error: Server returned empty response body"},
      {400, "application/json", "", "Other error: Server returned empty error response"},
      {302, std::nullopt, "", "Other error: Server returned empty error response"},
      {400, "application/json", R"({"error":"invalid_grant"})", "Server returned error response"},
      {201, "application/json", good, "Failed to parse server response"},
      {200, "application/json", "{", "Failed to parse server response"},
  };
  for (const auto& c : cases) {
    HttpResponse response{c.status, {}, c.body};
    // The header is added only when the row has one, so the missing-header case is really tested
    // and not replaced by an empty value.
    if (c.content_type) response.headers.push_back({"Content-Type", *c.content_type});
    auto r = read_token_endpoint_reply(response);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected) << c.status << " " << c.body;
  }
}

TEST(TokenEndpoint, RequestsAndTokens) {
  // The client id contains a blank on purpose, to show how the form bodies below encode it.
  OAuthEndpoints endpoints{"client id", "https://h/oauth2/authorize", "https://h/oauth2/token", "http://localhost:60355/callback"};
  auto refresh = request_token_refresh(endpoints, "r+/=");
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.url, "https://h/oauth2/token");
  // Form encoding turns the blank in the client id into "+", so a real plus sign in the refresh
  // token has to become %2B or the server would read it as a blank.
  EXPECT_EQ(*refresh.body, "grant_type=refresh_token&refresh_token=r%2B%2F%3D&client_id=client+id");
  ASSERT_EQ(refresh.headers.size(), 2u);
  EXPECT_EQ(refresh.headers[0].name, "accept");
  EXPECT_EQ(refresh.headers[1].value, "application/x-www-form-urlencoded");
  // The tilde becomes %7E, as form encoding demands, although it could stand unescaped in a URL.
  auto code = exchange_authorization_code(endpoints, "c~d", std::string("verifier"));
  EXPECT_EQ(*code.body,
            "grant_type=authorization_code&code=c%7Ed&code_verifier=verifier&client_id=client+id&redirect_uri=http%3A%2F%2Flocalhost%3A60355%2Fcallback");

  OAuthTokenReply reply{"a", token_type::Bearer{}, std::nullopt, std::nullopt, std::nullopt};
  // A reply without a lifetime is given one hour: 1000 + 3600 = 4600.
  EXPECT_EQ(oauth_token_from_response("c", reply, 1000), (OAuthToken{"c", "a", std::nullopt, 4600}));
  // Adding 1000 to this lifetime would wrap round to 989 and make the token look long expired. The
  // sum stops at the largest value instead.
  reply.expires_in = std::numeric_limits<std::uint64_t>::max() - 10;
  reply.refresh_token = "r";
  EXPECT_EQ(oauth_token_from_response("c", reply, 1000).expires_at, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kestrova::openapi
