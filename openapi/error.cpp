/*
 * Builds the display strings of the client's error types and reduces a quote-side error to its
 * reported form. Each error class holds a variant, and its text() visits that variant with one
 * lambda per alternative. Wrapped errors delegate downwards, so OpenApiError::text() can end in
 * the HTTP, WebSocket or decoder text. error_to_code_message first looks for cases that carry a
 * code, a status or an OAuth text, and falls back to the full text for the rest. There is no
 * shared state; the functions work only on the values they are given.
 */
#include "openapi/error.h"

#include <cstdio>
#include <type_traits>

namespace kestrova::openapi {
namespace {

// Merges several lambdas into one callable by inheriting from them and bringing every operator()
// into one overload set. std::visit then picks the lambda by the type of the active alternative.
// None of the visitors below has a catch-all lambda, so adding an alternative to a variant without
// adding its lambda stops the build instead of producing a wrong text.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the constructor arguments, which lets the visitors write
// Overloaded{...} although lambda types cannot be named.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The views point at string literals, so they stay valid for the whole run. Numbers without a
// case, such as 299 or 600, reach the default, so the result is never empty.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

// The number is kept even when it has no phrase: 404 gives "404 Not Found" and 299 gives "299
// <unknown status code>".
std::string http_status_text(std::uint16_t status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Pairs are written in stored order, with no reversal. With the path (A, b), (C, d) and the
// description "bad tag", the result is "failed to decode Protobuf message: A.b: C.d: bad tag". An
// empty path leaves just the prefix and the description.
std::string ProtobufDecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

std::string JsonDecodeError::text() const {
  if (!position) return description;
  return description + " at line " + std::to_string(position->first) + " column " + std::to_string(position->second);
}

// Anything other than US is shown as "AP". The view refers to a literal, so callers may keep it.
std::string_view data_center_name(DataCenter dc) { return dc == DataCenter::US ? "US" : "AP"; }

std::string HttpClientError::text() const {
  using namespace http_error;
  // The lambdas spell out std::string as return type because std::visit needs the same type from
  // every alternative; otherwise those returning a bare literal would yield const char* and the
  // call would not compile.
  return std::visit(
      Overloaded{
          [](const InvalidRequestMethod&) -> std::string { return "invalid request method"; },
          [](const InvalidApiKey&) -> std::string { return "invalid api key"; },
          [](const InvalidAccessToken&) -> std::string { return "invalid access token"; },
          [](const MissingEnvVar& e) -> std::string { return "missing environment variable: " + e.name; },
          [](const MissingResponseData&) -> std::string { return "unexpected response"; },
          [](const RequestTimeout&) -> std::string { return "request timeout"; },
          [](const DataCenterMismatch& e) -> std::string {
            // The required centre comes first, then the account's own. For a US-only path used by
            // an AP account it reads: this API (path) is only available in the US data center and
            // is not supported for your AP-region account.
            return "this API (" + e.path + ") is only available in the " + std::string(data_center_name(e.required)) +
                   " data center and is not supported for your " + std::string(data_center_name(e.account)) +
                   "-region account";
          },
          [](const OpenApi& e) -> std::string {
            // The trace id is not part of this text; it survives only through
            // error_to_code_message, which moves it into the reported Api value.
            return "openapi error: code=" + std::to_string(e.code) + ": " + e.message;
          },
          [](const DeserializeResponseBody& e) -> std::string { return "deserialize response body error: " + e.text; },
          [](const SerializeRequestBody& e) -> std::string { return "serialize request body error: " + e.text; },
          [](const SerializeQueryString& e) -> std::string { return "serialize query string error: " + e.text; },
          [](const BadStatus& e) -> std::string { return "status error: " + http_status_text(e.status); },
          [](const UnexpectedHttpResponse& e) -> std::string {
            // Unlike the OpenApi case, this text includes the trace id and the whole reply body,
            // so it can be long.
            return "unexpected HTTP response: status=" + http_status_text(e.status) + ", trace_id=" + e.trace_id +
                   ", body=" + e.body;
          },
          [](const Transport& e) -> std::string { return e.cause ? e.description + ": " + *e.cause : e.description; },
          [](const ConnectionLimitExceeded& e) -> std::string {
            return "connections limitation is hit, limit = " + std::to_string(e.limit) +
                   ", online = " + std::to_string(e.online);
          },
          [](const OAuth& e) -> std::string { return "oauth error: " + e.text; },
          [](const SseStream& e) -> std::string { return "sse stream error: " + e.text; },
      },
      kind);
}

std::string WsResponseErrorDetail::debug_text() const {
  // The message goes through debug_quote while the code is printed as a plain number. The result
  // is embedded in WsClientError::text() for failed replies.
  return "WsResponseErrorDetail { code: " + std::to_string(code) + ", msg: " + debug_quote(msg) + " }";
}

// Works like the HTTP version. The close reason stored in ConnectionClosed is not shown, so
// callers who need the close code must read it from the variant.
std::string WsClientError::text() const {
  using namespace ws_error;
  return std::visit(
      Overloaded{
          [](const WebSocket& e) -> std::string { return e.text; },
          [](const UnexpectedResponse&) -> std::string { return "unexpected response"; },
          [](const DecodeMessage&) -> std::string { return "decode message error"; },
          [](const ConnectTimeout&) -> std::string { return "connect timeout"; },
          [](const RequestTimeout&) -> std::string { return "request timeout"; },
          [](const ConnectionClosed&) -> std::string { return "connection closed"; },
          [](const ClientClosed&) -> std::string { return "Client is closed"; },
          [](const ResponseError& e) -> std::string {
            // std::to_string promotes the 8-bit status to an integer, so it prints as a number and
            // not as a character. Status 5 without a detail gives "response error: 5:
            // detail:None"; with one, the detail's debug text stands inside "Some(...)".
            return "response error: " + std::to_string(e.status) +
                   ": detail:" + (e.detail ? "Some(" + e.detail->debug_text() + ")" : std::string("None"));
          },
          [](const Cancelled&) -> std::string { return "cancelled"; },
          [](const ParseUrl& e) -> std::string { return e.text; },
      },
      kind);
}

// The using-directive is kept inside each text() because the error namespaces reuse names: OAuth
// exists in three of them and RequestTimeout in two. Opening them all at file scope would make
// those names ambiguous.
std::string OpenApiError::text() const {
  using namespace openapi_error;
  return std::visit(
      Overloaded{
          [](const ProtobufDecodeError& e) -> std::string { return e.text(); },
          [](const JsonDecodeError& e) -> std::string { return e.text(); },
          [](const ParseField& e) -> std::string { return "parse field: " + e.name + ": " + e.error; },
          [](const UnknownCommand& e) -> std::string { return "unknown command: " + std::to_string(e.code); },
          [](const InvalidSecuritySymbol& e) -> std::string { return "invalid security symbol: " + e.symbol; },
          [](const UnknownMarket& e) -> std::string { return "unknown market: " + e.symbol; },
          [](const UnknownTradeSession& e) -> std::string {
            return "unknown trade session: " + e.symbol + ", time=" + e.time.to_string();
          },
          [](const HttpClientError& e) -> std::string { return e.text(); },
          [](const WsClientError& e) -> std::string { return e.text(); },
          [](const OAuth& e) -> std::string { return "oauth error: " + e.text; },
          [](const ConversationStreamEnded&) -> std::string {
            return "conversation stream ended before a final result was observed";
          },
      },
      kind);
}

// The Api text differs from the HTTP client's text for the same failure: here it is "code=7
// message=x", there "code=7: x". The trace id is left out here too.
std::string ReportedError::text() const {
  using namespace reported_error;
  return std::visit(Overloaded{
                        [](const HttpStatus& e) -> std::string {
                          return "http error: status_code=" + std::to_string(e.status);
                        },
                        [](const Api& e) -> std::string {
                          return "openapi error: code=" + std::to_string(e.code) + " message=" + e.message;
                        },
                        [](const Other& e) -> std::string { return "other error: " + e.text; },
                        [](const OAuth& e) -> std::string { return "oauth error: " + e.text; },
                    },
                    kind);
}

// Takes the error by value so that its strings can be moved into the result. Strings are moved
// only in branches that return at once, so error is still whole when the last line asks for its
// text.
ReportedError error_to_code_message(OpenApiError error) {
  if (auto* http = std::get_if<HttpClientError>(&error.kind)) {
    // The 32-bit code is widened to 64 bits so that HTTP and WebSocket codes share one type in
    // Api.
    if (auto* api = std::get_if<http_error::OpenApi>(&http->kind))
      return {reported_error::Api{static_cast<std::int64_t>(api->code), std::move(api->message),
                                  std::move(api->trace_id)}};
    // A transport failure with a status is reduced to that number and loses its description.
    // Without a status it keeps its text, "description: cause" or only the description.
    if (auto* transport = std::get_if<http_error::Transport>(&http->kind)) {
      if (transport->status) return {reported_error::HttpStatus{*transport->status}};
      return {reported_error::Other{http->text()}};
    }
  }
  // Only a failed reply with a decoded detail has a code to report. One without a detail falls
  // through to the last line and becomes Other. The detail has no trace id, so that field is left
  // empty.
  if (auto* ws = std::get_if<WsClientError>(&error.kind)) {
    if (auto* response = std::get_if<ws_error::ResponseError>(&ws->kind); response && response->detail)
      return {reported_error::Api{static_cast<std::int64_t>(response->detail->code), std::move(response->detail->msg),
                                  std::string()}};
  }
  // Matches only the quote side's own OAuth error and moves the bare text, since
  // ReportedError::text() adds the "oauth error: " prefix. An OAuth error wrapped in
  // HttpClientError is not matched here and ends up as Other, with the prefix already in its text.
  if (auto* oauth = std::get_if<openapi_error::OAuth>(&error.kind)) return {reported_error::OAuth{std::move(oauth->text)}};
  // Also covers HTTP kinds that hold a status but are not Transport: BadStatus with 502 becomes
  // Other with "status error: 502 Bad Gateway", not HttpStatus.
  return {reported_error::Other{error.text()}};
}

}  // namespace kestrova::openapi
