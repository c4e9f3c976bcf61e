/*
 * Decodes reply bodies and reads values out of them, giving an empty result instead of throwing
 * when a text does not fit. A body is measured for nesting before the JSON library builds it, and
 * the envelope check then looks up one member of the decoded value. Decimal texts take a separate
 * path: a hand-written scan settles the grammar, and only then does the standard conversion
 * compute the number.
 */
#include "longbridge/reply_values.h"

#include <charconv>
#include <cmath>
#include <string>

namespace kestrova::longbridge {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Deepest nesting of arrays and objects in a text, strings skipped; stops counting past `limit`.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // The character after a backslash is skipped, so an escaped quote does not end the string
        // and brackets behind it stay uncounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<Json> decode_longbridge_json(std::string_view body) {
  if (nesting_depth(body, kMaxReplyDepth) > kMaxReplyDepth) return std::nullopt;
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool passes_longbridge_envelope(const Json& reply) {
  const Json* code = member(reply, "code");
  if (code == nullptr) return false;
  // The parser stores a plain 0 as unsigned and a number with a minus sign as signed, so both
  // kinds are asked.
  if (code->is_number_unsigned()) return code->get<std::uint64_t>() == 0;
  if (code->is_number_integer()) return code->get<std::int64_t>() == 0;
  return false;
}

std::optional<double> parse_longbridge_decimal(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no leading plus.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const std::size_t mantissa_start = at;
  std::size_t integer_digits = 0;
  while (at < text.size() && is_digit(text[at])) ++at, ++integer_digits;
  std::size_t fraction_digits = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at, ++fraction_digits;
  }
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = at;
  long long exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) exponent_negative = text[at++] == '-';
    std::size_t exponent_digits = 0;
    while (at < text.size() && is_digit(text[at])) {
      // The exponent stops growing once it reaches 1,000,000,000, so a long row of digits cannot
      // overflow it, yet the digits are still consumed.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[at] - '0');
      ++at, ++exponent_digits;
    }
    if (exponent_digits == 0) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (at != text.size()) return std::nullopt;

  // On its own, from_chars would also read inf or nan and stop quietly at trailing text; the scan
  // has refused both by this point.
  const std::string_view unsigned_text = text.substr(mantissa_start);
  double value = 0;
  const auto [end, error] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // Either too large or too small for a double: the place of the first non-zero digit decides.
    long long magnitude = 0;
    bool found = false;
    const std::string_view mantissa = text.substr(mantissa_start, mantissa_end - mantissa_start);
    // Power of ten of the first mantissa digit: 123e400 starts at place 2, giving magnitude 402
    // and no value; 0.001e-400 reaches its 1 at place -3, giving -403 and zero.
    long long place = static_cast<long long>(integer_digits) - 1;
    for (const char c : mantissa) {
      if (c == '.') continue;
      if (c != '0') {
        magnitude = place + exponent;
        found = true;
        break;
      }
      --place;
    }
    if (found && magnitude >= 0) return std::nullopt;
    value = 0;
  } else if (error != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// The returned pointer refers into the given value and holds only while that value lives
// unchanged.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace kestrova::longbridge
