#pragma once
// The token the quote path authenticates with. Each quote call builds its own OAuth handle over an
// in-memory store holding this token; the handle is given a token that stays valid for the whole call
// (the session is refreshed first, under the operation lock, when it is within the margin), so it
// never refreshes on its own nor runs a sign-in of its own, and no token file is read or written.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "longbridge/http.h"

namespace kestrova::longbridge {

// What the in-memory store hands the handle: the client id, a copy of the access token, the refresh
// token when there is one and the expiry (0 for a session expiry at or below 0).
struct QuoteToken {
  std::string client_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;
};

QuoteToken quote_token_of(const app::LongbridgeOAuthConfig& config, const app::LongbridgeSession& session);

// The in-memory store's load: the token for exactly its client id (byte for byte), else none.
std::optional<QuoteToken> load_quote_token(const QuoteToken& stored, std::string_view client_id);

// The token of the quote call: the session's, after a refresh when it expires within the margin. A
// failure is the text every symbol's quote issue carries; nothing interactive is started.
boost::asio::awaitable<std::expected<QuoteToken, std::string>> prepare_quote_token(const HttpAccess& access,
                                                                                   app::LongbridgeOAuthConfig config,
                                                                                   app::LongbridgeSession session);

}  // namespace kestrova::longbridge
