#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::app {

// True for the characters of Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);
// Removes leading and trailing Unicode white space from UTF-8 text.
std::string trim_unicode_whitespace(std::string_view text);
// Upper-cased with the full Unicode case mapping ("ß" becomes "SS"), the same in every locale.
std::string upper_case_unicode(std::string_view text);
// Number of Unicode scalar values in UTF-8 text.
std::size_t count_scalar_values(std::string_view text);

}  // namespace kestrova::app
