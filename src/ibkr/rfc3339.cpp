/*
 * Turns date-time text into an instant by fixed character positions, without locale or stream
 * parsing. The date and time are range-checked first, then the fraction and the zone are read from
 * a moving index that must end exactly at the end of the text. Any mismatch gives none.
 */
#include "ibkr/rfc3339.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace kestrova::ibkr {
namespace {

// `count` ASCII digits at `at` as a number; none when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checked here so that callers may pass positions beyond the end of a short text, as the offset
  // branch does.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<records::Instant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // The calendar check refuses dates such as 30 February, and a leap second written as 60 is
  // refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t first = at;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // The first digit weighs 100,000,000 ns, so ".25" gives 250,000,000. After nine digits the
      // scale is 0 and further digits add nothing.
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  seconds offset{0};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    auto offset_hour = digits(text, at + 1, 2), offset_minute = digits(text, at + 4, 2);
    // The length is compared first, which keeps the index of the colon within the text.
    if (at + 6 != text.size() || text[at + 3] != ':' || !offset_hour || !offset_minute || *offset_hour > 23 ||
        *offset_minute > 59)
      return std::nullopt;
    offset = hours(*offset_hour) + minutes(*offset_minute);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00:00-05:00 becomes 15:00:00.
  sys_seconds moment = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
  // Instants count nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit stays a second short of the maximum, leaving room for the fraction added below.
  if (moment.time_since_epoch().count() > kLimit || moment.time_since_epoch().count() < -kLimit) return std::nullopt;
  return records::Instant(moment) + nanoseconds(nanos);
}

}  // namespace kestrova::ibkr
