#pragma once
// The program's quote connection: for each request a quote context of the OpenAPI client, made from
// a configuration built around the call's OAuth handle (the other settings from the `.env` file and
// the environment, as the client reads them) with overnight quotes on and package printing off, and
// its hosts those of the build's region, as for the REST requests, unless addresses are configured. The
// context's core signs in when it takes up the request (one-time password, WebSocket, Auth, profile)
// and the context is dropped when the request ends, which closes its connection; abandoning the
// awaited request drops it as well. Pushes are never read and nothing is subscribed.
#include <memory>

#include "longbridge/quotes.h"
#include "openapi/config.h"
#include "openapi/environment.h"
#include "openapi/quote_context.h"
#include "openapi/quote_types.h"

namespace kestrova::longbridge {

// The client's configuration for one quote call: `config_from_oauth` over `env`, then overnight
// quotes forced on and the printing of quote packages forced off.
openapi::OpenApiConfig quote_client_config(openapi::OAuthHandle handle, const openapi::Environment& env);

// What the snapshots read of one of the client's quote records: the symbol, and the decimal text and
// Unix time of the regular price and of each session price the reply carries.
QuoteRecord quote_record_of(const openapi::SecurityQuote& quote);

// A failed request: the client error's display text and the display text of its simple form.
QuoteFailure quote_failure_of(const openapi::OpenApiError& error);

class OpenApiQuoteConnector final : public QuoteConnector {
 public:
  // `env`: where the configuration is read (none: the process environment at each request).
  // `options`: the core's options (its clock and log; the defaults in the program).
  explicit OpenApiQuoteConnector(std::shared_ptr<const openapi::Environment> env = nullptr,
                                 openapi::QuoteCoreOptions options = {});

  boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> quote_once(
      openapi::OAuthHandle handle, std::vector<std::string> request_symbols) override;

 private:
  std::shared_ptr<const openapi::Environment> env_;
  openapi::QuoteCoreOptions options_;
};

// The program's own connector: over an empty environment, so that neither the process environment nor
// a `.env` file in the working directory sets anything, least of all an address, which would send the
// user's access token wherever it pointed; its hosts are the build region's.
std::shared_ptr<QuoteConnector> program_quote_connector();

}  // namespace kestrova::longbridge
