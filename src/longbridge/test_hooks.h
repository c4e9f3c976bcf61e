#pragma once
// Seams for tests that exist only in test builds (KESTROVA_TEST_OVERRIDES, set with the test
// targets): they point the Longbridge path at loopback fakes and move its wall clock. A production
// build does not compile their definitions, so nothing can reach them there.
#include <cstdint>
#include <functional>

#include "longbridge/config.h"

namespace kestrova::longbridge::test_hooks {

// Replaces the build settings (client id, scope, region, origins, OAuth origin) until restored.
void set_build_settings(const LongbridgeBuildSettings& settings);
void restore_build_settings();

// Seconds since the Unix epoch for token expiry; an empty function restores the system clock.
void set_wall_clock(std::function<std::int64_t()> clock);

// Makes the process's session slot unusable, as a fault inside its guard would.
void poison_session_slot();

}  // namespace kestrova::longbridge::test_hooks
