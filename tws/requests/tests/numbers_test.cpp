/*
 * Pins which texts count as numbers, at two levels of strictness. The general parser accepts
 * infinities and NaN, while the quantity parser refuses everything that is not finite. The field
 * reader builds on the same rule: it returns 0 for a refused text and appends the field's name to
 * a list the caller owns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tws/requests/numbers.h"

namespace kestrova::tws {
namespace {

TEST(DecimalText, ReadsSignsFractionsExponentsAndTheWordsForInfinityAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The whole text must be a number, so a space on either side fails. Overflow gives infinity
  // (1e400) and underflow gives 0 (1e-400), but 5e-324, the smallest positive double, survives.
  const Case cases[] = {
      {"12", 12},         {"-12.5", -12.5},   {"+3", 3},        {".5", 0.5},       {"7.", 7},
      {"1e3", 1000},      {"2.5E-2", 0.025},  {"inf", inf},     {"-Infinity", -inf}, {"INF", inf},
      {"1e400", inf},     {"-1e400", -inf},   {"1e-400", 0},    {"5e-324", 5e-324}, {"0.0001", 0.0001},
      {"", std::nullopt}, {"abc", std::nullopt}, {"1,5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"e5", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
      {"+", std::nullopt}, {".", std::nullopt}, {"--1", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_text(c.text), c.value);
  }
  // NaN never equals itself, so it cannot be a row in the table above.
  const auto nan = parse_decimal_text("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(DecimalText, QuantitiesReadOnlyAsFiniteNumbersAndNameTheFieldsThatDoNot) {
  EXPECT_EQ(parse_quantity_text("-12.5"), -12.5);
  for (const char* text : {"inf", "-infinity", "nan", "NaN", "1e400", "abc", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_quantity_text(text), std::nullopt);
  }
  std::vector<std::string> unreadable;
  // An absent field is 0 without being named; only text that is present but unreadable is
  // reported.
  EXPECT_EQ(read_quantity_field(std::nullopt, "filled", unreadable), 0);
  EXPECT_EQ(read_quantity_field(std::string("40"), "filled", unreadable), 40);
  EXPECT_TRUE(unreadable.empty());
  EXPECT_EQ(read_quantity_field(std::string("nan"), "remaining", unreadable), 0);
  EXPECT_EQ(unreadable, std::vector<std::string>{"remaining"});
}

}  // namespace
}  // namespace kestrova::tws
