/*
 * Tests the wire-level readers and writers on hand-written bytes: round trips of varints, the
 * error kind for each malformed input, the error texts, and the skipping of unknown fields. The
 * skipping tests go through skip_top, which reads a key, skips its field and demands that nothing
 * is left over. Nested groups are generated to reach the depth limit exactly and to pass it by
 * one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/proto_wire.h"

namespace kestrova::base::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = WireError::Kind;

// A success gives a default WireError, whose kind is InvalidVarint, so use this only where a
// failure with another kind is expected.
WireError error_of(const WireResult<void>& r) { return r ? WireError{} : r.error(); }
// Success becomes nullopt, so comparing with an expected kind fails cleanly when the input decodes
// after all.
template <class T>
std::optional<Kind> failure(const WireResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST(ProtoWire, VarintsRoundTripAtEveryLength) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 127 and 128 lie on either side of the step from one byte to two, 16383 and 16384 of the step
  // from two to three. From 1 << 63 on, the tenth byte is needed.
  const std::vector<std::uint64_t> values = {0,          1,          127, 128, 300, 16383, 16384, (1ull << 32) - 1,
                                             1ull << 32, 1ull << 63, max};
  for (std::uint64_t v : values) {
    Bytes bytes;
    put_varint(bytes, v);
    EXPECT_EQ(bytes.size(), varint_len(v)) << v;
    Cursor cur(bytes);
    auto read = read_varint(cur);
    ASSERT_TRUE(read) << v;
    EXPECT_EQ(*read, v);
    EXPECT_EQ(cur.remaining(), 0u);
  }
  // Sign extension turns -1 into 64 one bits, and at 7 bits a byte that takes ten bytes.
  EXPECT_EQ(varint_len(int32_wire(-1)), 10u);
}

TEST(ProtoWire, MalformedInputGivesItsWireError) {
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
  };
  // The tenth byte, 0x80, is already above 1, so reading fails before the eleventh.
  Bytes eleven(10, 0x80);
  eleven.push_back(0x01);
  // Nine 0xFF bytes fill bits 0 to 62; a tenth of 2 would set bit 64.
  Bytes tenth_two(9, 0xFF);
  tenth_two.push_back(0x02);
  // In the key above 32 bits, the fifth byte adds 0x10 << 28 = 2^32, one more than the largest key
  // allowed. 0x0E is field 1 with wire type 6.
  const std::vector<Case> keys = {
      {"empty", {}, Kind::InvalidVarint},
      {"cut varint", {0x80}, Kind::InvalidVarint},
      {"eleven bytes", eleven, Kind::InvalidVarint},
      {"tenth byte 2", tenth_two, Kind::InvalidVarint},
      {"key above 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, Kind::InvalidKeyValue},
      {"wire type 6", {0x0E}, Kind::InvalidWireTypeValue},
      {"wire type 7", {0x0F}, Kind::InvalidWireTypeValue},
      {"field 0", {0x00}, Kind::InvalidTag},
  };
  for (const auto& c : keys) {
    Cursor cur(c.bytes);
    EXPECT_EQ(failure(read_key(cur)), c.kind) << c.name;
  }
  const Bytes over = {0x05, 'a'};
  Cursor c1(over);
  EXPECT_EQ(failure(read_length(c1)), Kind::BufferUnderflow);
  // The length 2 fits, so the failure comes from the text: C0 80 is an overlong form of NUL, which
  // UTF-8 forbids.
  const Bytes not_utf8 = {0x02, 0xC0, 0x80};
  Cursor c2(not_utf8);
  EXPECT_EQ(failure(read_text(c2)), Kind::InvalidUtf8);
  const Bytes short_fixed = {1, 2, 3};
  Cursor c3(short_fixed);
  EXPECT_EQ(failure(read_fixed64(c3)), Kind::BufferUnderflow);
}

TEST(ProtoWire, DescriptionsAreTheDecodeTexts) {
  EXPECT_EQ((WireError{Kind::InvalidKeyValue, 4294967296}.description()), "invalid key value: 4294967296");
  EXPECT_EQ((WireError{Kind::InvalidWireTypeValue, 6}.description()), "invalid wire type value: 6");
  EXPECT_EQ(error_of(expect_wire_type(WireType::EndGroup, WireType::Varint)).description(),
            "invalid wire type: EndGroup (expected Varint)");
  EXPECT_EQ(WireError{Kind::InvalidUtf8}.description(), "invalid string value: data is not UTF-8 encoded");
}

// `depth` start-groups of field 9 with a varint field inside the innermost, then their end-groups.
Bytes nested_groups(int depth, bool with_varint) {
  Bytes out;
  // 9 << 3 | 3 is 75, below 0x80, so the key is a complete one-byte varint.
  for (int i = 0; i < depth; ++i) out.push_back(9 << 3 | 3);
  if (with_varint) out.insert(out.end(), {0x08, 0x01});
  for (int i = 0; i < depth; ++i) out.push_back(9 << 3 | 4);
  return out;
}

WireResult<void> skip_top(const Bytes& bytes, std::uint32_t depth, DepthCheck check) {
  Cursor cur(bytes);
  auto key = read_key(cur);
  if (!key) return std::unexpected(key.error());
  auto st = skip_field(cur, *key, depth, check);
  // skip_field itself never returns DelimitedLengthExceeded, so leftover bytes cannot be mistaken
  // for one of its own failures.
  if (st && cur.remaining() != 0) return std::unexpected(WireError{Kind::DelimitedLengthExceeded});
  return st;
}

TEST(ProtoWire, TheTwoDepthRulesDifferOnlyForFieldsAtTheLastLevel) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t depth;
    DepthCheck check;
    bool ok;
  };
  // With a budget of 100 the outermost group is skipped at depth 100 and the innermost at 1,
  // leaving 0 for a varint inside it: refused under EveryField, accepted under GroupsOnly. A 101st
  // group meets depth 0 and fails under both.
  const std::vector<Case> cases = {
      {"varint at depth 0, every field", {0x08, 0x01}, 0, DepthCheck::EveryField, false},
      {"varint at depth 0, groups only", {0x08, 0x01}, 0, DepthCheck::GroupsOnly, true},
      {"100 empty groups in 100", nested_groups(100, false), 100, DepthCheck::EveryField, true},
      {"100 empty groups in 100, groups only", nested_groups(100, false), 100, DepthCheck::GroupsOnly, true},
      {"101 groups in 100", nested_groups(101, false), 100, DepthCheck::EveryField, false},
      {"101 groups in 100, groups only", nested_groups(101, false), 100, DepthCheck::GroupsOnly, false},
      {"varint inside 100 groups, every field", nested_groups(100, true), 100, DepthCheck::EveryField, false},
      {"varint inside 100 groups, groups only", nested_groups(100, true), 100, DepthCheck::GroupsOnly, true},
  };
  for (const auto& c : cases) {
    auto st = skip_top(c.bytes, c.depth, c.check);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // error() may be read only on a failure; an unexpected success has been reported just above.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().kind, Kind::RecursionLimit) << c.name;
    }
  }
}

TEST(ProtoWire, SkippingChecksGroupEndsAndLengths) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Kind> failure;
  };
  // 0x0B opens group 1 and 0x14 ends group 2, hence the mismatch. The group never closed fails
  // while reading the next key from no bytes, so it gives InvalidVarint and not BufferUnderflow.
  const std::vector<Case> cases = {
      {"fixed32", {0x0D, 1, 2, 3, 4}, std::nullopt},
      {"fixed64 cut", {0x09, 1, 2, 3}, Kind::BufferUnderflow},
      {"length beyond the body", {0x0A, 0x05, 'a'}, Kind::BufferUnderflow},
      {"lone end group", {0x0C}, Kind::UnexpectedEndGroup},
      {"end of another group", {0x0B, 0x14}, Kind::UnexpectedEndGroup},
      {"group never closed", {0x0B}, Kind::InvalidVarint},
  };
  for (const auto& c : cases) {
    // A budget of 100 is far above the nesting here, so RecursionLimit cannot hide the expected
    // kind.
    auto st = skip_top(c.bytes, 100, DepthCheck::EveryField);
    EXPECT_EQ(st ? std::nullopt : std::optional<Kind>(st.error().kind), c.failure) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::base::proto
