#include <gtest/gtest.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/autostart.h"

namespace kestrova::platform {
namespace {

TEST(Autostart, ExecLineQuotesThePath) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/opt/kestrova/kestrova-desktop", R"("/opt/kestrova/kestrova-desktop" --background)"},
      {"/home/a b/Kestrova Desktop", R"("/home/a b/Kestrova Desktop" --background)"},
      {"/tmp/q\"uote", R"("/tmp/q\\"uote" --background)"},
      {"/tmp/$HOME`x`", R"("/tmp/\\$HOME\\`x\\`" --background)"},
      {"/tmp/back\\slash", R"("/tmp/back\\\\slash" --background)"},
      {"/tmp/100%", R"("/tmp/100%%" --background)"},
  };
  for (const auto& [path, line] : rows) EXPECT_EQ(autostart_exec_line(path), line) << path;
}

TEST(Autostart, EnableQueryDisable) {
  const auto folder = std::filesystem::temp_directory_path() / ("kestrova-autostart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  Autostart autostart(folder / "autostart" / "KestrovaDesktop.desktop");
  EXPECT_FALSE(autostart.query());
  ASSERT_TRUE(autostart.enable("/opt/kestrova/kestrova-desktop"));
  EXPECT_TRUE(autostart.query());
  const auto content = read_file(autostart.entry_file(), 4096).value();
  EXPECT_NE(content.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(content.find("\nExec=\"/opt/kestrova/kestrova-desktop\" --background\n"), std::string::npos);
  EXPECT_NE(content.find("\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.query());
  EXPECT_TRUE(autostart.disable());  // already off
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrova::platform
