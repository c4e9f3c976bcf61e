/*
 * Carries out one quote request over a fresh client context and maps the reply to plain records.
 * quote_once picks the environment, builds the configuration, fills in the region's addresses,
 * makes the context, awaits the quotes and converts each record, or the error. The configuration
 * has to be complete before it is shared as const. Calls have just the connector's environment
 * pointer and options in common.
 */
#include "longbridge/quote_context_connector.h"

#include <utility>

#include "app/unicode.h"
#include "longbridge/config.h"
#include "openapi/error.h"
#include "openapi/quote_connect.h"
#include "openapi/region.h"

namespace kestrova::longbridge {
namespace {

// The price stays decimal text, so nothing is rounded here; convert_longbridge_quote turns it into
// a number later.
SessionPrice session_price_of(const openapi::Decimal& last_done, const openapi::DateTime& timestamp) {
  SessionPrice price;
  price.last_done = last_done.to_string();
  price.timestamp = timestamp.unix_seconds();
  return price;
}

// A session the reply does not carry stays empty, which lets the later choice by trading session
// tell it from a real price.
std::optional<SessionPrice> session_price_of(const std::optional<openapi::PrePostQuote>& quote) {
  if (!quote) return std::nullopt;
  return session_price_of(quote->last_done, quote->timestamp);
}

// The quote connection goes to the region of this build, as the REST requests do, never to one the
// environment's region or a network probe would pick: the one-time password from the region's
// OpenAPI origin (the REST origin), then the region's quote server. Addresses the configuration
// already holds stay as they are.
void follow_build_region(openapi::OpenApiConfig& config) {
  const LongbridgeBuildSettings settings = longbridge_build_settings();
  // Surrounding white space in the setting is ignored, but case counts: " cn " selects China and
  // "CN" does not.
  const std::string region = app::trim_unicode_whitespace(settings.region);
  if (region != "cn" && region != "global") return;  // no configuration, so no session, is made then
  const bool china = region == "cn";
  const openapi::OpenApiHosts hosts = openapi::openapi_hosts();
  // The two addresses are tested separately, so a configured http_url does not stop the quote
  // server from being filled in by region.
  if (!config.http_url) config.http_url = china ? settings.china_origin : settings.global_origin;
  if (!config.quote_ws_url) config.quote_ws_url = china ? hosts.china_quote : hosts.global_quote;
}

}  // namespace

openapi::OpenApiConfig quote_client_config(openapi::OAuthHandle handle, const openapi::Environment& env) {
  openapi::OpenApiConfig config = openapi::config_from_oauth(std::move(handle), env);
  // These two assignments follow config_from_oauth so that they win over whatever it read from
  // env.
  config.enable_overnight = true;
  config.enable_print_quote_packages = false;
  return config;
}

QuoteRecord quote_record_of(const openapi::SecurityQuote& quote) {
  QuoteRecord record;
  record.symbol = quote.symbol;
  record.regular = session_price_of(quote.last_done, quote.timestamp);
  record.pre_market = session_price_of(quote.pre_market_quote);
  record.post_market = session_price_of(quote.post_market_quote);
  record.overnight = session_price_of(quote.over_night_quote);
  return record;
}

// Both texts are needed: fetch_longbridge_quotes compares the full one to decide on a second
// attempt, and the message shown for a symbol is built from the simple one.
QuoteFailure quote_failure_of(const openapi::OpenApiError& error) {
  QuoteFailure failure;
  failure.text = error.text();
  failure.simple_text = openapi::error_to_code_message(error).text();
  return failure;
}

OpenApiQuoteConnector::OpenApiQuoteConnector(std::shared_ptr<const openapi::Environment> env,
                                             openapi::QuoteCoreOptions options)
    : env_(std::move(env)), options_(std::move(options)) {}

boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> OpenApiQuoteConnector::quote_once(
    openapi::OAuthHandle handle, std::vector<std::string> request_symbols) {
  // The local pointer keeps the environment alive in the coroutine frame for the whole request.
  const std::shared_ptr<const openapi::Environment> env = env_ ? env_ : openapi::process_environment();
  openapi::OpenApiConfig client_config = quote_client_config(std::move(handle), *env);
  // This has to come after the configuration is read, so that configured addresses are seen, and
  // before it moves into the const object, where they can no longer be set.
  follow_build_region(client_config);
  auto config = std::make_shared<const openapi::OpenApiConfig>(std::move(client_config));
  auto made = openapi::quote_context_from_config(std::move(config), options_, env);
  openapi::QuoteContext context = std::move(made.first);
  {
    // The inner block takes the second half of the pair and destroys it before the request is
    // awaited, instead of holding it in the frame.
    auto pushes = std::move(made.second);  // never read: nothing is subscribed
  }
  auto quotes = co_await context.quote(std::move(request_symbols));
  if (!quotes) co_return std::unexpected(quote_failure_of(quotes.error()));
  std::vector<QuoteRecord> records;
  records.reserve(quotes->size());
  // Records keep the reply's order and are not filtered here; unusable prices are dropped during
  // conversion to quotes.
  for (const auto& quote : *quotes) records.push_back(quote_record_of(quote));
  co_return records;
}

// The empty map must be passed rather than null, because a null environment makes quote_once fall
// back to the process environment.
std::shared_ptr<QuoteConnector> program_quote_connector() {
  return std::make_shared<OpenApiQuoteConnector>(std::make_shared<const openapi::MapEnvironment>());
}

}  // namespace kestrova::longbridge
