#include "tws/connection/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrova::tws {
namespace {

std::vector<std::string> names(std::string_view zone_name) {
  std::vector<std::string> out;
  for (const auto* zone : resolve_time_zone(zone_name)) out.push_back(zone->name());
  return out;
}

TEST(TimeZoneTest, ResolvesServerNames) {
  struct Case {
    std::string name;
    std::vector<std::string> zones;
  };
  const std::vector<Case> cases = {
      {"China Standard Time", {"Asia/Shanghai"}},
      {"中国标准时间", {"Asia/Shanghai"}},
      {"北京时间", {"Asia/Shanghai"}},
      {"SGT", {"Asia/Singapore"}},
      {"Romance Standard Time", {"Europe/Paris"}},
      {"\xEF\xBF\xBD\xEF\xBF\xBD", {"Asia/Shanghai"}},
      {"Pacific \xEF\xBF\xBD Time", {"Asia/Shanghai"}},
      {"Eastern Standard Time", {"America/New_York"}},
      {"America/New_York", {"America/New_York"}},
      {"US/Eastern", {"US/Eastern"}},
      {"Mars/Base", {}},
      {"sgt", {}},
      // An exact IANA name wins over the longer names that contain it.
      {"EST", {"EST"}},
      {"MST", {"MST"}},
      {"GMT", {"GMT"}},
      // A substring of exactly one name is taken; one of several names is not guessed.
      {"Kolkata", {"Asia/Kolkata"}},
      {"Eastern", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.name), c.zones) << c.name;
}

TEST(TimeZoneTest, WindowsTerritoryKeyGivesEveryZoneInOrder) {
  const auto zones = names("Eastern Standard Time/US");
  ASSERT_EQ(zones.size(), 7u);
  EXPECT_EQ(zones.front(), "America/New_York");
  EXPECT_EQ(zones[1], "America/Detroit");
  EXPECT_EQ(windows_zone_mapping_size(), 506u);
}

TEST(TimeZoneTest, AliasEnvironmentValueParsing) {
  const auto aliases = parse_timezone_aliases(" Foo Time = Asia/Tokyo ;  ; Bar= ;Baz;Foo Time=Asia/Seoul;X=Y=Z");
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases.at("Foo Time"), "Asia/Seoul");  // a later entry wins
  EXPECT_EQ(aliases.at("X"), "Y=Z");               // cut at the first '='
}

// The registry is read once per process, so this runs in a fresh process of its own.
TEST(TimeZoneDeathTest, AliasRegistryOverridesBuiltInNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DIVOD_TIMEZONE_ALIASES", "SGT=Asia/Tokyo;Lab Time=Eastern Standard Time", 1);
        const bool ok = names("SGT") == std::vector<std::string>{"Asia/Tokyo"} &&
                        names("Lab Time") == std::vector<std::string>{"America/New_York"};
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrova::tws
