#pragma once
// Reading one message of the page's bridge (the relay posts each call as JSON text:
// {"kind":"invoke","id":N,"cmd":"…","args":{…}} or with "bytes":true instead of the arguments).
// A call that cannot be read is still answered when its id can be found, so that the page's
// promise never waits forever; what cannot be answered is reported for the log.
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
};

std::expected<BridgeCall, BridgeRefusal> read_bridge_message(std::string_view text);

}  // namespace kestrova::platform
