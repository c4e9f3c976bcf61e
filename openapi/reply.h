#pragma once
// The JSON records read from the broker's HTTP API and from its OAuth token endpoint: the reply
// envelope, the one-time password, and the token endpoint's success and error replies. Every reader
// is strict (nesting at most 128 levels, a known key at most once, integers in range, no fraction or
// exponent) and fails with the JSON reader's error, never with a partial record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "openapi/error.h"

namespace kestrova::openapi {

// The envelope of every OpenAPI reply. `data` is the exact JSON text of the value (none when absent
// or null), read later as the record the request asked for.
struct OpenApiResponse {
  std::int32_t code = 0;
  std::string message;
  std::optional<std::string> data;
  friend bool operator==(const OpenApiResponse&, const OpenApiResponse&) = default;
};

// The data of GET /v1/socket/token.
struct OtpResponse {
  std::string otp;
  std::int32_t limit = 0;
  std::int32_t online = 0;
  friend bool operator==(const OtpResponse&, const OtpResponse&) = default;
};

namespace token_type {
struct Bearer {
  friend bool operator==(Bearer, Bearer) = default;
};
struct Mac {
  friend bool operator==(Mac, Mac) = default;
};
struct Extension {
  std::string text;  // lower case
  friend bool operator==(const Extension&, const Extension&) = default;
};
}  // namespace token_type
using TokenType = std::variant<token_type::Bearer, token_type::Mac, token_type::Extension>;

// The token endpoint's success reply.
struct OAuthTokenReply {
  std::string access_token;
  TokenType token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scope;
  friend bool operator==(const OAuthTokenReply&, const OAuthTokenReply&) = default;
};

enum class OAuthErrorCode {
  InvalidRequest,
  InvalidClient,
  InvalidGrant,
  UnauthorizedClient,
  UnsupportedGrantType,
  InvalidScope,
  Extension,
};

// The token endpoint's error reply.
struct OAuthErrorReply {
  OAuthErrorCode error = OAuthErrorCode::Extension;
  std::string error_text;  // the code as received (the text of an Extension)
  std::optional<std::string> error_description;
  std::optional<std::string> error_uri;
  friend bool operator==(const OAuthErrorReply&, const OAuthErrorReply&) = default;
};

// A failure to read a token endpoint reply: the reader's error and the keys at which it stopped.
struct ReplyReadError {
  JsonDecodeError error;
  std::vector<std::string> path;
};

std::expected<OpenApiResponse, JsonDecodeError> read_openapi_response(std::string_view body);
std::expected<OtpResponse, JsonDecodeError> read_otp_response(std::string_view data);
std::expected<OAuthTokenReply, ReplyReadError> read_oauth_token_reply(std::string_view body);
std::expected<OAuthErrorReply, ReplyReadError> read_oauth_error_reply(std::string_view body);

// Debug forms, one line each, as the diagnostic program prints them.
std::string describe(const OpenApiResponse& r);
std::string describe(const OtpResponse& r);
std::string describe(const OAuthTokenReply& r);
std::string describe(const OAuthErrorReply& r);

}  // namespace kestrova::openapi
