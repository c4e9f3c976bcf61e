/*
 * Builds compact JSON text piece by piece. Free functions format moments, decimals and string
 * literals, and JsonWriter joins their results with punctuation. One flag shared by the writer's
 * methods records whether the next key or value needs a comma before it, so callers list keys and
 * values in order and write no separators. Nesting is not tracked: each begin needs its matching
 * end, and inside an object each key needs one value.
 */
#include "app/records/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <date/date.h>

#include "base/utf8.h"

namespace kestrova::records {

std::string format_rfc3339_utc(std::chrono::sys_seconds second, std::uint32_t nanoseconds) {
  using namespace std::chrono;
  // floor rounds down also before 1970, which keeps the time of day between 0 and 86399 seconds;
  // truncation toward zero would make it negative.
  const auto day = floor<days>(second);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<seconds> time(second - day);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string text(buffer);
  if (nanoseconds != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09u", static_cast<unsigned>(nanoseconds));
    std::string fraction(buffer);
    // For 250000000 the text ".250000000" becomes ".25". The test for zero above ensures that a
    // digit is left after the point.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += fraction;
  }
  return text + "Z";
}

std::string format_instant(Instant instant) {
  // Rounding down keeps the remainder non-negative, as the unsigned cast needs. A quarter second
  // before the epoch becomes second -1 plus 750000000 ns, written 1969-12-31T23:59:59.75Z.
  const auto second = std::chrono::floor<std::chrono::seconds>(instant);
  return format_rfc3339_utc(second, static_cast<std::uint32_t>((instant - second).count()));
}

std::string format_decimal(double value) {
  if (!std::isfinite(value)) return "null";
  std::string sign;
  // signbit also catches negative zero, which a test for value < 0 would miss; it is written as
  // "-0.0".
  if (std::signbit(value)) {
    sign = "-";
    value = -value;
  }
  if (value == 0) return sign + "0.0";
  // Shortest digits and decimal exponent, laid out as the usual shortest-form printers do.
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double:
  // 125000 becomes "1.25e+05".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  const auto e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  // atoi accepts the sign and leading zero of the exponent, so "+05" gives 5 and "-07" gives -7.
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // position of the decimal point
  std::string text;
  // Whole values of up to 16 digits. For 125000 the digits are "125", k is 3 and kk is 6, so three
  // zeros and ".0" are added. 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    text = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2.
    text = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get up to four zeros after the point: 0.00001 has kk -4, while 0.000001 has kk
    // -5 and is written "1e-6".
    text = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    text = digits + "e" + std::to_string(kk - 1);
  } else {
    // For 1.5e-7 the digits are "15" and kk is -6, so the exponent written is kk - 1, which is -7.
    text = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + text;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  static const char* kHex = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A valid sequence is copied; a byte that starts none becomes U+FFFD.
    const base::Utf8Step step = base::read_utf8(text, i);
    if (step.valid) {
      out.append(text.substr(i, step.length));
      i += step.length;
    } else {
      out += base::kReplacementCharacter;
      // Skips just the one bad byte, so a valid character right after it is still found.
      ++i;
    }
  }
  out += '"';
  return out;
}

// Runs before each key and value. Leaving the flag set means that whatever comes next is a sibling
// unless a key or an opening bracket clears it.
void JsonWriter::before_value() {
  if (need_comma_) text_ += ',';
  need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  text_ += '{';
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  text_ += '}';
  // The closed object is itself an element of its parent, so a following sibling needs a comma
  // even if the object was empty.
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  before_value();
  text_ += '[';
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  text_ += ']';
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  text_ += quote(name);
  text_ += ':';
  // The value after the colon must not get a comma; writing that value sets the flag again for the
  // next key.
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  text_ += quote(value);
  return *this;
}
JsonWriter& JsonWriter::decimal(double value) {
  before_value();
  text_ += format_decimal(value);
  return *this;
}
JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  text_ += std::to_string(value);
  return *this;
}
JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  text_ += std::to_string(value);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  text_ += value ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::null() {
  before_value();
  text_ += "null";
  return *this;
}
JsonWriter& JsonWriter::instant(Instant value) { return string(format_instant(value)); }
// The text is inserted without quoting or checking, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  text_ += json;
  return *this;
}
JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}
JsonWriter& JsonWriter::optional_decimal(const std::optional<double>& value) { return value ? decimal(*value) : null(); }
JsonWriter& JsonWriter::optional_integer(const std::optional<std::int64_t>& value) {
  return value ? integer(*value) : null();
}
JsonWriter& JsonWriter::optional_instant(const std::optional<Instant>& value) { return value ? instant(*value) : null(); }

}  // namespace kestrova::records
