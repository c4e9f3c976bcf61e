#pragma once
// A quote context made from the client's one configuration (`OpenApiConfig`): the quote side's
// settings read from it, and its connector over the signed HTTP client — the one-time password of
// each connection, the data centre of the credentials, and the quote server's URL (the configured
// QUOTE_WS_URL, else the region's quote endpoint).
//
//   auto config = std::make_shared<const OpenApiConfig>(config_from_oauth(handle));
//   auto [ctx, pushes] = quote_context_from_config(config);
//   auto quotes = co_await ctx.quote({"700.HK"});
#include <memory>
#include <utility>

#include "async/channel.h"
#include "openapi/config.h"
#include "openapi/environment.h"
#include "openapi/http_client.h"
#include "openapi/quote_context.h"

namespace kestrova::openapi {

// The HTTP client of a quote context. Credentials and HTTP_URL are read afresh from `env`; the
// configuration's `http_url` replaces the value read. Default headers: accept-language (the language
// text), each extra header with a valid name and value (others skipped; a later one replaces an
// earlier one of the same name), and x-papertrading "true" in paper trading. Its events go to `log`
// (the context's own log) when given.
OpenApiHttpClient config_create_http_client(const OpenApiConfig& config,
                                            std::shared_ptr<const Environment> env = process_environment(),
                                            std::shared_ptr<QuoteLog> log = nullptr);

// Language text, extra headers, overnight flag, candlestick push mode, quote-package print and log path.
QuoteSettings quote_settings_from_config(const OpenApiConfig& config);

// The quote side's connector over the HTTP side. Each one-time password comes from a new HTTP client
// made from the configuration, so a refreshed OAuth token or a changed HTTP_URL is used at once. The
// requests' events, and the access-token supply's, go to the context's log.
class HttpQuoteConnector final : public QuoteConnector {
 public:
  HttpQuoteConnector(std::shared_ptr<const OpenApiConfig> config, std::shared_ptr<const Environment> env,
                     std::shared_ptr<QuoteLog> log);
  boost::asio::awaitable<std::expected<std::string, OpenApiError>> request_otp() override;
  boost::asio::awaitable<bool> credentials_are_us() override;
  boost::asio::awaitable<std::string> quote_ws_url() override;

 private:
  std::shared_ptr<const OpenApiConfig> config_;
  std::shared_ptr<const Environment> env_;
  std::shared_ptr<QuoteLog> log_;
};

// `QuoteContext::try_new` with the settings and the connector of `config`. Makes no connection. The
// context's log (`options.log`, else its log writer) takes the connector's events too.
std::pair<QuoteContext, async::ChannelReceiver<PushEvent>> quote_context_from_config(
    std::shared_ptr<const OpenApiConfig> config, QuoteCoreOptions options = {},
    std::shared_ptr<const Environment> env = process_environment());

}  // namespace kestrova::openapi
