#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "app/commands.h"
#include "app/page_keeper.h"
#include "app/tests/fakes.h"
#include "app/unicode.h"

namespace kestrova::app {
namespace {

using testing::FakeHost;
using Clock = PageRestartBudget::Clock;
using std::chrono::minutes;
using std::chrono::seconds;
using namespace std::chrono_literals;

TEST(PageRestartBudget, AThirdEndWithinTenMinutesStopsTheReloading) {
  struct Row {
    const char* name;
    std::vector<Clock::duration> ends;  // since the first end
    std::vector<bool> reloads;
  };
  const std::vector<Row> rows = {
      {"three at once", {0s, 0s, 0s}, {true, true, false}},
      {"third just inside", {0s, minutes(5), minutes(10) - seconds(1)}, {true, true, false}},
      {"third just outside", {0s, minutes(5), minutes(10)}, {true, true, true}},
      {"spread out", {0s, minutes(9), minutes(18), minutes(27)}, {true, true, true, true}},
      {"a burst after a quiet hour", {0s, minutes(60), minutes(61), minutes(62)}, {true, true, true, false}},
  };
  for (const auto& row : rows) {
    PageRestartBudget budget;
    const auto start = Clock::time_point{} + minutes(1000);
    std::vector<bool> reloads;
    for (auto end : row.ends) reloads.push_back(budget.allow_reload(start + end));
    EXPECT_EQ(reloads, row.reloads) << row.name;
  }
}

class PageKeeperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(folder);
    // A confirmed quit writes the managed gateway's stop marker where its folder exists: never the user's.
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("kestrova-keeper-" + std::to_string(::getpid()));
  FakeHost host;
  Clock::time_point now = Clock::time_point{} + minutes(1000);
  std::vector<std::pair<std::string, std::string>> notified;
  // The tray's quit item goes to the keeper, as in the program.
  BackgroundTray tray{host, platform::Autostart(folder / "autostart" / "KestrovaDesktop.desktop"),
                      [] { return std::filesystem::path("/opt/kestrova"); }, [this] { keeper.request_quit(); }};
  PageKeeper keeper{host, tray, [this](std::string title, std::string body) { notified.emplace_back(title, body); },
                    [this] { return now; }};
};

TEST_F(PageKeeperFixture, WhileThePageRunsClosingHidesAndQuittingAsksThePage) {
  ASSERT_TRUE(tray.create());
  ASSERT_TRUE(tray.update_background_status("后台运行中 · 下次 12/18 09:35 ET"));
  EXPECT_TRUE(keeper.page_ended("it crashed or was killed by a signal"));
  // The gone page's status is not shown while the page is loaded again, also after a start-at-login
  // switch; the next page's status replaces it.
  EXPECT_EQ(host.fake_tray.tooltip, kPageReloadingStatus);
  EXPECT_EQ(host.fake_tray.menu[0].text, kPageReloadingStatus);
  EXPECT_TRUE(validate_background_status(kPageReloadingStatus));
  tray.handle_menu_event("zrk-autostart");
  EXPECT_EQ(host.fake_tray.menu[0].text, kPageReloadingStatus);
  ASSERT_TRUE(tray.update_background_status("后台运行中 · 下次 12/18 09:35 ET"));
  EXPECT_EQ(host.fake_tray.menu[0].text, "后台运行中 · 下次 12/18 09:35 ET");
  tray.handle_menu_event("zrk-autostart");
  EXPECT_EQ(host.fake_tray.menu[0].text, kDefaultBackgroundStatus);
  host.events.clear();  // the switches' outcomes
  now += minutes(1);
  EXPECT_TRUE(keeper.page_ended("it crashed or was killed by a signal"));
  EXPECT_FALSE(keeper.page_stopped());
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(notified.empty());

  keeper.close_requested();
  EXPECT_EQ(host.hidden, 1);
  tray.handle_menu_event("zrk-quit");
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0], (std::pair<std::string, nlohmann::json>{"zrk://app-backgrounded", "window_closed"}));
  EXPECT_EQ(host.events[1], (std::pair<std::string, nlohmann::json>{"zrk://quit-confirmation-requested", "app_quit"}));
  EXPECT_TRUE(host.questions.empty());
  EXPECT_TRUE(host.exit_codes.empty());
}

TEST_F(PageKeeperFixture, APageThatKeepsEndingStopsAndQuittingAsksNatively) {
  // The quit flag is process-wide and never cleared: this test needs a process of its own, as ctest gives
  // each test, where no earlier test has confirmed a quit.
  if (explicit_quit_confirmed()) GTEST_SKIP() << "an earlier test in this process confirmed the quit";
  ASSERT_TRUE(tray.create());
  ASSERT_TRUE(tray.update_background_status("下一次运行 09:35 ET"));

  EXPECT_TRUE(keeper.page_ended("it crashed or was killed by a signal"));
  now += minutes(4);
  EXPECT_TRUE(keeper.page_ended("it exceeded the web engine's memory limit"));
  now += minutes(4);
  EXPECT_FALSE(keeper.page_ended("it crashed or was killed by a signal"));
  EXPECT_TRUE(keeper.page_stopped());
  // Never loaded again once stopped.
  now += minutes(60);
  EXPECT_FALSE(keeper.page_ended("it crashed or was killed by a signal"));

  // The notice in the window (shown), the tray and one notification say so, each in both languages.
  ASSERT_EQ(host.notices.size(), 1u);
  ASSERT_EQ(host.notices[0].blocks.size(), 2u);
  EXPECT_EQ(host.notices[0].blocks[0].heading, "Kestrova 页面已停止");
  EXPECT_EQ(host.notices[0].blocks[1].heading, "The Kestrova page has stopped");
  EXPECT_EQ(host.shown, 1);
  EXPECT_EQ(host.fake_tray.tooltip, kPageStoppedStatus);
  EXPECT_EQ(host.fake_tray.menu[0].text, kPageStoppedStatus);
  EXPECT_TRUE(validate_background_status(kPageStoppedStatus));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].first, kPageStoppedNotificationTitle);
  // A start-at-login switch rebuilds the menu with the stopped status, never "running in the background".
  tray.handle_menu_event("zrk-autostart");
  EXPECT_TRUE(host.fake_tray.menu[2].checked);
  EXPECT_EQ(host.fake_tray.menu[0].text, kPageStoppedStatus);

  // The tray's quit and the window's close ask natively; nothing goes to a page; no is no.
  const auto events_before = host.events.size();
  tray.handle_menu_event("zrk-quit");
  ASSERT_EQ(host.questions.size(), 1u);
  EXPECT_EQ(host.questions[0], native_quit_question());
  host.answer(false);
  EXPECT_TRUE(host.exit_codes.empty());
  EXPECT_FALSE(explicit_quit_confirmed());
  keeper.close_requested();
  EXPECT_EQ(host.hidden, 0);
  ASSERT_EQ(host.questions.size(), 2u);
  EXPECT_EQ(host.events.size(), events_before);
  // Yes quits as the page's confirmation does: the flag, then the loop's end with 0.
  host.answer(true);
  EXPECT_TRUE(explicit_quit_confirmed());
  EXPECT_EQ(host.exit_codes, std::vector<int>{0});
}

}  // namespace
}  // namespace kestrova::app
