#pragma once
// The Longbridge integration as the host's commands reach it (app::LongbridgeServices): the operation
// lock, the configuration, the session slot, the refresh and the browser sign-in. Each operation
// runs its coroutines to the end on the calling thread (a thread of the blocking pool).
#include "app/broker_services.h"
#include "longbridge/http.h"
#include "longbridge/quotes.h"
#include "longbridge/sign_in.h"

namespace kestrova::longbridge {

// The process's integration.
app::LongbridgeServices& longbridge_services();

// Where the integration's HTTPS clients come from (at first verified_https_clients()); an empty
// factory makes every request fail with "Unable to initialize the Longbridge HTTP client".
void install_longbridge_http_client(HttpClientFactory factory);

// Where the snapshots' quote connections come from: at first the OpenAPI client's quote context
// (program_quote_connector()); none makes every quote request fail, each symbol getting the failed request's
// issue.
void install_longbridge_quote_connector(std::shared_ptr<QuoteConnector> connector);

}  // namespace kestrova::longbridge
