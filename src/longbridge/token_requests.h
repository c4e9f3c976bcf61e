#pragma once
// The two requests to the broker's token endpoint: the authorization code exchanged at the end of a
// sign-in, and the refresh-token grant that keeps a session usable. Both are form posts without
// credentials, each on a client of its own and bounded by 10 seconds in all.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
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

// How much longer than the requests about to carry it a held token must stay valid: the broker counts
// a token's life from before its reply reached us (by up to the token request's own 10 s), and its
// clock and ours may differ by some seconds.
inline constexpr std::chrono::seconds kTokenExpiryMargin{30};

// True when the session's token stays valid, at `now_seconds`, for `need` (the bound that ends the
// requests about to carry it) and kTokenExpiryMargin beyond.
bool longbridge_token_lasts(const LongbridgeSession& session, std::int64_t now_seconds, std::chrono::seconds need);

// The text of a renewal whose new access token would not last the requests ahead: the caller stops
// before them unless the held token lasts them (which then stays in use).
inline constexpr const char* kRenewedTokenTooShort =
    "Longbridge OAuth token refresh gave an access token that expires too soon";

// What keep_longbridge_session gives: the session to use, whether the token endpoint was asked, and
// the text of a renewal that was tried and did not give a token lasting the requests ahead while the
// held token still lasts them (that token stays in use).
struct KeptSession {
  LongbridgeSession session;
  std::optional<std::string> renewal_failure;
  bool asked = false;
};

// The session for requests that all end within `need` (the bound of the step about to carry its
// token). Its scope is checked first. It is renewed when its token would come within the refresh
// margin before those requests end, so that a renewal that fails leaves later steps the margin to try
// again. A renewed session is used only when its token lasts `need` as the held one must; a renewal
// that gives a shorter-lived token (it is stored all the same: its refresh token is the one in force)
// leaves the longer-lasting of the two access tokens in use, with the renewed refresh token. A failed
// renewal keeps the held session while its token lasts `need` (the failure is logged; the texts carry
// no secret): it never fails what the held token can still do. Only a token that would not last makes
// the renewal's text the answer. With `try_renewal` false no renewal is asked for while the held token
// lasts `need`; a token that would not last is renewed all the same, as the last try before the caller
// stops. A caller that asks at most once in a stretch of its work (a run's step) does not call this
// again in it once it has asked. With `try_renewal`, a renewal is also asked for when the held token
// would not last `renew_for` (all the work ahead, which the caller would rather not start unless a
// token carries it); the renewed token is still judged by `need`.
boost::asio::awaitable<std::expected<KeptSession, std::string>> keep_longbridge_session(
    const HttpAccess& access, LongbridgeOAuthConfig config, LongbridgeSession session, std::chrono::seconds need,
    bool try_renewal = true, std::chrono::seconds renew_for = {});

// Whole seconds `now + lifetime`, saturating instead of overflowing.
std::int64_t expiry_after(std::int64_t now_seconds, std::int64_t lifetime_seconds);

}  // namespace kestrova::longbridge
