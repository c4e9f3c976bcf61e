/*
 * Handles UTF-8 text by characters instead of bytes. Trimming and counting step through the text
 * with the same decoder, which takes a malformed byte as one character, so both get past bad input
 * and agree on what a character is. Upper-casing is left to ICU and gives the input back unchanged
 * when ICU reports an error.
 */
#include "app/unicode.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "base/utf8.h"

namespace kestrova::app {
namespace {

// The scalar value at `text[at]` and its byte count; bytes that start no valid sequence count as one
// character of length 1 (they never match white space).
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
  const base::Utf8Step step = base::read_utf8(text, at);
  length = step.valid ? step.length : 1;
  return step.valid ? step.value : 0xFFFD;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space character
  bool seen = false;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    char32_t c = decode(text, at, length);
    // Inner white space is skipped too, but `end` moves past it at the next other character: for "
    // a b " begin is 1 and end is 4, which keeps "a b".
    if (is_unicode_white_space(c)) continue;
    if (!seen) begin = at;
    seen = true;
    end = at + length;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string upper_case_unicode(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // A first guess at the size. If it is too small, ICU reports the length it needs and the second
  // attempt uses exactly that.
  std::string out(text.size() * 3 + 8, '\0');
  int32_t length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when the status already holds an error, so the overflow must be
    // cleared before the second attempt.
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                  static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    out.assign(static_cast<std::size_t>(length), '\0');
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length, ++count) decode(text, at, length);
  return count;
}

}  // namespace kestrova::app
