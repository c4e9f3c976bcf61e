#pragma once
// The OAuth client: the shared handle (client id, callback port, token storage, the current token
// behind an asynchronous lock), the access-token supply that every OAuth-mode request goes through,
// the refresh-token grant and the judgement of the token endpoint's replies.
//
// Every token request is bounded by `kTokenRequestTimeout` (also while the token lock is held); a
// time-out is a transport failure ("Request failed").
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.h"
#include "openapi/environment.h"
#include "openapi/https_client.h"
#include "openapi/oauth_token.h"
#include "openapi/reply.h"
#include "openapi/trace.h"

namespace kestrova::openapi {

inline constexpr std::chrono::seconds kTokenRequestTimeout{30};
inline constexpr std::uint16_t kDefaultCallbackPort = 60355;

struct OAuthHandleOptions {
  std::shared_ptr<const Environment> environment;  // LONGBRIDGE_ENV and the region; default: the process's
  std::shared_ptr<HttpsClient> http;                // default: a client of the default settings
  // The token is refreshed when fewer than this many seconds are left. A caller that hands the handle
  // a token it has checked to last its use may narrow it.
  std::chrono::seconds refresh_margin{300};
};

// Shared by reference counting: every copy refers to one state.
class OAuthHandle {
 public:
  using Options = OAuthHandleOptions;
  OAuthHandle(std::string client_id, std::uint16_t callback_port, std::shared_ptr<TokenStorage> token_storage,
              Options options = {});

  const std::string& client_id() const { return state_->client_id; }
  std::uint16_t callback_port() const { return state_->callback_port; }
  TokenStorage& token_storage() const { return *state_->token_storage; }
  const Environment& environment() const { return *state_->environment; }
  HttpsClient& http() const { return *state_->http; }
  std::chrono::seconds refresh_margin() const { return state_->refresh_margin; }

  // The token slot: read or written only while `token_lock()` is held.
  async::AsyncMutex& token_lock() const { return state_->lock; }
  std::optional<OAuthToken>& token_slot() const { return state_->token; }

  // Takes the lock and puts the token into the slot.
  boost::asio::awaitable<void> set_token(OAuthToken token) const;

  friend bool operator==(const OAuthHandle& a, const OAuthHandle& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::string client_id;
    std::uint16_t callback_port = 0;
    std::shared_ptr<TokenStorage> token_storage;
    std::shared_ptr<const Environment> environment;
    std::shared_ptr<HttpsClient> http;
    std::chrono::seconds refresh_margin{300};
    async::AsyncMutex lock;
    std::optional<OAuthToken> token;
  };
  std::shared_ptr<State> state_;
};

// The access token of the handle's current token, refreshed first (and saved) when fewer than the
// handle's refresh margin (300 seconds unless narrowed) are left. Concurrent callers are served one at
// a time, so a due refresh is made once. Its events, and the refresh's, go to `log` when given (a
// quote context's own log).
boost::asio::awaitable<std::expected<std::string, OAuthError>> oauth_access_token(const OAuthHandle& handle,
                                                                                 QuoteLog* log = nullptr);

// A new token from the refresh-token grant (the old refresh token kept when the reply has none);
// neither reads nor changes the slot and does not save.
boost::asio::awaitable<std::expected<OAuthToken, OAuthError>> refresh_oauth_token(const OAuthHandle& handle,
                                                                                 const OAuthToken& token,
                                                                                 QuoteLog* log = nullptr);

struct OAuthEndpoints {
  std::string client_id;
  std::string authorization_url;
  std::string token_url;
  std::string redirect_url;
};

// "https://…/oauth2" of the test host when LONGBRIDGE_ENV is exactly "staging", else of the region.
boost::asio::awaitable<std::string> oauth_base_url(const Environment& env);
boost::asio::awaitable<OAuthEndpoints> oauth_client_build(const Environment& env, std::string client_id,
                                                          std::string redirect_url);

// application/x-www-form-urlencoded (WHATWG): letters, digits and *-._ unchanged, space as "+", every
// other byte as %XX (upper-case hex).
std::string form_urlencode(std::string_view text);
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

HttpRequest request_token_refresh(const OAuthEndpoints& endpoints, const std::string& refresh_token);
// The authorization-code grant; `code_verifier` (PKCE) follows the code when given.
HttpRequest exchange_authorization_code(const OAuthEndpoints& endpoints, const std::string& code,
                                        const std::optional<std::string>& code_verifier);

namespace token_request_error {
struct ErrorReply { OAuthErrorReply reply; };
struct TransportFailure { std::string detail; };
struct UnreadableReply { ReplyReadError error; std::string body; };
struct OtherFailure { std::string text; };
}  // namespace token_request_error

struct TokenRequestError {
  std::variant<token_request_error::ErrorReply, token_request_error::TransportFailure,
               token_request_error::UnreadableReply, token_request_error::OtherFailure>
      kind;
  // "Server returned error response", "Request failed", "Failed to parse server response",
  // "Other error: " + text
  std::string text() const;
};

std::expected<OAuthTokenReply, TokenRequestError> read_token_endpoint_reply(const HttpResponse& response);

// Sends a token request under `kTokenRequestTimeout` and judges the reply.
boost::asio::awaitable<std::expected<OAuthTokenReply, TokenRequestError>> send_token_request(HttpsClient& http,
                                                                                             HttpRequest request);

// The handle's client id, the reply's tokens, expires_at = now + expires_in (3600 when absent),
// saturating.
OAuthToken oauth_token_from_response(const std::string& client_id, const OAuthTokenReply& reply, std::uint64_t now);

}  // namespace kestrova::openapi
