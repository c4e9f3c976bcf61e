#pragma once
// The 15-second native schedule tick that keeps the page's scheduler moving while the window is
// hidden.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace kestrova::app {

inline constexpr std::chrono::seconds kScheduleTickPeriod{15};

// An instant as Unix seconds and the nanoseconds within that second (covers every year).
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  static UtcInstant now();
};

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction only when the nanoseconds are not 0 (nine
// digits, trailing zeros removed), "Z". Outside the years 0 to 9999, the signed Unix seconds.
std::string format_rfc3339_utc(UtcInstant time);

// The compact JSON of `NativeScheduleTick`: {"emittedAt":…,"sequence":…}.
std::string build_schedule_tick(std::uint64_t sequence, UtcInstant time);

// The tick loop: sleep, build, send; it ends when `send` reports that the event could not be sent.
// `sleep` and `now` are injected so that tests run the loop without waiting.
void run_native_schedule_ticker(const std::function<bool(const std::string&)>& send,
                                const std::function<void(std::chrono::seconds)>& sleep,
                                const std::function<UtcInstant()>& now);

// Starts the detached thread "zrk-native-schedule"; the error is the system's thread-creation text.
std::expected<void, std::string> start_native_schedule_thread(std::function<bool(const std::string&)> send);

}  // namespace kestrova::app
