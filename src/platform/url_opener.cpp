/*
 * Runs an opener program with the URL as its single argument and a reduced environment, waits for
 * a bounded time, and turns a failed start or a nonzero exit code into an error text.
 */
#include "platform/url_opener.h"

#include "platform/process.h"

namespace kestrova::platform {
namespace {

// What xdg-open needs to find the desktop's browser; nothing else of this process is passed on.
bool opener_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "DISPLAY",
                                                "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                                "DESKTOP_SESSION", "BROWSER", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                                                "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID"};
  for (auto known : kNames)
    if (name == known) return true;
  // Prefixes admit whole families: XDG_RUNTIME_DIR and LC_ALL pass, while LD_PRELOAD matches
  // neither list nor prefix and is dropped.
  return name.starts_with("XDG_") || name.starts_with("LC_");
}

}  // namespace

std::expected<void, std::string> open_url_with_system_opener(const std::string& url, std::chrono::milliseconds limit,
                                                             const std::string& program) {
  SpawnRequest request{program, {url}, filtered_environment(opener_variable)};
  auto pid = spawn_process(request);
  if (!pid) return std::unexpected(pid.error());
  auto status = wait_for_exit(*pid, limit);
  // A status without a value falls through to success, so only a known nonzero code is an error.
  if (status && *status != 0) return std::unexpected("xdg-open failed with exit code " + std::to_string(*status));
  return {};
}

}  // namespace kestrova::platform
