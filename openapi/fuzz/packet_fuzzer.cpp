// Frames from the quote WebSocket: the packet codec, and re-encoding of what decodes as a request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "openapi/packet.h"

using namespace kestrova::openapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = decode_packet({data, size});
  if (!packet) return 0;
  if (auto* request = std::get_if<RequestPacket>(&*packet)) {
    auto frame = encode_request_packet(*request);
    if (!frame) std::abort();
    auto again = decode_packet(*frame);
    if (!again || std::get<RequestPacket>(*again) != *request) std::abort();
  }
  const Bytes* body = std::visit([](const auto& p) { return &p.body; }, *packet);
  if (body->size() > kMaxInflatedBodySize) std::abort();
  return 0;
}
