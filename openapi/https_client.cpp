/*
 * Carries one HTTPS request over a fresh TLS connection and gives back the reply or a
 * `TransportError`. `send` parses the URL and races the private `exchange` coroutine against a
 * timer. `exchange` resolves, connects, shakes hands, writes and reads in that order, returning an
 * error value at the first step that reports failure; `send` then adds the description that names
 * the URL. An HTTP error status is an ordinary reply at this level. The client object holds
 * nothing but its options, so concurrent sends share no connection.
 */
#include "openapi/https_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "async/lookup.h"
#include "async/race.h"

namespace kestrova::openapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;


class BeastHttpsClient final : public HttpsClient {
 public:
  explicit BeastHttpsClient(Options options) : options_(options) {}

  asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest request,
                                                                    std::chrono::steady_clock::duration timeout) override {
    // Built before `request` is moved into `exchange`, because the error paths below still need
    // the URL.
    std::string description = "error sending request for url (" + request.url + ")";
    auto url = parse_https_url(request.url);
    if (!url) co_return std::unexpected(TransportError{"builder error for url (" + request.url + ")", url.error()});
    // The exchange reports its cancellation as an error value, which the race keeps: the deadline's
    // own flag tells a time-out from a failure.
    auto expired = std::make_shared<bool>(false);
    // The lambda captures nothing and takes the flag by value, so the coroutine frame holds its
    // own share of it.
    auto deadline = [](std::chrono::steady_clock::duration d, std::shared_ptr<bool> flag) -> asio::awaitable<void> {
      co_await async::sleep_for(d);
      *flag = true;
    };
    auto outcome = co_await async::race(exchange(std::move(request), *url), deadline(timeout, expired));
    // A time-out is either a race without an outcome or an exchange error seen after the timer
    // fired. A reply that completed just as the timer fired is kept: `*outcome` then holds a value
    // and the second test is false.
    if (!outcome || (*expired && !*outcome)) {
      co_return std::unexpected(TransportError{description, "operation timed out", true});
    }
    if (!*outcome) {
      auto error = std::move(outcome->error());
      error.description = description;
      co_return std::unexpected(std::move(error));
    }
    co_return std::move(**outcome);
  }

 private:
  asio::awaitable<std::expected<HttpResponse, TransportError>> exchange(HttpRequest request, HttpsUrl url) {
    auto fail = [](std::string cause) { return std::unexpected(TransportError{"", std::move(cause)}); };
    auto executor = co_await asio::this_coro::executor;

    ssl::context context(ssl::context::tls_client);
    boost::system::error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) co_return fail("cannot load the trusted certificates: " + ec.message());
    // Set before the stream is built, because OpenSSL copies the verify mode from the context when
    // it creates the connection object.
    context.set_verify_mode(ssl::verify_peer);

    // The lookup runs on a thread of its own that the deadline's cancellation abandons (async/lookup.h).
    auto [resolve_ec, endpoints] = co_await async::resolve_tcp(url.host, std::to_string(url.port));
    if (resolve_ec) co_return fail("dns error: " + resolve_ec.message());

    beast::ssl_stream<beast::tcp_stream> stream(executor, context);
    boost::system::error_code address_ec;
    (void)asio::ip::make_address(url.host, address_ec);
    // An error from `make_address` is the usual case here: the host is a name and not an IP
    // literal.
    if (address_ec) {
      // SNI only for names; an IP address is checked against the certificate's IP entries.
      if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) co_return fail("cannot set the server name");
    }
    // Must be in place before the handshake. `verify_peer` alone checks the certificate chain, so
    // a valid certificate issued for another host would pass without this callback.
    stream.set_verify_callback(ssl::host_name_verification(url.host));

    // Tries the resolved endpoints in turn until one accepts the connection.
    auto [connect_ec, unused] =
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return fail("connection error: " + connect_ec.message());
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ec);
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return fail("tls handshake error: " + handshake_ec.message());

    http::request<http::string_body> req;
    auto verb = http::string_to_verb(request.method);
    // Beast throws when `method` is given `verb::unknown`, so a method outside its list is set as
    // text.
    if (verb == http::verb::unknown) {
      req.method_string(request.method);
    } else {
      req.method(verb);
    }
    req.target(url.target);
    req.version(11);
    // `parse_https_url` strips the brackets of an IPv6 host and the Host header needs them back:
    // host "::1" with port 8443 becomes "[::1]:8443". The default port is left out.
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != 443) host += ":" + std::to_string(url.port);
    req.set(http::field::host, host);
    // `insert` keeps a name given twice as two fields, where `set` would replace the first.
    for (const auto& h : request.headers) req.insert(h.name, h.value);
    // Without a body `prepare_payload` is not called, so no Content-Length is added.
    if (request.body) {
      req.body() = *request.body;
      req.prepare_payload();
    }
    auto [write_ec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return fail("write error: " + write_ec.message());

    beast::flat_buffer buffer;
    // A parser is used instead of a plain response because it carries the size limits. A reply
    // over either limit ends in a "read error", not in a shortened body.
    http::response_parser<http::string_body> parser;
    parser.body_limit(options_.max_body);
    parser.header_limit(64 * 1024);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return fail("read error: " + read_ec.message());
    auto& res = parser.get();
    HttpResponse out;
    out.status = static_cast<std::uint16_t>(res.result_int());
    for (const auto& field : res) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    out.body = std::move(res.body());
    // The reply is complete: close without waiting for the peer's TLS close.
    beast::get_lowest_layer(stream).socket().close(ec);
    co_return out;
  }

  Options options_;
};

}  // namespace

// Returns a copy of the value. Later headers of the same name can be reached through `headers`.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::expected<HttpsUrl, std::string> parse_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !ascii_iequals(url.substr(0, scheme.size()), scheme)) {
    return std::unexpected("URL scheme is not allowed");
  }
  std::string_view rest = url.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The fragment is dropped, as it is never part of an HTTP request.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("credentials in the URL are not allowed");
  HttpsUrl out;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("invalid port number");
      port_text = after.substr(1);
    }
  } else {
    // The first colon ends the host, so an IPv6 address needs brackets: a bare "2001:db8::1" fails
    // as an invalid port.
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected("empty host");
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::unexpected("invalid domain character");
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::unexpected("invalid port number");
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so `port` never exceeds 65535 before the next multiplication and
      // a long run of digits cannot overflow.
      if (port > 65535) return std::unexpected("invalid port number");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  // Keeps spaces, CR and LF out of the request line, where they would end the target early.
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::unexpected("invalid character in the path");
  }
  return out;
}

std::shared_ptr<HttpsClient> make_https_client(HttpsClient::Options options) {
  return std::make_shared<BeastHttpsClient>(options);
}

// Folds A to Z by hand, so the result does not depend on the process locale; bytes above 0x7F must
// match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kestrova::openapi
