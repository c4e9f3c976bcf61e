/*
 * Turns a session into the OAuth handle of one quote call. keep_longbridge_session first settles
 * which session is used, its token goes into a constant in-memory store, and the copy loaded back
 * is set in the handle before it is returned. Any renewal therefore has to come before the handle
 * is built.
 */
#include "longbridge/quote_token.h"

#include <spdlog/spdlog.h>

#include "longbridge/sign_in_rules.h"
#include "longbridge/token_requests.h"
#include "openapi/environment.h"

namespace kestrova::longbridge {

openapi::OAuthToken quote_token_of(const app::LongbridgeOAuthConfig& config, const app::LongbridgeSession& session) {
  openapi::OAuthToken token;
  token.client_id = config.clientId;
  token.access_token = session.accessToken;
  // The test comes before the cast because a negative expiry would wrap to a huge unsigned time:
  // -1 would look valid almost without end, and gives 0 instead.
  token.expires_at = session.expiresAt > 0 ? static_cast<std::uint64_t>(session.expiresAt) : 0;
  return token;
}

std::optional<openapi::OAuthToken> InMemoryTokenStorage::load(const std::string& client_id) {
  if (client_id != token_.client_id) return std::nullopt;
  return token_;
}

// Success is reported although nothing is stored, so a save does not show up as a storage error;
// the token held is const.
std::expected<void, openapi::OAuthError> InMemoryTokenStorage::save(const openapi::OAuthToken&) { return {}; }

boost::asio::awaitable<std::expected<openapi::OAuthToken, std::string>> prepare_quote_token(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session) {
  auto usable = co_await keep_longbridge_session(access, config, std::move(session), kQuoteDeadline,
                                                 /*try_renewal=*/false);
  if (!usable) co_return std::unexpected(usable.error());
  // The token comes from the session handed back, since the argument was moved away and a renewal
  // may have replaced its token.
  co_return quote_token_of(config, usable->session);
}

boost::asio::awaitable<std::expected<openapi::OAuthHandle, std::string>> build_quote_oauth_handle(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session,
    std::shared_ptr<openapi::HttpsClient> https) {
  auto token = co_await prepare_quote_token(access, config, std::move(session));
  if (!token) co_return std::unexpected(token.error());
  openapi::OAuthHandle::Options options;
  options.environment = std::make_shared<openapi::MapEnvironment>();
  options.http = std::move(https);
  // The token lasts the call and the margin beyond it (prepare_quote_token): the handle has nothing to
  // refresh until then, whatever its own five minutes say.
  options.refresh_margin = kTokenExpiryMargin;
  auto storage = std::make_shared<InMemoryTokenStorage>(std::move(*token));
  // The store is passed as a shared pointer and kept here as well, because the next step loads the
  // token from it.
  openapi::OAuthHandle handle(config.clientId, kCallbackPort, storage, std::move(options));
  auto loaded = storage->load(config.clientId);  // always there: the identifiers are the same
  if (!loaded) co_return std::unexpected(std::string("Longbridge OAuth authorization is required"));
  spdlog::debug("Longbridge quote path: loaded valid token from storage");
  // Setting the token before returning lets signed_in_token read it from the slot without a load.
  co_await handle.set_token(std::move(*loaded));
  co_return handle;
}

}  // namespace kestrova::longbridge
