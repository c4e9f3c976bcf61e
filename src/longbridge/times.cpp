/*
 * Supplies the current time for Longbridge records and turns the broker's order times into
 * instants. A snapshot time outside the years 0 to 9999 is an error, while a broker time that
 * cannot be used falls back to the current time. In test builds an override guarded by a mutex can
 * replace the system clock.
 */
#include "longbridge/times.h"

#include <charconv>
#include <functional>
#include <mutex>

#include "longbridge/test_hooks.h"

namespace kestrova::longbridge {
namespace {

constexpr std::int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

#ifdef KESTROVA_TEST_OVERRIDES
std::mutex wall_time_mutex;
std::function<records::Instant()> wall_time_override;
#endif

bool within_years(records::Instant at) {
  using namespace std::chrono;
  // Rounds towards the past, so half a second before the first allowed second is refused; a cast
  // would round it up into the range.
  const auto seconds = floor<std::chrono::seconds>(at).time_since_epoch().count();
  return seconds >= kFirstSecond && seconds <= kLastSecond;
}

}  // namespace

records::Instant longbridge_wall_time() {
#ifdef KESTROVA_TEST_OVERRIDES
  {
    // The override runs with this lock held, so it must not call back into this function or the
    // setter.
    std::lock_guard lock(wall_time_mutex);
    if (wall_time_override) return wall_time_override();
  }
#endif
  return std::chrono::time_point_cast<records::Instant::duration>(std::chrono::system_clock::now());
}

std::expected<records::Instant, std::string> format_longbridge_snapshot_time() {
  const records::Instant now = longbridge_wall_time();
  if (!within_years(now)) return std::unexpected(std::string("Unable to format the Longbridge snapshot time"));
  return now;
}

records::Instant format_longbridge_time(std::string_view broker_time) {
  std::string_view digits = broker_time;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checking the digits first refuses a second sign, as in "+-5", which from_chars would read as
  // -5.
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      if (negative) seconds = -seconds;
      if (seconds >= kFirstSecond && seconds <= kLastSecond) return records::Instant(std::chrono::seconds(seconds));
    }
  }
  return longbridge_wall_time();
}

#ifdef KESTROVA_TEST_OVERRIDES
void test_hooks::set_wall_time(std::function<records::Instant()> clock) {
  std::lock_guard lock(wall_time_mutex);
  wall_time_override = std::move(clock);
}
#endif

}  // namespace kestrova::longbridge
