#include "longbridge/quote_token.h"

#include "longbridge/token_requests.h"

namespace kestrova::longbridge {

QuoteToken quote_token_of(const app::LongbridgeOAuthConfig& config, const app::LongbridgeSession& session) {
  QuoteToken token;
  token.client_id = config.clientId;
  token.access_token = session.accessToken;
  if (!session.refreshToken.empty()) token.refresh_token = session.refreshToken;
  token.expires_at = session.expiresAt > 0 ? static_cast<std::uint64_t>(session.expiresAt) : 0;
  return token;
}

std::optional<QuoteToken> load_quote_token(const QuoteToken& stored, std::string_view client_id) {
  if (client_id != stored.client_id) return std::nullopt;
  return stored;
}

boost::asio::awaitable<std::expected<QuoteToken, std::string>> prepare_quote_token(const HttpAccess& access,
                                                                                   app::LongbridgeOAuthConfig config,
                                                                                   app::LongbridgeSession session) {
  auto usable = co_await refresh_longbridge_token(access, config, std::move(session));
  if (!usable) co_return std::unexpected(usable.error());
  co_return quote_token_of(config, *usable);
}

}  // namespace kestrova::longbridge
