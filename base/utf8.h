#pragma once
// The host's one reader of UTF-8. It is strict: no overlong forms, no surrogates, nothing above
// U+10FFFF, no lead bytes C0, C1 or F5 to FF.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::base {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// One step of reading at `at` (< text.size()): a valid sequence gives its scalar value and byte
// length; bytes that start no valid sequence give `valid` false and the length of the longest
// prefix of a valid sequence found there (at least 1), as the Unicode standard counts one
// replacement character.
struct Utf8Step {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Step read_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The text with each invalid sequence (the longest prefix of a valid one, else one byte) replaced
// by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace kestrova::base
