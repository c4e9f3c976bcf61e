#pragma once
// The two requests to the broker's token endpoint: the authorization code exchanged at the end of a
// sign-in, and the refresh-token grant that keeps a session usable. Both are form posts without
// credentials, each on a client of its own and bounded by 10 seconds in all.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "longbridge/http.h"

namespace kestrova::longbridge {

using app::LongbridgeOAuthConfig;
using app::LongbridgeSession;

// A session's token is refreshed when it has this long left or less.
inline constexpr std::int64_t kRefreshMarginSeconds = 300;

// Exchanges the code (with the PKCE verifier and the redirect URI of the authorize request) and checks
// the reply and its granted scope. The session it makes has a new random account id and is not
// stored yet.
boost::asio::awaitable<std::expected<LongbridgeSession, std::string>> exchange_longbridge_code(
    const HttpAccess& access, LongbridgeOAuthConfig config, std::string code, std::string verifier,
    std::string redirect_uri);

// True when `session` must be refreshed before use (its token expires within the margin).
bool needs_longbridge_refresh(const LongbridgeSession& session, std::int64_t now_seconds,
                              std::int64_t margin_seconds = kRefreshMarginSeconds);

// The session to use: `session` itself while its token has more than the margin left (its scope is
// checked either way), else the renewed session, already stored in the slot. Only a refusal of the
// grant itself (400, 401) or a scope the build did not approve asks for a new sign-in; a 429, a 5xx
// or any other status is a failed refresh that leaves the session and its refresh token as they were.
// A caller that needs the token for a while longer may ask for a wider margin.
boost::asio::awaitable<std::expected<LongbridgeSession, std::string>> refresh_longbridge_token(
    const HttpAccess& access, LongbridgeOAuthConfig config, LongbridgeSession session,
    std::int64_t margin_seconds = kRefreshMarginSeconds);

// Whole seconds `now + lifetime`, saturating instead of overflowing.
std::int64_t expiry_after(std::int64_t now_seconds, std::int64_t lifetime_seconds);

}  // namespace kestrova::longbridge
