#pragma once
// The OAuth handle the quote path authenticates with. Each quote call builds its own handle over an
// in-memory store holding the session's token; the handle is given a token that stays valid for the
// whole call (the caller keeps the session's token valid for its snapshot's requests, the quote call
// among them), and it can neither refresh on its own nor run a sign-in of its own: the store gives it
// no refresh token, so a token it finds expiring fails at once instead of spending the session's
// refresh token (whose rotated successor the handle would throw away). No token file is read or written.
#include <chrono>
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

// The quote call ends within this: everything of it (contexts, connections, requests and the pause
// between) runs under this deadline.
inline constexpr std::chrono::seconds kQuoteDeadline{10};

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

// The token of the quote call: the session's while it lasts the call (no renewal of its own then,
// whatever the margin: the caller renews before its snapshot), else the renewed session's. A failure
// is the text every symbol's quote issue carries; nothing interactive is started.
boost::asio::awaitable<std::expected<openapi::OAuthToken, std::string>> prepare_quote_token(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session);

// The handle of one quote call (callback port 60355, the in-memory store, its token in the slot), or
// the text of prepare_quote_token. The handle reads nothing from the process environment.
boost::asio::awaitable<std::expected<openapi::OAuthHandle, std::string>> build_quote_oauth_handle(
    const HttpAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session,
    std::shared_ptr<openapi::HttpsClient> https = nullptr);

}  // namespace kestrova::longbridge
