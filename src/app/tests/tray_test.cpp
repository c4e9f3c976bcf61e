/*
 * Checks the tray's menu, its status line, and what its menu events and clicks do, using a fake
 * host that records the menu, tooltip, events and shown windows. The autostart tests work on a
 * real desktop entry in a temporary folder. An event toggles that entry, and the tray then reports
 * the outcome to the host as an app-lifecycle event.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/tests/fakes.h"
#include "app/tray.h"

namespace kestrova::app {
namespace {

using testing::FakeHost;

// Repeats whole pieces, so a multi-byte character counts once per repetition.
std::string repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(Tray, MenuEntriesInOrder) {
  const auto menu = build_tray_menu("状态", true);
  // A wrong size ends the test here, before the entries are indexed.
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0], (TrayEntry{"zrk-status", TrayEntry::Kind::Text, "状态", false, false}));
  EXPECT_EQ(menu[1], (TrayEntry{"zrk-open", TrayEntry::Kind::Text, "打开 Kestrova", true, false}));
  EXPECT_EQ(menu[2], (TrayEntry{"zrk-autostart", TrayEntry::Kind::Check, "登录时自动启动", true, true}));
  EXPECT_EQ(menu[3].kind, TrayEntry::Kind::Separator);
  EXPECT_EQ(menu[4], (TrayEntry{"zrk-quit", TrayEntry::Kind::Text, "退出并停止自动交易…", true, false}));
  EXPECT_FALSE(build_tray_menu("x", false)[2].checked);
}

TEST(Tray, StatusLineRules) {
  struct Row {
    std::string status;
    std::string expected;  // trimmed text, or the error
  };
  // The limit is 120 characters, not bytes, counted after trimming: 120 times 运 is 360 bytes in
  // UTF-8 and passes, and the third row has 123 characters before trimming. No-break and
  // ideographic spaces are trimmed like ASCII ones, while the space inside the last row stays.
  const std::vector<Row> rows = {
      {repeat("a", 120), repeat("a", 120)},
      {repeat("运", 120), repeat("运", 120)},
      {"  " + repeat("运", 120) + "\u3000", repeat("运", 120)},
      {repeat("a", 121), "Background status is invalid"},
      {repeat("运", 121), "Background status is invalid"},
      {"", "Background status is invalid"},
      {" \t\n\u00a0\u3000 ", "Background status is invalid"},
      {" 下一次 09:35 ", "下一次 09:35"},
  };
  for (const auto& row : rows) {
    auto result = validate_background_status(row.status);
    EXPECT_EQ(result ? *result : result.error(), row.expected) << row.status;
  }
}

// SetUp clears the path but does not create it, so each test decides what exists. The process id
// keeps parallel runs apart.
class TrayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("kestrova-tray-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(TrayFixture, StartAtLoginSwitchesAndReports) {
  FakeHost host;
  // The parent folder does not exist yet, so switching on has to create it as well.
  const auto entry = folder / "autostart" / "KestrovaDesktop.desktop";
  BackgroundTray tray(host, platform::Autostart(entry), [] { return std::filesystem::path("/opt/Kestrova Desktop/kestrova"); });
  ASSERT_TRUE(tray.create());
  EXPECT_EQ(host.fake_tray.tooltip, kDefaultBackgroundStatus);
  EXPECT_FALSE(host.fake_tray.menu[2].checked);

  // A text other than the default is needed to see below which of menu and tooltip is reset by the
  // toggle.
  ASSERT_TRUE(tray.update_background_status("page status"));
  tray.handle_menu_event("zrk-autostart");
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(host.fake_tray.menu[2].checked);
  // The rebuilt menu shows the default status line; the tooltip keeps the page's text.
  EXPECT_EQ(host.fake_tray.menu[0].text, kDefaultBackgroundStatus);
  EXPECT_EQ(host.fake_tray.tooltip, "page status");

  // The same event now finds the entry present, so it switches off and removes the file.
  tray.handle_menu_event("zrk-autostart");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(host.fake_tray.menu[2].checked);
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0], (std::pair<std::string, nlohmann::json>{"zrk://app-lifecycle", "autostart_enabled"}));
  EXPECT_EQ(host.events[1], (std::pair<std::string, nlohmann::json>{"zrk://app-lifecycle", "autostart_disabled"}));
}

TEST_F(TrayFixture, AnEntryOfAnOlderCopyCountsAsOnAndIsRemoved) {
  FakeHost host;
  const auto entry = folder / "KestrovaDesktop.desktop";
  std::filesystem::create_directories(folder);
  // The presence of the file decides, not its Exec line, which names another program than the path
  // below. One event therefore switches off instead of writing a new entry.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/old/copy --background\n";
  BackgroundTray tray(host, platform::Autostart(entry), [] { return std::filesystem::path("/new/kestrova"); });
  tray.handle_menu_event("zrk-autostart");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(host.events.at(0).second, "autostart_disabled");
}

TEST_F(TrayFixture, FailuresReportAutostartFailed) {
  FakeHost host;
  // No entry exists, so the event tries to switch on, and that needs the program path, which
  // cannot be found here.
  BackgroundTray no_path(host, platform::Autostart(folder / "a.desktop"),
                         []() -> std::expected<std::filesystem::path, std::string> { return std::unexpected("gone"); });
  no_path.handle_menu_event("zrk-autostart");
  // A folder that cannot be created: a file stands where the folder should be.
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "blocker") << "x";
  // Both trays share one host, so the two failures arrive in order in the same list.
  BackgroundTray unwritable(host, platform::Autostart(folder / "blocker" / "a.desktop"), [] { return std::filesystem::path("/p"); });
  unwritable.handle_menu_event("zrk-autostart");
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0].second, "autostart_failed");
  EXPECT_EQ(host.events[1].second, "autostart_failed");
  EXPECT_FALSE(host.fake_tray.menu[2].checked);
}

TEST(Tray, MenuAndClicks) {
  FakeHost host;
  BackgroundTray tray(host, platform::Autostart("/nonexistent/kestrova.desktop"), [] { return std::filesystem::path("/p"); });
  tray.handle_menu_event("zrk-open");
  EXPECT_EQ(host.shown, 1);
  // Quitting is only requested here: the window is shown and a confirmation event is sent, and no
  // exit code is recorded.
  tray.handle_menu_event("zrk-quit");
  EXPECT_EQ(host.shown, 2);
  EXPECT_EQ(host.events.back(), (std::pair<std::string, nlohmann::json>{"zrk://quit-confirmation-requested", "app_quit"}));
  EXPECT_TRUE(host.exit_codes.empty());
  // The status entry has no action, and the id with a trailing space matches no entry, so the
  // count stays at 2.
  tray.handle_menu_event("zrk-status");
  tray.handle_menu_event("zrk-open ");
  EXPECT_EQ(host.shown, 2);
  tray.handle_click(false);
  EXPECT_EQ(host.shown, 2);
  // shown adds up over the whole test, so this click takes it from 2 to 3.
  tray.handle_click(true);
  EXPECT_EQ(host.shown, 3);
}

}  // namespace
}  // namespace kestrova::app
