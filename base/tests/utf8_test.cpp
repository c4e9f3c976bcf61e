/*
 * Checks the decoder through two tables: one puts whole byte strings through is_valid_utf8 and
 * utf8_lossy, the other calls read_utf8 at a single offset and compares the step it returns. Many
 * cases sit at the edges of the accepted ranges, so a bound moved by one byte fails a named case.
 * The number of replacement characters expected for bad input pins the length read_utf8 reports on
 * failure, since utf8_lossy advances by it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace kestrova::base {
namespace {

// A std::string rather than the view, so that the expected texts can be joined with +.
const std::string kFffd(kReplacementCharacter);

struct Case {
  const char* name;
  // A case holding a NUL must pass its length, as construction from a bare literal stops at the
  // first NUL.
  std::string bytes;
  bool valid;
  std::string lossy;  // what utf8_lossy makes of the bytes
};

TEST(Utf8, ValidityAndReplacementFollowTheStrictRules) {
  const std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"ASCII with NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"two-byte bounds", "\xC2\x80\xDF\xBF", true, "\xC2\x80\xDF\xBF"},
      {"three-byte bounds", "\xE0\xA0\x80\xEF\xBF\xBF", true, "\xE0\xA0\x80\xEF\xBF\xBF"},
      {"last before surrogates and first after", "\xED\x9F\xBF\xEE\x80\x80", true, "\xED\x9F\xBF\xEE\x80\x80"},
      {"four-byte bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"overlong two-byte lead", "\xC0\x80", false, kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\x80", false, kFffd + kFffd + kFffd},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, kFffd + kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      {"lead F5", "\xF5\x80", false, kFffd + kFffd},
      {"lone continuation", "a\x80z", false, "a" + kFffd + "z"},
      {"cut sequence at the end is one replacement", "a\xE2\x82", false, "a" + kFffd},
      {"cut four-byte sequence before ASCII", "\xF0\x9F\x98\x61", false, kFffd + "a"},
      {"bad second byte keeps the byte", "\xE2\x28\xA1", false, kFffd + "(" + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
  }
}

TEST(Utf8, ReadingGivesTheScalarValueAndLength) {
  struct Step {
    std::string bytes;
    std::size_t at;
    Utf8Step expected;
  };
  // Worked value: C3 A9 gives 3 from the lead, then 3 << 6 | 0x29 = 0xE9. The cut F0 9F 98 reports
  // length 3, while E0 9F 80 fails at its second byte and reports 1.
  const std::vector<Step> steps = {
      {"A", 0, {U'A', 1, true}},
      {"x\xC3\xA9", 1, {0xE9, 2, true}},
      {"\xE4\xB8\xAD", 0, {0x4E2D, 3, true}},
      {"\xF0\x9F\x98\x80", 0, {0x1F600, 4, true}},
      {"\xF0\x9F\x98", 0, {0, 3, false}},
      {"\xE0\x9F\x80", 0, {0, 1, false}},
      {"\xFF", 0, {0, 1, false}},
  };
  for (const auto& s : steps) {
    const Utf8Step got = read_utf8(s.bytes, s.at);
    EXPECT_EQ(got.valid, s.expected.valid) << s.bytes;
    EXPECT_EQ(got.length, s.expected.length) << s.bytes;
    // The value of a failed step is left unchecked; callers may rely only on its length.
    if (s.expected.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(got.value), static_cast<std::uint32_t>(s.expected.value)) << s.bytes;
    }
  }
}

}  // namespace
}  // namespace kestrova::base
