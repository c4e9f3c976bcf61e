/*
 * Checks the text of the error types and how they collapse into the simpler form reported to
 * callers. A transport error kind is wrapped in a WsClientError or HttpClientError, which is
 * wrapped in turn in an OpenApiError; text() on the outside must give the innermost message. The
 * first three tests are tables of kinds and wordings, and the later ones follow
 * error_to_code_message, which keeps a server code, an HTTP status or an OAuth message and turns
 * the other tested errors into plain text. Wording is compared exactly, so changing a message
 * means changing its row here.
 */
#include "openapi/error.h"

#include <gtest/gtest.h>

namespace kestrova::openapi {
namespace {

// Builds the two layers around a websocket error kind, so a test can name just the innermost kind
// and still exercise the path through OpenApiError.
template <class Kind>
OpenApiError ws(Kind kind) {
  WsClientError error{std::move(kind)};
  return {std::move(error)};
}
// The same two-layer wrapping for HTTP error kinds. Kinds with equal names exist on both sides,
// such as RequestTimeout, so the choice of helper decides which one is meant.
template <class Kind>
OpenApiError http(Kind kind) {
  HttpClientError error{std::move(kind)};
  return {std::move(error)};
}

TEST(OpenApiErrorText, EveryKind) {
  // Protobuf context entries are printed in stored order ahead of the description. A JSON error
  // mentions line and column just when a position is present. The session rows show local time:
  // 1704441600 is 08:00 UTC, so an offset of -5 hours prints 03:00, and 8 hours plus 30 seconds
  // prints 16:00:30 with the seconds kept in the offset. The two wrapped client errors appear
  // without an added prefix.
  const std::vector<std::pair<OpenApiError, std::string>> cases = {
      {{ProtobufDecodeError{"invalid varint", {{"Inner", "a"}, {"Outer", "b"}}}},
       "failed to decode Protobuf message: Inner.a: Outer.b: invalid varint"},
      {{JsonDecodeError{"expected value", std::pair<std::size_t, std::size_t>{1, 5}}},
       "expected value at line 1 column 5"},
      {{JsonDecodeError{"EOF while parsing", std::nullopt}}, "EOF while parsing"},
      {OpenApiError::parse_field("timestamp", "timestamp was not in range"),
       "parse field: timestamp: timestamp was not in range"},
      {{openapi_error::UnknownCommand{200}}, "unknown command: 200"},
      {{openapi_error::InvalidSecuritySymbol{"AAPL"}}, "invalid security symbol: AAPL"},
      {{openapi_error::UnknownMarket{"X.ZZ"}}, "unknown market: X.ZZ"},
      {{openapi_error::UnknownTradeSession{"AAPL.US", *DateTime::from_unix_utc(1704441600)->to_offset(-5 * 3600)}},
       "unknown trade session: AAPL.US, time=2024-01-05 03:00:00 -05:00:00"},
      {{openapi_error::UnknownTradeSession{"700.HK", *DateTime::from_unix_utc(1704441600)->to_offset(8 * 3600 + 30)}},
       "unknown trade session: 700.HK, time=2024-01-05 16:00:30 +08:00:30"},
      {{openapi_error::OAuth{"no token available"}}, "oauth error: no token available"},
      {{openapi_error::ConversationStreamEnded{}}, "conversation stream ended before a final result was observed"},
      {ws(ws_error::ClientClosed{}), "Client is closed"},
      {http(http_error::RequestTimeout{}), "request timeout"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(WsClientErrorText, EveryKind) {
  // The close reason does not show up in the text, so a closed connection reads the same with or
  // without one. A response error prints its optional detail as None or Some(...), with the
  // message quoted and escaped: a quote gets a backslash, a backslash is doubled and a line feed
  // becomes a backslash and an n.
  const std::vector<std::pair<WsClientError::Kind, std::string>> cases = {
      {ws_error::WebSocket{"IO error: Connection reset by peer"}, "IO error: Connection reset by peer"},
      {ws_error::UnexpectedResponse{}, "unexpected response"},
      {ws_error::DecodeMessage{}, "decode message error"},
      {ws_error::ConnectTimeout{}, "connect timeout"},
      {ws_error::RequestTimeout{}, "request timeout"},
      {ws_error::ConnectionClosed{ws_error::CloseReason{1000, "bye"}}, "connection closed"},
      {ws_error::ConnectionClosed{}, "connection closed"},
      {ws_error::ClientClosed{}, "Client is closed"},
      {ws_error::ResponseError{7, std::nullopt}, "response error: 7: detail:None"},
      {ws_error::ResponseError{3, WsResponseErrorDetail{301600, "say \"no\"\\\n"}},
       R"(response error: 3: detail:Some(WsResponseErrorDetail { code: 301600, msg: "say \"no\"\\\n" }))"},
      {ws_error::Cancelled{}, "cancelled"},
      {ws_error::ParseUrl{"relative URL without a base"}, "relative URL without a base"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(WsClientError{kind}.text(), text);
}

TEST(HttpClientErrorText, EveryKind) {
  using namespace http_error;
  // Details differ in what they reveal: the OpenApi kind leaves its trace id out of the text,
  // while UnexpectedHttpResponse prints it along with the body. Numeric statuses are followed by
  // their reason phrase. A Transport error appends its cause after a colon and shows just the
  // description when there is none.
  const std::vector<std::pair<HttpClientError::Kind, std::string>> cases = {
      {InvalidRequestMethod{}, "invalid request method"},
      {InvalidApiKey{}, "invalid api key"},
      {InvalidAccessToken{}, "invalid access token"},
      {MissingEnvVar{"LONGBRIDGE_APP_KEY"}, "missing environment variable: LONGBRIDGE_APP_KEY"},
      {MissingResponseData{}, "unexpected response"},
      {RequestTimeout{}, "request timeout"},
      {DataCenterMismatch{"/v1/x", DataCenter::US, DataCenter::AP},
       "this API (/v1/x) is only available in the US data center and is not supported for your AP-region account"},
      {OpenApi{-401, "unauthorized", "trace-1"}, "openapi error: code=-401: unauthorized"},
      {DeserializeResponseBody{"missing field `code`"}, "deserialize response body error: missing field `code`"},
      {SerializeRequestBody{"x"}, "serialize request body error: x"},
      {SerializeQueryString{"y"}, "serialize query string error: y"},
      {BadStatus{429}, "status error: 429 Too Many Requests"},
      {UnexpectedHttpResponse{502, "t-9", "<html>"},
       "unexpected HTTP response: status=502 Bad Gateway, trace_id=t-9, body=<html>"},
      {Transport{"error sending request", std::string("connection refused"), std::nullopt},
       "error sending request: connection refused"},
      {Transport{"builder error", std::nullopt, std::nullopt}, "builder error"},
      {ConnectionLimitExceeded{10, 10}, "connections limitation is hit, limit = 10, online = 10"},
      {OAuth{"no refresh token available"}, "oauth error: no refresh token available"},
      {SseStream{"z"}, "sse stream error: z"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(HttpClientError{kind}.text(), text);
  // A status without a known reason phrase still yields text, with a placeholder after the number.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// A server code from an HTTP envelope or a websocket detail gives the "openapi error" form, a
// transport error with a status gives "http error", and a top-level OAuth error keeps its message.
// The remaining cases become "other error: " followed by their full original text.
TEST(ErrorToCodeMessage, Rules) {
  // The name serves just as a label in failure output, since several expected texts look alike.
  struct Case {
    const char* name;
    OpenApiError error;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"api envelope", http(http_error::OpenApi{401003, "token expired", "tr-1"}),
                   "openapi error: code=401003 message=token expired"});
  // Once a status is known, the description is dropped and the number alone is reported. The next
  // case has no status, so its description and cause are kept.
  cases.push_back({"status transport", http(http_error::Transport{"HTTP status server error (503 Service Unavailable)",
                                                                   std::nullopt, std::uint16_t{503}}),
                   "http error: status_code=503"});
  cases.push_back({"other transport", http(http_error::Transport{"error sending request", std::string("dns"), std::nullopt}),
                   "other error: error sending request: dns"});
  // An OAuth error raised inside the HTTP client counts as "other" and so carries two prefixes,
  // unlike the top-level OAuth error further down, which has one.
  cases.push_back({"http oauth kind", http(http_error::OAuth{"no token available"}),
                   "other error: oauth error: no token available"});
  cases.push_back({"http timeout", http(http_error::RequestTimeout{}), "other error: request timeout"});
  cases.push_back({"ws detail", ws(ws_error::ResponseError{5, WsResponseErrorDetail{301606, "limit"}}),
                   "openapi error: code=301606 message=limit"});
  // The 7 is the response status, not a server code. Without a detail there is no code to report,
  // so it stays inside the text.
  cases.push_back({"ws no detail", ws(ws_error::ResponseError{7, std::nullopt}),
                   "other error: response error: 7: detail:None"});
  cases.push_back({"ws closed", ws(ws_error::ClientClosed{}), "other error: Client is closed"});
  cases.push_back({"oauth", {openapi_error::OAuth{"CSRF token mismatch"}}, "oauth error: CSRF token mismatch"});
  cases.push_back({"stream ended", {openapi_error::ConversationStreamEnded{}},
                   "other error: conversation stream ended before a final result was observed"});
  cases.push_back({"decode", {ProtobufDecodeError{"invalid varint", {}}},
                   "other error: failed to decode Protobuf message: invalid varint"});
  cases.push_back({"parse field", OpenApiError::parse_field("start_at", "timestamp was not in range"),
                   "other error: parse field: start_at: timestamp was not in range"});
  // The cases are taken by non-const reference so the error can be moved out. The expected text
  // and the name are separate members and remain usable afterwards.
  for (auto& c : cases) EXPECT_EQ(error_to_code_message(std::move(c.error)).text(), c.text) << c.name;
}

// Looks at the fields behind the text. std::get throws if the variant holds another alternative,
// so these lines also check which kind was chosen.
TEST(ErrorToCodeMessage, CarriesCodesAndTraceId) {
  auto api = error_to_code_message(http(http_error::OpenApi{-7, "negative", "trace-xyz"}));
  const auto& a = std::get<reported_error::Api>(api.kind);
  EXPECT_EQ(a.code, -7);
  EXPECT_EQ(a.trace_id, "trace-xyz");
  // The trace id is available as a field but must stay out of the displayed message.
  EXPECT_EQ(api.text().find("trace-xyz"), std::string::npos);

  // An unsigned 64-bit server code is reinterpreted as signed.
  auto wsapi = error_to_code_message(ws(ws_error::ResponseError{1, WsResponseErrorDetail{0xFFFFFFFFFFFFFFFFull, "m"}}));
  const auto& w = std::get<reported_error::Api>(wsapi.kind);
  // With all 64 bits set, the signed reading is -1. The websocket detail supplies no trace id, so
  // that field is empty, not filled with a substitute.
  EXPECT_EQ(w.code, -1);
  EXPECT_TRUE(w.trace_id.empty());

  auto status = error_to_code_message(http(http_error::Transport{"status", std::nullopt, std::uint16_t{404}}));
  EXPECT_EQ(std::get<reported_error::HttpStatus>(status.kind).status, 404);
}

// Guards the bare wording through both wrapping layers, with no prefix and no surrounding space,
// so code that compares the whole string keeps working.
TEST(ErrorText, ClientClosedIsExact) {
  const auto text = ws(ws_error::ClientClosed{}).text();
  EXPECT_EQ(text, "Client is closed");
  EXPECT_NE(text.front(), ' ');
  EXPECT_NE(text.back(), ' ');
}

}  // namespace
}  // namespace kestrova::openapi
