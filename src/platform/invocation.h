#pragma once
// What the window shell hands the host for one call of the page: the command name, its JSON
// argument object and the answer slot, plus the ordered channels the page placed in the arguments.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::platform {

// Sends messages on one of the page's ordered channels. Thread-safe; messages reach the page in the
// order of the calls. Returns false once the page cannot receive any more (window gone).
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual bool send(std::string json_text) = 0;
};

// The answer slot of one invocation. Thread-safe; the first answer counts, later ones are ignored.
// An answer reaches the page only after every message sent before it on the invocation's channels.
class Responder {
 public:
  virtual ~Responder() = default;
  // The result as JSON text, handed to the page as it stands (key order and number forms kept).
  virtual void resolve_json(std::string json_text) = 0;
  void resolve(const nlohmann::json& value) {
    resolve_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  virtual void reject(std::string error) = 0;
  virtual std::shared_ptr<ChannelSender> channel(std::uint64_t id) = 0;
  // True once the caller can no longer receive the answer: the page's document that made the call
  // is gone (reloaded, or its web process ended) or the shell has stopped. Thread-safe. A caller
  // that is not a page never goes.
  virtual bool caller_gone() { return false; }
};

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  // The page sent raw bytes instead of an argument object.
  bool bytes_payload = false;
  std::shared_ptr<Responder> responder;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace kestrova::platform
