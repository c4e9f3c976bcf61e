// Errors of the broker's OpenAPI client: the HTTP client's and the quote WebSocket client's errors, the
// one error value of the quote side (`OpenApiError`) and its flat code-and-message form (`ReportedError`).
// Every kind has one display text; displaying or converting an error never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug_text.h"
#include "openapi/date_time.h"

namespace kestrova::openapi {

// "502 Bad Gateway": the status number and its standard reason phrase ("<unknown status code>" when
// the number has none).
std::string http_status_text(std::uint16_t status);

using base::debug_quote;

// A body that is not the expected protocol-buffer message. The path lists (message, field) pairs, the
// innermost first.
struct ProtobufDecodeError {
  std::string description;
  std::vector<std::pair<std::string, std::string>> path;
  // "failed to decode Protobuf message: " + "Message.field: " for each pair + the description.
  std::string text() const;
  friend bool operator==(const ProtobufDecodeError&, const ProtobufDecodeError&) = default;
};

// The JSON reader's error; the position is (line, column) when the reader recorded one.
struct JsonDecodeError {
  std::string description;
  std::optional<std::pair<std::size_t, std::size_t>> position;
  std::string text() const;
};

enum class DataCenter { AP, US };
std::string_view data_center_name(DataCenter dc);

namespace http_error {
struct InvalidRequestMethod {};
struct InvalidApiKey {};
struct InvalidAccessToken {};
struct MissingEnvVar { std::string name; };
struct MissingResponseData {};
struct RequestTimeout {};
struct DataCenterMismatch { std::string path; DataCenter required; DataCenter account; };
struct OpenApi { std::int32_t code = 0; std::string message; std::string trace_id; };
struct DeserializeResponseBody { std::string text; };
struct SerializeRequestBody { std::string text; };
struct SerializeQueryString { std::string text; };
struct BadStatus { std::uint16_t status = 0; };
struct UnexpectedHttpResponse { std::uint16_t status = 0; std::string trace_id; std::string body; };
// A failure of the HTTP library: its description, the description of the underlying cause when it has
// one, and the status when the failure is the library's report of an unsuccessful HTTP status.
struct Transport {
  std::string description;
  std::optional<std::string> cause;
  std::optional<std::uint16_t> status;
};
struct ConnectionLimitExceeded { std::int32_t limit = 0; std::int32_t online = 0; };
struct OAuth { std::string text; };
struct SseStream { std::string text; };
}  // namespace http_error

struct HttpClientError {
  using Kind = std::variant<http_error::InvalidRequestMethod, http_error::InvalidApiKey, http_error::InvalidAccessToken,
                            http_error::MissingEnvVar, http_error::MissingResponseData, http_error::RequestTimeout,
                            http_error::DataCenterMismatch, http_error::OpenApi, http_error::DeserializeResponseBody,
                            http_error::SerializeRequestBody, http_error::SerializeQueryString, http_error::BadStatus,
                            http_error::UnexpectedHttpResponse, http_error::Transport,
                            http_error::ConnectionLimitExceeded, http_error::OAuth, http_error::SseStream>;
  Kind kind;
  std::string text() const;
};

// The body of a failed quote reply, decoded from the protocol's `Error` message.
struct WsResponseErrorDetail {
  std::uint64_t code = 0;
  std::string msg;
  // "WsResponseErrorDetail { code: 3, msg: \"text\" }"
  std::string debug_text() const;
  friend bool operator==(const WsResponseErrorDetail&, const WsResponseErrorDetail&) = default;
};

namespace ws_error {
struct WebSocket { std::string text; };  // the WebSocket library's own text
struct UnexpectedResponse {};
struct DecodeMessage {};
struct ConnectTimeout {};
struct RequestTimeout {};
struct CloseReason { std::uint16_t code = 0; std::string reason; };
struct ConnectionClosed { std::optional<CloseReason> reason; };
struct ClientClosed {};
struct ResponseError { std::uint8_t status = 0; std::optional<WsResponseErrorDetail> detail; };
struct Cancelled {};
struct ParseUrl { std::string text; };  // the URL parser's own text
}  // namespace ws_error

struct WsClientError {
  using Kind = std::variant<ws_error::WebSocket, ws_error::UnexpectedResponse, ws_error::DecodeMessage,
                            ws_error::ConnectTimeout, ws_error::RequestTimeout, ws_error::ConnectionClosed,
                            ws_error::ClientClosed, ws_error::ResponseError, ws_error::Cancelled, ws_error::ParseUrl>;
  Kind kind;
  std::string text() const;
};

namespace openapi_error {
struct ParseField { std::string name; std::string error; };
struct UnknownCommand { std::uint8_t code = 0; };
struct InvalidSecuritySymbol { std::string symbol; };
struct UnknownMarket { std::string symbol; };
// Shown as the local date, time of day and UTC offset (DateTime::to_string).
struct UnknownTradeSession { std::string symbol; DateTime time; };
struct OAuth { std::string text; };
struct ConversationStreamEnded {};
}  // namespace openapi_error

// The one error value of the quote side. Wrapped errors show their own text unchanged.
struct OpenApiError {
  using Kind = std::variant<ProtobufDecodeError, JsonDecodeError, openapi_error::ParseField,
                            openapi_error::UnknownCommand, openapi_error::InvalidSecuritySymbol,
                            openapi_error::UnknownMarket, openapi_error::UnknownTradeSession, HttpClientError,
                            WsClientError, openapi_error::OAuth, openapi_error::ConversationStreamEnded>;
  Kind kind;

  static OpenApiError parse_field(std::string name, std::string error) {
    return {openapi_error::ParseField{std::move(name), std::move(error)}};
  }
  std::string text() const;
};

namespace reported_error {
struct HttpStatus { std::uint16_t status = 0; };
struct Api { std::int64_t code = 0; std::string message; std::string trace_id; };
struct Other { std::string text; };
struct OAuth { std::string text; };
}  // namespace reported_error

struct ReportedError {
  using Kind = std::variant<reported_error::HttpStatus, reported_error::Api, reported_error::Other, reported_error::OAuth>;
  Kind kind;
  std::string text() const;
};

// The flat form of an error; always succeeds.
ReportedError error_to_code_message(OpenApiError error);

}  // namespace kestrova::openapi
