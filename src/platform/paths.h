#pragma once
// The one place that resolves the program's folders on this platform.
#include <expected>
#include <filesystem>
#include <string>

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
// Absolute path of the running program.
std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace kestrova::platform
