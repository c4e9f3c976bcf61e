#pragma once
// The OAuth handle builder and the interactive authorization-code flow with PKCE (S256): a loopback
// callback server on 127.0.0.1, the authorization URL handed to the caller's opener, at most 300 s of
// waiting, the state compared by the callback endpoint itself, and the code exchanged for a token.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "openapi/oauth.h"

namespace kestrova::openapi {

struct AuthorizeOptions {
  // Receives the authorization URL (never logged); none: nobody is shown it.
  std::function<void(const std::string& url)> open_url;
  async::Clock* clock = nullptr;  // default: the steady clock
  std::chrono::seconds timeout{300};
};

// Form decoding of a query's names and values: "+" is a space, "%XY" the byte XY; a "%" without two
// hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);

struct OAuthCallbackQuery {
  std::optional<std::string> code, state, error;
};
// Form-decoded query; one of the three keys given twice is an error.
std::expected<OAuthCallbackQuery, std::string> read_oauth_callback_query(std::string_view query);

// The browser's page: the success page, or the failure page with the message as escaped text.
std::string oauth_callback_page(bool success, std::string_view message);

// 43 characters of base64url (32 random bytes), and its S256 challenge.
std::string pkce_verifier();
std::string pkce_challenge(std::string_view verifier);
// 22 characters of base64url from 16 random bytes.
std::string oauth_state();

boost::asio::awaitable<std::expected<OAuthToken, OAuthError>> oauth_authorize_flow(const OAuthHandle& handle,
                                                                                  AuthorizeOptions options = {});

struct OAuthBuilder {
  explicit OAuthBuilder(std::string id) : client_id(std::move(id)) {}
  std::string client_id;
  std::uint16_t callback_port = kDefaultCallbackPort;
  std::shared_ptr<TokenStorage> token_storage = file_token_storage_new();
  OAuthHandle::Options handle_options;
  AuthorizeOptions authorize;

  // A handle holding a usable token: stored, refreshed, or from the authorization flow.
  boost::asio::awaitable<std::expected<OAuthHandle, OAuthError>> build() const;
};

}  // namespace kestrova::openapi
