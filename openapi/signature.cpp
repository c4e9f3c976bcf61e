/*
 * Builds the signature text of a request in two hashing steps. canonical_request joins the
 * request's parts and the signed headers with "|", sign_request takes the SHA-1 of that text
 * behind an algorithm prefix, and HMAC-SHA256 keyed with the app secret signs the result. The
 * secret serves only as that key and never enters the canonical text.
 */
#include "openapi/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace kestrova::openapi {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so byte 0xA7 gives "a7" and leading zeros are kept.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // Sized for the largest digest OpenSSL offers; HMAC reports the length used, 32 bytes for
  // SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return hex(digest, length);
}

std::string canonical_request(const SignedRequestView& request, std::string_view app_key,
                              const std::optional<std::string>& access_token, std::uint64_t timestamp) {
  std::string headers, signed_headers;
  // Presence counts, not content: an empty token still adds its line and name.
  if (access_token) {
    headers = "authorization:" + *access_token + "\n";
    signed_headers = "authorization;";
  }
  headers += "x-api-key:" + std::string(app_key) + "\n" + "x-timestamp:" + std::to_string(timestamp) + "\n";
  signed_headers += "x-api-key;x-timestamp";
  std::string out;
  out.append(request.method).append("|").append(request.path).append("|").append(request.query).append("|");
  out.append(headers).append("|").append(signed_headers).append("|");
  // Without a body the text ends in "|"; an empty body still adds its 40 digits.
  if (request.body) out += sha1_hex(*request.body);
  return out;
}

std::optional<std::string> sign_request(const SignedRequestView& request, std::string_view app_key,
                                        std::string_view app_secret, const std::optional<std::string>& access_token,
                                        std::uint64_t timestamp) {
  if (access_token && access_token->size() >= 7 && access_token->starts_with("Bearer ")) return std::nullopt;
  if (app_secret.empty()) return std::nullopt;
  std::string to_sign = "HMAC-SHA256|" + sha1_hex(canonical_request(request, app_key, access_token, timestamp));
  // Must list the same names in the same order as canonical_request does.
  std::string signed_headers = access_token ? "authorization;x-api-key;x-timestamp" : "x-api-key;x-timestamp";
  return "HMAC-SHA256 SignedHeaders=" + signed_headers + ", Signature=" + hmac_sha256_hex(app_secret, to_sign);
}

}  // namespace kestrova::openapi
