#pragma once
// Desktop notifications on Linux: libnotify over the session bus, with the program's name and icon.
// When no notification server answers, a notification is skipped quietly (the answer is false).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

struct NotifierConfig {
  std::string app_name = "Kestrova Desktop";
  std::vector<unsigned char> icon_png;  // shown as the notification's image; none when empty
};

class DesktopNotifier {
 public:
  explicit DesktopNotifier(NotifierConfig config);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Shows one notification; true when a notification server took it. Safe from any thread; calls
  // are serialised. It waits for the server's answer, so call it off the UI thread.
  bool show(std::string_view title, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::platform
