#pragma once
// The signed HTTP client of the broker's OpenAPI: credentials (key mode with its HMAC signature, or an
// OAuth bearer token), timestamp and data-centre header on every request; the reply read as the JSON
// envelope; HTTP 429 retried after 0.1, 0.2, 0.4, 0.8 and 1.6 s. One process-wide HTTPS transport
// serves every client.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "openapi/config.h"
#include "openapi/error.h"
#include "openapi/https_client.h"
#include "openapi/trace.h"

namespace kestrova::openapi {

struct OpenApiHttpClient {
  std::vector<HttpHeader> default_headers;
  std::shared_ptr<const HttpClientConfig> config;
  std::shared_ptr<const Environment> environment;  // for the region decision
  std::shared_ptr<HttpsClient> http;
  // Where its events (and those of the access-token supply) go: a quote context's own log; none: the
  // application's log.
  std::shared_ptr<QuoteLog> log;
};

// The process-wide transport is created on the first call.
OpenApiHttpClient http_client_new(HttpClientConfig config,
                                  std::shared_ptr<const Environment> environment = process_environment());

struct ApiRequest {
  std::string method = "GET";
  std::string path;
  std::vector<HttpHeader> headers;
  std::optional<std::chrono::steady_clock::duration> timeout;  // none: 30 s
  std::optional<std::string> body;                             // JSON text
  std::optional<std::vector<std::pair<std::string, std::string>>> query;
  std::optional<DataCenter> data_center;
};

// One attempt; the result is the exact JSON text of the envelope's `data`.
boost::asio::awaitable<std::expected<std::string, HttpClientError>> http_send_signed(const OpenApiHttpClient& client,
                                                                                    const ApiRequest& request);
// `http_send_signed` with the 429 retry.
boost::asio::awaitable<std::expected<std::string, HttpClientError>> send_with_retry(const OpenApiHttpClient& client,
                                                                                   const ApiRequest& request);

// GET /v1/socket/token: the one-time password of the quote connection, refused with
// ConnectionLimitExceeded when `online` is not below `limit`.
boost::asio::awaitable<std::expected<std::string, HttpClientError>> request_otp(const OpenApiHttpClient& client);

// Digits with an optional leading "+"; none on any other character or an overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// The reply text with the value of every "otp" key masked, for the log.
std::string mask_otp(std::string_view body);

}  // namespace kestrova::openapi
