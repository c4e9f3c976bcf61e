/*
 * Checks a picked executable and searches folders for installed ones. The search walks each root
 * recursively, filters entries by lower-cased name and accepts a file only through the same check
 * a picked path gets. Depth and entry limits bound the walk, and the collected paths are sorted
 * and freed of repeats at the end.
 */
#include "managed_gateway/detection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/paths.h"

namespace kestrova::managed_gateway {
namespace {

// The names compared here are ASCII, and no other character lower-cases to one of their letters, so
// ASCII lower-casing decides exactly as full Unicode lower-casing would.
std::string lower(std::string_view text) {
  // Works on a copy; bytes outside A to Z stay as they are, so "IBGateway.EXE" becomes
  // "ibgateway.exe".
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool digits_only(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// stat follows links, so a link to a regular file counts; a failing stat reads as no.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// The checks run in a fixed order, which decides the error word when several apply. The name is
// taken from the path as given, before links are resolved, so a link named "ibgateway" passes
// whatever its target is called, and the result is the target's path.
std::expected<std::string, std::string> validate_gateway_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("gateway_path_must_be_absolute"));
  if (!is_regular_file(path)) return std::unexpected(std::string("gateway_not_installed"));
  const std::string name = lower(std::filesystem::path(path).filename().string());
  if (name != "ibgateway" && name != "ibgateway.exe" && name != "javaapplicationstub")
    return std::unexpected(std::string("select_ib_gateway_application"));
  // With a null buffer realpath allocates the result itself, hence the release with free.
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(std::string("invalid_gateway_path"));
  return std::string(canonical.get());
}

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

void find_gateway_installs(const std::filesystem::path& folder, int depth, std::vector<std::string>& results) {
  // Roots start at 0, so folders at depths 0 to 3 are listed. The limit also ends a cycle of
  // folder links, since links are followed.
  if (depth > kSearchDepth) return;
  std::unique_ptr<DIR, CloseFolder> listing(::opendir(folder.c_str()));
  if (!listing) return;
  int examined = 0;
  while (examined < kEntriesPerFolder) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    // Counted before any name test, so entries that do not match use up the limit too; "." and
    // ".." do not.
    ++examined;
    const std::string name = lower(raw);
    const std::string path = (folder / std::string(raw)).string();
    if (name == "ibgateway.exe") {
      // The path as found is kept, not the canonical one the check returns.
      if (validate_gateway_path(path)) results.push_back(path);
      continue;  // never entered, even as a folder
    }
    if (name == "ibgateway" && is_regular_file(path)) {
      // The Linux launcher has no extension; it counts when it can be run.
      if (::access(path.c_str(), X_OK) == 0 && validate_gateway_path(path)) results.push_back(path);
      continue;
    }
    // Another system's application bundles are neither executables nor searched here.
    if (name.starts_with("ib gateway") && name.ends_with(".app")) continue;
    // A folder named "ibgateway" gets here because the launcher test above takes regular files
    // only.
    const bool searched = name.starts_with("ib gateway") || name.starts_with("ibgateway") || digits_only(name);
    if (searched && is_folder(path)) find_gateway_installs(path, depth + 1, results);
  }
}

std::vector<std::string> detect_gateway_installs_in(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::string> found;
  for (const auto& root : roots) find_gateway_installs(root, 0, found);
  // Sorting puts equal paths side by side, which unique needs; overlapping roots can find the same
  // file twice.
  std::sort(found.begin(), found.end(), std::greater<>());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<std::string> detect_gateway_installs() { return detect_gateway_installs_in(platform::gateway_install_roots()); }

}  // namespace kestrova::managed_gateway
