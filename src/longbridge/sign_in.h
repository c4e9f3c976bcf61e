#pragma once
// The browser sign-in: a listener on the loopback address for the broker's redirect, the broker's
// authorization page opened in the user's browser, one callback taken within the wait, the code
// exchanged with its PKCE verifier, and the new session stored.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "longbridge/http.h"
#include "longbridge/sign_in_rules.h"

namespace kestrova::longbridge {

// Hands a URL to the user's browser; an error when it cannot.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string&)>;

struct SignInSettings {
  UrlOpener open_url;
  std::uint16_t callback_port = kCallbackPort;  // 0 (tests only): any free port, named in the redirect
  std::chrono::seconds wait{300};               // for the browser's callback
  std::chrono::milliseconds per_connection{1000};
};

// The new session (already stored in the slot), or the text that ended the sign-in. Callbacks that
// do not carry this sign-in's state get the page asking to try again and the wait goes on; the
// browser is told that the sign-in completed only once the session is stored.
boost::asio::awaitable<std::expected<app::LongbridgeSession, std::string>> authorize_longbridge_loopback(
    const HttpAccess& access, const SignInSettings& settings, app::LongbridgeOAuthConfig config);

}  // namespace kestrova::longbridge
