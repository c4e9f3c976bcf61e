// The shell's start-up under a user's locale that writes decimals with a comma: the window toolkit
// takes the language from the environment, and the C library keeps writing numbers with a point.
// Runs under a virtual display.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

#include "base/tests/comma_locale.h"
#include "platform/gtk_shell.h"

namespace kestrova::platform {
namespace {

TEST(ShellStartUp, NumbersKeepTheirPointUnderACommaLocale) {
  base::CommaDecimalLocale comma;  // the environment of a German user's session
  ASSERT_TRUE(comma.active()) << comma.missing();
  int argc = 1;
  char name[] = "shell_locale_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  ASSERT_TRUE(GtkShell::initialize(&argc, &argv, false)) << "needs a display";
  EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), base::CommaDecimalLocale::kName);
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  char price[32];
  std::snprintf(price, sizeof price, "%.2f", 512.3);
  EXPECT_STREQ(price, "512.30");
}

}  // namespace
}  // namespace kestrova::platform
