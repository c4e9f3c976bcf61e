#pragma once
// The one HTTPS exchange the Longbridge path needs of an HTTP client: a request on a client made for
// it alone, bounded in all by a deadline, and what came back by then. Token requests and REST
// requests are written against this interface; the process's HTTPS client stands behind it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"

namespace kestrova::longbridge {

inline constexpr std::chrono::seconds kHttpRequestLimit{10};
inline constexpr const char* kHttpClientUnavailable = "Unable to initialize the Longbridge HTTP client";

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;     // absolute; a text that is no URL fails like an unreachable host
  std::vector<std::pair<std::string, std::string>> headers;  // in this order, nothing added but the length
  std::optional<std::string> body;
};

// What came back before the deadline: the status once a reply head arrived, the whole body once it
// was read. Neither means nothing usable arrived (no connection, TLS refused, no head in time).
struct HttpReply {
  std::optional<std::uint16_t> status;
  std::optional<std::string> body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One request; never throws for a network fault. The deadline is on `clock`.
  virtual boost::asio::awaitable<HttpReply> send(HttpRequest request, async::Clock::time_point deadline) = 0;
};

// Makes a client for one request; none when it cannot be made.
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>()>;

// The process's HTTPS clients: a new client of the OpenAPI client's verified transport for each
// request (system roots, host name and SNI checked), its deadlines on `clock`.
HttpClientFactory verified_https_clients(async::Clock& clock = async::steady_clock());

// What the Longbridge path reaches the network with: its clients and the clock of their deadlines.
struct HttpAccess {
  HttpClientFactory new_client;
  async::Clock* clock = &async::steady_clock();
};

// A client of `access`, or kHttpClientUnavailable.
std::expected<std::unique_ptr<HttpClient>, std::string> new_longbridge_http_client(const HttpAccess& access);

// Sends `request` on a new client with the 10-second limit over the whole exchange, also when the
// client itself would wait longer: a reply head that came within the limit keeps its status, a body
// that did not arrive in full is none. The client's error text when none can be made.
boost::asio::awaitable<std::expected<HttpReply, std::string>> send_bounded(const HttpAccess& access,
                                                                          HttpRequest request);

// application/x-www-form-urlencoded: space as "+", bytes other than letters, digits and "*-._"
// percent-encoded with upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kestrova::longbridge
