#pragma once
// Texts as a derived debug rendering shows them, for the error models and trace lines of the codecs.
#include <string>
#include <string_view>

namespace kestrova::base {

// Between double quotes, with double quotes and backslashes escaped, \n \r \t \0 by name, and the
// other control characters (C0, DEL and the C1 range U+0080 to U+009F) as \u{hex}.
std::string debug_quote(std::string_view text);

}  // namespace kestrova::base
