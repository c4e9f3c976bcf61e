#pragma once
// Finding installed IB Gateway executables, and checking the one the user picked.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::managed_gateway {

inline constexpr int kSearchDepth = 3;
inline constexpr int kEntriesPerFolder = 500;

// The canonical path of an acceptable executable ("ibgateway", "ibgateway.exe" or
// "javaapplicationstub", any letter case, an existing regular file, links followed), or one of
// "gateway_path_must_be_absolute", "gateway_not_installed", "select_ib_gateway_application",
// "invalid_gateway_path".
std::expected<std::string, std::string> validate_gateway_path(const std::string& path);

// Appends the executables found below the folder: files named "ibgateway.exe", and executable
// regular files named "ibgateway", that pass the path check. Enters folders named "ib gateway…",
// "ibgateway…" or made of digits only, to depth 3, looking at 500 readable entries per folder.
// Never fails.
void find_gateway_installs(const std::filesystem::path& folder, int depth, std::vector<std::string>& results);

// The executables found below the roots, in descending byte order without repeats.
std::vector<std::string> detect_gateway_installs_in(const std::vector<std::filesystem::path>& roots);
// The same below this machine's install roots (platform::gateway_install_roots).
std::vector<std::string> detect_gateway_installs();

}  // namespace kestrova::managed_gateway
