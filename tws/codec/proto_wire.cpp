/*
 * Turns Protobuf wire bytes into optional members and string maps, and string maps back into
 * bytes. Each merge function checks the wire type, reads from the shared cursor, and assigns its
 * target only once the read has succeeded, so the first error leaves that target as it was. On the
 * encoding side, the length functions and the writer must agree byte for byte, because each length
 * prefix is written before the bytes it counts.
 */
#include "tws/codec/proto_wire.h"

namespace kestrova::tws {

std::string ProtoDecodeError::display() const {
  std::string text = "failed to decode Protobuf message: ";
  // Pairs print in stored order, innermost first. With no context, the description directly
  // follows the prefix.
  for (const auto& [message, field] : stack_) {
    text.append(message).append(".").append(field).append(": ");
  }
  return text + description();
}

std::string ProtoDecodeError::debug() const {
  std::string text = "DecodeError { description: \"" + description() + "\", stack: [";
  bool first = true;
  for (const auto& [message, field] : stack_) {
    if (!first) text += ", ";
    first = false;
    text.append("(\"").append(message).append("\", \"").append(field).append("\")");
  }
  return text + "] }";
}

namespace {
using base::proto::expect_wire_type;
using base::proto::read_varint;
}  // namespace

// Repeated calls overwrite, so the last occurrence of a field wins. A wrong wire type is refused
// before the cursor is read.
DecodeStatus merge_proto_int32(WireType wire_type, std::optional<std::int32_t>& value, ProtoCursor& cur) {
  if (auto st = expect_wire_type(wire_type, WireType::Varint); !st) return std::unexpected(st.error());
  auto v = read_varint(cur);
  if (!v) return std::unexpected(v.error());
  // Keeps the low 32 bits, since negative int32 values travel sign-extended to 64:
  // 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF, then -1.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return {};
}

DecodeStatus merge_proto_int64(WireType wire_type, std::optional<std::int64_t>& value, ProtoCursor& cur) {
  if (auto st = expect_wire_type(wire_type, WireType::Varint); !st) return std::unexpected(st.error());
  auto v = read_varint(cur);
  if (!v) return std::unexpected(v.error());
  value = static_cast<std::int64_t>(*v);
  return {};
}

DecodeStatus merge_proto_bool(WireType wire_type, std::optional<bool>& value, ProtoCursor& cur) {
  if (auto st = expect_wire_type(wire_type, WireType::Varint); !st) return std::unexpected(st.error());
  auto v = read_varint(cur);
  if (!v) return std::unexpected(v.error());
  // Nonzero varints count as true, so 2 decodes like 1.
  value = *v != 0;
  return {};
}

DecodeStatus merge_proto_double(WireType wire_type, std::optional<double>& value, ProtoCursor& cur) {
  if (auto st = expect_wire_type(wire_type, WireType::SixtyFourBit); !st) return std::unexpected(st.error());
  auto bits = base::proto::read_fixed64(cur);
  if (!bits) return std::unexpected(bits.error());
  value = std::bit_cast<double>(*bits);
  return {};
}

DecodeStatus merge_proto_string(WireType wire_type, std::optional<std::string>& value, ProtoCursor& cur) {
  if (auto st = expect_wire_type(wire_type, WireType::LengthDelimited); !st) return std::unexpected(st.error());
  auto text = base::proto::read_text(cur);
  if (!text) return std::unexpected(text.error());
  value.emplace(*text);
  return {};
}

DecodeStatus merge_string_map_entry(WireType wire_type, StringMap& map, ProtoCursor& cur, std::uint32_t depth) {
  if (auto st = expect_wire_type(wire_type, WireType::LengthDelimited); !st) return std::unexpected(st.error());
  // Must precede the subtraction, which would wrap 0 to 4294967295. With depth 1, key and value
  // still decode, but an unknown field fails because inner is 0.
  if (depth == 0) return std::unexpected(ProtoDecodeError::recursion_limit());
  const std::uint32_t inner = depth - 1;
  auto len = base::proto::read_length(cur);
  if (!len) return std::unexpected(len.error());
  // Bytes that must remain after this entry: with 20 remaining and a length of 7, the loop stops
  // at 13.
  const std::size_t limit = cur.remaining() - *len;
  std::optional<std::string> key;
  std::optional<std::string> value;
  while (cur.remaining() > limit) {
    auto k = base::proto::read_key(cur);
    if (!k) return std::unexpected(k.error());
    DecodeStatus st;
    if (k->field == 1) st = merge_proto_string(k->wire_type, key, cur);
    else if (k->field == 2) st = merge_proto_string(k->wire_type, value, cur);
    else st = skip_proto_field(k->wire_type, k->field, cur, inner);
    if (!st) return st;
  }
  // The cursor spans more than the entry, so a field inside can read past its end; 12 left against
  // a limit of 13 is an error.
  if (cur.remaining() != limit) return std::unexpected(ProtoDecodeError::delimited_length_exceeded());
  // A missing key or value becomes an empty string, matching the encoder's omission of empty ones.
  // A repeated key replaces the earlier value.
  map.insert_or_assign(key.value_or(std::string()), value.value_or(std::string()));
  return {};
}

std::size_t string_map_entry_len(const std::string& key, const std::string& value) {
  std::size_t len = 0;
  // One tag byte, the length varint, then the text: "a" with "bc" gives 3 + 4 = 7.
  if (!key.empty()) len += 1 + varint_len(key.size()) + key.size();
  if (!value.empty()) len += 1 + varint_len(value.size()) + value.size();
  return len;
}

std::size_t string_map_encoded_len(std::uint32_t field, const StringMap& map) {
  std::size_t total = 0;
  for (const auto& [key, value] : map) {
    const std::size_t len = string_map_entry_len(key, value);
    total += key_len(field) + varint_len(len) + len;
  }
  return total;
}

void encode_string_map(std::uint32_t field, const StringMap& map, Bytes& out) {
  for (const auto& [key, value] : map) {
    put_key(out, field, WireType::LengthDelimited);
    put_varint(out, string_map_entry_len(key, value));
    if (!key.empty()) {
      // Tag byte is field number << 3 | wire type 2: field 1 gives 0x0A, field 2 gives 0x12.
      out.push_back(0x0A);
      put_string_bytes(out, key);
    }
    if (!value.empty()) {
      out.push_back(0x12);
      put_string_bytes(out, value);
    }
  }
}

void tag_values_to_string_map(const std::vector<std::pair<std::string, std::string>>& pairs, StringMap& map) {
  for (const auto& [tag, value] : pairs) map.insert_or_assign(tag, value);
}

}  // namespace kestrova::tws
