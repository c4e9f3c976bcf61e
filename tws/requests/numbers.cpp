/*
 * Reads decimal text into doubles in two passes: a scan checks the grammar, then std::from_chars
 * computes the value. parse_quantity_text narrows the result to finite numbers, and
 * read_quantity_field builds on that to turn failures into a 0 plus a recorded field name.
 */
#include "tws/requests/numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrova::tws {
namespace {

// `word` must be lower case, because only `text` is folded.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal_text(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  // The sign is taken off first because std::from_chars refuses a leading plus. A second sign, as
  // in "+-5", then fails the digit scan.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [ "." digits ] [ ("e" | "E") [sign] digits ], at least one mantissa digit.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  std::size_t leading_integer_digits = 0;  // integer digits after leading zeros
  bool seen_nonzero = false;
  while (i < rest.size() && is_digit(rest[i])) {
    if (rest[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++leading_integer_digits;
    ++i;
    ++mantissa_digits;
  }
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) {
      ++i;
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      exponent_negative = rest[i] == '-';
      ++i;
    }
    std::size_t exponent_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) {
      // The guard stops growth at six digits (at most 999999), so a long run of exponent digits
      // cannot overflow.
      if (exponent < 100000) exponent = exponent * 10 + (rest[i] - '0');
      ++i;
      ++exponent_digits;
    }
    if (exponent_digits == 0) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != rest.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // std::from_chars leaves `value` unset here, so the side is chosen by magnitude: "1e400" gives 1
  // + 400 > 0 and infinity, "1e-400" gives 1 - 400 and 0.
  if (ec == std::errc::result_out_of_range) {
    // Too large when the decimal point sits far to the right of the first significant digit.
    const bool overflow = static_cast<long long>(leading_integer_digits) + exponent > 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> parse_quantity_text(std::string_view text) {
  auto value = parse_decimal_text(text);
  // Overflowing text has already become an infinity, so this one test refuses it along with "inf"
  // and "nan".
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

double read_quantity_field(const std::optional<std::string>& text, std::string_view field_name,
                           std::vector<std::string>& unreadable) {
  if (!text) return 0;
  if (auto value = parse_quantity_text(*text)) return *value;
  // Names are appended and the list is not cleared, so one list can collect failures across
  // several fields of a record.
  unreadable.emplace_back(field_name);
  return 0;
}

}  // namespace kestrova::tws
