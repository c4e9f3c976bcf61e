/*
 * Turns the signed entries of an execution request into plain structs, and refuses the whole
 * request with a fixed text at the first entry that fails. Control runs in a fixed order:
 * verify_signed_signals first, then verify_execution_authorization with its result, then
 * check_authorization_window with the time to judge by. Both verify functions take each entry
 * through the same steps of algorithm, hash, key, signature and only then JSON, so payload fields
 * are not interpreted before the signature over them has held. The key table is passed in by the
 * caller; the build's own table is parsed once and kept for the process.
 */
#include "ibkr/signed_payloads.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "app/unicode.h"
#include "ibkr/rfc3339.h"

namespace kestrova::ibkr {

// The JSON text of KESTROVA_TRUSTED_KEYS, compiled in by the build (empty without it).
extern const std::string_view kBuildTrustedSigningKeysJson;

namespace {

using Json = nlohmann::json;

// The signal and authorization texts run parallel, so a message tells which of the two functions
// refused and at which step. None of them quotes any input.
constexpr const char* kSignalPayloadMissing = "Execution requires at least one signed strategy payload";
constexpr const char* kStrategyIdsInvalid = "Execution strategy IDs are invalid";
constexpr const char* kAllocationInvalid = "A strategy allocation is invalid";
constexpr const char* kSignalAlgorithm = "Unsupported execution signal signature algorithm";
constexpr const char* kSignalHash = "Execution signal payload hash does not match its content";
constexpr const char* kSignalKey = "Execution signal was signed by an unknown key";
constexpr const char* kSignalSignature = "Execution signal signature is invalid";
constexpr const char* kSignalPayload = "Execution signal payload is invalid";
constexpr const char* kSignalDuplicate = "Execution signals contain a duplicate strategy";
constexpr const char* kSignalOutside = "Execution signal strategy is not part of this execution";
constexpr const char* kAuthorizationMissing = "Execution requires a fresh server authorization";
constexpr const char* kAuthorizationAlgorithm = "Unsupported execution authorization signature algorithm";
constexpr const char* kAuthorizationHash = "Execution authorization payload hash does not match its content";
constexpr const char* kAuthorizationKey = "Execution authorization was signed by an unknown key";
constexpr const char* kAuthorizationSignature = "Execution authorization signature is invalid";
constexpr const char* kAuthorizationPayload = "Execution authorization payload is invalid";
constexpr const char* kAuthorizationAccount = "Execution authorization was issued for another account";
constexpr const char* kAuthorizationStrategies = "Execution authorization does not cover the executed strategies";
constexpr const char* kAuthorizationExpired = "Execution authorization has expired";

// ASCII A-Z lower-cased, nothing else changed.
std::string ascii_lower(std::string_view text) {
  // The computed digest is lowercase hexadecimal, so lowering the request's hash lets one written
  // in upper case compare equal.
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// Gives the six-bit value of one character, or -1 outside the alphabet. "=" also gives -1, which
// is how decode_base64 refuses padding in a wrong place.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The key of an entry that passed the algorithm and hash steps, when its id is trusted.
const std::array<std::uint8_t, 32>* trusted_key(const TrustedSigningKeys& keys, const std::string& key_id) {
  // Tested before the lookup, so an id refused here stays unknown even when the table holds a key
  // for it.
  if (!is_production_key_id(key_id)) return nullptr;
  auto found = keys.find(key_id);
  // The pointer refers into the caller's map and is valid only while that map keeps the entry.
  return found == keys.end() ? nullptr : &found->second;
}

bool signature_holds(const std::array<std::uint8_t, 32>& key, const std::string& payload, const std::string& text) {
  // Text that is not base64 counts as a failed signature and gets the same message as a wrong one.
  auto signature = decode_base64(text);
  return signature && ed25519_signature_holds(key, payload, *signature);
}

// A signed payload as a JSON object; none when it is not one (a repeated key included).
std::optional<Json> payload_object(const std::string& payload) {
  // A parsed Json object holds one value per key, so a repeated key can no longer be seen
  // afterwards and has to be caught during the parse. keys_seen is a stack with one set per object
  // still open, so equal keys clash only within the same object: {"a":{"x":1},"b":{"x":2}} passes,
  // {"a":1,"a":2} does not.
  bool repeated = false;
  std::vector<std::set<std::string>> keys_seen;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys_seen.emplace_back();
    if (event == Json::parse_event_t::object_end) keys_seen.pop_back();
    if (event == Json::parse_event_t::key && !keys_seen.empty() &&
        !keys_seen.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    // True keeps every parsed value; the finding travels in `repeated` and not in this result.
    return true;
  };
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into none.
  Json value = Json::parse(payload, callback, false);
  if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;
  return value;
}

// A missing field and one of another type both give none. A caller that must tell them apart asks
// contains first, as read_authorization_payload does.
std::optional<std::string> text_field(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// One entry that is not a string refuses the whole list, while an empty array gives an empty list
// and not none.
std::optional<std::vector<std::string>> text_list_field(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& entry : *found) {
    if (!entry.is_string()) return std::nullopt;
    list.push_back(entry.get<std::string>());
  }
  return list;
}

// What the checks read of a signal payload; none when a field is missing or of the wrong type.
std::optional<VerifiedSignal> read_signal_payload(const std::string& payload, double allocation_percent) {
  auto object = payload_object(payload);
  if (!object) return std::nullopt;
  VerifiedSignal signal;
  auto strategy = text_field(*object, "strategy_id");
  auto allowed = text_list_field(*object, "allowed_instruments");
  // Both times are kept as text here; only their presence as strings is checked.
  auto effective = text_field(*object, "effective_at");
  auto expires = text_field(*object, "expires_at");
  auto targets = object->find("target_positions");
  // All five fields are required, but an empty target_positions array is accepted and yields a
  // signal without targets.
  if (!strategy || !allowed || !effective || !expires || targets == object->end() || !targets->is_array())
    return std::nullopt;
  for (const auto& target : *targets) {
    if (!target.is_object()) return std::nullopt;
    auto symbol = text_field(target, "symbol");
    auto weight = target.find("weight");
    // Integers and decimals both count as numbers and are read as double, so 1 and 1.0 give the
    // same weight.
    if (!symbol || weight == target.end() || !weight->is_number()) return std::nullopt;
    double value = weight->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    signal.targetPositions.push_back({*symbol, value});
  }
  signal.strategyId = std::move(*strategy);
  signal.allowedInstruments = std::move(*allowed);
  signal.effectiveAt = std::move(*effective);
  signal.expiresAt = std::move(*expires);
  signal.allocationPercent = allocation_percent;
  return signal;
}

// The binding of one authorization payload.
struct AuthorizationPayload {
  // A field that stays empty was absent from the payload and binds nothing.
  std::optional<std::string> accountHash;
  std::optional<std::vector<std::string>> strategyIds;
  std::optional<records::Instant> expiresAt;
};

std::optional<AuthorizationPayload> read_authorization_payload(const std::string& payload) {
  auto object = payload_object(payload);
  if (!object) return std::nullopt;
  AuthorizationPayload read;
  // Asking contains first separates absent from malformed. An absent field is accepted as no
  // binding, while a present one of the wrong type, such as "account_hash": null, makes the whole
  // payload invalid instead of silently dropping the binding. The two fields below follow the same
  // rule.
  if (object->contains("account_hash")) {
    read.accountHash = text_field(*object, "account_hash");
    if (!read.accountHash) return std::nullopt;
  }
  if (object->contains("strategy_ids")) {
    read.strategyIds = text_list_field(*object, "strategy_ids");
    if (!read.strategyIds) return std::nullopt;
  }
  if (object->contains("expires_at")) {
    auto text = text_field(*object, "expires_at");
    if (!text) return std::nullopt;
    read.expiresAt = parse_rfc3339(*text);
    if (!read.expiresAt) return std::nullopt;
  }
  return read;
}

}  // namespace

// Parsed on the first call and then shared by reference. Text that does not parse becomes an empty
// table, in which no key id is found, so every signed entry is then refused as signed by an
// unknown key.
const TrustedSigningKeys& build_trusted_signing_keys() {
  static const TrustedSigningKeys keys = [] {
    auto parsed = parse_trusted_signing_keys(kBuildTrustedSigningKeysJson);
    return parsed ? *parsed : TrustedSigningKeys{};
  }();
  return keys;
}

std::expected<TrustedSigningKeys, std::string> parse_trusted_signing_keys(std::string_view json_text,
                                                                          std::vector<std::string>* skipped) {
  TrustedSigningKeys keys;
  // Blank text has to return before the parse: it is not valid JSON and would otherwise be
  // reported as an error instead of giving an empty table.
  if (app::trim_unicode_whitespace(json_text).empty()) return keys;
  Json value = Json::parse(json_text, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return std::unexpected(std::string("trusted signing keys must be a JSON object of key id to base64 key"));
  // A bad entry costs only itself, and the loop goes on with the rest. A value that is not a
  // string leaves `bytes` empty and so ends in the same skip as bad base64 or a wrong length. A
  // 32-byte key is 44 characters of base64, the last one "=".
  for (const auto& [id, key] : value.items()) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (key.is_string()) bytes = decode_base64(key.get<std::string>());
    if (app::trim_unicode_whitespace(id).empty() || !bytes || bytes->size() != 32) {
      if (skipped) skipped->push_back(id);
      continue;
    }
    std::array<std::uint8_t, 32> raw{};
    std::copy(bytes->begin(), bytes->end(), raw.begin());
    // Trimming serves only the blank test above; the id is stored as written, because trusted_key
    // looks it up exactly.
    keys.emplace(id, raw);
  }
  return keys;
}

bool is_production_key_id(std::string_view key_id) { return key_id.find("staging") == std::string_view::npos; }

// Keeps the order of the request. Ids are compared after trimming, so "a" and " a " count as equal
// and the list is refused rather than shortened.
std::optional<std::vector<std::string>> execution_strategy_id_set(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::vector<std::string> set;
  for (const auto& id : ids) {
    std::string trimmed = app::trim_unicode_whitespace(id);
    if (trimmed.empty() || std::find(set.begin(), set.end(), trimmed) != set.end()) return std::nullopt;
    set.push_back(std::move(trimmed));
  }
  return set;
}

std::string payload_sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte gives two digits, high half first: 0xAB gives indexes 10 and 11, hence "ab".
  for (unsigned char byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Empty text passes this test and decodes to no bytes; the callers refuse it by their length
  // checks of 32 and 64.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    bool last = at + 4 == text.size();
    int padding = 0;
    // Only the last group of four may be padded. Anywhere else "=" goes through base64_value and
    // refuses the text.
    if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int i = 0; i < 4; ++i) {
      int value = 0;
      if (i < 4 - padding) {
        value = base64_value(text[at + i]);
        if (value < 0) return std::nullopt;
      }
      // Padded places shift in six zero bits, so the group is always 24 bits wide and the bytes
      // sit at fixed positions. "TWE=" has the values 19, 22, 4 and a padded 0, which make
      // 0x4D6100; with one padding the two bytes 0x4D and 0x61 are kept.
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

bool ed25519_signature_holds(const std::array<std::uint8_t, 32>& public_key, std::string_view message,
                             const std::vector<std::uint8_t>& signature) {
  // The length is settled before OpenSSL is called; 64 bytes arrive as 88 characters of base64
  // ending in "==".
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing of the message; OpenSSL refuses the
  // setup when one is given.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Ed25519 is verified in one call over the whole message, not in updates. Only 1 means that the
  // signature holds; a mismatch and an internal error return other values, so the result must be
  // compared with 1 and not merely tested for being nonzero.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<std::vector<VerifiedSignal>, std::string> verify_signed_signals(
    const records::IbkrExecutionRequest& request, const TrustedSigningKeys& keys) {
  if (request.signedStrategies.empty()) return std::unexpected(std::string(kSignalPayloadMissing));
  auto strategy_ids = execution_strategy_id_set(request.executionStrategyIds);
  // Only validity matters here, the set itself is not used further. verify_execution_authorization
  // builds it again and relies on this check having passed.
  if (!strategy_ids) return std::unexpected(std::string(kStrategyIdsInvalid));

  std::vector<VerifiedSignal> signals;
  for (const auto& entry : request.signedStrategies) {
    double allocation = entry.allocationPercent;
    // The range excludes 0 and includes 100. NaN needs the isfinite test, since both comparisons
    // are false for it.
    if (!std::isfinite(allocation) || allocation <= 0 || allocation > 100)
      return std::unexpected(std::string(kAllocationInvalid));
    if (entry.signatureAlgorithm != "Ed25519") return std::unexpected(std::string(kSignalAlgorithm));
    // The hash covers the payload text exactly as received, so it must not be parsed and written
    // out again before this point; a changed space would already break it.
    if (payload_sha256_hex(entry.payload) != ascii_lower(entry.payloadHash))
      return std::unexpected(std::string(kSignalHash));
    const auto* key = trusted_key(keys, entry.signatureKeyId);
    if (!key) return std::unexpected(std::string(kSignalKey));
    if (!signature_holds(*key, entry.payload, entry.signature)) return std::unexpected(std::string(kSignalSignature));
    auto signal = read_signal_payload(entry.payload, allocation);
    if (!signal) return std::unexpected(std::string(kSignalPayload));
    // Compares the id inside the signed payload with the signals accepted so far, so the second
    // entry of a strategy fails even if its content differs.
    for (const auto& earlier : signals)
      if (earlier.strategyId == signal->strategyId) return std::unexpected(std::string(kSignalDuplicate));
    signals.push_back(std::move(*signal));
  }
  return signals;
}

std::expected<VerifiedAuthorization, std::string> verify_execution_authorization(
    const records::IbkrExecutionRequest& request, const std::vector<VerifiedSignal>& signals,
    const TrustedSigningKeys& keys) {
  // Several authorizations add up: their strategies form one union, each account they name must
  // match, and each expiry is collected.
  if (request.signedAuthorizations.empty()) return std::unexpected(std::string(kAuthorizationMissing));
  VerifiedAuthorization verified;
  // Kept apart from `authorized` being empty: a payload with "strategy_ids": [] names no strategy
  // but still sets this, so every strategy of the request is then refused.
  bool strategies_named = false;
  std::set<std::string, std::less<>> authorized;
  for (const auto& entry : request.signedAuthorizations) {
    if (entry.signatureAlgorithm != "Ed25519") return std::unexpected(std::string(kAuthorizationAlgorithm));
    if (payload_sha256_hex(entry.payload) != ascii_lower(entry.payloadHash))
      return std::unexpected(std::string(kAuthorizationHash));
    const auto* key = trusted_key(keys, entry.signatureKeyId);
    if (!key) return std::unexpected(std::string(kAuthorizationKey));
    if (!signature_holds(*key, entry.payload, entry.signature))
      return std::unexpected(std::string(kAuthorizationSignature));
    auto payload = read_authorization_payload(entry.payload);
    if (!payload) return std::unexpected(std::string(kAuthorizationPayload));
    if (payload->accountHash && *payload->accountHash != request.localAccountHash)
      return std::unexpected(std::string(kAuthorizationAccount));
    if (payload->strategyIds) {
      strategies_named = true;
      authorized.insert(payload->strategyIds->begin(), payload->strategyIds->end());
    }
    // The expiry is only collected here, as this function knows no time;
    // check_authorization_window judges it.
    if (payload->expiresAt) verified.expiries.push_back(*payload->expiresAt);
  }

  // The signals were verified first, so the set is known to be valid here.
  auto strategy_ids = execution_strategy_id_set(request.executionStrategyIds).value_or(std::vector<std::string>{});
  // Skipped when no authorization carried a list. With lists ["a"] and ["b"] from two
  // authorizations, a request for a and b passes, and one for a and c fails.
  if (strategies_named) {
    for (const auto& id : strategy_ids)
      if (!authorized.contains(id)) return std::unexpected(std::string(kAuthorizationStrategies));
  }
  // A signal may belong to a strategy that is authorized but not executed. With request a and
  // authorized a and b, signals of a and b pass and one of c is refused. Signal ids are compared
  // as written, against the trimmed ids of the request.
  for (const auto& signal : signals) {
    bool executed = std::find(strategy_ids.begin(), strategy_ids.end(), signal.strategyId) != strategy_ids.end();
    if (!executed && !authorized.contains(signal.strategyId)) return std::unexpected(std::string(kSignalOutside));
  }
  return verified;
}

std::expected<void, std::string> check_authorization_window(const VerifiedAuthorization& authorization,
                                                            records::Instant now) {
  // The earliest expiry decides, since a single one reached is enough to refuse. Without any
  // expiry the loop does nothing and the check passes.
  for (const auto& expiry : authorization.expiries)
    if (now >= expiry) return std::unexpected(std::string(kAuthorizationExpired));
  return {};
}

}  // namespace kestrova::ibkr
