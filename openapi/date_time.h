// Instants with a UTC offset, built from Unix seconds, and the eight-digit trading-day dates.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::openapi {

class DateTime {
 public:
  // -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  static constexpr std::int64_t kMinUnixSeconds = -377705116800;
  static constexpr std::int64_t kMaxUnixSeconds = 253402300799;

  constexpr DateTime() = default;
  // The instant at offset UTC; none outside the representable range.
  static std::optional<DateTime> from_unix_utc(std::int64_t unix_seconds);
  // The same instant seen at another offset (seconds east of UTC, below one day in magnitude); none when
  // the local date would leave the representable years.
  std::optional<DateTime> to_offset(std::int32_t offset_seconds) const;

  std::int64_t unix_seconds() const { return unix_seconds_; }
  std::int32_t offset_seconds() const { return offset_seconds_; }
  // The local calendar date and time of day at the offset.
  std::chrono::year_month_day local_date() const;
  std::int64_t local_seconds_of_day() const;

  // "2024-01-05 09:30:00 +00:00:00": local date, time of day and the offset with seconds.
  std::string to_string() const;

  // Instants compare by the moment they name, whatever their offsets.
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    return a.unix_seconds_ <=> b.unix_seconds_;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.unix_seconds_ == b.unix_seconds_; }

 private:
  std::int64_t unix_seconds_ = 0;
  std::int32_t offset_seconds_ = 0;
};

// Trading-day dates travel as eight digits: year, month and day, zero-padded, no separators.
std::string format_trade_date(std::chrono::year_month_day date);
// Parses exactly that form naming a real calendar date; the error is a description of the failure.
std::expected<std::chrono::year_month_day, std::string> parse_trade_date(std::string_view text);

}  // namespace kestrova::openapi
