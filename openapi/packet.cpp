/*
 * Converts between WebSocket frame bytes and packet structs, and inflates gzip bodies. Decoding
 * takes kind and flags from the first byte, uses the kind to fix the header size, then cuts out
 * body and trailer by length before inflating. Each size is checked before the bytes behind it are
 * read, so a short frame ends in an error. Encoding covers requests only and does not compress.
 */
#include "openapi/packet.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace kestrova::openapi {
namespace {

// The caller must have checked that offset + width lies within bytes; width is at most 4. Bytes 01
// 02 give 1 * 256 + 2 = 258.
std::uint32_t read_be(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes[offset + i];
  return v;
}

// Writes the highest byte first: 258 at width 3 becomes 00 01 02. Bits above the width are dropped
// silently, so values must be checked beforehand.
void write_be(Bytes& out, std::uint32_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::expected<Packet, PacketDecodeError> decode_packet(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return std::unexpected(PacketDecodeError{});
  const std::uint8_t first = frame[0];
  const std::uint8_t kind = first & 0x0F;
  const bool is_signed = (first & kPacketSignedFlag) != 0;
  const bool gzip = (first & kPacketGzipFlag) != 0;

  std::size_t header = 0;
  switch (kind) {
    // Kind, command, 4 bytes of id, 2 of timeout and 3 of length. A response has one status byte
    // in place of the timeout; a push has neither id nor timeout.
    case kPacketKindRequest: header = 11; break;
    case kPacketKindResponse: header = 10; break;
    case kPacketKindPush: header = 5; break;
    default: return std::unexpected(PacketDecodeError{});
  }
  if (frame.size() < header) return std::unexpected(PacketDecodeError{});

  // The length is the last header field in all three kinds.
  const std::size_t body_length = read_be(frame, header - 3, 3);
  if (frame.size() - header < body_length) return std::unexpected(PacketDecodeError{});
  Bytes body(frame.begin() + static_cast<std::ptrdiff_t>(header),
             frame.begin() + static_cast<std::ptrdiff_t>(header + body_length));

  std::optional<PacketSignature> signature;
  if (is_signed) {
    const std::size_t after = header + body_length;
    // The trailer follows the body as sent, so it is located by the compressed length. The
    // subtraction cannot wrap, as the body was found to fit.
    if (frame.size() - after < 24) return std::unexpected(PacketDecodeError{});
    PacketSignature s;
    std::memcpy(s.nonce.data(), frame.data() + after, 8);
    std::memcpy(s.signature.data(), frame.data() + after + 8, 16);
    signature = s;
  }

  if (gzip) {
    auto inflated = gunzip_packet_body(std::move(body));
    if (!inflated) return std::unexpected(inflated.error());
    body = std::move(*inflated);
  }

  switch (kind) {
    case kPacketKindRequest:
      return RequestPacket{frame[1], read_be(frame, 2, 4), static_cast<std::uint16_t>(read_be(frame, 6, 2)),
                           std::move(body), signature};
    case kPacketKindResponse:
      return ResponsePacket{frame[1], read_be(frame, 2, 4), frame[6], std::move(body), signature};
    default:
      return PushPacket{frame[1], std::move(body), signature};
  }
}

std::expected<Bytes, PacketEncodeError> encode_request_packet(const RequestPacket& packet) {
  // Without this check write_be would cut the length to 24 bits and the frame would misstate its
  // body.
  if (packet.body.size() > kMaxPacketBodySize) return std::unexpected(PacketEncodeError{packet.body.size()});
  Bytes out;
  out.reserve(11 + packet.body.size() + (packet.signature ? 24 : 0));
  out.push_back(packet.signature ? static_cast<std::uint8_t>(kPacketKindRequest | kPacketSignedFlag)
                                 : kPacketKindRequest);
  out.push_back(packet.command);
  write_be(out, packet.request_id, 4);
  write_be(out, packet.timeout, 2);
  write_be(out, static_cast<std::uint32_t>(packet.body.size()), 3);
  out.insert(out.end(), packet.body.begin(), packet.body.end());
  if (packet.signature) {
    out.insert(out.end(), packet.signature->nonce.begin(), packet.signature->nonce.end());
    out.insert(out.end(), packet.signature->signature.begin(), packet.signature->signature.end());
  }
  return out;
}

std::expected<Bytes, PacketDecodeError> gunzip_packet_body(Bytes&& compressed) {
  const Bytes input = std::move(compressed);  // released on every path
  if (input.empty()) return std::unexpected(PacketDecodeError{});

  z_stream zs{};
  // Adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(PacketDecodeError{});
  // Declared after a successful init, so each later return frees the inflate state.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());

  // One byte beyond the cap tells an over-large body from one of exactly the cap.
  constexpr std::size_t kLimit = kMaxInflatedBodySize + 1;
  Bytes out;
  std::size_t produced = 0;
  // Guesses fourfold growth within bounds: 10 input bytes start at 4096, 5,000,000 start at the
  // limit.
  std::size_t capacity = std::min(kLimit, std::max<std::size_t>(4096, input.size() * 4));
  out.resize(capacity);
  for (;;) {
    if (produced == capacity) {
      if (capacity == kLimit) return std::unexpected(PacketDecodeError{});
      capacity = std::min(kLimit, capacity * 2);
      out.resize(capacity);
    }
    // Set anew each round because resize may have moved the buffer.
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(capacity - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = capacity - zs.avail_out;
    if (produced > kMaxInflatedBodySize) return std::unexpected(PacketDecodeError{});
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with room left means the input ended inside the stream.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    return std::unexpected(PacketDecodeError{});
  }
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

}  // namespace kestrova::openapi
