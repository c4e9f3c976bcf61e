/*
 * Turns one argument of a page's call into a C++ value, or into an error text that names the key
 * and the command. The typed getters hand a json_read reader to the record templates of the class,
 * which fetch the JSON value and wrap a reader's error. The channel getter builds on the text
 * getter, then parses an id and asks the responder for its sender.
 */
#include "app/command_args.h"

#include <charconv>

#include "base/debug_text.h"

namespace kestrova::app {

// The pointer leads into the invocation's own JSON and is valid only as long as that lives.
// Arguments that are not an object read as a missing key, while a JSON null counts as found.
const Json* CommandArgs::find(std::string_view key) const {
  if (!invocation_.args.is_object()) return nullptr;
  auto found = invocation_.args.find(key);
  return found == invocation_.args.end() ? nullptr : &*found;
}

std::string CommandArgs::wrap(std::string_view key, const std::string& reader_text) const {
  return "invalid args `" + std::string(key) + "` for command `" + invocation_.command + "`: " + reader_text;
}

std::string CommandArgs::bytes_text(std::string_view key) const {
  return "command " + invocation_.command + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

Read<const Json*> CommandArgs::required(std::string_view key) const {
  // Comes before the lookup, so that a bytes payload is named as the cause and not reported as a
  // missing key.
  if (invocation_.bytes_payload) return std::unexpected(wrap(key, bytes_text(key)));
  const Json* value = find(key);
  if (value == nullptr)
    return std::unexpected(wrap(key, "command " + invocation_.command + " missing required key " + std::string(key)));
  return value;
}

Read<std::string> CommandArgs::text(std::string_view key) const { return record(key, json_read::read_string); }
Read<std::uint16_t> CommandArgs::u16(std::string_view key) const { return record(key, json_read::read_u16); }
Read<std::int32_t> CommandArgs::i32(std::string_view key) const { return record(key, json_read::read_i32); }
Read<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return record(key, json_read::read_string_list);
}
Read<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return optional_record(key, json_read::read_string);
}

Read<std::shared_ptr<platform::ChannelSender>> CommandArgs::channel(std::string_view key) const {
  auto text_value = text(key);
  if (!text_value) return std::unexpected(text_value.error());
  const std::string& value = *text_value;
  const std::string_view prefix = platform::kChannelPrefix;
  auto refuse = [&] {
    return std::unexpected("invalid channel value `" + base::bounded_quote(value) + "`, expected a string in the `" + std::string(prefix) +
                           "ID` format");
  };
  if (!value.starts_with(prefix)) return refuse();
  const std::string_view digits = std::string_view(value).substr(prefix.size());
  std::uint32_t id = 0;
  // from_chars takes no sign or white space, and the end check refuses trailing text. After the
  // prefix, "7" gives id 7, while "7x", "-7" and 4294967296, which overflows 32 bits, are refused.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return refuse();
  if (!invocation_.responder) return refuse();
  return invocation_.responder->channel(id);
}

}  // namespace kestrova::app
