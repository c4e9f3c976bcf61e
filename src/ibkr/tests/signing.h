/*
 * Makes signed signal and authorization entries from JSON payloads, together with the key table
 * that accepts them. A payload is first turned into text, and hash and signature are both taken
 * from that stored text, so the three always agree. The signing key is fixed and Ed25519 is
 * deterministic, so the same payload gives the same entry in each run. A test that needs a
 * mismatch changes a field of the finished entry.
 */
#pragma once
// Signed requests for the tests, made the way the web service makes them: the canonical JSON text
// of the payload, its SHA-256 in lowercase hexadecimal, and an Ed25519 signature in standard
// base64 by the test key (RFC 8032's first test key).
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/records/execution_request.h"
#include "ibkr/signed_payloads.h"

namespace kestrova::ibkr::testing {

// The default id of both the key table and the signing helpers. They have to agree, or a default
// entry would name a key the table lacks.
inline constexpr const char* kTestKeyId = "signals-test-202601";
inline constexpr const char* kTestPublicKeyBase64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The raw 32-byte private key belonging to the public key above. Changing one without the other
// makes the signatures fail against the test table.
inline constexpr std::array<std::uint8_t, 32> kTestSecret = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

// Turns each three bytes into four characters and pads the last group. The single byte "f" (0x66)
// gives the group 0x660000, whose top six-bit parts are 25 and 32, so "Z" and "g", then "==". A
// 64-byte signature becomes 88 characters.
inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    // Bytes missing from the last group stay zero bits, as the padding rules require.
    std::uint32_t group = bytes[at] << 16;
    if (at + 1 < bytes.size()) group |= bytes[at + 1] << 8;
    if (at + 2 < bytes.size()) group |= bytes[at + 2];
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    // The third character needs a second byte and the fourth needs a third; otherwise "=" takes
    // the place.
    text.push_back(at + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back(at + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
  }
  return text;
}

inline std::vector<std::uint8_t> sign(const std::string& message, const std::array<std::uint8_t, 32>& secret = kTestSecret) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null here.
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
  // An Ed25519 signature is always 64 bytes. The length goes in as the room available.
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  // The one-shot call is required: OpenSSL offers no piecewise signing for Ed25519.
  EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  return signature;
}

// The test key table: the test key under its id.
inline TrustedSigningKeys test_keys(const std::string& key_id = kTestKeyId) {
  // Goes through the real table reader, so the tests also depend on its rules for ids and keys.
  // The double braces make an object with one member.
  auto keys = parse_trusted_signing_keys(nlohmann::json{{key_id, kTestPublicKeyBase64}}.dump());
  return *keys;
}

// nlohmann writes object keys sorted and without blanks: the canonical text for ASCII payloads.
inline std::string canonical(const nlohmann::json& payload) { return payload.dump(); }

// Targets and instruments are taken as JSON, so a test can pass values of the wrong type. The cash
// weight is fixed: 0.6 + 0.35 + 0.05 makes 1 for the baseline, but it does not follow other
// targets.
inline nlohmann::json signal_payload(const std::string& strategy_id, const nlohmann::json& targets,
                                     const nlohmann::json& allowed, const std::string& effective_at = "2026-03-02T14:30:00Z",
                                     const std::string& expires_at = "2026-03-03T21:00:00Z") {
  return {{"signal_id", strategy_id + "-20260302-001"},
          {"strategy_id", strategy_id},
          {"signal_version", 2},
          {"market", "US_ETF"},
          {"target_mode", "positions"},
          {"target_positions", targets},
          {"cash_weight", 0.05},
          {"allowed_instruments", allowed},
          {"policy_hash", "policy_us_etf_long_only_v1"},
          {"source_updated_at", "2026-03-02T13:00:00Z"},
          {"effective_at", effective_at},
          {"expires_at", expires_at}};
}

// The allocation and session are set beside the payload and are not covered by the signature.
// Another key id changes only the name; the signing key stays the same.
inline records::SignedStrategyExecutionInput signed_strategy(const nlohmann::json& payload, double allocation_percent,
                                                             const std::string& key_id = kTestKeyId) {
  records::SignedStrategyExecutionInput input;
  input.allocationPercent = allocation_percent;
  input.executionSession = records::TradingSession::Regular;
  input.payload = canonical(payload);
  input.payloadHash = payload_sha256_hex(input.payload);
  input.signature = base64(sign(input.payload));
  input.signatureAlgorithm = "Ed25519";
  input.signatureKeyId = key_id;
  return input;
}

// Works as for a strategy, without allocation and session.
inline records::SignedExecutionAuthorizationInput signed_authorization(const nlohmann::json& payload,
                                                                       const std::string& key_id = kTestKeyId) {
  records::SignedExecutionAuthorizationInput input;
  input.payload = canonical(payload);
  input.payloadHash = payload_sha256_hex(input.payload);
  input.signature = base64(sign(input.payload));
  input.signatureAlgorithm = "Ed25519";
  input.signatureKeyId = key_id;
  return input;
}

// Valid for ten minutes by default, 15:05 to 15:15. A braced list such as {"alpha"} arrives as a
// JSON array.
inline nlohmann::json authorization_payload(const std::string& account_hash, const nlohmann::json& strategy_ids,
                                            const std::string& expires_at = "2026-03-02T15:15:00.000Z") {
  return {{"account_hash", account_hash},
          {"issued_at", "2026-03-02T15:05:00.000Z"},
          {"expires_at", expires_at},
          {"strategy_ids", strategy_ids}};
}

}  // namespace kestrova::ibkr::testing
