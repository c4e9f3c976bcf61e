// The binary packets of the broker's quote WebSocket: one packet per binary frame, a small big-endian
// header, a body (a protocol-buffer message or nothing, possibly gzip-compressed by the server) and an
// optional trailer of 8 + 16 opaque bytes. Pure functions: no state, no input or output, no logging.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace kestrova::openapi {

using Bytes = std::vector<std::uint8_t>;

// Carried as read; never computed or checked.
struct PacketSignature {
  std::array<std::uint8_t, 8> nonce{};
  std::array<std::uint8_t, 16> signature{};
  friend bool operator==(const PacketSignature&, const PacketSignature&) = default;
};

struct RequestPacket {
  std::uint8_t command = 0;
  std::uint32_t request_id = 0;
  std::uint16_t timeout = 0;  // milliseconds
  Bytes body;
  std::optional<PacketSignature> signature;
  friend bool operator==(const RequestPacket&, const RequestPacket&) = default;
};

struct ResponsePacket {
  std::uint8_t command = 0;
  std::uint32_t request_id = 0;
  std::uint8_t status = 0;  // 0 is success
  Bytes body;
  std::optional<PacketSignature> signature;
  friend bool operator==(const ResponsePacket&, const ResponsePacket&) = default;
};

struct PushPacket {
  std::uint8_t command = 0;
  Bytes body;
  std::optional<PacketSignature> signature;
  friend bool operator==(const PushPacket&, const PushPacket&) = default;
};

using Packet = std::variant<RequestPacket, ResponsePacket, PushPacket>;

// Wire kinds (low four bits of byte 0) and flags.
inline constexpr std::uint8_t kPacketKindRequest = 1;
inline constexpr std::uint8_t kPacketKindResponse = 2;
inline constexpr std::uint8_t kPacketKindPush = 3;
inline constexpr std::uint8_t kPacketSignedFlag = 0x10;
inline constexpr std::uint8_t kPacketGzipFlag = 0x20;

// The 24-bit length field's limit.
inline constexpr std::size_t kMaxPacketBodySize = 0xFFFFFF;
// The most a compressed body may inflate to (16 MiB); a larger body is refused.
inline constexpr std::size_t kMaxInflatedBodySize = std::size_t{16} * 1024 * 1024;

// A frame that is not a packet. Carries no detail: the connection reports it as "unexpected response".
struct PacketDecodeError {
  friend bool operator==(const PacketDecodeError&, const PacketDecodeError&) = default;
};

// A request body longer than the 24-bit length field can describe.
struct PacketEncodeError {
  std::size_t body_size = 0;
  friend bool operator==(const PacketEncodeError&, const PacketEncodeError&) = default;
};

// Decodes the payload of one binary frame. Bytes after the body (or after the trailer) are ignored. A
// compressed body comes back inflated.
std::expected<Packet, PacketDecodeError> decode_packet(std::span<const std::uint8_t> frame);

// The payload of one binary frame: 11 header bytes, the body, and the trailer when a signature is given.
std::expected<Bytes, PacketEncodeError> encode_request_packet(const RequestPacket& packet);

// Inflates one gzip stream (RFC 1952). Fails on a malformed or truncated stream and when the output would
// exceed kMaxInflatedBodySize. Bytes after the end of the stream are ignored.
std::expected<Bytes, PacketDecodeError> gunzip_packet_body(Bytes&& compressed);

}  // namespace kestrova::openapi
