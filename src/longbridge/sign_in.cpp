/*
 * Runs the browser sign-in from the opening of the loopback listener to the stored session. The
 * listener is ready before the browser opens, and connections are then taken one at a time until
 * one deadline shared by them all. Stray requests and callbacks with another state leave the wait
 * running; an accepted callback closes the listener, and its code is exchanged with the verifier
 * made at the start. The browser's connection stays open during the exchange, so the page it gets
 * tells the real result.
 */
#include "longbridge/sign_in.h"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "async/race.h"
#include "longbridge/session.h"
#include "longbridge/token_requests.h"

namespace kestrova::longbridge {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Must equal the text check_longbridge_callback returns for a wrong state, since the loop below
// tells that case apart by comparing texts.
constexpr const char* kStateMismatch = "Longbridge OAuth state mismatch";
// A browser that does not read its page can delay the sign-in's result by this much at most.
constexpr std::chrono::seconds kWriteLimit{2};

// The target has a meaning only with the Callback outcome.
struct HeadResult {
  CallbackHeadReader::Outcome outcome = CallbackHeadReader::Outcome::NotCallback;
  std::string target;
};

asio::awaitable<HeadResult> read_head(tcp::socket& socket) {
  CallbackHeadReader reader;
  std::array<char, CallbackHeadReader::kMaxRead> buffer;
  for (;;) {
    const std::size_t room = reader.next_read_size();
    if (room == 0) co_return HeadResult{};
    auto [error, count] =
        co_await socket.async_read_some(asio::buffer(buffer.data(), room), asio::as_tuple(asio::use_awaitable));
    if (error && error != asio::error::eof) co_return HeadResult{CallbackHeadReader::Outcome::Failure, {}};
    // The end of the stream is fed as an empty piece, which the reader takes as a connection
    // closed before a whole head.
    const auto outcome = reader.feed(std::string_view(buffer.data(), error ? 0 : count));
    if (outcome == CallbackHeadReader::Outcome::Reading) continue;
    co_return HeadResult{outcome, reader.target()};
  }
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Writes the page, bounded, then shuts the connection; what goes wrong here is ignored.
asio::awaitable<void> answer_browser(tcp::socket& socket, async::Clock& clock, bool completed) {
  const std::string response = longbridge_callback_response(completed);
  // The coroutine uses the captures of this lambda and the response by reference. Both are locals
  // that stay alive until the race below has ended.
  auto write = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  };
  try {
    co_await async::race(write(), clock.sleep_for(kWriteLimit));
  } catch (const boost::system::system_error& error) {
    // Cancellation must reach the caller; other errors only cost the browser its page.
    if (error.code() == asio::error::operation_aborted) throw;
  }
  close_quietly(socket);
}

// The next connection; none when accepting fails. Cancelled, it throws, so that a wait that ran out
// is not taken for a failure.
asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return std::nullopt;
  co_return std::move(socket);
}

}  // namespace

// The access and the settings are held by reference across suspensions, so the caller must keep
// them alive until the coroutine ends.
asio::awaitable<std::expected<app::LongbridgeSession, std::string>> authorize_longbridge_loopback(
    const HttpAccess& access, const SignInSettings& settings, app::LongbridgeOAuthConfig config) {
  async::Clock& clock = *access.clock;
  auto executor = co_await asio::this_coro::executor;

  tcp::acceptor acceptor(executor);
  std::uint16_t port = 0;
  {
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), settings.callback_port);
    // Each step runs only if the one before it worked, so a single check at the end covers them
    // all. Address reuse must be set before the bind to have an effect.
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Read back from the socket, because with port 0 the system picks the number.
    if (!error) port = acceptor.local_endpoint(error).port();
    if (error) co_return std::unexpected(std::string("Longbridge OAuth callback port 60355 is unavailable"));
  }
  // The same text goes into the authorization URL and the code exchange; OAuth requires the two to
  // match.
  const std::string redirect_uri = longbridge_redirect_uri(port);

  // 32 random bytes become 43 characters and 64 become 86, which is within PKCE's limit of 128 for
  // a verifier.
  auto state = random_base64url_token(32);
  auto verifier = random_base64url_token(64);
  if (!state || !verifier) co_return std::unexpected(std::string(kRandomUnavailable));
  auto url = build_longbridge_authorize_url(config, redirect_uri, *state, pkce_code_challenge(*verifier));
  if (!url) co_return std::unexpected(url.error());

  spdlog::info("Longbridge sign-in: opening the authorization page in the browser");
  bool opened = false;
  try {
    // A missing opener, a returned error and an exception all count as not opened.
    opened = settings.open_url && settings.open_url(*url).has_value();
  } catch (...) {
    opened = false;
  }
  if (!opened) co_return std::unexpected(std::string("Unable to open the Longbridge authorization URL"));

  // Set once for the whole wait. With the default 300 seconds, a stray connection at second 290
  // leaves 10 for the real callback.
  const auto deadline = clock.now() + settings.wait;
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) break;
    auto accepted = co_await async::race(accept_one(acceptor), clock.sleep_until(deadline));
    if (!accepted) break;
    if (!*accepted) co_return std::unexpected(std::string("Longbridge OAuth callback failed"));
    tcp::socket socket = std::move(**accepted);

    const auto head_limit = std::min<async::Clock::duration>(settings.per_connection, deadline - now);
    auto head = co_await async::race(read_head(socket), clock.sleep_for(head_limit));
    // Browsers may open spare connections or ask for other paths. Since connections are served in
    // turn, a silent one is dropped at its time limit so that the next can be accepted.
    if (!head || head->outcome != CallbackHeadReader::Outcome::Callback) {
      close_quietly(socket);
      continue;
    }

    auto code = check_longbridge_callback(head->target, *state);
    if (!code && code.error() == kStateMismatch) {
      // Not this sign-in's redirect (a stale tab, another program): it is told so and ignored.
      spdlog::info("Longbridge sign-in: a callback without this sign-in's state was ignored");
      co_await answer_browser(socket, clock, false);
      continue;
    }
    boost::system::error_code ignored;
    // From here on no other callback is taken; the code in hand decides the sign-in.
    acceptor.close(ignored);
    if (!code) {
      co_await answer_browser(socket, clock, false);
      co_return std::unexpected(code.error());
    }

    spdlog::info("Longbridge sign-in: exchanging the authorization code");
    auto session = co_await exchange_longbridge_code(access, config, std::move(*code), *verifier, redirect_uri);
    // A placeholder that both branches below replace.
    std::expected<app::LongbridgeSession, std::string> stored = std::unexpected(std::string());
    if (session) {
      stored = store_longbridge_session(*session);
    } else {
      stored = std::unexpected(session.error());
    }
    co_await answer_browser(socket, clock, stored.has_value());
    if (stored) {
      spdlog::info("Longbridge sign-in: completed");
    } else {
      spdlog::warn("Longbridge sign-in failed: {}", stored.error());
    }
    co_return stored;
  }
  co_return std::unexpected(std::string("Longbridge OAuth authorization timed out"));
}

}  // namespace kestrova::longbridge
