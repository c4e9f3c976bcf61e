#pragma once
// What an execution or a lookup reads of the build: the signing keys it trusts and the length of
// its follow-up waits (test builds may shorten them, see ibkr/test_hooks.h).
#include <chrono>

#include "ibkr/signed_payloads.h"

namespace kestrova::ibkr {

// The trusted keys of this build.
TrustedSigningKeys execution_trusted_keys();

// A follow-up wait as this build runs it.
std::chrono::steady_clock::duration follow_up_wait(std::chrono::steady_clock::duration wait);

}  // namespace kestrova::ibkr
