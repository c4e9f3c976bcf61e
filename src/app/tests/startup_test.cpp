/*
 * Checks that the background flag counts only as a whole argument, with case, spaces and suffixes
 * mattering, at any position. The first argument is not skipped, so a list holding just the flag
 * counts.
 */
#include <gtest/gtest.h>

#include "app/app.h"

namespace kestrova::app {
namespace {

TEST(Startup, BackgroundFlagIsExactAnywhereInTheArguments) {
  const std::vector<std::pair<std::vector<std::string>, bool>> rows = {
      {{"kestrova-desktop"}, false},
      {{"kestrova-desktop", "--background"}, true},
      {{"kestrova-desktop", "x", "--background", "y"}, true},
      {{"--background"}, true},
      {{"kestrova-desktop", "--background=1"}, false},
      {{"kestrova-desktop", "--Background"}, false},
      {{"kestrova-desktop", "-background"}, false},
      {{"kestrova-desktop", " --background"}, false},
  };
  for (const auto& [arguments, expected] : rows) EXPECT_EQ(has_background_flag(arguments), expected);
}

}  // namespace
}  // namespace kestrova::app
