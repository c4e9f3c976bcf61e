#pragma once
// Binding a command's arguments out of the page's argument object, with the bridge's texts:
// "invalid args `<key>` for command `<command>`: <reader text>".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/json_read.h"
#include "platform/invocation.h"

namespace kestrova::app {

using json_read::Json;
using json_read::Read;

class CommandArgs {
 public:
  explicit CommandArgs(const platform::Invocation& invocation) : invocation_(invocation) {}

  Read<std::string> text(std::string_view key) const;
  Read<std::uint16_t> u16(std::string_view key) const;
  Read<std::int32_t> i32(std::string_view key) const;
  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<std::vector<std::string>> text_list(std::string_view key) const;

  // A record argument read by `reader` (a function of const Json& returning Read<T>).
  template <typename Reader>
  auto record(std::string_view key, Reader reader) const -> Read<typename decltype(reader(std::declval<const Json&>()))::value_type> {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto read = reader(**value);
    if (!read) return std::unexpected(wrap(key, read.error()));
    return std::move(*read);
  }
  // An optional record: absent or null reads as none.
  template <typename Reader>
  auto optional_record(std::string_view key, Reader reader) const
      -> Read<std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
    if (invocation_.bytes_payload) return std::unexpected(wrap(key, bytes_text(key)));
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto read = reader(*value);
    if (!read) return std::unexpected(wrap(key, read.error()));
    return std::optional<T>(std::move(*read));
  }

  // The progress channel: "__CHANNEL__:" and a number, turned into a sender bound to the caller.
  Read<std::shared_ptr<platform::ChannelSender>> channel(std::string_view key) const;

  const std::string& command() const { return invocation_.command; }

 private:
  const Json* find(std::string_view key) const;
  Read<const Json*> required(std::string_view key) const;
  std::string wrap(std::string_view key, const std::string& reader_text) const;
  std::string bytes_text(std::string_view key) const;

  const platform::Invocation& invocation_;
};

}  // namespace kestrova::app
