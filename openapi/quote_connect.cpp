/*
 * Turns one OpenApiConfig into the parts a quote context runs on: its settings, an HTTP client and
 * a connector. quote_context_from_config reads the settings first, settles on one log, then hands
 * configuration, environment and log to the connector and passes settings, connector and options
 * to QuoteContext::try_new. Later the core calls the connector for a password, the data centre and
 * the URL, and nothing is requested before that.
 */
#include "openapi/quote_connect.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <variant>

#include "openapi/data_center.h"
#include "openapi/region.h"
#include "openapi/ws_client.h"

namespace kestrova::openapi {

namespace {

// Sets a header so that its name occurs once: names are compared without regard to ASCII case, and
// a match keeps its place and spelling but takes the new value. With Accept-Language present,
// setting accept-language changes only the value.
void set_default_header(std::vector<HttpHeader>& headers, std::string name, std::string value) {
  auto same = [&](const HttpHeader& h) { return ascii_iequals(h.name, name); };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it != headers.end()) {
    it->value = std::move(value);
    return;
  }
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

}  // namespace

OpenApiHttpClient config_create_http_client(const OpenApiConfig& config, std::shared_ptr<const Environment> env,
                                            std::shared_ptr<QuoteLog> log) {
  HttpClientConfig http_config =
      std::visit(
          [&](const auto& credentials) -> HttpClientConfig {
            using T = std::decay_t<decltype(credentials)>;
            // The credential alternatives have different members, so the branch must be chosen at
            // compile time for each type.
            if constexpr (std::is_same_v<T, OAuthHandle>) {
              return http_config_from_oauth(credentials, *env, log.get());
            } else {
              return http_config_from_credentials(credentials.app_key, credentials.app_secret,
                                                  credentials.access_token, *env);
            }
          },
          config.credentials);
  if (config.http_url) http_config.http_url = config.http_url;
  auto client = http_client_new(std::move(http_config), env);
  client.log = std::move(log);
  // The order decides who wins. An extra header named accept-language replaces the language set
  // here, while x-papertrading is set last, so no extra header can override it in paper trading.
  set_default_header(client.default_headers, "accept-language", std::string(language_header_text(config.language)));
  for (const auto& [name, value] : config.extra_headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    set_default_header(client.default_headers, name, value);
  }
  if (config.papertrading) set_default_header(client.default_headers, "x-papertrading", "true");
  return client;
}

QuoteSettings quote_settings_from_config(const OpenApiConfig& config) {
  QuoteSettings settings;
  settings.language = std::string(language_header_text(config.language));
  settings.extra_headers.assign(config.extra_headers.begin(), config.extra_headers.end());
  settings.enable_overnight = config.enable_overnight;
  settings.push_candlestick_mode = config.push_candlestick_mode;
  settings.enable_print_quote_packages = config.enable_print_quote_packages;
  if (config.log_path) settings.log_path = std::filesystem::path(*config.log_path);
  return settings;
}

HttpQuoteConnector::HttpQuoteConnector(std::shared_ptr<const OpenApiConfig> config,
                                       std::shared_ptr<const Environment> env, std::shared_ptr<QuoteLog> log)
    : config_(std::move(config)), env_(std::move(env)), log_(std::move(log)) {}

boost::asio::awaitable<std::expected<std::string, OpenApiError>> HttpQuoteConnector::request_otp() {
  auto client = config_create_http_client(*config_, env_, log_);
  auto otp = co_await openapi::request_otp(client);
  if (!otp) co_return std::unexpected(OpenApiError{std::move(otp.error())});
  co_return std::move(*otp);
}

boost::asio::awaitable<bool> HttpQuoteConnector::credentials_are_us() {
  co_return co_await openapi::credentials_are_us(config_->credentials, log_.get());
}

boost::asio::awaitable<std::string> HttpQuoteConnector::quote_ws_url() {
  // A configured URL ends the search, so the region is not looked up.
  if (config_->quote_ws_url) co_return *config_->quote_ws_url;
  bool china = co_await detect_region_is_china(*env_);
  auto hosts = openapi_hosts();
  co_return china ? hosts.china_quote : hosts.global_quote;
}

std::pair<QuoteContext, async::ChannelReceiver<PushEvent>> quote_context_from_config(
    std::shared_ptr<const OpenApiConfig> config, QuoteCoreOptions options, std::shared_ptr<const Environment> env) {
  auto settings = quote_settings_from_config(*config);
  // Set in options before both uses, so that connector and context write to the same log; left
  // null, try_new would create a writer of its own.
  if (!options.log) options.log = create_context_log_writer(settings.log_path, "quote");
  auto connector = std::make_shared<HttpQuoteConnector>(std::move(config), std::move(env), options.log);
  return QuoteContext::try_new(std::move(settings), std::move(connector), std::move(options));
}

}  // namespace kestrova::openapi
