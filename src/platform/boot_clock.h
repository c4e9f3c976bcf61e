#pragma once
// A clock that goes on while the machine sleeps (CLOCK_BOOTTIME). std::chrono::steady_clock reads
// CLOCK_MONOTONIC, which stands still during a suspend: two ends of a program before and after a
// laptop's night would then seem minutes apart. The restart budgets (the page's and the host's)
// count on this clock, so that their ten minutes are ten minutes of the wall's time, asleep or not.
#include <time.h>

#include <chrono>

namespace kestrova::platform {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec reading{};
    ::clock_gettime(CLOCK_BOOTTIME, &reading);
    return time_point(std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec));
  }
};

}  // namespace kestrova::platform
