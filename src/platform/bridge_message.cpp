#include "platform/bridge_message.h"

#include "base/debug_text.h"

namespace kestrova::platform {
namespace {

using Json = nlohmann::json;

// Collects "id" and "cmd" of the outer object for as long as the text can be read, so that a call
// whose arguments are unreadable (a lone UTF-16 surrogate, say) can still be answered.
class OuterFields : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::uint64_t> id;
  std::optional<std::string> command;
  std::string error;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t number) override {
    if (depth_ == 1 && key_ == "id") id = number;
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && key_ == "cmd") command = text;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t& name) override {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
    error = failure.what();
    return false;
  }

 private:
  bool value() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return value();
  }
  int depth_ = 0;
  std::string key_;
};

// The JSON reader's own words without its prefix ("[json.exception.parse_error.101] ").
std::string reader_text(std::string error) {
  if (error.starts_with("[json.exception.")) {
    const auto end = error.find("] ");
    if (end != std::string::npos) error.erase(0, end + 2);
  }
  return base::bounded_quote(error);
}

}  // namespace

std::expected<BridgeCall, BridgeRefusal> read_bridge_message(std::string_view text) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    OuterFields outer;
    Json::sax_parse(text, &outer, Json::input_format_t::json, true, true);
    const std::string reason = reader_text(outer.error.empty() ? "the message is not JSON" : outer.error);
    if (!outer.id) return std::unexpected(BridgeRefusal{std::nullopt, "an unreadable bridge message: " + reason});
    if (outer.command)
      return std::unexpected(BridgeRefusal{outer.id, "invalid args for command `" + base::bounded_quote(*outer.command) +
                                                         "`: the call could not be read: " + reason});
    return std::unexpected(BridgeRefusal{outer.id, "the call could not be read: " + reason});
  }
  if (!message.is_object()) return std::unexpected(BridgeRefusal{std::nullopt, "a bridge message that is not an object"});
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned())
    return std::unexpected(BridgeRefusal{std::nullopt, "a bridge message without a call id"});
  const std::uint64_t call_id = id->get<std::uint64_t>();
  auto kind = message.find("kind");
  if (kind == message.end() || *kind != "invoke")
    return std::unexpected(BridgeRefusal{call_id, "the call could not be read: it is not an invocation"});
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string())
    return std::unexpected(BridgeRefusal{call_id, "the call could not be read: it names no command"});
  BridgeCall call;
  call.id = call_id;
  call.command = command->get<std::string>();
  if (auto bytes = message.find("bytes"); bytes != message.end() && *bytes == true) {
    call.bytes_payload = true;
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = std::move(*args);
  }
  return call;
}

}  // namespace kestrova::platform
