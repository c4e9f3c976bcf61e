/*
 * Turns Unix seconds plus a UTC offset into calendar dates, times of day and text, and converts
 * trading dates to and from eight digits. Changing the offset leaves the Unix seconds untouched;
 * the local date and second of day are derived on demand from the sum of the two, both with floor
 * division, so they agree for moments before 1970. The range checks sit in from_unix_utc and
 * to_offset, and the derivations run without any.
 */
#include "openapi/date_time.h"

#include <cstdio>

namespace kestrova::openapi {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, where C++ division truncates toward zero: -1 / 86400 is 0 with
// a remainder, so it becomes -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<DateTime> DateTime::from_unix_utc(std::int64_t unix_seconds) {
  if (unix_seconds < kMinUnixSeconds || unix_seconds > kMaxUnixSeconds) return std::nullopt;
  DateTime t;
  t.unix_seconds_ = unix_seconds;
  return t;
}

std::optional<DateTime> DateTime::to_offset(std::int32_t offset_seconds) const {
  if (offset_seconds <= -kSecondsPerDay || offset_seconds >= kSecondsPerDay) return std::nullopt;
  const std::int64_t local = unix_seconds_ + offset_seconds;
  // Bounds the local time as well as the instant: kMaxUnixSeconds seen at +1 second would fall in
  // year 10000.
  if (local < kMinUnixSeconds || local > kMaxUnixSeconds) return std::nullopt;
  DateTime t = *this;
  t.offset_seconds_ = offset_seconds;
  return t;
}

std::chrono::year_month_day DateTime::local_date() const {
  const std::int64_t days = floor_div(unix_seconds_ + offset_seconds_, kSecondsPerDay);
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

std::int64_t DateTime::local_seconds_of_day() const {
  const std::int64_t local = unix_seconds_ + offset_seconds_;
  // Stays within 0 to 86399 even for negative times: -1 gives -1 + 86400 = 86399, which is
  // 23:59:59.
  return local - floor_div(local, kSecondsPerDay) * kSecondsPerDay;
}

std::string DateTime::to_string() const {
  const auto ymd = local_date();
  const std::int64_t sod = local_seconds_of_day();
  const int year = static_cast<int>(ymd.year());
  // The sign is split off first, since dividing a negative offset would put a minus on each field;
  // -19800 prints as "-05:30:00".
  const int off = offset_seconds_ < 0 ? -offset_seconds_ : offset_seconds_;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u %02d:%02d:%02d %c%02d:%02d:%02d", year < 0 ? "-" : "",
                year < 0 ? -year : year, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
                offset_seconds_ < 0 ? '-' : '+', off / 3600, off / 60 % 60, off % 60);
  return buf;
}

std::string format_trade_date(std::chrono::year_month_day date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

std::expected<std::chrono::year_month_day, std::string> parse_trade_date(std::string_view text) {
  auto digits = [&](std::size_t from, std::size_t count, const char* component) -> std::expected<int, std::string> {
    // The length is checked per component, so "202401" passes year and month and fails on the day.
    if (text.size() < from + count)
      return std::unexpected(std::string("the '") + component + "' component could not be parsed");
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9')
        return std::unexpected(std::string("the '") + component + "' component could not be parsed");
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const auto year = digits(0, 4, "year");
  if (!year) return std::unexpected(year.error());
  const auto month = digits(4, 2, "month");
  if (!month) return std::unexpected(month.error());
  if (*month < 1 || *month > 12) return std::unexpected(std::string("the 'month' component is out of range"));
  const auto day = digits(6, 2, "day");
  if (!day) return std::unexpected(day.error());
  if (text.size() > 8)
    return std::unexpected(std::string("unexpected trailing characters; the end of input was expected"));
  const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches day 0 and days past the end of the month: "20230229" is refused, "20240229" passes.
  if (!ymd.ok()) return std::unexpected(std::string("the 'day' component is out of range for the month"));
  return ymd;
}

}  // namespace kestrova::openapi
