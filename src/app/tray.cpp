/*
 * Builds the tray menu and keeps it in step with the background status and the start-at-login
 * switch. The menu is not edited in place: a change hands the tray a newly built one, with the
 * check mark read afresh from the autostart query. Menu events arrive as entry ids and are matched
 * against those the builder gave. Two remembered texts, stopped and reloading, decide what a
 * rebuild started by the host shows, while a status from the page is checked and shown but not
 * stored.
 */
#include "app/tray.h"

#include "app/unicode.h"

namespace kestrova::app {

// The ids of the open, autostart and quit entries are the ones handle_menu_event compares with, so
// both places must change together.
std::vector<TrayEntry> build_tray_menu(std::string_view status, bool autostart_on) {
  return {
      {"zrk-status", TrayEntry::Kind::Text, std::string(status), false, false},
      {"zrk-open", TrayEntry::Kind::Text, "打开 Kestrova", true, false},
      {"zrk-autostart", TrayEntry::Kind::Check, "登录时自动启动", true, autostart_on},
      {"", TrayEntry::Kind::Separator, "", true, false},
      {"zrk-quit", TrayEntry::Kind::Text, "退出并停止自动交易…", true, false},
  };
}

std::expected<std::string, std::string> validate_background_status(std::string_view status) {
  std::string trimmed = trim_unicode_whitespace(status);
  // Counted after trimming and in characters, not bytes: 120 Chinese characters of three bytes
  // each, 360 bytes in all, still pass.
  if (trimmed.empty() || count_scalar_values(trimmed) > kMaxBackgroundStatusChars)
    return std::unexpected(std::string("Background status is invalid"));
  return trimmed;
}

void request_quit_confirmation(HostApp& host) {
  host.show_main_window();
  host.emit("zrk://quit-confirmation-requested", "app_quit");
}

BackgroundTray::BackgroundTray(HostApp& host, platform::Autostart autostart, ExecutablePath executable,
                               std::function<void()> quit)
    : host_(host), autostart_(std::move(autostart)), executable_(std::move(executable)), quit_(std::move(quit)) {}

std::expected<void, std::string> BackgroundTray::create() {
  TrayHost* tray = host_.tray();
  if (tray == nullptr) return std::unexpected(std::string("Background executor tray is unavailable"));
  // A failure to set the menu is returned at once, and the tooltip is then not set.
  if (auto menu = tray->set_menu(build_tray_menu(kDefaultBackgroundStatus, autostart_.query())); !menu) return menu;
  return tray->set_tooltip(std::string(kDefaultBackgroundStatus));
}

void BackgroundTray::handle_menu_event(std::string_view id) {
  if (id == "zrk-open") {
    host_.show_main_window();
  } else if (id == "zrk-quit") {
    if (quit_) {
      quit_();
    } else {
      request_quit_confirmation(host_);
    }
  } else if (id == "zrk-autostart") {
    toggle_autostart();
  }
}

void BackgroundTray::handle_click(bool left_button) {
  if (left_button) host_.show_main_window();
}

void BackgroundTray::toggle_autostart() {
  const bool was_on = autostart_.query();
  // Stays as it is when the program's path cannot be found or the switch itself fails. The menu
  // below is rebuilt in either case from a second query, so its check mark follows the actual
  // state and not the attempt.
  std::string outcome = "autostart_failed";
  if (was_on) {
    if (autostart_.disable()) outcome = "autostart_disabled";
  } else if (auto program = executable_(); program) {
    if (autostart_.enable(*program)) outcome = "autostart_enabled";
  }
  host_.emit("zrk://app-lifecycle", outcome);
  // The rebuilt menu shows the default status line until the page's next status update.
  if (TrayHost* tray = host_.tray(); tray != nullptr) (void)tray->set_menu(build_tray_menu(rebuilt_status(), autostart_.query()));
}

std::string BackgroundTray::rebuilt_status() const {
  // Stopped wins over reloading, because it is final.
  if (!stopped_status_.empty()) return stopped_status_;
  return reloading_status_.empty() ? std::string(kDefaultBackgroundStatus) : reloading_status_;
}

void BackgroundTray::show_stopped_status(std::string_view status) {
  // Stored before the tray is touched, since show_host_status reads the text back through
  // rebuilt_status. Without a tray it is still kept for a later rebuild.
  stopped_status_ = std::string(status);
  show_host_status();
}

void BackgroundTray::show_reloading_status(std::string_view status) {
  reloading_status_ = std::string(status);
  show_host_status();
}

void BackgroundTray::show_host_status() {
  if (TrayHost* tray = host_.tray(); tray != nullptr) {
    const std::string status = rebuilt_status();
    (void)tray->set_tooltip(status);
    (void)tray->set_menu(build_tray_menu(status, autostart_.query()));
  }
}

std::expected<void, std::string> BackgroundTray::update_background_status(std::string_view status) {
  auto text = validate_background_status(status);
  if (!text) return std::unexpected(text.error());
  TrayHost* tray = host_.tray();
  if (tray == nullptr) return std::unexpected(std::string("Background executor tray is unavailable"));
  // The page that sets it is back: what the host showed meanwhile gives way.
  reloading_status_.clear();
  // If the tooltip fails, the menu keeps its former status line, but the reloading text is already
  // gone.
  if (auto tooltip = tray->set_tooltip(*text); !tooltip) return tooltip;
  return tray->set_menu(build_tray_menu(*text, autostart_.query()));
}

}  // namespace kestrova::app
