#pragma once
// The data centre of the account (`x-dc-region`: "us" or "ap"), decided from the credentials.
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "openapi/config.h"
#include "openapi/trace.h"

namespace kestrova::openapi {

// After at most one leading "Bearer ", the text starts with "us_" (case-sensitive).
bool credential_is_us(std::string_view credential);
bool any_credential_is_us(const std::vector<std::string_view>& credentials);

// Key mode: any of app key, access token, app secret. OAuth mode: the current access token (which may
// be refreshed first, its events going to `log` when given); no token means false, and the error is
// dropped.
boost::asio::awaitable<bool> credentials_are_us(const Credentials& credentials, QuoteLog* log = nullptr);

inline std::string_view data_center_header(bool us) { return us ? "us" : "ap"; }

}  // namespace kestrova::openapi
