#pragma once
// The one place that resolves the program's folders on this platform.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

inline constexpr const char* kAppIdentifier = "com.kestrova.desktop";

// ${XDG_DATA_HOME:-~/.local/share}: the per-user local data root (account locks live below it).
std::expected<std::filesystem::path, std::string> local_data_root();
// <local data root>/com.kestrova.desktop: the per-user app-data folder.
std::expected<std::filesystem::path, std::string> app_data_dir();
// ${XDG_CONFIG_HOME:-~/.config}
std::expected<std::filesystem::path, std::string> config_home();
// ${XDG_CONFIG_HOME:-~/.config}/autostart/KestrovaDesktop.desktop
std::expected<std::filesystem::path, std::string> autostart_file();
// ${XDG_RUNTIME_DIR} when set and usable, else the app-data folder.
std::expected<std::filesystem::path, std::string> runtime_dir();
// The user's download folder: XDG_DOWNLOAD_DIR of ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs ("$HOME/…" or
// an absolute path), else ~/Downloads. Read anew at each call, so a change of the user's setting counts.
std::expected<std::filesystem::path, std::string> download_dir();
// <app-data folder>/downloads: the private folder where the window's downloads land before they are
// moved into the download folder.
std::expected<std::filesystem::path, std::string> download_landing_dir();
// <local data root>/Kestrova/account-locks: the per-account execution lease files.
std::expected<std::filesystem::path, std::string> account_locks_dir();
// <app-data folder>/managed-gateway: the managed gateway's runtime folder.
std::expected<std::filesystem::path, std::string> managed_gateway_dir();
// The folders searched for an installed IB Gateway, in this order: ~/Jts/ibgateway, /opt/Jts/ibgateway,
// /opt/ibgateway, /usr/local/Jts/ibgateway, /usr/local/ibgateway, then <value>/Jts/ibgateway for each of
// LOCALAPPDATA, USERPROFILE and ProgramFiles that is set to an absolute path.
std::vector<std::filesystem::path> gateway_install_roots();
// Absolute path of the running program.
std::expected<std::filesystem::path, std::string> current_executable();

// The program that the user launches (kestrova-desktop) is a small one that keeps watch over its
// host, the program with the window, beside it under the same name with this suffix
// (kestrova-desktop-host).
inline constexpr std::string_view kHostProgramSuffix = "-host";
// The host program beside the running (launched) program.
std::expected<std::filesystem::path, std::string> host_program();
// The program that the user launches, which the start-at-login entry, the managed gateway's
// restart and the notifications name: from a host with its launched program beside it, that one;
// else the running program itself.
std::expected<std::filesystem::path, std::string> launched_program();
// The same from a given program's path.
std::filesystem::path launched_program_of(const std::filesystem::path& program);

}  // namespace kestrova::platform
