#pragma once
// The TWS codec's layer over the shared wire level: its decode error with the (message, field)
// context, the scalar merges of optional members, and the string-map fields. No protobuf runtime
// is involved; every rule here is ours.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/proto_wire.h"

namespace kestrova::tws {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// String-to-string map fields. Entries are unique by key; iteration is in key order.
using StringMap = std::map<std::string, std::string>;

using base::proto::int32_wire;
using base::proto::key_len;
using base::proto::put_key;
using base::proto::put_varint;
using base::proto::varint_len;
using base::proto::wire_type_name;
using base::proto::WireType;
using ProtoCursor = base::proto::Cursor;
using ProtoKey = base::proto::Key;

// Depth budget of a top-level decode.
inline constexpr std::uint32_t kTopLevelDepth = 100;

class ProtoDecodeError {
 public:
  using Kind = base::proto::WireError::Kind;
  using ContextPair = std::pair<std::string_view, std::string_view>;

  ProtoDecodeError(base::proto::WireError error) : error_(error) {}  // NOLINT: implicit by design

  static ProtoDecodeError invalid_varint() { return ProtoDecodeError({Kind::InvalidVarint}); }
  static ProtoDecodeError recursion_limit() { return ProtoDecodeError({Kind::RecursionLimit}); }
  static ProtoDecodeError buffer_underflow() { return ProtoDecodeError({Kind::BufferUnderflow}); }
  static ProtoDecodeError delimited_length_exceeded() { return ProtoDecodeError({Kind::DelimitedLengthExceeded}); }
  static ProtoDecodeError invalid_utf8() { return ProtoDecodeError({Kind::InvalidUtf8}); }

  Kind kind() const { return error_.kind; }
  // The description without context, e.g. "invalid wire type: LengthDelimited (expected Varint)".
  std::string description() const { return error_.description(); }
  // Context pairs, innermost first. The names are static texts of the codec.
  const std::vector<ContextPair>& context() const { return stack_; }
  void push(std::string_view message, std::string_view field) { stack_.emplace_back(message, field); }
  // "failed to decode Protobuf message: Msg.field: …: description"
  std::string display() const;
  // DecodeError { description: "…", stack: [("Msg", "field")] }
  std::string debug() const;
  bool operator==(const ProtoDecodeError&) const = default;

 private:
  base::proto::WireError error_;
  std::vector<ContextPair> stack_;
};

using DecodeStatus = std::expected<void, ProtoDecodeError>;

// Skips an unknown field; every skipped field needs a depth budget above 0.
inline DecodeStatus skip_proto_field(WireType wire_type, std::uint32_t field, ProtoCursor& cur, std::uint32_t depth) {
  if (auto st = base::proto::skip_field(cur, {field, wire_type}, depth, base::proto::DepthCheck::EveryField); !st) {
    return std::unexpected(st.error());
  }
  return {};
}

DecodeStatus merge_proto_int32(WireType wire_type, std::optional<std::int32_t>& value, ProtoCursor& cur);
DecodeStatus merge_proto_int64(WireType wire_type, std::optional<std::int64_t>& value, ProtoCursor& cur);
DecodeStatus merge_proto_bool(WireType wire_type, std::optional<bool>& value, ProtoCursor& cur);
DecodeStatus merge_proto_double(WireType wire_type, std::optional<double>& value, ProtoCursor& cur);
DecodeStatus merge_proto_string(WireType wire_type, std::optional<std::string>& value, ProtoCursor& cur);
// One entry of a string-to-string map field: field 1 the key, field 2 the value, others skipped.
DecodeStatus merge_string_map_entry(WireType wire_type, StringMap& map, ProtoCursor& cur, std::uint32_t depth);

// ---- Encoding primitives ----

inline void put_double(Bytes& out, double value) { base::proto::put_fixed64(out, std::bit_cast<std::uint64_t>(value)); }
inline void put_string_bytes(Bytes& out, std::string_view text) {
  put_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}
inline void put_be32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Length of one string-map entry's body (without its key and length prefix).
std::size_t string_map_entry_len(const std::string& key, const std::string& value);
// Bytes that encode_string_map appends for a map, keys included.
std::size_t string_map_encoded_len(std::uint32_t field, const StringMap& map);
// One length-delimited entry per pair; an empty key or value is left out of its entry.
void encode_string_map(std::uint32_t field, const StringMap& map, Bytes& out);
inline void encode_string_map_field(std::uint32_t field, const StringMap& map, Bytes& out) {
  encode_string_map(field, map, out);
}
// Copies every (tag, value) pair in list order; a later pair replaces an earlier one of the same tag.
void tag_values_to_string_map(const std::vector<std::pair<std::string, std::string>>& pairs, StringMap& map);
inline void string_map_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs, StringMap& map) {
  tag_values_to_string_map(pairs, map);
}

}  // namespace kestrova::tws
