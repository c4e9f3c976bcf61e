/*
 * Answers with the build's trusted signing keys and with follow-up waits unchanged, unless a test
 * build has set the mutex-guarded key override or an atomic divisor above 1.
 */
#include "ibkr/execution_settings.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "ibkr/test_hooks.h"

namespace kestrova::ibkr {
namespace {

#ifdef KESTROVA_TEST_OVERRIDES
std::mutex keys_mutex;
std::optional<TrustedSigningKeys> override_keys;
std::atomic<int> wait_divisor{1};
#endif

}  // namespace

TrustedSigningKeys execution_trusted_keys() {
#ifdef KESTROVA_TEST_OVERRIDES
  std::lock_guard lock(keys_mutex);
  if (override_keys) return *override_keys;
#endif
  return build_trusted_signing_keys();
}

std::chrono::steady_clock::duration follow_up_wait(std::chrono::steady_clock::duration wait) {
#ifdef KESTROVA_TEST_OVERRIDES
  // The division is integral: a wait of 1 s with divisor 4 becomes 250 ms.
  const int divisor = wait_divisor.load();
  if (divisor > 1) return wait / divisor;
#endif
  return wait;
}

#ifdef KESTROVA_TEST_OVERRIDES
namespace test_hooks {

void set_trusted_signing_keys(std::optional<TrustedSigningKeys> keys) {
  std::lock_guard lock(keys_mutex);
  override_keys = std::move(keys);
}

// Clamping to 1 keeps zero and negative divisors out of follow_up_wait, where 1 means the full
// wait.
void set_wait_divisor(int divisor) { wait_divisor.store(divisor < 1 ? 1 : divisor); }

}  // namespace test_hooks
#endif

}  // namespace kestrova::ibkr
