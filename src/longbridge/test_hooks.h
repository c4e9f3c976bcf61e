#pragma once
// Seams for tests that exist only in test builds (KESTROVA_TEST_OVERRIDES, set with the test
// targets): they point the Longbridge path at loopback fakes and move its wall clock. A production
// build does not compile their definitions, so nothing can reach them there.
#include <cstdint>
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "app/records/json_write.h"
#include "longbridge/config.h"

namespace kestrova::longbridge::test_hooks {

// Replaces the build settings (client id, scope, region, origins, OAuth origin) until restored.
void set_build_settings(const LongbridgeBuildSettings& settings);
void restore_build_settings();

// Seconds since the Unix epoch for token expiry; an empty function restores the system clock.
void set_wall_clock(std::function<std::int64_t()> clock);

// The browser sign-in of the process's integration: the program that opens the authorize URL (an
// absolute path, given the URL as its one argument) or a function doing it, the callback port (0:
// any free port, named in the redirect URI) and the wait for the callback.
struct SignInOverrides {
  std::string opener_program;
  std::function<std::expected<void, std::string>(const std::string&)> open_url;
  std::uint16_t callback_port = 0;
  std::chrono::seconds wait{300};
};
void set_sign_in_overrides(const SignInOverrides& overrides);
void restore_sign_in();

// The wall-clock time of snapshots, progress records and results; an empty function restores the
// system clock.
void set_wall_time(std::function<records::Instant()> clock);

// Divides the rebalance's waits (the pause between children, the one-second reads, the fill
// deadline, the grace after a cancellation, the settle limit, the resubmission pause); 1 restores them.
void set_rebalance_wait_divisor(int divisor);

// Makes the process's session slot unusable, as a fault inside its guard would.
void poison_session_slot();

}  // namespace kestrova::longbridge::test_hooks
