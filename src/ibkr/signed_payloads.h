#pragma once
// The host's own check of the signed material inside an execution request, before any broker call:
// one signed signal per strategy of the account and the web service's signed authorization of the
// run, each verified against the build's table of trusted Ed25519 keys.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/execution_request.h"
#include "app/records/json_write.h"

namespace kestrova::ibkr {

// Key id (exact, case-sensitive) → 32-byte Ed25519 public key.
using TrustedSigningKeys = std::map<std::string, std::array<std::uint8_t, 32>, std::less<>>;

// The table of this build: the JSON object of key id → standard base64 public key given to CMake as
// KESTROVA_TRUSTED_KEYS; empty when none was given. Read once.
const TrustedSigningKeys& build_trusted_signing_keys();

// Reads a key table: a JSON object of key id → standard base64 text of a 32-byte key. Entries with a
// blank id or a value that is no such key are left out (`skipped` names them, in order).
std::expected<TrustedSigningKeys, std::string> parse_trusted_signing_keys(std::string_view json_text,
                                                                          std::vector<std::string>* skipped = nullptr);

// This host is a production build: a key id containing "staging" is never trusted.
bool is_production_key_id(std::string_view key_id);

struct SignedTargetPosition {
  std::string symbol;
  double weight = 0;
  bool operator==(const SignedTargetPosition&) const = default;
};

// A signed strategy signal that passed: what the plan checks read of its payload, with the
// allocation of the request entry that carried it.
struct VerifiedSignal {
  std::string strategyId;
  std::vector<std::string> allowedInstruments;
  std::string effectiveAt;
  std::string expiresAt;
  std::vector<SignedTargetPosition> targetPositions;
  double allocationPercent = 0;
  bool operator==(const VerifiedSignal&) const = default;
};

// What the passed authorizations bind that is judged later, against the broker's clock: the expiry
// of each authorization that names one.
struct VerifiedAuthorization {
  std::vector<records::Instant> expiries;
};

// One signal per entry of `signedStrategies`, in request order, or the first failure's text.
std::expected<std::vector<VerifiedSignal>, std::string> verify_signed_signals(
    const records::IbkrExecutionRequest& request, const TrustedSigningKeys& keys);

// Every authorization is checked (algorithm, hash, key, signature, payload); an authorization that
// names an account (`account_hash`) must name the request's; when any names strategies
// (`strategy_ids`), every strategy of the request must be among them. Every signal's strategy must
// be a strategy of the request or one an authorization names.
std::expected<VerifiedAuthorization, std::string> verify_execution_authorization(
    const records::IbkrExecutionRequest& request, const std::vector<VerifiedSignal>& signals,
    const TrustedSigningKeys& keys);

// "Execution authorization has expired" when `now` is at or after an expiry.
std::expected<void, std::string> check_authorization_window(const VerifiedAuthorization& authorization,
                                                            records::Instant now);

// The strategy-id set of the request: each id trimmed of Unicode white space; none when the list is
// empty, holds a blank id or two equal ids.
std::optional<std::vector<std::string>> execution_strategy_id_set(const std::vector<std::string>& ids);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string payload_sha256_hex(std::string_view bytes);

// The bytes of standard base64 text ("+", "/", "=" padding to a multiple of four); none otherwise.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Whether the 64-byte signature holds for the message under the 32-byte key.
bool ed25519_signature_holds(const std::array<std::uint8_t, 32>& public_key, std::string_view message,
                             const std::vector<std::uint8_t>& signature);

}  // namespace kestrova::ibkr
