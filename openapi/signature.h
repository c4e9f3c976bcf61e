#pragma once
// The request signature of the key-mode HTTP client: an HMAC-SHA256, keyed with the app secret, over
// a canonical form of the finished request, sent as `X-Api-Signature`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::openapi {

// What of the finished request the signature covers.
struct SignedRequestView {
  std::string_view method;  // as sent: "GET", "POST", … or an extension method's own text
  std::string_view path;    // exactly as the URL holds it
  std::string_view query;   // without "?"; empty when the URL has none
  std::optional<std::string_view> body;  // none: the request has no body (an empty one is a body)
};

// 40 lower-case hexadecimal digits of the SHA-1 of `bytes`.
std::string sha1_hex(std::string_view bytes);
// 64 lower-case hexadecimal digits of HMAC-SHA256(key, message).
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// The canonical request text that is hashed (exposed for tests and the diagnostic program).
std::string canonical_request(const SignedRequestView& request, std::string_view app_key,
                              const std::optional<std::string>& access_token, std::uint64_t timestamp);

// "HMAC-SHA256 SignedHeaders=…, Signature=…", or none when the request is not signed: an access token
// that starts with "Bearer " (7 bytes or more), or an empty app secret.
std::optional<std::string> sign_request(const SignedRequestView& request, std::string_view app_key,
                                        std::string_view app_secret, const std::optional<std::string>& access_token,
                                        std::uint64_t timestamp);

}  // namespace kestrova::openapi
