/*
 * Builds the two grant requests for the token endpoint, sends them through send_bounded and turns
 * each reply into a session or an error text. Both replies pass the same gates in order: a status,
 * the 2xx range, a body that parses, complete fields, then the granted scope.
 * keep_longbridge_session sits above the refresh: it works out a margin from the work ahead, lets
 * refresh_longbridge_token renew and store, and then chooses which access token carries the
 * requests. Expiry times are whole seconds on the unix_now_seconds clock.
 */
#include "longbridge/token_requests.h"

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include "longbridge/session.h"
#include "longbridge/sign_in_rules.h"

namespace kestrova::longbridge {
namespace {

// Both grants go out through here, so they differ only in their fields. The content type has to
// match the encoding that form_body gives the body.
HttpRequest token_post(const LongbridgeOAuthConfig& config, const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpRequest request;
  request.method = "POST";
  request.url = config.tokenUrl;
  request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  request.body = form_body(fields);
  return request;
}

// The client is named by its id alone and no client secret is sent; the verifier is what ties the
// code to the sign-in that asked for it.
HttpRequest exchange_request(const LongbridgeOAuthConfig& config, const std::string& code, const std::string& verifier,
                             const std::string& redirect_uri) {
  return token_post(config, {{"grant_type", "authorization_code"},
                             {"client_id", config.clientId},
                             {"redirect_uri", redirect_uri},
                             {"code", code},
                             {"code_verifier", verifier}});
}

// No scope field is sent, which in OAuth asks for the scope already granted.
HttpRequest refresh_request(const LongbridgeOAuthConfig& config, const LongbridgeSession& session) {
  return token_post(config,
                    {{"grant_type", "refresh_token"}, {"client_id", config.clientId}, {"refresh_token", session.refreshToken}});
}

}  // namespace

std::int64_t expiry_after(std::int64_t now_seconds, std::int64_t lifetime_seconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The limit is tested before the sum because signed overflow is undefined in C++. With now at
  // kMax - 10 and a lifetime of 30, now is above kMax - 30 and the result is kMax. The subtraction
  // itself cannot overflow, since the lifetime is positive here.
  if (lifetime_seconds > 0 && now_seconds > kMax - lifetime_seconds) return kMax;
  if (lifetime_seconds < 0 && now_seconds < kMin - lifetime_seconds) return kMin;
  return now_seconds + lifetime_seconds;
}

bool needs_longbridge_refresh(const LongbridgeSession& session, std::int64_t now_seconds,
                              std::int64_t margin_seconds) {
  // The margin is added to the clock rather than taken from the expiry, so it saturates too. The
  // bound is inclusive: at 1000 with a margin of 300, a token expiring at 1300 is refreshed and
  // one expiring at 1301 is not.
  return session.expiresAt <= expiry_after(now_seconds, margin_seconds);
}

// The config and strings are taken by value so that they live in the coroutine's frame across the
// wait. `access` is a reference and must outlive the awaited call.
boost::asio::awaitable<std::expected<LongbridgeSession, std::string>> exchange_longbridge_code(
    const HttpAccess& access, LongbridgeOAuthConfig config, std::string code, std::string verifier,
    std::string redirect_uri) {
  HttpRequest request = exchange_request(config, code, verifier, redirect_uri);
  auto reply = co_await send_bounded(access, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->status) co_return std::unexpected(std::string("Longbridge OAuth token exchange failed"));
  if (*reply->status < 200 || *reply->status > 299)
    co_return std::unexpected("Longbridge OAuth token exchange returned HTTP " + std::to_string(*reply->status));
  // A reply without a body takes the same path as one that does not parse.
  auto tokens = reply->body ? read_oauth_token_response(*reply->body) : std::nullopt;
  if (!tokens) co_return std::unexpected(std::string("Longbridge OAuth token response is invalid"));
  if (!is_complete_token_response(*tokens))
    co_return std::unexpected(std::string("Longbridge OAuth token response is incomplete"));
  // The first session must bring a refresh token, since no earlier one exists to fall back on; the
  // refresh grant below may do without.
  if (!tokens->refresh_token || tokens->refresh_token->empty())
    co_return std::unexpected(std::string("Longbridge OAuth response is missing a refresh token"));
  auto scope = check_granted_scope(config.scope, tokens->scope);
  if (!scope) co_return std::unexpected(scope.error());
  auto account_id = random_base64url_token(16);
  if (!account_id) co_return std::unexpected(std::string(kRandomUnavailable));
  // The lifetime counts from the clock read after the reply: expires_in 3600 read at 10000 gives
  // 13600.
  co_return LongbridgeSession{
      .accessToken = std::move(tokens->access_token),
      .refreshToken = std::move(*tokens->refresh_token),
      .tokenType = default_token_type(),
      .scope = std::move(*scope),
      .accountId = std::move(*account_id),
      .expiresAt = expiry_after(unix_now_seconds(), tokens->expires_in),
  };
}

boost::asio::awaitable<std::expected<LongbridgeSession, std::string>> refresh_longbridge_token(
    const HttpAccess& access, LongbridgeOAuthConfig config, LongbridgeSession session, std::int64_t margin_seconds) {
  if (auto scope = check_granted_scope(config.scope, session.scope); !scope) co_return std::unexpected(scope.error());
  // This path makes no request and stores nothing; the session goes back as it came.
  if (!needs_longbridge_refresh(session, unix_now_seconds(), margin_seconds)) co_return session;
  HttpRequest request = refresh_request(config, session);
  auto reply = co_await send_bounded(access, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  constexpr const char* kFailed = "Longbridge OAuth token refresh failed";
  if (!reply->status) co_return std::unexpected(std::string(kFailed));
  const std::uint16_t status = *reply->status;
  // These two statuses are tested before the general range check, which would otherwise answer
  // them with kFailed and hide that a new sign-in is needed.
  if (status == 400 || status == 401) co_return std::unexpected(std::string(kReauthorizationRequired));
  // A busy or failing token endpoint (429, 5xx) says nothing about the refresh token: keep it.
  if (status < 200 || status > 299) co_return std::unexpected(std::string(kFailed));
  auto tokens = reply->body ? read_oauth_token_response(*reply->body) : std::nullopt;
  if (!tokens) co_return std::unexpected(std::string("Longbridge OAuth refresh response is invalid"));
  if (!is_complete_token_response(*tokens))
    co_return std::unexpected(std::string("Longbridge OAuth refresh response is incomplete"));
  // A refresh reply may leave the scope out, which means it is unchanged, so the held scope is
  // checked in its place.
  auto scope = check_granted_scope(config.scope, tokens->scope ? tokens->scope : std::optional(session.scope));
  if (!scope) co_return std::unexpected(scope.error());
  // The account id carries over, so a renewal stays the same account. When the reply has no
  // refresh token, the held one remains in force.
  LongbridgeSession renewed{
      .accessToken = std::move(tokens->access_token),
      .refreshToken = tokens->refresh_token ? std::move(*tokens->refresh_token) : session.refreshToken,
      .tokenType = default_token_type(),
      .scope = std::move(*scope),
      .accountId = session.accountId,
      .expiresAt = expiry_after(unix_now_seconds(), tokens->expires_in),
  };
  // The store's answer is the result of the whole refresh, so the caller gets the renewed session
  // only by way of the store.
  co_return store_longbridge_session(renewed);
}

bool longbridge_token_lasts(const LongbridgeSession& session, std::int64_t now_seconds, std::chrono::seconds need) {
  // The comparison is strict: at 1000 with a need of 60 s the bound is 1000 + 60 + 30, so an
  // expiry of 1090 is too early and 1091 lasts.
  return session.expiresAt > expiry_after(now_seconds, (need + kTokenExpiryMargin).count());
}

boost::asio::awaitable<std::expected<KeptSession, std::string>> keep_longbridge_session(
    const HttpAccess& access, LongbridgeOAuthConfig config, LongbridgeSession session, std::chrono::seconds need,
    bool try_renewal, std::chrono::seconds renew_for) {
  if (auto scope = check_granted_scope(config.scope, session.scope); !scope) co_return std::unexpected(scope.error());
  // A need of 60 s gives a margin of 360 s. This is a sum of two durations; expiry_after serves
  // only for its saturation.
  std::int64_t margin = expiry_after(kRefreshMarginSeconds, need.count());
  // A token that would not last `renew_for` comes within this margin.
  if (try_renewal) margin = std::max(margin, expiry_after(renew_for.count(), kTokenExpiryMargin.count()));
  if (!needs_longbridge_refresh(session, unix_now_seconds(), margin) ||
      (!try_renewal && longbridge_token_lasts(session, unix_now_seconds(), need)))
    co_return KeptSession{std::move(session), std::nullopt, false};
  // The session is passed as a copy because the held tokens are still needed if the renewal fails
  // or gives a shorter life. The same margin goes along, so the refresh makes the same test that
  // led here.
  auto renewed = co_await refresh_longbridge_token(access, config, session, margin);
  // The clock is read after the renewal's request, which may have taken its whole limit.
  const std::int64_t now = unix_now_seconds();
  if (renewed) {
    if (longbridge_token_lasts(*renewed, now, need)) co_return KeptSession{std::move(*renewed), std::nullopt, true};
    // The renewed token would not carry the requests ahead. The renewed session is in the slot (its
    // refresh token replaces the one presented); the longer-lasting access token serves them when it
    // lasts them.
    if (session.expiresAt > renewed->expiresAt) {
      // With the held token expiring at 2000 and the renewed one at 1500, the result has the held
      // access token and its 2000, and all other fields from the renewal. The access token and its
      // expiry must move together. This mix is only returned; the slot keeps what the refresh
      // stored.
      LongbridgeSession kept = std::move(*renewed);
      kept.accessToken = std::move(session.accessToken);
      kept.expiresAt = session.expiresAt;
      session = std::move(kept);
    } else {
      session = std::move(*renewed);
    }
    // Only a held access token can pass here: the renewed one has already failed this test, so the
    // else branch above always ends in this error.
    if (!longbridge_token_lasts(session, now, need)) co_return std::unexpected(std::string(kRenewedTokenTooShort));
    spdlog::warn("Longbridge session renewal gave an access token that would not last the requests ahead; the held "
                 "access token stays in use for its last {} s",
                 session.expiresAt - now);
    co_return KeptSession{std::move(session), std::string(kRenewedTokenTooShort), true};
  }
  // `session` is still the held one here. While it lasts, even a refused grant shows up only as
  // renewal_failure, and a caller that wants a new sign-in must look there.
  if (!longbridge_token_lasts(session, now, need)) co_return std::unexpected(renewed.error());
  spdlog::warn("Longbridge session renewal failed ({}); the held access token stays in use for its last {} s",
               renewed.error(), session.expiresAt - now);
  co_return KeptSession{std::move(session), renewed.error(), true};
}

}  // namespace kestrova::longbridge
