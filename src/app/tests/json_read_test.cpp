/*
 * Checks how JSON values become typed ones and how a mismatch is worded: a reader gives either the
 * value or a text with what was found and what was expected.
 */
#include <gtest/gtest.h>

#include "app/json_read.h"

namespace kestrova::json_read {
namespace {

TEST(JsonRead, DescribesEveryKindOfValue) {
  // The largest integer here is 2^64 - 1, beyond the signed range, and 4002.0 must stay a floating
  // point number although it is whole.
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(7), "integer `7`"},
      {Json(-7), "integer `-7`"},
      {Json::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {Json(1.5), "floating point `1.5`"},
      {Json::parse("4002.0"), "floating point `4002.0`"},
      {Json(1e21), "floating point `1e21`"},
      {Json("a\"b"), "string \"a\\\"b\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(describe(value), text) << value.dump();
}

// A whole number out of range is an invalid value; any other kind is an invalid type, even 1.0.
TEST(JsonRead, IntegersMustFitTheirWidthAndHaveNoFraction) {
  EXPECT_EQ(read_u16(Json(65535)).value(), 65535);
  EXPECT_EQ(read_u16(Json(65536)).error(), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_u16(Json::parse("1.0")).error(), "invalid type: floating point `1.0`, expected u16");
  // Written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(read_i32(Json(-2147483648LL)).value(), -2147483647 - 1);
  EXPECT_EQ(read_i32(Json(-2147483649LL)).error(), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read_u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_i64(Json::parse("9223372036854775808")).error(), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_i32(Json("5")).error(), "invalid type: string \"5\", expected i32");
}

TEST(JsonRead, TextListsCheckEveryElement) {
  EXPECT_EQ(read_string_list(Json::array({"a", "b"})).value(), (std::vector<std::string>{"a", "b"}));
  // One bad element fails the whole list, with that element's error.
  EXPECT_EQ(read_string_list(Json::array({"a", nullptr})).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_string_list(Json::object()).error(), "invalid type: map, expected a sequence");
}

TEST(JsonRead, OptionalValues) {
  Json null_value(nullptr);
  // An absent value (a null pointer) and a JSON null both succeed with an empty optional. The
  // outer value() unwraps the result, the inner one the optional.
  EXPECT_FALSE(read_optional<std::string>(nullptr, read_string).value().has_value());
  EXPECT_FALSE(read_optional<std::string>(&null_value, read_string).value().has_value());
  Json text("x");
  EXPECT_EQ(read_optional<std::string>(&text, read_string).value().value(), "x");
}

}  // namespace
}  // namespace kestrova::json_read
