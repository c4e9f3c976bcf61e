/*
 * Turns JSON values into C++ values, or into an error text that names what was found and what was
 * wanted. Each reader checks the JSON kind first and converts only then, so a mismatch comes back
 * as the error side of Read. The integer readers share one range-checked template, and the type
 * and value errors word the found value through describe. No state is kept between calls.
 */
#include "app/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/debug_text.h"

namespace kestrova::json_read {
namespace {

// The shortest form of a double takes at most 24 characters, such as -2.2250738585072014e-308, so
// the 64 bytes suffice. NaN and the infinities are answered before the conversion.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Shortest round-trip form; a whole number keeps one decimal ("4002.0"), exponents read "1e21".
  if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  if (text.find_first_of(".eE") == std::string::npos && text.find("inf") == std::string::npos) text += ".0";
  return text;
}

// T sets the range, and name is the text after "expected" in an error. With T as std::uint8_t, 200
// is returned, 300 gives "invalid value: integer `300`, expected u8", and 5.0 gives an invalid
// type, because a JSON float is refused even when it is whole.
template <typename T>
Read<T> read_integer(const Json& value, std::string_view name) {
  // Asked first because is_number_integer is also true for unsigned values; read as std::int64_t,
  // one above 9223372036854775807 would turn negative.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(invalid_value(value, name));
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Tested before the cast below, which would turn -1 into 18446744073709551615 and let it
      // pass as a u64.
      if (number < 0) return std::unexpected(invalid_value(value, name));
      if (static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(value, name));
    } else {
      if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max())
        return std::unexpected(invalid_value(value, name));
    }
    return static_cast<T>(number);
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    // dump adds the quotes and escapes; the replace handler keeps bytes that are not valid UTF-8
    // from throwing while an error is being worded.
    case Json::value_t::string:
      return "string " + Json(base::bounded_quote(value.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

Read<std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<double> read_f64(const Json& value) {
  // Integers pass too: 5 reads as 5.0, and one beyond 2^53 may be rounded.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

Read<std::uint8_t> read_u8(const Json& value) { return read_integer<std::uint8_t>(value, "u8"); }
Read<std::uint16_t> read_u16(const Json& value) { return read_integer<std::uint16_t>(value, "u16"); }
Read<std::int32_t> read_i32(const Json& value) { return read_integer<std::int32_t>(value, "i32"); }
Read<std::uint32_t> read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
Read<std::int64_t> read_i64(const Json& value) { return read_integer<std::int64_t>(value, "i64"); }
Read<std::uint64_t> read_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }

// The first element that is not a string ends the read, and its error is returned without its
// position: ["a", 5] gives "invalid type: integer `5`, expected a string". An empty array gives an
// empty list.
Read<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto text = read_string(element);
    if (!text) return std::unexpected(text.error());
    list.push_back(std::move(*text));
  }
  return list;
}

}  // namespace kestrova::json_read
