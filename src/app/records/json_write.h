#pragma once
// Writing the host's records for the page: compact JSON with keys in a fixed order, non-finite
// decimals as null, decimals in the shortest form that reads back (a whole value keeps ".0"),
// integers in plain decimal and instants as RFC 3339 UTC texts ending in "Z".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::records {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The one text form of moments in the host's records, RFC 3339 in UTC: "2025-01-02T14:30:00Z", with a
// fraction only when it is not zero, as nine digits less their trailing zeros ("…14:30:00.25Z").
// `nanoseconds` is below one second; the year must lie within 0 to 9999.
std::string format_rfc3339_utc(std::chrono::sys_seconds second, std::uint32_t nanoseconds);
// An instant in that form (an instant's years, 1677 to 2262, always can be written).
std::string format_instant(Instant instant);
// Shortest round-trip decimal: "125000.0", "0.5", "1e16", "1.5e-7"; "null" for NaN and infinities.
std::string format_decimal(double value);
// A JSON string literal; invalid UTF-8 is replaced by U+FFFD.
std::string quote(std::string_view text);

// Appends one compact JSON object or array to a text.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& decimal(double value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& instant(Instant value);
  // A value that is already JSON text.
  JsonWriter& raw(std::string_view json);
  // An array whose elements `write(*this, element)` writes.
  template <typename List, typename Write>
  JsonWriter& array(const List& list, Write write) {
    begin_array();
    for (const auto& element : list) write(*this, element);
    return end_array();
  }

  JsonWriter& optional_string(const std::optional<std::string>& text);
  JsonWriter& optional_decimal(const std::optional<double>& value);
  JsonWriter& optional_integer(const std::optional<std::int64_t>& value);
  JsonWriter& optional_instant(const std::optional<Instant>& value);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void before_value();
  std::string text_;
  bool need_comma_ = false;
};

}  // namespace kestrova::records
