/*
 * Runs one HTTP exchange under a time limit and encodes form bodies. send_bounded gets a fresh
 * client, hands it the deadline and races it against a timer on the same clock. A client that
 * cannot be made is an error, a failed exchange is a reply with neither status nor body, and a
 * cancellation is thrown on.
 */
#include "longbridge/http.h"

#include <boost/asio/use_awaitable.hpp>

#include "async/race.h"

namespace kestrova::longbridge {
namespace {

// The client is told the limit; this much later the request is abandoned whatever the client does.
constexpr std::chrono::milliseconds kAbandonGrace{500};

}  // namespace

std::expected<std::unique_ptr<HttpClient>, std::string> new_longbridge_http_client(const HttpAccess& access) {
  std::unique_ptr<HttpClient> client;
  if (access.new_client) {
    // A missing factory, one that throws and one that returns null all end in the same error text.
    try {
      client = access.new_client();
    } catch (...) {
      client.reset();
    }
  }
  if (!client) return std::unexpected(std::string(kHttpClientUnavailable));
  return client;
}

boost::asio::awaitable<std::expected<HttpReply, std::string>> send_bounded(const HttpAccess& access,
                                                                          HttpRequest request) {
  auto client = new_longbridge_http_client(access);
  if (!client) co_return std::unexpected(client.error());
  async::Clock& clock = *access.clock;
  // The limit starts once the client exists. The client is told 10 s and the timer fires at 10.5
  // s, which leaves it time to hand back a status it already has.
  const auto deadline = clock.now() + kHttpRequestLimit;
  std::optional<HttpReply> reply;
  try {
    reply = co_await async::race((*client)->send(std::move(request), deadline),
                                 clock.sleep_until(deadline + kAbandonGrace));
  } catch (const boost::system::system_error& error) {
    // An aborted operation means cancellation; swallowing it would let a cancelled caller carry on
    // with an empty reply.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    reply.reset();
  } catch (const std::exception&) {
    reply.reset();
  }
  co_return reply.value_or(HttpReply{});
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed, and a negative value would index outside kHex. Byte 0xE9 becomes
    // "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '*' ||
        byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // Each field adds at least "=", so an empty body means the first field.
    if (!body.empty()) body += '&';
    body += form_urlencode(name);
    body += '=';
    body += form_urlencode(value);
  }
  return body;
}

}  // namespace kestrova::longbridge
