/*
 * Keeps an OAuth access token usable and speaks the form-encoded protocol of the token endpoint. A
 * caller asks for the access token; under the handle's lock the token in memory is checked,
 * refreshed when it is about to expire, saved, and only then put in place. A refresh chooses the
 * host, builds the form request, sends it under a time limit and turns the reply into a token or a
 * typed error. Callers arriving during a refresh wait for the lock and then find the new token, so
 * they do not send a second request.
 */
#include "openapi/oauth.h"

#include <boost/asio/this_coro.hpp>

#include "async/race.h"
#include "base/debug_text.h"
#include "openapi/region.h"
#include "openapi/trace.h"

namespace kestrova::openapi {
namespace {

constexpr std::string_view kTarget = "openapi::oauth";

// Joins several lambdas into one object for `std::visit`, which picks the call operator by the
// type held. A variant alternative that no lambda accepts is a compile error. The deduction guide
// below takes the types from the initialiser.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Takes the pairs by value and appends the fields that requests have in common, so the grant's own
// fields come first in the body. The client is identified by `client_id` in the form; no
// Authorization header is set.
HttpRequest token_request(const OAuthEndpoints& endpoints, std::vector<std::pair<std::string, std::string>> pairs,
                          bool with_redirect) {
  pairs.emplace_back("client_id", endpoints.client_id);
  if (with_redirect) pairs.emplace_back("redirect_uri", endpoints.redirect_url);
  return HttpRequest{"POST",
                     endpoints.token_url,
                     {{"accept", "application/json"}, {"content-type", "application/x-www-form-urlencoded"}},
                     form_encode_pairs(pairs)};
}

// Accepts tab and the printable ASCII range 0x20 to 0x7E. An empty text passes.
bool visible_or_blank(std::string_view text) {
  for (unsigned char c : text) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// A null environment or transport in `options` is replaced by the process environment or a new
// default client, so later code can use both without a check.
OAuthHandle::OAuthHandle(std::string client_id, std::uint16_t callback_port, std::shared_ptr<TokenStorage> token_storage,
                         Options options)
    : state_(std::make_shared<State>()) {
  state_->client_id = std::move(client_id);
  state_->callback_port = callback_port;
  state_->token_storage = std::move(token_storage);
  state_->environment = options.environment ? std::move(options.environment) : process_environment();
  state_->http = options.http ? std::move(options.http) : make_https_client();
  state_->refresh_margin = options.refresh_margin;
}

// Const because it changes the state behind the pointer and not the handle itself. The new token
// waits for whoever holds the lock.
boost::asio::awaitable<void> OAuthHandle::set_token(OAuthToken token) const {
  auto guard = co_await state_->lock.async_lock();
  state_->token = std::move(token);
}

boost::asio::awaitable<std::expected<std::string, OAuthError>> oauth_access_token(const OAuthHandle& handle,
                                                                                  QuoteLog* log) {
  // The guard releases the lock on every way out, also when this call is cancelled.
  auto guard = co_await handle.token_lock().async_lock();
  // A reference into the handle's state, so the assignment further down updates the token that
  // other callers see. It may be used only while `guard` is held.
  auto& slot = handle.token_slot();
  if (!slot) {
    trace::debug(log, kTarget, "no in-memory token, refresh needed", {"client_id", handle.client_id()});
  } else if (token_is_expiring(*slot, unix_now_secs(), handle.refresh_margin())) {
    trace::debug(log, kTarget, "token expired or expiring soon, refresh needed",
                 {"client_id", handle.client_id()}, {"expires_at", std::to_string(slot->expires_at)});
    // `*slot` is passed by reference across the suspension; the lock keeps it from being replaced
    // meanwhile.
    auto fresh = co_await refresh_oauth_token(handle, *slot, log);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    // Saved before it goes into the slot: when saving fails, the caller gets the error and the
    // token in memory stays the old one.
    if (auto saved = handle.token_storage().save(*fresh); !saved) co_return std::unexpected(std::move(saved.error()));
    slot = std::move(*fresh);
  }
  // Reached with an empty slot when there was no token to begin with, as a refresh needs the
  // refresh token of an old one.
  if (!slot) {
    trace::error(log, kTarget, "no token available", {"client_id", handle.client_id()});
    co_return std::unexpected(OAuthError{oauth_error::NoToken{}});
  }
  co_return slot->access_token;
}

// Returns the new token without touching the slot or the storage; `oauth_access_token` does both.
// `token` must stay alive until the coroutine ends.
boost::asio::awaitable<std::expected<OAuthToken, OAuthError>> refresh_oauth_token(const OAuthHandle& handle,
                                                                                  const OAuthToken& token,
                                                                                  QuoteLog* log) {
  if (!token.refresh_token) {
    trace::warn(log, kTarget, "no refresh token available", {"client_id", handle.client_id()});
    co_return std::unexpected(OAuthError{oauth_error::NoRefreshToken{}});
  }
  trace::debug(log, kTarget, "refreshing OAuth token", {"client_id", handle.client_id()});
  auto endpoints = co_await oauth_client_build(handle.environment(), handle.client_id(),
                                               "http://localhost:" + std::to_string(handle.callback_port()) + "/callback");
  HttpRequest request = request_token_refresh(endpoints, *token.refresh_token);
  auto reply = co_await send_token_request(handle.http(), std::move(request));
  if (!reply) {
    trace::error(log, kTarget, "failed to refresh token", {"client_id", handle.client_id()}, {"error", reply.error().text()});
    co_return std::unexpected(OAuthError{oauth_error::TokenRefresh{reply.error().text()}});
  }
  // The clock is read after the reply has arrived, so the lifetime counts from then and not from
  // the sending.
  auto fresh = oauth_token_from_response(handle.client_id(), *reply, unix_now_secs());
  // A server may leave out the refresh token when the old one stays valid. Without this copy the
  // next refresh would end in `NoRefreshToken`.
  if (!fresh.refresh_token) {
    trace::debug(log, kTarget, "server did not return new refresh token, preserving existing one",
                 {"client_id", handle.client_id()});
    fresh.refresh_token = token.refresh_token;
  }
  trace::debug(log, kTarget, "token refreshed successfully",
               {"client_id", handle.client_id()}, {"expires_at", std::to_string(fresh.expires_at)});
  co_return fresh;
}

boost::asio::awaitable<std::string> oauth_base_url(const Environment& env) {
  auto hosts = openapi_hosts();
  // Tested first, so staging never waits for the region detection.
  if (env.get("LONGBRIDGE_ENV") == "staging") co_return hosts.oauth_test;
  bool china = co_await detect_region_is_china(env);
  co_return china ? hosts.oauth_china : hosts.oauth_global;
}

boost::asio::awaitable<OAuthEndpoints> oauth_client_build(const Environment& env, std::string client_id,
                                                          std::string redirect_url) {
  std::string base = co_await oauth_base_url(env);
  co_return OAuthEndpoints{std::move(client_id), base + "/authorize", base + "/token", std::move(redirect_url)};
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives "a+b%2F%C3%A9".
// A literal plus sign becomes "%2B" and cannot be mistaken for a space.
std::string form_urlencode(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that `c >> 4` stays between 0 and 15 as an index into `digits`.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so `out` is empty only before the first one: ("a", "1") and
    // ("b", "") give "a=1&b=".
    if (!out.empty()) out += '&';
    out += form_urlencode(name) + "=" + form_urlencode(value);
  }
  return out;
}

// The redirect address is left out, as it belongs to the code exchange alone.
HttpRequest request_token_refresh(const OAuthEndpoints& endpoints, const std::string& refresh_token) {
  return token_request(endpoints, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}, false);
}

// `code_verifier` is sent only when there is one: it is the PKCE proof that goes with the
// challenge of the authorization request.
HttpRequest exchange_authorization_code(const OAuthEndpoints& endpoints, const std::string& code,
                                        const std::optional<std::string>& code_verifier) {
  std::vector<std::pair<std::string, std::string>> pairs{{"grant_type", "authorization_code"}, {"code", code}};
  if (code_verifier) pairs.emplace_back("code_verifier", *code_verifier);
  return token_request(endpoints, std::move(pairs), true);
}

// Apart from `OtherFailure`, the text is a fixed phrase and the details stay in `kind`. The log
// line and the `TokenRefresh` error in `refresh_oauth_token` carry just this phrase.
std::string TokenRequestError::text() const {
  using namespace token_request_error;
  return std::visit(Overloaded{
                        [](const ErrorReply&) -> std::string { return "Server returned error response"; },
                        [](const TransportFailure&) -> std::string { return "Request failed"; },
                        [](const UnreadableReply&) -> std::string { return "Failed to parse server response"; },
                        [](const OtherFailure& e) -> std::string { return "Other error: " + e.text; },
                    },
                    kind);
}

// Sorts the reply by status first: anything but exactly 200 is read as an OAuth error document, so
// even a 201 ends as an error. An unreadable body is kept in the error together with the reason.
std::expected<OAuthTokenReply, TokenRequestError> read_token_endpoint_reply(const HttpResponse& response) {
  using namespace token_request_error;
  if (response.status != 200) {
    if (response.body.empty()) return std::unexpected(TokenRequestError{OtherFailure{"Server returned empty error response"}});
    auto error = read_oauth_error_reply(response.body);
    if (!error) return std::unexpected(TokenRequestError{UnreadableReply{std::move(error.error()), response.body}});
    return std::unexpected(TokenRequestError{ErrorReply{std::move(*error)}});
  }
  // A missing Content-Type is accepted. The comparison looks at the beginning only, so
  // "Application/JSON; charset=utf-8" passes.
  if (auto type = response.header("content-type")) {
    if (!visible_or_blank(*type) || !ascii_lower(*type).starts_with("application/json")) {
      return std::unexpected(TokenRequestError{OtherFailure{"Unexpected response Content-Type: " + base::debug_quote(*type) +
                                                            ", should be `application/json`"}});
    }
  }
  if (response.body.empty()) return std::unexpected(TokenRequestError{OtherFailure{"Server returned empty response body"}});
  auto reply = read_oauth_token_reply(response.body);
  if (!reply) return std::unexpected(TokenRequestError{UnreadableReply{std::move(reply.error()), response.body}});
  return std::move(*reply);
}

boost::asio::awaitable<std::expected<OAuthTokenReply, TokenRequestError>> send_token_request(HttpsClient& http,
                                                                                             HttpRequest request) {
  // The client's own time-out bounds the exchange; the race is a second bound that also covers name
  // resolution and anything else the exchange might wait on.
  auto reply = co_await async::race(http.send(std::move(request), kTokenRequestTimeout),
                                    async::sleep_for(kTokenRequestTimeout + std::chrono::seconds(1)));
  // The timer runs one second longer than the transport's own limit, so this branch is taken only
  // when that limit has not ended the exchange.
  if (!reply) co_return std::unexpected(TokenRequestError{token_request_error::TransportFailure{"request timeout"}});
  if (!*reply) co_return std::unexpected(TokenRequestError{token_request_error::TransportFailure{reply->error().text()}});
  co_return read_token_endpoint_reply(**reply);
}

// A reply without `expires_in` is given a lifetime of 3600 seconds. The refresh token may be
// absent here; `refresh_oauth_token` fills it in.
OAuthToken oauth_token_from_response(const std::string& client_id, const OAuthTokenReply& reply, std::uint64_t now) {
  return OAuthToken{client_id, reply.access_token, reply.refresh_token, expiry_after(now, reply.expires_in.value_or(3600))};
}

}  // namespace kestrova::openapi
