#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/paths.h"

namespace kestrova::platform {
namespace {

TEST(Autostart, ExecLineQuotesThePath) {
  // The expected lines are raw literals, so their backslashes count as written. A quote, dollar
  // sign or backtick gets two backslashes in front, one backslash in the path becomes four, and a
  // percent sign is doubled.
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
  // Neither the folder nor its "autostart" subfolder exists at this point, so enabling has to
  // create both.
  Autostart autostart(folder / "autostart" / "KestrovaDesktop.desktop");
  EXPECT_FALSE(autostart.query());
  ASSERT_TRUE(autostart.enable("/opt/kestrova/kestrova-desktop"));
  EXPECT_TRUE(autostart.query());
  const auto content = read_file(autostart.entry_file(), 4096).value();
  EXPECT_NE(content.find("[Desktop Entry]\n"), std::string::npos);
  // The line breaks on both sides make this match the whole line, so extra text before or after
  // the command would fail.
  EXPECT_NE(content.find("\nExec=\"/opt/kestrova/kestrova-desktop\" --background\n"), std::string::npos);
  EXPECT_NE(content.find("\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.query());
  EXPECT_TRUE(autostart.disable());  // already off
  std::filesystem::remove_all(folder);
}

// The start-at-login entry names the program the user launches, also when the host beside it,
// which the launched program starts and watches, writes the entry.
TEST(Autostart, NamesTheLaunchedProgramNotItsHost) {
  namespace fs = std::filesystem;
  const auto folder = fs::temp_directory_path() / ("kestrova-launched-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "alone");
  fs::create_directories(folder / "kestrova-desktop-dir");
  // The last name minus "-host" is "kestrova-desktop-dir", which exists above as a folder. Its row
  // below expects the host itself, since a folder is no program to launch.
  for (const char* file : {"kestrova-desktop", "kestrova-desktop-host", "alone/kestrova-desktop-host",
                           "kestrova-desktop-dir-host"})
    ASSERT_TRUE(write_file_atomically(folder / file, "", 0700));
  const std::vector<std::pair<fs::path, fs::path>> rows = {
      {folder / "kestrova-desktop-host", folder / "kestrova-desktop"},
      {folder / "kestrova-desktop", folder / "kestrova-desktop"},
      // No launched program beside it (a host run by itself): the host is what there is to start.
      {folder / "alone" / "kestrova-desktop-host", folder / "alone" / "kestrova-desktop-host"},
      {folder / "kestrova-desktop-dir-host", folder / "kestrova-desktop-dir-host"},
  };
  for (const auto& [program, launched] : rows) EXPECT_EQ(launched_program_of(program), launched) << program;
  // This check does not use the temporary folder: the expected path is the running test program's
  // own path with "-host" appended.
  EXPECT_EQ(host_program().value(), fs::path(current_executable().value().string() + "-host"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestrova::platform
