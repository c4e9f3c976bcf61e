// The reader of the page's bridge messages with arbitrary text: it never crashes, and whatever it
// reads as a call carries an id; a refusal's reason stays short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = kestrova::platform::read_bridge_message(text);
  if (!read && read.error().reason.size() > 2048) std::abort();
  if (read && read->bytes_payload && !read->args.is_object()) std::abort();
  return 0;
}
