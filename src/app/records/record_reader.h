#pragma once
// Reading the page's records in their two forms: a JSON object keyed by camelCase names (unknown
// keys skipped, missing keys reported in declaration order) or a JSON array with one element per
// key in declaration order. Shape and type only: values reach the caller exactly as sent.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json_read.h"

namespace kestrova::records {

using json_read::Json;
using json_read::Read;

// How a key behaves when it is not there.
enum class Presence {
  Required,  // absent -> "missing field `key`"; in the array form the element must be there
  Optional,  // absent -> none (the record's default); in the array form the element must be there
  Defaulted  // absent -> the record's default; in the array form trailing elements may be left out
};

template <typename Record>
struct Field {
  std::string_view key;
  Presence presence;
  // Reads the value into the record; an error text ends the reading.
  std::function<std::optional<std::string>(const Json&, Record&)> read;
};

// Builds a field from a value reader and a member pointer.
template <typename Record, typename Member, typename Reader>
Field<Record> field(std::string_view key, Presence presence, Member Record::*member, Reader reader) {
  return Field<Record>{key, presence, [member, reader](const Json& value, Record& record) -> std::optional<std::string> {
                         auto read = reader(value);
                         if (!read) return std::move(read.error());
                         record.*member = std::move(*read);
                         return std::nullopt;
                       }};
}

template <typename Record>
Read<Record> read_record(const Json& value, std::string_view name, const std::vector<Field<Record>>& fields) {
  Record record{};
  const std::string struct_name = "struct " + std::string(name);
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // The parsed object presents each key once, in ascending byte order.
    for (auto item = value.begin(); item != value.end(); ++item) {
      const std::string& key = item.key();
      for (std::size_t index = 0; index < fields.size(); ++index) {
        if (fields[index].key != key) continue;
        if (seen[index]) return std::unexpected("duplicate field `" + key + "`");
        seen[index] = true;
        if (auto error = fields[index].read(item.value(), record)) return std::unexpected(std::move(*error));
        break;
      }
    }
    for (std::size_t index = 0; index < fields.size(); ++index)
      if (!seen[index] && fields[index].presence == Presence::Required)
        return std::unexpected(json_read::missing_field(fields[index].key));
    return record;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (index >= length) {
        if (fields[index].presence == Presence::Defaulted) continue;
        return std::unexpected(json_read::invalid_length(
            length, struct_name + " with " + std::to_string(fields.size()) + " elements"));
      }
      if (auto error = fields[index].read(value[index], record)) return std::unexpected(std::move(*error));
    }
    if (length > fields.size()) return std::unexpected(json_read::invalid_length(length, "fewer elements in array"));
    return record;
  }
  return std::unexpected(json_read::invalid_type(value, struct_name));
}

// A reader of an optional value: null reads as none, anything else by `reader`.
template <typename Reader>
auto optional_of(Reader reader) {
  return [reader](const Json& value) -> Read<std::optional<typename decltype(reader(value))::value_type>> {
    using T = typename decltype(reader(value))::value_type;
    if (value.is_null()) return std::optional<T>();
    auto read = reader(value);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
  };
}

// A reader of a list: a JSON array whose elements are each read by `reader`.
template <typename Reader>
auto list_of(Reader reader) {
  return [reader](const Json& value) -> Read<std::vector<typename decltype(reader(value))::value_type>> {
    using T = typename decltype(reader(value))::value_type;
    if (!value.is_array()) return std::unexpected(json_read::invalid_type(value, "a sequence"));
    std::vector<T> list;
    list.reserve(value.size());
    for (const auto& element : value) {
      auto read = reader(element);
      if (!read) return std::unexpected(std::move(read.error()));
      list.push_back(std::move(*read));
    }
    return list;
  };
}

}  // namespace kestrova::records
