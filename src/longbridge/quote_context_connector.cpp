#include "longbridge/quote_context_connector.h"

#include <utility>

#include "openapi/error.h"
#include "openapi/quote_connect.h"

namespace kestrova::longbridge {
namespace {

SessionPrice session_price_of(const openapi::Decimal& last_done, const openapi::DateTime& timestamp) {
  SessionPrice price;
  price.last_done = last_done.to_string();
  price.timestamp = timestamp.unix_seconds();
  return price;
}

std::optional<SessionPrice> session_price_of(const std::optional<openapi::PrePostQuote>& quote) {
  if (!quote) return std::nullopt;
  return session_price_of(quote->last_done, quote->timestamp);
}

}  // namespace

openapi::OpenApiConfig quote_client_config(openapi::OAuthHandle handle, const openapi::Environment& env) {
  openapi::OpenApiConfig config = openapi::config_from_oauth(std::move(handle), env);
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
  const std::shared_ptr<const openapi::Environment> env = env_ ? env_ : openapi::process_environment();
  auto config = std::make_shared<const openapi::OpenApiConfig>(quote_client_config(std::move(handle), *env));
  auto made = openapi::quote_context_from_config(std::move(config), options_, env);
  openapi::QuoteContext context = std::move(made.first);
  {
    auto pushes = std::move(made.second);  // never read: nothing is subscribed
  }
  auto quotes = co_await context.quote(std::move(request_symbols));
  if (!quotes) co_return std::unexpected(quote_failure_of(quotes.error()));
  std::vector<QuoteRecord> records;
  records.reserve(quotes->size());
  for (const auto& quote : *quotes) records.push_back(quote_record_of(quote));
  co_return records;
}

}  // namespace kestrova::longbridge
