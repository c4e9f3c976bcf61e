/*
 * Takes one correctly signed execution request, changes a detail at a time and compares the exact
 * text with which verification answers. Signal verification runs first and hands its verified
 * signals to the authorization check, so a signal fault hides a later authorization fault. The two
 * case tables follow that order of steps and use a fresh request for each row, so no change leaks
 * into the next. The remaining tests call the building blocks directly: raw Ed25519 checks, the
 * expiry window, key table reading and base64 decoding.
 */
#include "ibkr/signed_payloads.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "ibkr/rfc3339.h"
#include "ibkr/tests/signing.h"

namespace kestrova::ibkr {
namespace {

using nlohmann::json;
using testing::authorization_payload;
using testing::signal_payload;
using testing::signed_authorization;
using testing::signed_strategy;

// The baseline that passes both checks: one executed strategy, its signal and an authorization for
// the same account and strategy. The tests change a copy of it, so a refusal can be blamed on the
// change alone. The account hash has to be set before the authorization is built, because the
// payload copies it.
records::IbkrExecutionRequest signed_request() {
  records::IbkrExecutionRequest request;
  request.localAccountHash = "ibkr_0123456789abcdef01234567";
  request.executionStrategyIds = {"alpha"};
  request.signedStrategies = {signed_strategy(
      signal_payload("alpha", json::array({{{"symbol", "SPY"}, {"weight", 0.6}}, {{"symbol", "TLT"}, {"weight", 0.35}}}),
                     {"SPY", "TLT", "SHV"}),
      40)};
  request.signedAuthorizations = {signed_authorization(authorization_payload(request.localAccountHash, {"alpha"}))};
  return request;
}

// Every step of both checks against the test key table.
std::string verify(const records::IbkrExecutionRequest& request, const TrustedSigningKeys& keys = testing::test_keys()) {
  // The returned text is the first failure in order. A request with both a bad signal and a bad
  // authorization reports only the signal.
  auto signals = verify_signed_signals(request, keys);
  if (!signals) return signals.error();
  auto authorization = verify_execution_authorization(request, *signals, keys);
  if (!authorization) return authorization.error();
  return "ok";
}

// Besides acceptance, this pins which parts of the payload end up in the verified signal, with the
// times kept as text and the instruments in payload order.
TEST(SignedPayloads, AcceptsTheTestKeysSignaturesAndReadsTheSignal) {
  auto request = signed_request();
  auto signals = verify_signed_signals(request, testing::test_keys());
  ASSERT_TRUE(signals) << signals.error();
  ASSERT_EQ(signals->size(), 1u);
  const VerifiedSignal& signal = signals->front();
  EXPECT_EQ(signal.strategyId, "alpha");
  EXPECT_EQ(signal.allowedInstruments, (std::vector<std::string>{"SPY", "TLT", "SHV"}));
  EXPECT_EQ(signal.effectiveAt, "2026-03-02T14:30:00Z");
  EXPECT_EQ(signal.expiresAt, "2026-03-03T21:00:00Z");
  // The exact comparison of doubles works because the JSON writer prints 0.6 and 0.35 so that they
  // read back as the same values.
  EXPECT_EQ(signal.targetPositions, (std::vector<SignedTargetPosition>{{"SPY", 0.6}, {"TLT", 0.35}}));
  // The 40 comes from the request entry beside the payload; the signal payload itself carries no
  // allocation.
  EXPECT_EQ(signal.allocationPercent, 40);
  EXPECT_EQ(verify(request), "ok");
}

// Checks the primitive apart from any request, so a failure here points at the Ed25519 call and
// not at payload handling.
TEST(SignedPayloads, KnownEd25519VectorHoldsAndATouchedOneDoesNot) {
  // RFC 8032, test 1: the empty message under the test key.
  auto key = testing::test_keys().at(testing::kTestKeyId);
  auto signature = decode_base64(
      "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_signature_holds(key, "", *signature));
  auto touched = *signature;
  // Flips a single bit and keeps the length at 64 bytes, so only the signature mathematics can
  // refuse it.
  touched[10] ^= 1;
  EXPECT_FALSE(ed25519_signature_holds(key, "", touched));
  EXPECT_FALSE(ed25519_signature_holds(key, "x", *signature));
  // Drops the last byte: 63 bytes must give a plain false.
  EXPECT_FALSE(ed25519_signature_holds(key, "", std::vector<std::uint8_t>(signature->begin(), signature->end() - 1)));
}

// One row of a table: the change is applied to a fresh good request, and the expected text is
// either the refusal or "ok". The name is only printed when the row fails.
struct Case {
  const char* name;
  std::function<void(records::IbkrExecutionRequest&)> change;
  const char* expected;
};

// Re-signs the first strategy entry after its payload changed.
void resign_signal(records::IbkrExecutionRequest& request, const json& payload, double allocation = 40) {
  // Hash and signature are made anew for the changed payload. Without that the row would stop at
  // the hash step and never reach the reading of the payload.
  request.signedStrategies[0] = signed_strategy(payload, allocation);
}

// The rows follow the order of the signal steps: counts and ids, allocation, algorithm, hash, key,
// signature, payload content, duplicates. A row has to satisfy the steps before the one it aims
// at, or it would get an earlier text.
TEST(SignedPayloads, SignalStepsFailWithTheirTexts) {
  // NaN compares false with every bound, so a range test written only as "refuse if below or
  // above" would let it through. This row and the infinite one guard that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The weight is a JSON integer. The duplicate row relies on it being read as a number, since it
  // must get past payload reading to reach its own text.
  const json spy = json::array({{{"symbol", "SPY"}, {"weight", 1}}});
  const Case cases[] = {
      {"no signal, even with blank ids",
       [](auto& r) {
         // Two faults at once: the blank id would be refused too, so the expected text proves that
         // missing signals are reported before the ids are judged.
         r.signedStrategies.clear();
         r.executionStrategyIds = {" "};
       },
       "Execution requires at least one signed strategy payload"},
      {"no strategy ids", [](auto& r) { r.executionStrategyIds.clear(); }, "Execution strategy IDs are invalid"},
      {"ids equal after trimming", [](auto& r) { r.executionStrategyIds = {"alpha", " alpha\t"}; },
       "Execution strategy IDs are invalid"},
      {"an id of spaces", [](auto& r) { r.executionStrategyIds = {"alpha", "\u3000 "}; }, "Execution strategy IDs are invalid"},
      {"allocation 0", [](auto& r) { r.signedStrategies[0].allocationPercent = 0; }, "A strategy allocation is invalid"},
      {"allocation -1", [](auto& r) { r.signedStrategies[0].allocationPercent = -1; }, "A strategy allocation is invalid"},
      {"allocation 100.000001", [](auto& r) { r.signedStrategies[0].allocationPercent = 100.000001; },
       "A strategy allocation is invalid"},
      {"allocation NaN", [nan](auto& r) { r.signedStrategies[0].allocationPercent = nan; }, "A strategy allocation is invalid"},
      {"allocation infinite", [inf](auto& r) { r.signedStrategies[0].allocationPercent = inf; },
       "A strategy allocation is invalid"},
      {"allocation 100", [](auto& r) { r.signedStrategies[0].allocationPercent = 100; }, "ok"},
      {"algorithm in lower case", [](auto& r) { r.signedStrategies[0].signatureAlgorithm = "ed25519"; },
       "Unsupported execution signal signature algorithm"},
      {"algorithm with a trailing space", [](auto& r) { r.signedStrategies[0].signatureAlgorithm = "Ed25519 "; },
       "Unsupported execution signal signature algorithm"},
      {"hash in upper case", [](auto& r) {
         // Hexadecimal digits are compared without regard to case, so this row expects "ok", while
         // the next one shows that a leading space is not trimmed. The cast to unsigned char is
         // needed because toupper is undefined for negative char values.
         auto& hash = r.signedStrategies[0].payloadHash;
         for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "ok"},
      {"hash with a leading space", [](auto& r) { r.signedStrategies[0].payloadHash.insert(0, " "); },
       "Execution signal payload hash does not match its content"},
      {"payload changed after signing", [](auto& r) { r.signedStrategies[0].payload.replace(r.signedStrategies[0].payload.find("0.6"), 3, "0.9"); },
       "Execution signal payload hash does not match its content"},
      {"unknown key id", [](auto& r) { r.signedStrategies[0].signatureKeyId = "signals-other"; },
       "Execution signal was signed by an unknown key"},
      {"key id differing in case", [](auto& r) { r.signedStrategies[0].signatureKeyId = "Signals-test-202601"; },
       "Execution signal was signed by an unknown key"},
      {"signature of another payload",
       [](auto& r) {
         // A well-formed signature by the right key, but over other bytes. The payload hash still
         // matches, so the row gets as far as the signature step.
         auto other = signed_strategy(json{{"strategy_id", "alpha"}}, 40);
         r.signedStrategies[0].signature = other.signature;
       },
       "Execution signal signature is invalid"},
      {"signature that is not base64", [](auto& r) { r.signedStrategies[0].signature = "not base64!"; },
       "Execution signal signature is invalid"},
      {"payload without target positions",
       [spy](auto& r) {
         // The member is removed before signing, so hash and signature cover the shortened payload
         // and only the content check can refuse it.
         auto payload = signal_payload("alpha", spy, {"SPY"});
         payload.erase("target_positions");
         resign_signal(r, payload);
       },
       "Execution signal payload is invalid"},
      {"a weight that is text",
       [](auto& r) { resign_signal(r, signal_payload("alpha", json::array({{{"symbol", "SPY"}, {"weight", "1"}}}), {"SPY"})); },
       "Execution signal payload is invalid"},
      {"payload that is no object", [](auto& r) { resign_signal(r, json::array({1, 2})); },
       "Execution signal payload is invalid"},
      {"two signals of one strategy",
       [spy](auto& r) { r.signedStrategies.push_back(signed_strategy(signal_payload("alpha", spy, {"SPY"}), 10)); },
       "Execution signals contain a duplicate strategy"},
  };
  // The expectation does not stop the loop, so one run reports each failing row with its name.
  for (const auto& c : cases) {
    auto request = signed_request();
    c.change(request);
    EXPECT_EQ(verify(request), c.expected) << c.name;
  }
}

// First the id rule alone, then the whole verification with such an id.
TEST(SignedPayloads, AStagingKeyIsNeverTrustedEvenWhenTheTableHoldsIt) {
  // These four ids show that the rule is about the lower-case word: "stage" is too short to match
  // and "Staging" differs in case, so both count as production ids.
  EXPECT_TRUE(is_production_key_id("signals-test-202601"));
  EXPECT_TRUE(is_production_key_id("stage"));
  EXPECT_FALSE(is_production_key_id("signals-staging-1"));
  EXPECT_TRUE(is_production_key_id("signals-Staging-1"));

  // The table is built with the same public key under the staging id.
  auto keys = testing::test_keys("signals-staging-1");
  auto request = signed_request();
  // Parsing and writing the payload again gives the same text, because object keys are written
  // sorted. Only the key id differs from the baseline and the signature stays good, so the refusal
  // can come only from the id.
  request.signedStrategies[0] = signed_strategy(json::parse(request.signedStrategies[0].payload), 40, "signals-staging-1");
  EXPECT_EQ(verify(request, keys), "Execution signal was signed by an unknown key");
}

// The default request passes the allocation, algorithm and hash steps, so an empty table shows up
// exactly where the key is looked up.
TEST(SignedPayloads, AnEmptyKeyTableRefusesAtTheSignalKeyStep) {
  EXPECT_EQ(verify(signed_request(), TrustedSigningKeys{}), "Execution signal was signed by an unknown key");
  // The authorization's own key text is reached only once the signals pass.
  auto request = signed_request();
  // The key id lies outside the signed payload, so changing it leaves hash and signature intact.
  request.signedAuthorizations[0].signatureKeyId = "unknown";
  EXPECT_EQ(verify(request), "Execution authorization was signed by an unknown key");
}

// Each row touches only the authorizations, so the signal steps pass and the text comes from the
// authorization check.
TEST(SignedPayloads, AuthorizationStepsFailWithTheirTexts) {
  // The baseline account hash is a constant, so this copy matches the fresh request made for each
  // row.
  const std::string account = signed_request().localAccountHash;
  const Case cases[] = {
      {"none", [](auto& r) { r.signedAuthorizations.clear(); }, "Execution requires a fresh server authorization"},
      {"algorithm", [](auto& r) { r.signedAuthorizations[0].signatureAlgorithm = "EdDSA"; },
       "Unsupported execution authorization signature algorithm"},
      {"hash", [](auto& r) { r.signedAuthorizations[0].payloadHash = std::string(64, '0'); },
       "Execution authorization payload hash does not match its content"},
      {"staging key", [](auto& r) { r.signedAuthorizations[0].signatureKeyId = "staging"; },
       "Execution authorization was signed by an unknown key"},
      {"signature", [](auto& r) { r.signedAuthorizations[0].signature = r.signedStrategies[0].signature; },
       "Execution authorization signature is invalid"},
      {"payload that is no JSON",
       [](auto& r) {
         // The helper can only sign valid JSON, so it supplies the algorithm and key id, and the
         // three fields below are then replaced by hand. Hash and signature must fit the broken
         // text, or the row would fail before the payload is parsed.
         r.signedAuthorizations[0] = signed_authorization(json("x"));
         r.signedAuthorizations[0].payload = "{not json";
         r.signedAuthorizations[0].payloadHash = payload_sha256_hex("{not json");
         r.signedAuthorizations[0].signature = testing::base64(testing::sign("{not json"));
       },
       "Execution authorization payload is invalid"},
      {"expiry that is no date-time",
       [account](auto& r) { r.signedAuthorizations[0] = signed_authorization(authorization_payload(account, {"alpha"}, "soon")); },
       "Execution authorization payload is invalid"},
      {"another account",
       [](auto& r) { r.signedAuthorizations[0] = signed_authorization(authorization_payload("ibkr_other", {"alpha"})); },
       "Execution authorization was issued for another account"},
      {"a second authorization for another account",
       [](auto& r) { r.signedAuthorizations.push_back(signed_authorization(authorization_payload("ibkr_other", {"beta"}))); },
       "Execution authorization was issued for another account"},
      {"strategies without the executed one",
       [account](auto& r) { r.signedAuthorizations[0] = signed_authorization(authorization_payload(account, {"beta"})); },
       "Execution authorization does not cover the executed strategies"},
      {"a payload naming nothing binds nothing", [](auto& r) { r.signedAuthorizations[0] = signed_authorization(json::object()); },
       "ok"},
  };
  // As in the signal table, a fresh request per row keeps added or replaced authorizations out of
  // the next one.
  for (const auto& c : cases) {
    auto request = signed_request();
    c.change(request);
    EXPECT_EQ(verify(request), c.expected) << c.name;
  }
}

// A signal is accepted when its strategy is executed or when one of the authorizations names it.
// The request is built up step by step here, so the order of the statements matters.
TEST(SignedPayloads, EverySignalBelongsToTheExecutionOrToAnAuthorizedStrategy) {
  const json qqq = json::array({{{"symbol", "QQQ"}, {"weight", 1}}});
  const std::string account = signed_request().localAccountHash;
  // The page sends the signal of every enabled strategy; only the due ones are executed.
  auto request = signed_request();
  // "beta" is properly signed but neither executed nor authorized yet, so it is refused.
  request.signedStrategies.push_back(signed_strategy(signal_payload("beta", qqq, {"QQQ"}), 30));
  EXPECT_EQ(verify(request), "Execution signal strategy is not part of this execution");

  // The re-verification's authorization names the other strategy.
  request.signedAuthorizations.push_back(signed_authorization(authorization_payload(account, {"beta"})));
  // The strategies of both authorizations count together: the first covers "alpha", the second
  // "beta". Neither has to name both.
  EXPECT_EQ(verify(request), "ok");

  // Without any strategy list, only the executed strategies may carry signals.
  request.signedAuthorizations = {signed_authorization(json{{"account_hash", account}})};
  EXPECT_EQ(verify(request), "Execution signal strategy is not part of this execution");
  // Making "beta" an executed strategy settles it. The blanks show that ids are trimmed before
  // they are compared with the signal's strategy.
  request.executionStrategyIds = {"alpha", " beta "};
  EXPECT_EQ(verify(request), "ok");
}

// The window is open up to the expiry but not at it: one nanosecond before 15:15:00 passes,
// 15:15:00 itself is expired.
TEST(SignedPayloads, TheAuthorizationExpiresAtItsExpiry) {
  auto request = signed_request();
  auto signals = verify_signed_signals(request, testing::test_keys());
  auto authorization = verify_execution_authorization(request, *signals, testing::test_keys());
  ASSERT_TRUE(authorization);
  // The payload writes this instant with milliseconds, "15:15:00.000Z"; both spellings must read
  // as the same time.
  auto expiry = *parse_rfc3339("2026-03-02T15:15:00Z");
  EXPECT_TRUE(check_authorization_window(*authorization, expiry - std::chrono::nanoseconds(1)));
  EXPECT_EQ(check_authorization_window(*authorization, expiry).error(), "Execution authorization has expired");
  // An authorization without an expiry does not run out, even 1000 hours later.
  EXPECT_TRUE(check_authorization_window(VerifiedAuthorization{}, expiry + std::chrono::hours(1000)));
}

// One unusable entry does not spoil the table: it is left out, its id is reported, and the good
// keys stay.
TEST(SignedPayloads, KeyTableReading) {
  std::vector<std::string> skipped;
  // Each entry but "good" has one defect: a blank id, a text that decodes to 3 bytes instead of
  // 32, a number instead of a text, and a key without its closing "=".
  auto keys = parse_trusted_signing_keys(
      R"({"good": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", " ": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
          "short": "AAAA", "number": 5, "bad": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"})",
      &skipped);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_TRUE(keys->contains("good"));
  // The ids come in sorted order and not in the order of the text, because the JSON object keeps
  // its keys sorted.
  EXPECT_EQ(skipped, (std::vector<std::string>{" ", "bad", "number", "short"}));
  // Blank text means no keys and is no error, whereas text that is no JSON object fails as a
  // whole.
  EXPECT_TRUE(parse_trusted_signing_keys("  \n")->empty());
  EXPECT_FALSE(parse_trusted_signing_keys("[]"));
  EXPECT_FALSE(parse_trusted_signing_keys("{"));
}

// Strict reading gives a byte sequence a single accepted spelling here: full padding, only at the
// end, no line break, and the standard alphabet without "-".
TEST(SignedPayloads, Base64IsReadStrictly) {
  struct {
    const char* text;
    // No value means the text must be refused. That differs from an empty string, which is the
    // right result for empty input.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},         {"Zg==", std::string("f")},   {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zm9vYg==", std::string("foob")}, {"Zg", std::nullopt},
      {"Zg=", std::nullopt},       {"Z===", std::nullopt},       {"Zm9v\n", std::nullopt},
      {"Zm-v", std::nullopt},      {"Zg==Zg==", std::nullopt},   {"=Zg=", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode_base64(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(read) << c.text;
    } else {
      // Has to stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(std::string(read->begin(), read->end()), *c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrova::ibkr
