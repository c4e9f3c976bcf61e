#pragma once
// Seams for tests that exist only in test builds (KESTROVA_TEST_OVERRIDES, set with the test
// targets): the signing keys an execution trusts and a divisor of the follow-up waits, so that a
// test signs with its own key and sees a fill deadline pass in a fraction of the time. A production
// build does not compile their definitions, so nothing can reach them there.
#include <optional>

#include "ibkr/signed_payloads.h"

namespace kestrova::ibkr::test_hooks {

// Replaces the build's trusted keys for executions until called again with none.
void set_trusted_signing_keys(std::optional<TrustedSigningKeys> keys);

// Divides the fill timeout, the cancel follow-up, the per-item stream budget of the lookups and the
// one-second pauses before a same-client reconnect; 1 restores them.
void set_wait_divisor(int divisor);

}  // namespace kestrova::ibkr::test_hooks
