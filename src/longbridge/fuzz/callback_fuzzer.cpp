// Outside input of the browser sign-in: whatever connects to the loopback callback port sends a
// request head, which is read in bounded pieces and, when it is a callback, checked for this
// sign-in's state and code; and the broker's token reply. Nothing crashes or reads past its limits,
// and a callback made from any state and code gives back exactly that code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "longbridge/http.h"
#include "longbridge/sign_in_rules.h"

namespace {

using kestrova::longbridge::CallbackHeadReader;

constexpr std::string_view kState = "s";

// Feeds `bytes` to a reader in reads of at most `piece` bytes (and never more than it allows), as the
// sign-in does, and returns the reader's verdict.
CallbackHeadReader::Outcome read_head(std::string_view bytes, std::size_t piece, CallbackHeadReader& reader) {
  std::size_t total = 0;
  for (;;) {
    const std::size_t room = reader.next_read_size();
    if (room > CallbackHeadReader::kMaxRead || total + room > CallbackHeadReader::kMaxHead) __builtin_trap();
    if (room == 0) return CallbackHeadReader::Outcome::NotCallback;
    const std::size_t take = std::min({room, piece, bytes.size()});
    const auto outcome = reader.feed(bytes.substr(0, take));  // empty: the peer closed
    bytes.remove_prefix(take);
    total += take;
    if (outcome != CallbackHeadReader::Outcome::Reading) return outcome;
    if (take == 0) __builtin_trap();  // a closed connection must end the reading
  }
}

void any_head(std::string_view input, std::size_t piece) {
  CallbackHeadReader reader;
  if (read_head(input, piece, reader) != CallbackHeadReader::Outcome::Callback) return;
  const std::string& target = reader.target();
  if (target != "/callback" && !target.starts_with("/callback?")) __builtin_trap();
  auto code = kestrova::longbridge::check_longbridge_callback(target, kState);
  if (code ? code->empty() : code.error().empty()) __builtin_trap();
}

// A callback built from `state` and `code` as the broker's redirect would carry them.
void made_callback(std::string_view input, std::size_t piece) {
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return;
  const std::string state(input.substr(0, split));
  const std::string code(input.substr(split + 1));
  const std::string target = "/callback?" + kestrova::longbridge::form_body({{"state", state}, {"code", code}});
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  CallbackHeadReader reader;
  const auto outcome = read_head(head, piece, reader);
  if (head.size() > CallbackHeadReader::kMaxHead) {
    if (outcome != CallbackHeadReader::Outcome::NotCallback) __builtin_trap();
    return;
  }
  if (outcome != CallbackHeadReader::Outcome::Callback || reader.target() != target) __builtin_trap();
  auto taken = kestrova::longbridge::check_longbridge_callback(target, state);
  if (code.empty()) {
    if (taken || taken.error() != "Longbridge OAuth callback is missing a code") __builtin_trap();
  } else if (!taken || *taken != code) {
    __builtin_trap();
  }
  auto other = kestrova::longbridge::check_longbridge_callback(target, state + "x");
  if (other || other.error() != "Longbridge OAuth state mismatch") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 20000) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = 1 + data[0] / 4 * 16;  // 1 … 1009 bytes per read
  switch (data[0] % 4) {
    case 0:
      any_head(input, piece);
      break;
    case 1:
      made_callback(input, piece);
      break;
    case 2:
      (void)kestrova::longbridge::check_longbridge_callback(input, kState);
      break;
    default:
      if (auto reply = kestrova::longbridge::read_oauth_token_response(input))
        (void)kestrova::longbridge::is_complete_token_response(*reply);
      break;
  }
  return 0;
}
