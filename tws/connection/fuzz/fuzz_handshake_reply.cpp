// Arbitrary handshake reply texts, zone names and alias settings: each is refused or read, never a crash.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tws/codec/wire.h"
#include "tws/connection/connection.h"
#include "tws/connection/time_zone.h"

using namespace kestrova::tws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  // The reply as the connection reads it: text fields, then the time text.
  ResponseMessage reply = decode_handshake_reply(ByteView(data, size));
  (void)next_int(reply);
  if (auto text = next_string(reply)) (void)parse_handshake_reply(*text);
  const std::string raw(reinterpret_cast<const char*>(data), size);
  (void)resolve_time_zone(raw);
  (void)parse_timezone_aliases(raw);
  return 0;
}
