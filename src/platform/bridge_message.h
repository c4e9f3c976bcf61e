#pragma once
// Reading one message of the page's bridge (the relay posts each call as JSON text:
// {"kind":"invoke","id":N,"cmd":"…","args":{…}} or with "bytes":true instead of the arguments).
// A call that cannot be read is still answered when its id can be found, so that the page's
// promise never waits forever; what cannot be answered is reported for the log. Neither the answer
// nor the log quotes the message's content, which may carry a password.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::platform {

struct BridgeCall {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;
};

struct BridgeRefusal {
  std::optional<std::uint64_t> id;  // present: answer the call with `reason` as its error
  std::string reason;
  std::string_view kind;               // what is wrong, in a few fixed words
  std::optional<std::string> command;  // the command the message names, when it names one
};

std::expected<BridgeCall, BridgeRefusal> read_bridge_message(std::string_view text);

// The log's line for a refused message of `size` bytes: the refusal's kind, the command's name and
// the size, nothing of the content.
std::string bridge_refusal_log_line(const BridgeRefusal& refusal, std::size_t size);

}  // namespace kestrova::platform
