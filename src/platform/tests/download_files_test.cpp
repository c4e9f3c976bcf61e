// Where the page's downloads go and under which name: the user's download folder, the suggested name
// made one plain file name, and a free name so that no existing file is written over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "platform/download_names.h"
#include "platform/paths.h"

namespace kestrova::platform {
namespace {

// Sets an environment variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DownloadFolder, TheUserSettingElseDownloadsInHome) {
  const auto home = std::filesystem::temp_directory_path() / ("kestrova-downloads-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "config");
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home / "config").string());
  struct Row {
    std::optional<std::string> file;  // user-dirs.dirs; none: no file
    std::filesystem::path expected;
  };
  const Row rows[] = {
      {std::nullopt, home / "Downloads"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home / "Téléchargements"},
      {"  XDG_DOWNLOAD_DIR = \"/srv/shared downloads\"\n", "/srv/shared downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"quoted\\\" name\"\n", home / "a \"quoted\" name"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", home / "second"},
      // Neither "$HOME/…" nor absolute, unquoted, unterminated, or another key: the default.
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/x\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/x\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n# XDG_DOWNLOAD_DIR=\"$HOME/y\"\n", home / "Downloads"},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(home / "config" / "user-dirs.dirs");
    if (row.file) std::ofstream(home / "config" / "user-dirs.dirs") << *row.file;
    EXPECT_EQ(download_dir().value(), row.expected) << row.file.value_or("(no file)");
  }
  std::filesystem::remove_all(home);
}

TEST(DownloadNames, OnlyThePageOwnAddressesAreDownloads) {
  const std::pair<const char*, bool> rows[] = {
      {"blob:kestrova://app/6c2f0a5e-6b1f-4c55-9d0e-3b1c9a3c0f11", true},
      {"data:application/json;base64,e30=", true},
      {"blob:kestrova://app.example/6c2f", false},
      {"blob:https://example.com/6c2f", false},
      {"blob:null/6c2f", false},
      {"kestrova://app/index.html", false},
      {"https://example.com/report.json", false},
      {"file:///etc/passwd", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& [uri, download] : rows) EXPECT_EQ(is_page_download_uri(uri), download) << (uri ? uri : "(none)");
}

TEST(DownloadNames, TheSuggestedNameBecomesOnePlainName) {
  const std::pair<std::string, std::string> rows[] = {
      {"kestrova-diagnostics-2026-03-01.json", "kestrova-diagnostics-2026-03-01.json"},
      {"../../.bashrc", "_.._.bashrc"},
      {"/etc/passwd", "_etc_passwd"},
      {"..\\evil.json", "_evil.json"},
      {".hidden.json", "hidden.json"},
      {" . .. name.json  ", "name.json"},
      {"tab\there\nnew\x7fline.json", "tab_here_new_line.json"},
      {"..", "download"},
      {"", "download"},
      {"报告 2026.json", "报告 2026.json"},
  };
  for (const auto& [suggested, expected] : rows) EXPECT_EQ(safe_download_name(suggested), expected) << suggested;
}

TEST(DownloadNames, ALongNameIsCutAtACharacterAndKeepsItsExtension) {
  std::string stem;
  for (int i = 0; i < 120; ++i) stem += "é";  // two bytes each
  const std::string name = safe_download_name(stem + ".json");
  EXPECT_LE(name.size(), 200u);
  EXPECT_TRUE(name.ends_with("é.json")) << name;
  EXPECT_EQ(name.size(), 199u);  // 97 whole characters and the extension; half a character is never kept
}

TEST(DownloadNames, AFreeNameIsNumberedBeforeTheExtension) {
  const std::filesystem::path folder = "/downloads";
  std::set<std::filesystem::path> taken;
  const auto free = [&](const std::string& name) {
    return free_download_path(folder, name, [&](const std::filesystem::path& path) { return taken.contains(path); });
  };
  EXPECT_EQ(free("report.json"), folder / "report.json");
  taken = {folder / "report.json", folder / "report (1).json"};
  EXPECT_EQ(free("report.json"), folder / "report (2).json");
  taken = {folder / "notes"};
  EXPECT_EQ(free("notes"), folder / "notes (1)");
  taken = {folder / "a.tar.gz"};
  EXPECT_EQ(free("a.tar.gz"), folder / "a.tar (1).gz");
  EXPECT_EQ(free_download_path(folder, "x.json", [](const std::filesystem::path&) { return true; }), std::nullopt);
}

TEST(DownloadNames, ADanglingLinkCountsAsTaken) {
  const auto folder = std::filesystem::temp_directory_path() / ("kestrova-taken-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(folder / "nowhere", folder / "report.json");
  std::ofstream(folder / "report (1).json") << "kept";
  EXPECT_TRUE(path_taken(folder / "report.json"));
  EXPECT_EQ(free_download_path(folder, "report.json", path_taken), folder / "report (2).json");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrova::platform
