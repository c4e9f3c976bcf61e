#include "app/unicode.h"

namespace kestrova::app {
namespace {

// Decodes the scalar value starting at `text[at]`; sets `length` to its byte count. Malformed bytes
// count as one character of length 1 (they never match white space).
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t need = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || at + need > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t value = need == 1 ? byte : need == 2 ? (byte & 0x1F) : need == 3 ? (byte & 0x0F) : (byte & 0x07);
  for (std::size_t i = 1; i < need; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    value = (value << 6) | (next & 0x3F);
  }
  length = need;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space character
  bool seen = false;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    char32_t c = decode(text, at, length);
    if (is_white_space(c)) continue;
    if (!seen) begin = at;
    seen = true;
    end = at + length;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length, ++count) decode(text, at, length);
  return count;
}

}  // namespace kestrova::app
