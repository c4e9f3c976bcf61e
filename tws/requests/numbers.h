#pragma once
// Numbers that the server sends as decimal text (quantities, sizes, minimum ticks).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::tws {

// An optional sign, then decimal digits with an optional fraction and exponent ("12", "-12.5",
// ".5", "1e3"), or inf, infinity or nan in any letter case. Anything else, the empty text
// included, does not read. A value beyond the range of a double reads as an infinity (or 0 when it
// is too small).
std::optional<double> parse_decimal_text(std::string_view text);

// A quantity reads only as a finite decimal number: "inf", "nan" and overflowing texts do not.
std::optional<double> parse_quantity_text(std::string_view text);

// A quantity field of a received record: its value (0 when the field was absent), and whether the
// text the server sent could not be read, in which case the value is 0 and the field's name is
// added to `unreadable`.
double read_quantity_field(const std::optional<std::string>& text, std::string_view field_name,
                           std::vector<std::string>& unreadable);

}  // namespace kestrova::tws
