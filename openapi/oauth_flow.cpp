/*
 * Turns a client id into a handle with a usable token, through the browser when storage and
 * refresh give none. The builder tries the stored token, then a refresh, then the interactive
 * flow, and saves a newly obtained token before putting it into the handle. The flow binds the
 * loopback listener first, since the redirect URL needs the actual port, then hands out the
 * authorization URL and waits for the callback or the time-out. Connection handlers and the
 * waiting flow share one slot: a handler that sees the expected state takes the one-shot sender
 * out of it and passes on the code or the error. The flow then closes the listener and exchanges
 * the code, together with the PKCE verifier, for a token.
 */
#include "openapi/oauth_flow.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "async/mutex.h"
#include "async/oneshot.h"
#include "async/race.h"
#include "openapi/trace.h"

namespace kestrova::openapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "openapi::oauth";
constexpr std::string_view kServerTarget = "openapi::oauth::callback";

// Emits six bits at a time, high bits first, without "=" padding, so the text can go into a URL
// unescaped. Old bits shifted out at the top of `buffer` do no harm, because just the lowest
// `bits` bits are still unread. For 32 bytes, 256 bits make 42 full groups and leave 4 bits, hence
// 43 characters.
std::string base64url(const unsigned char* bytes, std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      out += alphabet[(buffer >> (bits - 6)) & 0x3F];
      bits -= 6;
    }
  }
  // One to five leftover bits are padded with zeros on the right: 4 bits left are shifted by 2 to
  // fill a six-bit index.
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

std::string random_urlsafe(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  // A failing generator throws instead of returning an OAuthError, so no state or verifier is ever
  // built from the zero-filled buffer.
  if (RAND_bytes(data.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("no random bytes");
  return base64url(data.data(), bytes);
}

// Gives -1 for a non-hexadecimal character; form_decode tests for that before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on the input characters, never on its own output, so the "&" of an entity just written is
// not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Outcome {
  bool success = false;
  // The authorization code when `success` is true, otherwise the error text; check `success`
  // before using it.
  std::string code_or_message;
};

// The one sender, taken out by the first callback that carries the right state.
struct Slot {
  // Guards `sender`, which both the connection handlers and the ending flow take or clear. `state`
  // is written before the accept loop starts and is just read afterwards, so it is compared
  // without the lock.
  async::AsyncMutex mutex;
  std::optional<async::OneShotSender<Outcome>> sender;
  std::string state;
};

// Answers one request and closes. The order of the checks matters: path, method and query syntax
// come first, then the state, and nothing reaches the waiting flow until the state matches. A
// stray request for another path therefore gets a 404 while the wait goes on.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Slot> slot) {
  beast::tcp_stream stream(std::move(socket));
  // One deadline for reading the request and writing the reply, so a silent client cannot hold the
  // connection open.
  stream.expires_after(std::chrono::seconds(10));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  // Errors come back as values; a time-out, an oversized header or a malformed request ends the
  // connection without a reply.
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const auto& request = parser.get();
  std::string_view target(request.target().data(), request.target().size());
  auto q = target.find('?');
  // Without a "?" `q` is npos and the whole target is the path. For "/callback?code=x", `q` is 9,
  // the path "/callback" and the query "code=x".
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  http::status status = http::status::ok;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  if (path != "/callback") {
    status = http::status::not_found;
    body = "not found";
    content_type = "text/plain";
  } else if (request.method() != http::verb::get) {
    status = http::status::method_not_allowed;
    body = "method not allowed";
    content_type = "text/plain";
  } else if (auto parsed = read_oauth_callback_query(query); !parsed) {
    status = http::status::bad_request;
    body = "Failed to deserialize query string: " + parsed.error();
    content_type = "text/plain";
  } else if (!parsed->state || *parsed->state != slot->state) {
    // Not this flow's redirect (a forged or stale callback): answered, never handed on.
    status = http::status::bad_request;
    body = oauth_callback_page(false, "state mismatch");
  } else {
    Outcome outcome;
    // An error wins over a code when both are present. Either way the flow's wait ends, also when
    // neither was sent.
    if (parsed->error) {
      outcome = {false, *parsed->error};
    } else if (parsed->code) {
      outcome = {true, *parsed->code};
    } else {
      outcome = {false, "Missing authorization code or state"};
    }
    status = outcome.success ? http::status::ok : http::status::bad_request;
    // Built before `outcome` is moved into the sender below. The success page means that the code
    // has arrived; the token exchange comes after it.
    body = oauth_callback_page(outcome.success, outcome.code_or_message);
    auto guard = co_await slot->mutex.async_lock();
    if (slot->sender) {
      // The slot is emptied before sending, so a repeated callback, or one that comes after the
      // flow has stopped waiting, still gets its page but delivers nothing.
      auto sender = std::move(*slot->sender);
      slot->sender.reset();
      sender.send(std::move(outcome));
    }
  }
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, content_type);
  response.keep_alive(false);
  response.body() = std::move(body);
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Closes the callback listener when the flow ends, on every way out: also when the flow's caller gives
// up on it, which unwinds the flow from its wait. New connections to the port are refused from then
// on (one the server has accepted may still be answered). The flow, the accept loop and this close
// run on one strand.
struct ListenerClose {
  // The accept loop holds a reference too, so dropping this one would not close the socket. The
  // explicit close also makes the pending accept fail, which ends the loop.
  std::shared_ptr<tcp::acceptor> acceptor;
  ~ListenerClose() {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
};

// Runs until an accept fails, normally because the listener was closed. Connections are served by
// detached coroutines on the acceptor's executor, so a slow client does not delay the next one;
// their copy of `slot` keeps it alive after the flow has ended.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Slot> slot) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), slot), asio::detached);
  }
}

}  // namespace

// A single pass: decoded bytes are not looked at again, so "%2541" gives "%41" and not "A".
// "a+b%4" gives "a b%4".
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" inside a value does not end it.
// Unknown names are ignored, even when repeated. "code=" and a bare "code" both count as present
// with an empty value, which differs from a missing key.
std::expected<OAuthCallbackQuery, std::string> read_oauth_callback_query(std::string_view query) {
  OAuthCallbackQuery out;
  std::size_t start = 0;
  // A trailing "&" leaves `start` equal to the size; the empty pair is skipped and the loop ends.
  while (start <= query.size() && !query.empty()) {
    auto end = query.find('&', start);
    std::string_view pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string name = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      std::optional<std::string>* field = name == "code" ? &out.code : name == "state" ? &out.state : name == "error" ? &out.error : nullptr;
      if (field) {
        if (*field) return std::unexpected("duplicate field `" + name + "`");
        *field = std::move(value);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// On success the message, which is then the authorization code, is left out of the page. On
// failure it may be text taken from the query, so it is escaped.
std::string oauth_callback_page(bool success, std::string_view message) {
  std::string page =
      "<html><body><style>html { font-family: system-ui, -apple-system, BlinkMacSystemFont, sans-serif; font-size: 16px; "
      "color: #e0e0e0; background: #202020; padding: 2rem; text-align: center; } </style>";
  if (success) {
    page += "<h1>\u2713 Authorization Successful!</h1><p>You can close this window and return to the terminal.</p></body></html>";
  } else {
    page += "<h1>Authorization Failed</h1><p>Error: " + html_escape(message) + "</p></body></html>";
  }
  return page;
}

std::string pkce_verifier() { return random_urlsafe(32); }

// Hashes the verifier's text as it is sent, not the random bytes behind it; the token endpoint has
// to arrive at the same digest from that text.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

std::string oauth_state() { return random_urlsafe(16); }

namespace {

// Takes the handle and options by value, so the coroutine owns what it uses across its
// suspensions.
asio::awaitable<std::expected<OAuthToken, OAuthError>> authorize_on_strand(asio::strand<asio::any_io_executor> strand,
                                                                          OAuthHandle handle, AuthorizeOptions options) {
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  ListenerClose listener_close{acceptor};
  boost::system::error_code ec;
  tcp::endpoint bind(asio::ip::make_address_v4("127.0.0.1"), handle.callback_port());
  // Open, option, bind and listen must run in this order; the first failure skips the rest and is
  // reported as BindCallbackServer.
  acceptor->open(bind.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(bind, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(OAuthError{oauth_error::BindCallbackServer{handle.callback_port(), ec.message()}});
  // With callback port 0 the system picks a free port, so the redirect URL is built from the bound
  // endpoint and not from the setting.
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return std::unexpected(OAuthError{oauth_error::BindCallbackServer{handle.callback_port(), ec.message()}});
  std::uint16_t port = local.port();
  trace::debug(kTarget, "Callback server listening on port " + std::to_string(port));
  std::string redirect = "http://localhost:" + std::to_string(port) + "/callback";
  auto endpoints = co_await oauth_client_build(handle.environment(), handle.client_id(), redirect);

  auto slot = std::make_shared<Slot>();
  slot->state = oauth_state();
  std::string verifier = pkce_verifier();
  // Built one by one: GCC 12 mishandles initializer lists of strings inside coroutines.
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("response_type", "code");
  pairs.emplace_back("client_id", handle.client_id());
  pairs.emplace_back("state", slot->state);
  pairs.emplace_back("redirect_uri", redirect);
  // The browser's URL carries just the challenge; the verifier stays here until the code exchange.
  pairs.emplace_back("code_challenge", pkce_challenge(verifier));
  pairs.emplace_back("code_challenge_method", "S256");
  std::string url = endpoints.authorization_url + "?" + form_encode_pairs(pairs);
  trace::info(kTarget, "starting OAuth authorization flow");

  auto [tx, rx] = async::make_oneshot<Outcome>();
  // The sender is in place and the accept loop started before the URL is handed out, so even an
  // immediate callback finds someone to deliver to.
  slot->sender.emplace(std::move(tx));
  asio::co_spawn(strand, accept_loop(acceptor, slot), asio::detached);
  if (options.open_url) options.open_url(url);
  trace::debug(kServerTarget, "waiting for OAuth callback (timeout: " + std::to_string(options.timeout.count()) + "s)");
  async::Clock& clock = options.clock ? *options.clock : async::steady_clock();
  // Two layers come back: an empty outer value means that the time-out won, an empty inner one
  // that the sender went away without sending.
  auto received = co_await async::race(rx.async_receive(), clock.sleep_for(options.timeout));
  // Whatever the wait gave: the listener closes, and the slot's sender goes with it.
  acceptor->close(ec);
  {
    // Takes the same lock as the handlers; the block releases it before the token request.
    auto guard = co_await slot->mutex.async_lock();
    slot->sender.reset();
  }
  if (!received) {
    trace::warn(kServerTarget, "OAuth authorization timed out waiting for callback",
                {"timeout_secs", std::to_string(options.timeout.count())});
    co_return std::unexpected(OAuthError{oauth_error::AuthorizationTimeout{}});
  }
  if (!*received) {
    trace::error(kServerTarget, "OAuth callback channel closed unexpectedly");
    co_return std::unexpected(OAuthError{oauth_error::CallbackChannelClosed{}});
  }
  Outcome outcome = std::move(**received);
  if (!outcome.success) {
    trace::warn(kServerTarget, "OAuth authorization failed at callback", {"error", outcome.code_or_message});
    co_return std::unexpected(OAuthError{oauth_error::AuthorizationFailed{outcome.code_or_message}});
  }
  trace::debug(kTarget, "exchanging authorization code for token", {"client_id", handle.client_id()});
  HttpRequest request = exchange_authorization_code(endpoints, outcome.code_or_message, verifier);
  auto reply = co_await send_token_request(handle.http(), std::move(request));
  if (!reply) {
    trace::error(kTarget, "failed to exchange authorization code for token", {"client_id", handle.client_id()},
                 {"error", reply.error().text()});
    co_return std::unexpected(OAuthError{oauth_error::CodeExchange{reply.error().text()}});
  }
  auto token = oauth_token_from_response(handle.client_id(), *reply, unix_now_secs());
  trace::info(kTarget, "authorization flow completed, token obtained", {"client_id", handle.client_id()},
              {"expires_at", std::to_string(token.expires_at)});
  co_return token;
}

}  // namespace

// The strand keeps the flow, the accept loop and the connection handlers from running at the same
// time, even when several threads run the executor. The token is just returned: saving it and
// setting it on the handle is left to the caller.
asio::awaitable<std::expected<OAuthToken, OAuthError>> oauth_authorize_flow(const OAuthHandle& handle,
                                                                           AuthorizeOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // A caller that stops waiting cancels the flow inside: it unwinds on its strand and closes the listener
  // before this wait ends.
  co_return co_await asio::co_spawn(strand, authorize_on_strand(strand, handle, std::move(options)),
                                    asio::use_awaitable);
}

// A failed refresh is logged and leads to the authorization flow, while a failed save or a failed
// flow ends the build with its error.
asio::awaitable<std::expected<OAuthHandle, OAuthError>> OAuthBuilder::build() const {
  OAuthHandle handle(client_id, callback_port, token_storage, handle_options);
  auto stored = token_storage->load(client_id);
  std::optional<OAuthToken> token;
  if (stored && !token_is_expiring(*stored)) {
    trace::debug("openapi::oauth::builder", "loaded valid token from storage", {"client_id", client_id},
                 {"expires_at", std::to_string(stored->expires_at)});
    token = std::move(stored);
  } else if (stored) {
    trace::debug("openapi::oauth::builder", "loaded expired or expiring-soon token, attempting refresh", {"client_id", client_id});
    auto fresh = co_await refresh_oauth_token(handle, *stored);
    if (fresh) {
      // Saved before use: if storage fails, no handle is returned, although the token itself was
      // obtained.
      if (auto saved = token_storage->save(*fresh); !saved) co_return std::unexpected(std::move(saved.error()));
      token = std::move(*fresh);
    } else {
      trace::warn("openapi::oauth::builder", "token refresh failed, falling back to authorization flow",
                  {"error", oauth_error_display(fresh.error())});
    }
  } else {
    trace::debug("openapi::oauth::builder", "no cached token found, starting authorization flow");
  }
  // Reached without a token when nothing was stored or the refresh failed.
  if (!token) {
    auto flowed = co_await oauth_authorize_flow(handle, authorize);
    if (!flowed) co_return std::unexpected(std::move(flowed.error()));
    if (auto saved = token_storage->save(*flowed); !saved) co_return std::unexpected(std::move(saved.error()));
    token = std::move(*flowed);
  }
  co_await handle.set_token(std::move(*token));
  co_return handle;
}

}  // namespace kestrova::openapi
