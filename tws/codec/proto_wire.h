#pragma once
// Protocol Buffers wire primitives shared by every TWS message codec: the decode cursor, keys,
// varints, the scalar merges, the skipping of unknown fields and the decode error with its
// (message, field) context. No protobuf runtime is involved; every rule here is ours.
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

namespace kestrova::tws {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// String-to-string map fields. Entries are unique by key; iteration is in key order.
using StringMap = std::map<std::string, std::string>;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType type);

// Depth budget of a top-level decode.
inline constexpr std::uint32_t kTopLevelDepth = 100;

class ProtoDecodeError {
 public:
  enum class Kind {
    InvalidVarint,
    RecursionLimit,
    InvalidWireTypeValue,   // detail: the wire type value (6 or 7)
    InvalidKeyValue,        // detail: the key
    InvalidTag,             // field number 0
    UnexpectedWireType,     // actual, expected
    BufferUnderflow,
    DelimitedLengthExceeded,
    UnexpectedEndGroup,
    InvalidUtf8,
  };
  using ContextPair = std::pair<std::string_view, std::string_view>;

  static ProtoDecodeError invalid_varint() { return ProtoDecodeError(Kind::InvalidVarint); }
  static ProtoDecodeError recursion_limit() { return ProtoDecodeError(Kind::RecursionLimit); }
  static ProtoDecodeError invalid_wire_type_value(std::uint64_t value) {
    return ProtoDecodeError(Kind::InvalidWireTypeValue, value);
  }
  static ProtoDecodeError invalid_key_value(std::uint64_t key) { return ProtoDecodeError(Kind::InvalidKeyValue, key); }
  static ProtoDecodeError invalid_tag() { return ProtoDecodeError(Kind::InvalidTag); }
  static ProtoDecodeError unexpected_wire_type(WireType actual, WireType expected) {
    return ProtoDecodeError(Kind::UnexpectedWireType, static_cast<std::uint64_t>(actual),
                            static_cast<std::uint64_t>(expected));
  }
  static ProtoDecodeError buffer_underflow() { return ProtoDecodeError(Kind::BufferUnderflow); }
  static ProtoDecodeError delimited_length_exceeded() { return ProtoDecodeError(Kind::DelimitedLengthExceeded); }
  static ProtoDecodeError unexpected_end_group() { return ProtoDecodeError(Kind::UnexpectedEndGroup); }
  static ProtoDecodeError invalid_utf8() { return ProtoDecodeError(Kind::InvalidUtf8); }

  Kind kind() const { return kind_; }
  // The description without context, e.g. "invalid wire type: LengthDelimited (expected Varint)".
  std::string description() const;
  // Context pairs, innermost first. The names are static texts of the codec.
  const std::vector<ContextPair>& context() const { return stack_; }
  void push(std::string_view message, std::string_view field) { stack_.emplace_back(message, field); }
  // "failed to decode Protobuf message: Msg.field: …: description"
  std::string display() const;
  // DecodeError { description: "…", stack: [("Msg", "field")] }
  std::string debug() const;
  bool operator==(const ProtoDecodeError&) const = default;

 private:
  explicit ProtoDecodeError(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
  std::vector<ContextPair> stack_;
};

using DecodeStatus = std::expected<void, ProtoDecodeError>;

// A read-only view of the bytes still to decode.
struct ProtoCursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  explicit ProtoCursor(ByteView bytes) : p(bytes.data()), end(bytes.data() + bytes.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

struct ProtoKey {
  std::uint32_t field;
  WireType wire_type;
};

std::expected<std::uint64_t, ProtoDecodeError> read_proto_varint(ProtoCursor& cur);
std::expected<ProtoKey, ProtoDecodeError> read_proto_key(ProtoCursor& cur);
DecodeStatus skip_proto_field(WireType wire_type, std::uint32_t field, ProtoCursor& cur, std::uint32_t depth);

DecodeStatus merge_proto_int32(WireType wire_type, std::optional<std::int32_t>& value, ProtoCursor& cur);
DecodeStatus merge_proto_int64(WireType wire_type, std::optional<std::int64_t>& value, ProtoCursor& cur);
DecodeStatus merge_proto_bool(WireType wire_type, std::optional<bool>& value, ProtoCursor& cur);
DecodeStatus merge_proto_double(WireType wire_type, std::optional<double>& value, ProtoCursor& cur);
DecodeStatus merge_proto_string(WireType wire_type, std::optional<std::string>& value, ProtoCursor& cur);
// One entry of a string-to-string map field: field 1 the key, field 2 the value, others skipped.
DecodeStatus merge_string_map_entry(WireType wire_type, StringMap& map, ProtoCursor& cur, std::uint32_t depth);

// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// ---- Encoding primitives ----

constexpr std::size_t varint_len(std::uint64_t v) {
  return static_cast<std::size_t>(((63 - std::countl_zero(v | 1)) * 9 + 73) / 64);
}
constexpr std::uint64_t int32_wire(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
constexpr std::size_t key_len(std::uint32_t field) { return varint_len(static_cast<std::uint64_t>(field) << 3); }

inline void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_key(Bytes& out, std::uint32_t field, WireType type) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}
void put_double(Bytes& out, double value);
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
