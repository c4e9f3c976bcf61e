#pragma once
// The notification-area icon's menu, its status line and the start-at-login switch.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "platform/autostart.h"

namespace kestrova::app {

inline constexpr std::string_view kTrayIconId = "zrk-background-executor";
inline constexpr std::string_view kDefaultBackgroundStatus = "自动执行后台运行中";
inline constexpr std::size_t kMaxBackgroundStatusChars = 120;

// The five entries: status line (disabled), open, start-at-login check item, separator, quit.
std::vector<TrayEntry> build_tray_menu(std::string_view status, bool autostart_on);

// Trims Unicode white space; empty or longer than 120 characters gives "Background status is invalid".
std::expected<std::string, std::string> validate_background_status(std::string_view status);

class BackgroundTray {
 public:
  using ExecutablePath = std::function<std::expected<std::filesystem::path, std::string>()>;
  // `quit`: what the quit item does; without it, `request_quit_confirmation`.
  BackgroundTray(HostApp& host, platform::Autostart autostart, ExecutablePath executable,
                 std::function<void()> quit = {});

  // The icon's initial menu and tooltip (the default status).
  std::expected<void, std::string> create();
  void handle_menu_event(std::string_view id);
  // A click with the left button (press or release) shows the main window; other clicks do nothing.
  void handle_click(bool left_button);
  // The command `update_background_status`.
  std::expected<void, std::string> update_background_status(std::string_view status);
  // The page has stopped for good: the tooltip and the status line say so from now on, also after a
  // start-at-login switch, which otherwise shows the default status (the page can set none any more).
  void show_stopped_status(std::string_view status);
  // The page is gone and being loaded again: the tooltip and the status line say so, not what the
  // gone page last set, until the next page sets its own (also across a start-at-login switch).
  void show_reloading_status(std::string_view status);

 private:
  void toggle_autostart();
  // The status line without the page's: stopped, reloading, else the default.
  std::string rebuilt_status() const;
  void show_host_status();

  HostApp& host_;
  platform::Autostart autostart_;
  ExecutablePath executable_;
  std::function<void()> quit_;
  std::string stopped_status_;
  std::string reloading_status_;  // until the next page's status
};

// Shows the main window and asks the page to confirm the quit.
void request_quit_confirmation(HostApp& host);

}  // namespace kestrova::app
