#pragma once
// The OAuth handle the quote path authenticates with. Each quote call builds its own handle over an
// in-memory store holding the session's token; the handle is given a token that stays valid for the
// whole call (the session is refreshed first, under the operation lock, when it is near its expiry),
// and it can neither refresh on its own nor run a sign-in of its own: the store gives it no refresh
// token, so a token it finds expiring fails at once instead of spending the session's refresh token
// (whose rotated successor the handle would throw away). No token file is read or written.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "longbridge/http.h"
#include "openapi/oauth.h"
#include "openapi/oauth_token.h"

namespace kestrova::longbridge {

// A quote call is over well within this; the session is refreshed when it has less than this beyond
// the refresh margin left, so the handle's token never comes within the margin during the call.
inline constexpr std::int64_t kQuoteCallAllowanceSeconds = 60;

// What the in-memory store hands the handle: the client id, a copy of the access token, no refresh
// token and the expiry (0 for a session expiry at or below 0).
openapi::OAuthToken quote_token_of(const app::LongbridgeOAuthConfig& config, const app::LongbridgeSession& session);

// The store of one quote call's handle: it loads its token for exactly its client id (byte for byte)
// and keeps nothing it is given.
class InMemoryTokenStorage final : public openapi::TokenStorage {
 public:
  explicit InMemoryTokenStorage(openapi::OAuthToken token) : token_(std::move(token)) {}
  std::optional<openapi::OAuthToken> load(const std::string& client_id) override;
  std::expected<void, openapi::OAuthError> save(const openapi::OAuthToken& token) override;

 private:
  const openapi::OAuthToken token_;
};

// The token of the quote call: the session's, after a refresh when it expires within the margin and
// the call's allowance. A failure is the text every symbol's quote issue carries; nothing interactive
// is started.
boost::asio::awaitable<std::expected<openapi::OAuthToken, std::string>> prepare_quote_token(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session);

// The handle of one quote call (callback port 60355, the in-memory store, its token in the slot), or
// the text of prepare_quote_token. The handle reads nothing from the process environment.
boost::asio::awaitable<std::expected<openapi::OAuthHandle, std::string>> build_quote_oauth_handle(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session,
    std::shared_ptr<openapi::HttpsClient> https = nullptr);

}  // namespace kestrova::longbridge
