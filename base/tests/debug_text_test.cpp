#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/debug_text.h"

namespace kestrova::base {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85 next line", R"("\u{85} next line")"},       // C1 control
      {"\xC2\xA0\xE4\xB8\xAD", "\"\xC2\xA0\xE4\xB8\xAD\""},  // printable non-ASCII stays
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), quoted) << quoted;
}

TEST(BoundedQuote, CutsLongInputAtACharacterBoundary) {
  EXPECT_EQ(bounded_quote("short"), "short");
  EXPECT_EQ(bounded_quote(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(bounded_quote(std::string(300, 'a'), 10), "aaaaaaaaaa… (300 bytes)");
  // Never inside a character: "é" is two bytes.
  EXPECT_EQ(bounded_quote("aé" + std::string(20, 'b'), 2), "a… (23 bytes)");
  EXPECT_LT(bounded_quote(std::string(16 << 20, 'x')).size(), 300u);
}

// Written piece by piece, the text comes out as bounded_quote of the whole, wherever the pieces
// split it (a character across the limit, empty pieces, one byte at a time).
TEST(BoundedText, PiecesGiveTheBoundedQuoteOfTheWhole) {
  const std::string text = "abcé" + std::string(30, 'x') + "中文";
  for (const std::size_t limit : {0u, 3u, 4u, 5u, 6u, 36u, 40u, 200u}) {
    for (const std::size_t step : {1u, 2u, 7u, 1000u}) {
      BoundedText out(limit);
      out += "";
      for (std::size_t at = 0; at < text.size(); at += step) out += std::string_view(text).substr(at, step);
      EXPECT_EQ(out.str(), bounded_quote(text, limit)) << "limit " << limit << ", step " << step;
    }
  }
  EXPECT_EQ(BoundedText().str(), "");
  EXPECT_EQ(bounded_quote(text, 4), "abc… (41 bytes)");  // not inside "é"
}

}  // namespace
}  // namespace kestrova::base
