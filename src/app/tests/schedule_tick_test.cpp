/*
 * Checks the text form of a tick's time, the layout of the tick record and the order of work in
 * the ticker loop. The loop gets a fake send, sleep and clock, the first two writing to one log,
 * so no real time passes and the call order can be read back.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/schedule_tick.h"

namespace kestrova::app {
namespace {

using namespace std::chrono;

// Seconds count from 1970-01-01 UTC and are negative before it; the nanoseconds stay separate.
UtcInstant at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::uint32_t ns = 0) {
  const sys_seconds instant = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return {instant.time_since_epoch().count(), ns};
}

TEST(ScheduleTick, Rfc3339Forms) {
  // Trailing zeros of the fraction are dropped, so 123'400'000 gives .1234 and zero gives no
  // fraction. Outside years 0 to 9999 the plain count of seconds is written.
  const std::vector<std::pair<UtcInstant, std::string>> rows = {
      {at(2026, 12, 16, 14, 30, 5), "2026-12-16T14:30:05Z"},
      {at(2026, 12, 16, 14, 30, 5, 123'400'000), "2026-12-16T14:30:05.1234Z"},
      {at(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05.000000001Z"},
      {at(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {at(10000, 1, 1, 0, 0, 0), "253402300800"},
      {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {at(-1, 12, 31, 23, 59, 59), "-62167219201"},
  };
  for (const auto& [time, text] : rows) EXPECT_EQ(format_rfc3339_utc(time), text);
}

TEST(ScheduleTick, RecordKeepsItsKeyOrder) {
  EXPECT_EQ(build_schedule_tick(1, at(2026, 12, 16, 14, 30, 5)), R"({"emittedAt":"2026-12-16T14:30:05Z","sequence":1})");
  EXPECT_EQ(build_schedule_tick(std::numeric_limits<std::uint64_t>::max(), at(2026, 12, 16, 14, 30, 5)),
            R"({"emittedAt":"2026-12-16T14:30:05Z","sequence":18446744073709551615})");
}

TEST(ScheduleTick, SleepsFirstCountsUpAndStopsWhenSendingFails) {
  std::vector<std::string> log;
  int sent = 0;
  run_native_schedule_ticker(
      [&](const std::string& tick) {
        log.push_back("send " + tick);
        // The third send gives 3 < 3, which is false and ends the loop after three sleeps and
        // three sends, six entries.
        return ++sent < 3;
      },
      [&](seconds period) { log.push_back("sleep " + std::to_string(period.count())); },
      [] { return at(2026, 12, 16, 14, 30, 5); });
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "sleep 15");
  EXPECT_EQ(log[1], R"(send {"emittedAt":"2026-12-16T14:30:05Z","sequence":1})");
  EXPECT_EQ(log[2], "sleep 15");
  EXPECT_EQ(log[5], R"(send {"emittedAt":"2026-12-16T14:30:05Z","sequence":3})");
}

}  // namespace
}  // namespace kestrova::app
