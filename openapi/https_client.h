#pragma once
// The client's HTTPS transport (Boost.Beast over OpenSSL): every connection verifies the peer against
// the system's roots (OpenSSL's default paths, so `SSL_CERT_FILE` can point tests at a test CA),
// checks the host name (or IP address) of the URL and sends it as SNI. One request per connection;
// redirects are never followed (a redirect is a reply like any other). Safe for concurrent use.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrova::openapi {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header names and URL schemes compare without regard to ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // https://host[:port]/path[?query]
  std::vector<HttpHeader> headers;  // sent in this order; the library adds Host and Content-Length
  std::optional<std::string> body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // The first header of that name (compared without regard to letter case).
  std::optional<std::string> header(std::string_view name) const;
};

struct TransportError {
  std::string description;
  std::optional<std::string> cause;
  bool timed_out = false;
  std::string text() const { return cause ? description + ": " + *cause : description; }
};

// The parts of an https URL.
struct HttpsUrl {
  std::string host;  // without brackets
  std::uint16_t port = 443;
  std::string target;  // path and query, "/" when empty
};
std::expected<HttpsUrl, std::string> parse_https_url(std::string_view url);

class HttpsClient {
 public:
  struct Options {
    std::size_t max_body = 16 * 1024 * 1024;
  };
  virtual ~HttpsClient() = default;
  // One exchange under a total time-out (connecting, TLS, sending, the whole reply).
  virtual boost::asio::awaitable<std::expected<HttpResponse, TransportError>> send(
      HttpRequest request, std::chrono::steady_clock::duration timeout) = 0;
};

std::shared_ptr<HttpsClient> make_https_client(HttpsClient::Options options = {});

}  // namespace kestrova::openapi
