#pragma once
// The window shell on Linux: one GTK window with one WebKit web view showing the page from inside
// the program (origin kestrova://app), the command bridge between page and host, events to the
// page, the notification-area icon, and the event loop.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/assets.h"
#include "platform/invocation.h"
#include "platform/native_notice.h"
#include "platform/tray_model.h"

namespace kestrova::platform {

struct ShellConfig {
  std::string title = "Kestrova Desktop";
  int width = 1280;
  int height = 820;
  int min_width = 980;
  int min_height = 680;
  std::filesystem::path data_dir;     // the page's storage lives in data_dir/webview
  const AssetSet* assets = nullptr;
  std::string service_origin;         // for the security policy
  bool development = false;           // developer tools and the development origins in the policy
  bool automation = false;            // allow WebKitWebDriver to drive the window
  std::vector<unsigned char> icon_png;  // the window and tray icon
};

struct ShellHandlers {
  // Every call of the page, on the UI thread; false: no such command.
  std::function<bool(Invocation)> invoke;
  // The window's close button (the window is not closed by the shell).
  std::function<void()> close_requested;
  // An exit request of the event loop (SIGTERM, SIGINT, SIGHUP); true lets it proceed.
  std::function<bool()> exit_requested;
  std::function<void(std::string_view)> tray_menu;
  std::function<void(bool left_button)> tray_click;
  // The page's web process ended while the program runs (a crash, a signal such as the
  // out-of-memory killer's, the engine's memory limit), or the shell ended it because the page had
  // stopped taking what the host sends it; `reason` says which in words. True: the shell loads the
  // page again in a new web process. False: the page stays gone and the shell delivers nothing more
  // to a page (the host shows a native notice instead). Without a handler the page is loaded again.
  std::function<bool(std::string_view reason)> page_ended;
  // A file the page saved is in place, or was not saved: `outcome` says which (see ShellDownloads).
  // UI thread. Without a handler it is sent to the page as the event "zrk://download-finished".
  std::function<void(const nlohmann::json& outcome)> download_finished;
};

class GtkShell {
 public:
  // Call before any other GTK or WebKit use: prepares the environment and initialises GTK.
  static std::expected<void, std::string> initialize(int* argc, char*** argv, bool automation);

  GtkShell(ShellConfig config, ShellHandlers handlers);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the window (visible) and starts loading the page.
  std::expected<void, std::string> create_window();

  // Thread-safe: sends a host event to the page. False once the shell has stopped.
  bool emit(std::string_view event, const nlohmann::json& payload);
  // The same with the payload given as JSON text (kept byte for byte).
  bool emit_json(std::string_view event, const std::string& payload_json);
  // Thread-safe: runs `work` on the UI thread.
  void post(std::function<void()> work);

  void show_main_window();
  void hide_main_window();
  bool window_visible() const;
  // Ends the event loop with `code`. False when the loop is not running.
  bool request_exit(int code);

  // Shows `notice` in the main window in place of the page. UI thread.
  void show_native_notice(const NativeNotice& notice);
  // Asks `question` in a modal dialog over the main window; `done(true)` when the user confirms.
  // While one is open, asking again brings it to the front. UI thread.
  void ask_natively(const NativeQuestion& question, std::function<void(bool confirmed)> done);

  // The tray icon; none until created.
  std::expected<void, std::string> create_tray(const std::string& id);
  bool has_tray() const;
  std::expected<void, std::string> set_tray_tooltip(const std::string& text);
  std::expected<void, std::string> set_tray_menu(const std::vector<TrayEntry>& menu);

  // Runs the event loop until request_exit; returns its code.
  int run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::platform
