#include "platform/paths.h"

#include <unistd.h>
#include <pwd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

namespace kestrova::platform {
namespace {

// An environment folder counts only when it is an absolute path (the XDG rule).
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::expected<std::filesystem::path, std::string> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir == '/')
    return std::filesystem::path(entry->pw_dir);
  return std::unexpected(std::string("home folder unavailable"));
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_data_root() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share";
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto root = local_data_root();
  if (!root) return root;
  return *root / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> config_home() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".config";
}

std::expected<std::filesystem::path, std::string> autostart_file() {
  auto config = config_home();
  if (!config) return config;
  return *config / "autostart" / "KestrovaDesktop.desktop";
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
    std::error_code error;
    if (std::filesystem::is_directory(*runtime, error)) return *runtime;
  }
  return app_data_dir();
}

std::expected<std::filesystem::path, std::string> account_locks_dir() {
  auto root = local_data_root();
  if (!root) return root;
  return *root / "Kestrova" / "account-locks";
}

std::expected<std::filesystem::path, std::string> managed_gateway_dir() {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "managed-gateway";
}

std::vector<std::filesystem::path> gateway_install_roots() {
  std::vector<std::filesystem::path> roots;
  if (auto home = home_dir()) roots.push_back(*home / "Jts" / "ibgateway");
  for (const char* base : {"/opt", "/usr/local"}) {
    roots.push_back(std::filesystem::path(base) / "Jts" / "ibgateway");
    roots.push_back(std::filesystem::path(base) / "ibgateway");
  }
  for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "ProgramFiles"})
    if (auto value = absolute_env(name)) roots.push_back(*value / "Jts" / "ibgateway");
  return roots;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("executable path unavailable: " + error.message());
  return path;
}

}  // namespace kestrova::platform
