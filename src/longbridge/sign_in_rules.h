#pragma once
// The rules of the browser sign-in that need no network: the granted-scope check, the token reply,
// the reading of the callback request's head, the callback's checks and the pages the browser gets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/broker_services.h"

namespace kestrova::longbridge {

// The scope text to store (the approved words once each, in byte order, joined by spaces), or the
// scope-mismatch text naming the granted words. The broker may grant the approved words, with or
// without "4"; no granted text (or a blank one) counts as the approved words.
std::expected<std::string, std::string> check_granted_scope(std::string_view approved,
                                                            const std::optional<std::string>& granted);

// The broker's token reply.
struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;  // none when absent or null
  std::string token_type;
  std::int64_t expires_in = 0;
  std::optional<std::string> scope;  // none when absent or null
};

// An object with the members above (others ignored, one of them twice refused), or an array of the
// five values in order; none when the body is neither.
std::optional<OAuthTokenResponse> read_oauth_token_response(std::string_view body);

// True when the reply is usable: a token type of "bearer" in any letter case, an access token and a
// positive lifetime.
bool is_complete_token_response(const OAuthTokenResponse& reply);

// Reads a connection's request head: at most 1024 bytes at a time and never more than 8192 in all.
class CallbackHeadReader {
 public:
  enum class Outcome { Reading, Callback, NotCallback, Failure };
  static constexpr std::size_t kMaxHead = 8192;
  static constexpr std::size_t kMaxRead = 1024;

  // How many bytes the next read may bring; 0 once the head cannot fit (then it is no callback).
  std::size_t next_read_size() const;
  // Takes the bytes of one read (empty: the peer closed) and says whether reading goes on.
  Outcome feed(std::string_view bytes);
  // The request target, once the outcome is Callback.
  const std::string& target() const { return target_; }

 private:
  Outcome judge_head();
  std::string buffer_;
  std::string target_;
};

// The code of a callback target ("/callback" and its query) carrying `expected_state`, or the text
// that ends the sign-in.
std::expected<std::string, std::string> check_longbridge_callback(std::string_view target,
                                                                  std::string_view expected_state);

// The fixed loopback address of the broker's redirect, and the redirect URI on a given port.
inline constexpr std::uint16_t kCallbackPort = 60355;
std::string longbridge_redirect_uri(std::uint16_t port);

// When the operating system gives no random bytes, a sign-in cannot go on.
inline constexpr const char* kRandomUnavailable = "Longbridge OAuth sign-in cannot get random values";

// `bytes` random bytes from the operating system in the URL-safe base64 alphabet without padding
// (16 bytes: 22 characters, 32: 43, 64: 86); none when the random source fails.
std::optional<std::string> random_base64url_token(std::size_t bytes);
// URL-safe base64 without padding.
std::string base64url(std::string_view bytes);
// The S256 code challenge of a PKCE verifier: its SHA-256 in URL-safe base64 without padding.
std::string pkce_code_challenge(std::string_view verifier);

// The authorize URL: the configured one with response_type, client_id, redirect_uri, state,
// code_challenge and code_challenge_method=S256 added to its query (after any query it has, before a
// fragment); "Longbridge authorization endpoint is invalid" when the configured URL is no http(s) URL.
std::expected<std::string, std::string> build_longbridge_authorize_url(const app::LongbridgeOAuthConfig& config,
                                                                       std::string_view redirect_uri,
                                                                       std::string_view state,
                                                                       std::string_view code_challenge);

// The whole HTTP response the browser gets: the completion page, or the page asking to try again.
std::string longbridge_callback_response(bool completed);

}  // namespace kestrova::longbridge
