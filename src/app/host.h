#pragma once
// What the commands and the tray need of the window shell. The GTK shell implements it; tests use
// a fake.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/native_notice.h"
#include "platform/tray_model.h"

namespace kestrova::app {

using TrayEntry = platform::TrayEntry;

// The notification-area icon as the shell shows it.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual std::expected<void, std::string> set_tooltip(const std::string& text) = 0;
  virtual std::expected<void, std::string> set_menu(const std::vector<TrayEntry>& menu) = 0;
};

class HostApp {
 public:
  virtual ~HostApp() = default;
  // Sends a "zrk://…" event to the page; callable from any thread. False once the page can no longer
  // receive events (the shell stopped).
  virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Window "main": un-minimise, show, focus. Nothing when it does not exist. UI thread.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Asks the event loop to end with `code`. False when the loop is already gone. UI thread.
  virtual bool request_exit(int code) = 0;
  // The tray icon, or null while none is registered.
  virtual TrayHost* tray() = 0;
  // Shows `notice` in window "main" in place of the page, which is gone for good. UI thread. A host
  // without a window shows nothing.
  virtual void show_native_notice(const platform::NativeNotice&) {}
  // Asks the user in a native dialog, where no page can ask; `done(true)` when confirmed. UI thread.
  // A host without a window cannot ask, and that is no.
  virtual void ask_natively(const platform::NativeQuestion&, std::function<void(bool)> done) { done(false); }
};

}  // namespace kestrova::app
