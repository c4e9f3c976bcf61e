/*
 * Decodes protobuf wire data by moving a Cursor forward and reports failures as WireError values.
 * Keys, lengths and texts are all built on read_varint, and skip_field combines these readers to
 * step over a whole field, recursing into groups. An error can leave the cursor past a prefix
 * already read, so its position after a failure is no place to resume from.
 */
#include "base/proto_wire.h"

#include "base/utf8.h"

namespace kestrova::base::proto {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

std::string WireError::description() const {
  switch (kind) {
    case Kind::InvalidVarint: return "invalid varint";
    case Kind::RecursionLimit: return "recursion limit reached";
    case Kind::InvalidWireTypeValue: return "invalid wire type value: " + std::to_string(value);
    case Kind::InvalidKeyValue: return "invalid key value: " + std::to_string(value);
    case Kind::InvalidTag: return "invalid tag value: 0";
    case Kind::UnexpectedWireType:
      return "invalid wire type: " + std::string(wire_type_name(static_cast<WireType>(value))) + " (expected " +
             std::string(wire_type_name(expected)) + ")";
    case Kind::BufferUnderflow: return "buffer underflow";
    case Kind::DelimitedLengthExceeded: return "delimited length exceeded";
    case Kind::UnexpectedEndGroup: return "unexpected end group tag";
    case Kind::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
  }
  return "unknown decode error";
}

WireResult<std::uint64_t> read_varint(Cursor& cur) {
  const std::uint8_t* p = cur.p;
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == cur.end) break;
    const std::uint8_t byte = *p++;
    // Nine bytes carry 63 bits, so the tenth has room for one. This also rejects a tenth byte with
    // its continuation bit set.
    if (i == 9 && byte > 1) break;
    // Low groups come first: AC 02 gives 44 + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // The cursor moves only on success, so a cut or overlong varint leaves it where it was.
      cur.p = p;
      return value;
    }
  }
  return wire_error(WireError::Kind::InvalidVarint);
}

WireResult<Key> read_key(Cursor& cur) {
  auto key = read_varint(cur);
  if (!key) return std::unexpected(key.error());
  // This bound makes the cast of the field number below lossless. The checks run in a fixed order:
  // 0x06 has both wire type 6 and field 0, and is reported as a wire type error.
  if (*key > 0xFFFFFFFFull) return std::unexpected(WireError{WireError::Kind::InvalidKeyValue, *key});
  const std::uint64_t wire = *key & 7;
  if (wire > 5) return std::unexpected(WireError{WireError::Kind::InvalidWireTypeValue, wire});
  const auto field = static_cast<std::uint32_t>(*key >> 3);
  if (field == 0) return wire_error(WireError::Kind::InvalidTag);
  return Key{field, static_cast<WireType>(wire)};
}

WireResult<std::size_t> read_length(Cursor& cur) {
  auto len = read_varint(cur);
  if (!len) return std::unexpected(len.error());
  // Compared as 64 bits before the cast, so a huge length cannot be narrowed into one that seems
  // to fit.
  if (*len > cur.remaining()) return wire_error(WireError::Kind::BufferUnderflow);
  return static_cast<std::size_t>(*len);
}

WireResult<std::string_view> read_text(Cursor& cur) {
  auto len = read_length(cur);
  if (!len) return std::unexpected(len.error());
  const std::string_view text(reinterpret_cast<const char*>(cur.p), *len);
  if (!is_valid_utf8(text)) return wire_error(WireError::Kind::InvalidUtf8);
  cur.p += *len;
  return text;
}

WireResult<std::uint64_t> read_fixed64(Cursor& cur) {
  if (cur.remaining() < 8) return wire_error(WireError::Kind::BufferUnderflow);
  std::uint64_t bits = 0;
  // Goes from the last byte to the first, so the first ends in the low bits whatever the host's
  // byte order.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | cur.p[i];
  cur.p += 8;
  return bits;
}

WireResult<void> skip_field(Cursor& cur, Key key, std::uint32_t depth, DepthCheck check) {
  // A group at depth 0 is refused under either check, so depth - 1 below cannot wrap and the
  // recursion is bounded.
  if (depth == 0 && (check == DepthCheck::EveryField || key.wire_type == WireType::StartGroup)) {
    return wire_error(WireError::Kind::RecursionLimit);
  }
  // Stays 0 for varints and groups, which move the cursor themselves; the other types share the
  // bounds check at the end.
  std::uint64_t len = 0;
  switch (key.wire_type) {
    case WireType::Varint: {
      auto v = read_varint(cur);
      if (!v) return std::unexpected(v.error());
      break;
    }
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited: {
      auto v = read_varint(cur);
      if (!v) return std::unexpected(v.error());
      len = *v;
      break;
    }
    case WireType::StartGroup:
      for (;;) {
        auto inner = read_key(cur);
        if (!inner) return std::unexpected(inner.error());
        // Tested before recursing, so an end key costs no depth. Input that stops inside the group
        // fails in read_key as InvalidVarint.
        if (inner->wire_type == WireType::EndGroup) {
          if (inner->field != key.field) return wire_error(WireError::Kind::UnexpectedEndGroup);
          break;
        }
        if (auto st = skip_field(cur, *inner, depth - 1, check); !st) return st;
      }
      break;
    // The loop above takes the end keys of open groups, so one that arrives here closes nothing.
    case WireType::EndGroup: return wire_error(WireError::Kind::UnexpectedEndGroup);
  }
  if (len > cur.remaining()) return wire_error(WireError::Kind::BufferUnderflow);
  cur.p += len;
  return {};
}

}  // namespace kestrova::base::proto
