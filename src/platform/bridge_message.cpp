/*
 * Turns the text of one bridge message into a call to run or a refusal to report. A full parse
 * comes first; when it fails, a second, event-driven pass over the same text saves the outer id
 * and command met before the fault. Text that parses is then checked member by member, and each
 * refusal carries whatever id and command are known by that point. The log line is built from the
 * refusal's kind and command, not from its reason.
 */
#include "platform/bridge_message.h"

#include "base/debug_text.h"

namespace kestrova::platform {
namespace {

using Json = nlohmann::json;

// Collects "id" and "cmd" of the outer object for as long as the text can be read, so that a call
// whose arguments are unreadable (a lone UTF-16 surrogate, say) can still be answered.
class OuterFields : public nlohmann::json_sax<Json> {
 public:
  // Stays empty for a negative, fractional or quoted id, since those reach other callbacks. If the
  // member is repeated, the last one read wins.
  std::optional<std::uint64_t> id;
  std::optional<std::string> command;
  std::string error;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  // Depth 1 is the inside of the outermost object. In {"args":{"id":5},"id":7} the 5 arrives at
  // depth 2 and is passed over, and the 7 is taken.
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
  // Returning false ends the pass; what was collected before the fault stays in the fields.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
    error = failure.what();
    return false;
  }

 private:
  // A finished value uses up its key.
  bool value() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  bool enter() {
    ++depth_;
    return true;
  }
  // The depth drops first, so closing a nested object or array counts as the end of the outer
  // member that held it.
  bool leave() {
    --depth_;
    return value();
  }
  int depth_ = 0;
  std::string key_;
};

// The JSON reader's own words without its prefix ("[json.exception.parse_error.101] ") and without
// the text it read last ("; last read: '…'"), which is the message's own content: a password, say.
std::string reader_text(std::string error) {
  if (error.starts_with("[json.exception.")) {
    const auto end = error.find("] ");
    if (end != std::string::npos) error.erase(0, end + 2);
  }
  // The quoted text is removed before the length is bounded; a cut made first could split the
  // marker searched for here.
  if (const auto quoted = error.find("; last read: "); quoted != std::string::npos) error.erase(quoted);
  return base::bounded_quote(error);
}

// String literals live as long as the program, so a refusal can hold its kind as a view.
constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kNotAnObject = "not an object";
constexpr std::string_view kNoCallId = "no call id";
constexpr std::string_view kNotAnInvocation = "not an invocation";
constexpr std::string_view kNoCommand = "no command";

}  // namespace

std::expected<BridgeCall, BridgeRefusal> read_bridge_message(std::string_view text) {
  // With exceptions off, a failed parse gives a discarded value instead of throwing.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    OuterFields outer;
    // This pass skips comments, which the first one rejects. A text with no other fault therefore
    // leaves no error here, and the reason falls back to fixed words.
    Json::sax_parse(text, &outer, Json::input_format_t::json, true, true);
    const std::string reason = reader_text(outer.error.empty() ? "the message is not JSON" : outer.error);
    if (!outer.id)
      return std::unexpected(BridgeRefusal{std::nullopt, "an unreadable bridge message: " + reason, kUnreadable, outer.command});
    if (outer.command)
      return std::unexpected(BridgeRefusal{outer.id,
                                           "invalid args for command `" + base::bounded_quote(*outer.command) +
                                               "`: the call could not be read: " + reason,
                                           kUnreadable, outer.command});
    return std::unexpected(BridgeRefusal{outer.id, "the call could not be read: " + reason, kUnreadable, std::nullopt});
  }
  if (!message.is_object())
    return std::unexpected(BridgeRefusal{std::nullopt, "a bridge message that is not an object", kNotAnObject, std::nullopt});
  auto command = message.find("cmd");
  // Looked up before the id is checked, so that a refusal for a missing id can still name the
  // command.
  std::optional<std::string> name;
  if (command != message.end() && command->is_string()) name = command->get<std::string>();
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned())
    return std::unexpected(BridgeRefusal{std::nullopt, "a bridge message without a call id", kNoCallId, name});
  const std::uint64_t call_id = id->get<std::uint64_t>();
  auto kind = message.find("kind");
  if (kind == message.end() || *kind != "invoke")
    return std::unexpected(
        BridgeRefusal{call_id, "the call could not be read: it is not an invocation", kNotAnInvocation, name});
  if (!name)
    return std::unexpected(BridgeRefusal{call_id, "the call could not be read: it names no command", kNoCommand, std::nullopt});
  BridgeCall call;
  call.id = call_id;
  call.command = std::move(*name);
  // Just the literal true counts. Any arguments beside it are then ignored, and args keeps its
  // default empty object, as it does when the member is absent.
  if (auto bytes = message.find("bytes"); bytes != message.end() && *bytes == true) {
    call.bytes_payload = true;
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = std::move(*args);
  }
  return call;
}

std::string bridge_refusal_log_line(const BridgeRefusal& refusal, std::size_t size) {
  std::string line = "Bridge message refused: ";
  line += refusal.kind;
  line += " (command ";
  line += refusal.command ? base::debug_quote(base::bounded_quote(*refusal.command, 64)) : std::string("none");
  line += ", " + std::to_string(size) + " bytes)";
  return line;
}

}  // namespace kestrova::platform
