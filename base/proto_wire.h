#pragma once
// The protobuf wire format's low level, shared by the TWS and the quote codecs: wire types, keys,
// varints, length prefixes, text fields, the skipping of unknown fields, and the wire-level decode
// failures with their texts. Each codec keeps its messages, its error model and its (message,
// field) context on top. No protobuf runtime is involved.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::base::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType type);

// A failure of the wire level, without context.
struct WireError {
  enum class Kind {
    InvalidVarint,
    RecursionLimit,
    InvalidWireTypeValue,  // value: the wire type value (6 or 7)
    InvalidKeyValue,       // value: the key
    InvalidTag,            // field number 0
    UnexpectedWireType,    // value: the actual wire type; expected
    BufferUnderflow,
    DelimitedLengthExceeded,
    UnexpectedEndGroup,
    InvalidUtf8,
  };
  Kind kind = Kind::InvalidVarint;
  std::uint64_t value = 0;
  WireType expected = WireType::Varint;

  // e.g. "invalid wire type: LengthDelimited (expected Varint)"
  std::string description() const;
  bool operator==(const WireError&) const = default;
};
template <class T>
using WireResult = std::expected<T, WireError>;

inline std::unexpected<WireError> wire_error(WireError::Kind kind) { return std::unexpected(WireError{kind}); }

// The bytes still to decode.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  explicit Cursor(std::span<const std::uint8_t> bytes) : p(bytes.data()), end(bytes.data() + bytes.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

struct Key {
  std::uint32_t field;
  WireType wire_type;
};

// At most ten bytes; the tenth may only be 0 or 1.
WireResult<std::uint64_t> read_varint(Cursor& cur);
// A key of at most 32 bits with a wire type of 0 to 5 and a field number above 0.
WireResult<Key> read_key(Cursor& cur);
// A length prefix that fits in what is left.
WireResult<std::size_t> read_length(Cursor& cur);
// A length-delimited text whose bytes are UTF-8; the view points into the cursor's bytes.
WireResult<std::string_view> read_text(Cursor& cur);
// Eight bytes, least significant first.
WireResult<std::uint64_t> read_fixed64(Cursor& cur);

inline WireResult<void> expect_wire_type(WireType actual, WireType expected) {
  if (actual != expected) {
    return std::unexpected(
        WireError{WireError::Kind::UnexpectedWireType, static_cast<std::uint64_t>(actual), expected});
  }
  return {};
}

// How the depth budget limits the skipping of unknown fields: every skipped field needs a budget
// above 0, or only a group does (its fields are skipped with one less either way).
enum class DepthCheck { EveryField, GroupsOnly };
// Skips the value of an unknown field whose key was read, groups with everything in them.
WireResult<void> skip_field(Cursor& cur, Key key, std::uint32_t depth, DepthCheck check);

// ---- writing; `Out` takes bytes through push_back ----

constexpr std::size_t varint_len(std::uint64_t v) {
  return static_cast<std::size_t>(((63 - std::countl_zero(v | 1)) * 9 + 73) / 64);
}
constexpr std::size_t key_len(std::uint32_t field) { return varint_len(static_cast<std::uint64_t>(field) << 3); }
// int32 and enumeration values: a negative one is sign-extended to ten bytes.
constexpr std::uint64_t int32_wire(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

template <class Out>
void put_varint(Out& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
template <class Out>
void put_key(Out& out, std::uint32_t field, WireType type) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}
template <class Out>
void put_fixed64(Out& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace kestrova::base::proto
