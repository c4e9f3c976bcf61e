/*
 * Works out where the program keeps, looks for and finds its files, from environment variables,
 * the password database and the running executable's own path. The folder functions build on one
 * another: a base folder comes from its XDG variable or else from the home folder, and the more
 * specific ones append to it, passing a failure below them up unchanged. Nothing is created here
 * and no result is cached, so callers must make missing folders themselves and a changed
 * environment shows at the next call.
 */
#include "platform/paths.h"

#include <unistd.h>
#include <pwd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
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

// An unset, empty or relative HOME falls through to the account's password entry. That record sits
// in storage that later lookups may overwrite, so its folder is copied into a path at once.
std::expected<std::filesystem::path, std::string> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir == '/')
    return std::filesystem::path(entry->pw_dir);
  return std::unexpected(std::string("home folder unavailable"));
}

// The value of `key` in a user-dirs.dirs file: a line `KEY="$HOME/sub"` or `KEY="/abs"` (blanks around the
// key allowed, `#` starts a comment, a backslash takes the next character as it is); none when absent or
// when its value is neither form.
std::optional<std::filesystem::path> user_dir_setting(const std::filesystem::path& file, std::string_view key,
                                                      const std::filesystem::path& home) {
  const auto skip_blanks = [](std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  };
  std::ifstream in(file);
  std::string line;
  std::optional<std::filesystem::path> found;
  // A file that is missing or unreadable fails the first read, so the loop ends with nothing found
  // and the caller takes its default.
  while (std::getline(in, line)) {
    std::string_view rest(line);
    skip_blanks(rest);
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    skip_blanks(rest);
    // Requiring the equals sign here also rejects longer names that merely begin with the key:
    // XDG_DOWNLOAD_DIR_OLD leaves "_OLD" and is skipped.
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    skip_blanks(rest);
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // An escaped quote becomes part of the value instead of ending it: a\"b" yields a"b.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value.push_back(rest[++i]);
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(rest[i]);
      }
    }
    // A line without its closing quote is ignored, leaving an earlier valid setting in force.
    if (!closed) continue;
    std::filesystem::path path;
    if (std::string_view(value).starts_with("$HOME")) {
      std::string_view below = std::string_view(value).substr(5);
      // Only a whole $HOME counts, so "$HOMEX/a" is refused. Leading slashes must go before the
      // join, since joining an absolute path would discard the home folder: "$HOME/Files" leaves
      // "/Files", then "Files", giving home/Files, while "$HOME" alone gives the home folder
      // itself.
      if (!below.empty() && below.front() != '/') continue;
      while (below.starts_with('/')) below.remove_prefix(1);
      path = below.empty() ? home : home / below;
    } else if (value.starts_with('/')) {
      path = value;
    } else {
      continue;
    }
    found = path;  // the last setting of the key wins, as when the file is sourced by a shell
  }
  return found;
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
    // With an error code passed in, a missing or inaccessible folder counts as false instead of
    // throwing, and the fallback below applies.
    if (std::filesystem::is_directory(*runtime, error)) return *runtime;
  }
  return app_data_dir();
}

std::expected<std::filesystem::path, std::string> download_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  // A configured folder is returned without checking that it exists.
  if (auto config = config_home())
    if (auto setting = user_dir_setting(*config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return *setting;
  return *home / "Downloads";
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

std::expected<std::filesystem::path, std::string> download_landing_dir() {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "downloads";
}

// These are candidates only, not checked for existence. Without a home folder just its own entry
// is left out, so the list is never empty.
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
  // The kernel's link names the executable whatever the working directory or the name it was
  // started with.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("executable path unavailable: " + error.message());
  return path;
}

std::expected<std::filesystem::path, std::string> host_program() {
  auto program = current_executable();
  if (!program) return program;
  // The suffix is added to the text, as the path operator would make it a child: /opt/k/app
  // becomes /opt/k/app-host.
  return std::filesystem::path(program->string() + std::string(kHostProgramSuffix));
}

// Undoes the suffix of host_program: /opt/k/app-host becomes /opt/k/app if that is a regular file.
// When it is absent or cannot be examined, the given path comes back, so a host standing alone
// still names a program.
std::filesystem::path launched_program_of(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (!text.ends_with(kHostProgramSuffix)) return program;
  std::filesystem::path launched(text.substr(0, text.size() - kHostProgramSuffix.size()));
  std::error_code error;
  return std::filesystem::is_regular_file(launched, error) ? launched : program;
}

std::expected<std::filesystem::path, std::string> launched_program() {
  auto program = current_executable();
  if (!program) return program;
  return launched_program_of(*program);
}

}  // namespace kestrova::platform
