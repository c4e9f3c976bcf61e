#pragma once
// Reading values out of the page's JSON with the texts of the host's JSON reader: the same wording
// for every command argument and record field ("invalid type: map, expected a string").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::json_read {

using Json = nlohmann::json;
template <typename T>
using Read = std::expected<T, std::string>;

// How a value is named in an error: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
// "invalid type: <describe(value)>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: <describe(value)>, expected <expected>"
std::string invalid_value(const Json& value, std::string_view expected);
// "missing field `<name>`"
std::string missing_field(std::string_view name);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t length, std::string_view expected);

Read<std::string> read_string(const Json& value);
Read<bool> read_bool(const Json& value);
Read<double> read_f64(const Json& value);
Read<std::uint8_t> read_u8(const Json& value);
Read<std::uint16_t> read_u16(const Json& value);
Read<std::int32_t> read_i32(const Json& value);
Read<std::uint32_t> read_u32(const Json& value);
Read<std::int64_t> read_i64(const Json& value);
Read<std::uint64_t> read_u64(const Json& value);
Read<std::vector<std::string>> read_string_list(const Json& value);

// An optional value: absent (nullptr) or null reads as none.
template <typename T, typename Reader>
Read<std::optional<T>> read_optional(const Json* value, Reader reader) {
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read = reader(*value);
  if (!read) return std::unexpected(read.error());
  return std::optional<T>(std::move(*read));
}

}  // namespace kestrova::json_read
