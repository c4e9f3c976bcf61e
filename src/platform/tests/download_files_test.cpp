// Where the page's downloads go and how: the user's download folder, the suggested name made one plain
// file name, and the move of a finished download from the landing folder into the download folder,
// which never writes through or over anything found there, and leaves no part of a file it could not
// save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "platform/download_files.h"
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
      {"data:application/json;base64,e30=", false},
      {"data:text/html,<h1>x</h1>", false},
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

TEST(DownloadNames, ATakenNameIsNumberedBeforeTheExtension) {
  const std::tuple<std::string, int, std::string> rows[] = {
      {"report.json", 0, "report.json"},
      {"report.json", 2, "report (2).json"},
      {"notes", 1, "notes (1)"},
      {"a.tar.gz", 1, "a.tar (1).gz"},
      {"download", 10000, "download (10000)"},
  };
  for (const auto& [name, number, expected] : rows) EXPECT_EQ(numbered_download_name(name, number), expected) << name;
}

// A landing folder and a download folder in a fresh temporary folder, removed at the end.
class DownloadMove : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kestrova-move-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    landing_ = root_ / "landing";
    folder_ = root_ / "Downloads";
    std::filesystem::create_directories(landing_);
    std::filesystem::create_directories(folder_);
    landing_fd_ = ::open(landing_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(landing_fd_, 0);
    ASSERT_GE(folder_fd_, 0);
  }
  void TearDown() override {
    ::close(landing_fd_);
    ::close(folder_fd_);
    std::filesystem::remove_all(root_);
  }
  // A finished download in the landing folder; its size.
  std::uint64_t land(const std::string& name, const std::string& bytes) {
    std::ofstream(landing_ / name, std::ios::binary) << bytes;
    return bytes.size();
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::set<std::string> names(const std::filesystem::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) found.insert(entry.path().filename().string());
    return found;
  }
  std::expected<std::filesystem::path, SaveFailure> move(const std::string& landed, std::uint64_t size, const std::string& name,
                                                         const DownloadFileCalls& calls = system_download_calls()) {
    return move_into_download_folder(landing_fd_, landing_, landed, size, folder_fd_, folder_, name, calls);
  }

  std::filesystem::path root_, landing_, folder_;
  int landing_fd_ = -1, folder_fd_ = -1;
};

// Calls that fail on purpose: a rename across file systems, a write that stops once the disk is full,
// a flush that fails.
struct FailingCalls {
  static inline int rename_error = 0;             // errno of every rename; 0: the system's rename
  static inline std::int64_t space = -1;          // bytes the disk still takes; -1: no limit
  static inline int fsync_error = 0;              // errno of the failing flush of a file
  static inline int failing_fsync = 0;            // which flush of a file fails (1: the first); 0: none
  static inline int fsyncs = 0;
  static void reset() { rename_error = 0, space = -1, fsync_error = 0, failing_fsync = 0, fsyncs = 0; }
  static DownloadFileCalls calls() {
    return {[](int from_folder, const char* from, int to_folder, const char* to) {
              if (rename_error == 0) return system_download_calls().rename_no_replace(from_folder, from, to_folder, to);
              errno = rename_error;
              return -1;
            },
            [](int fd, const void* bytes, std::size_t count) -> ssize_t {
              if (space < 0) return ::write(fd, bytes, count);
              if (space == 0) {
                errno = ENOSPC;
                return -1;
              }
              const auto taken = static_cast<std::size_t>(std::min<std::int64_t>(space, static_cast<std::int64_t>(count)));
              const ssize_t written = ::write(fd, bytes, taken);  // a short write, as a filling disk makes
              if (written > 0) space -= written;
              return written;
            },
            [](int fd) {
              struct stat info {};
              if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ++fsyncs == failing_fsync) {
                errno = fsync_error;
                return -1;
              }
              return ::fsync(fd);
            }};
  }
};

TEST_F(DownloadMove, NothingInTheFolderIsFollowedOrReplacedEitherByRenameOrByCopy) {
  // What stands at the name and its first numbered forms: a file, a link to a file outside, a dangling
  // link, a folder. The report goes to the first free name, and all of these stay as they were.
  const auto outside = root_ / "outside.txt";
  std::ofstream(outside) << "the user's own file";
  for (const bool across_file_systems : {false, true}) {
    SCOPED_TRACE(across_file_systems ? "copied" : "renamed");
    FailingCalls::reset();
    if (across_file_systems) FailingCalls::rename_error = EXDEV;
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    ::close(folder_fd_);
    folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::ofstream(folder_ / "report.json") << "earlier";
    std::filesystem::create_symlink(outside, folder_ / "report (1).json");
    std::filesystem::create_symlink(root_ / "nowhere", folder_ / "report (2).json");
    std::filesystem::create_directory(folder_ / "report (3).json");
    const auto size = land("download-1", "{\"events\":[]}");
    auto saved = move("download-1", size, "report.json", FailingCalls::calls());
    ASSERT_TRUE(saved.has_value()) << saved.error().detail;
    EXPECT_EQ(*saved, folder_ / "report (4).json");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(*saved)));
    EXPECT_EQ(read(*saved), "{\"events\":[]}");
    EXPECT_EQ(read(folder_ / "report.json"), "earlier");
    EXPECT_EQ(read(outside), "the user's own file");
    EXPECT_EQ(std::filesystem::read_symlink(folder_ / "report (1).json"), outside);
    EXPECT_FALSE(std::filesystem::exists(root_ / "nowhere"));
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "report (3).json"));
    EXPECT_TRUE(std::filesystem::is_empty(landing_)) << "the landed file is gone";
  }
}

TEST_F(DownloadMove, AFailedSaveSaysWhyAndLeavesNoPartOfTheFile) {
  std::ofstream(folder_ / "report.json") << "earlier";
  struct Row {
    const char* what;
    int rename_error;
    std::int64_t space;
    int failing_fsync;  // the landed file's flush is the first, the copy's the second
    std::int64_t landed_short_by;  // the landed file is this much shorter than the download
    SaveProblem problem;
    bool names_landing;  // the failure is about the landing folder rather than the download folder
  };
  const Row rows[] = {
      {"the disk fills while copying", EXDEV, 70'000, 0, 0, SaveProblem::NoSpace, false},
      {"the disk is full from the start", EXDEV, 0, 0, 0, SaveProblem::NoSpace, false},
      {"no rename that never replaces; disk full", EINVAL, 10, 0, 0, SaveProblem::NoSpace, false},
      {"the copy cannot be flushed", EXDEV, -1, 2, 0, SaveProblem::Failed, false},
      {"the landed file cannot be flushed", 0, -1, 1, 0, SaveProblem::Failed, true},
      {"the engine's file was cut short", 0, -1, 0, 5, SaveProblem::NoSpace, true},
  };
  std::string bytes(200'000, 'x');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FailingCalls::reset();
    FailingCalls::rename_error = row.rename_error;
    FailingCalls::space = row.space;
    FailingCalls::fsync_error = EIO;
    FailingCalls::failing_fsync = row.failing_fsync;
    const auto size = land("download-7", bytes) + static_cast<std::uint64_t>(row.landed_short_by);
    auto saved = move("download-7", size, "report.json", FailingCalls::calls());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().problem, row.problem) << saved.error().detail;
    EXPECT_EQ(saved.error().folder, row.names_landing ? landing_ : folder_);
    EXPECT_EQ(names(folder_), std::set<std::string>{"report.json"}) << "no partial file";
    EXPECT_EQ(read(folder_ / "report.json"), "earlier");
    EXPECT_TRUE(std::filesystem::is_empty(landing_)) << "the landed file is gone";
  }
  FailingCalls::reset();
}

TEST_F(DownloadMove, EveryNameTakenIsRefusedAsSuch) {
  FailingCalls::reset();
  FailingCalls::rename_error = EEXIST;
  const auto size = land("download-2", "{}");
  auto saved = move("download-2", size, "report.json", FailingCalls::calls());
  FailingCalls::reset();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().problem, SaveProblem::NoFreeName);
  EXPECT_TRUE(std::filesystem::is_empty(landing_));
}

// The invariant under a process that keeps planting and removing links at the names the moves are
// about to take: no move ever writes through a link, every saved file is a regular file of its own.
TEST_F(DownloadMove, LinksPlantedMeanwhileAreNeverFollowed) {
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  const auto outside = root_ / "outside.txt";
  std::ofstream(outside) << "the user's own file";
  std::atomic<bool> stop{false};
  std::jthread planter([&] {
    std::mt19937 planter_random(seed + 1);
    while (!stop.load()) {
      const auto path = folder_ / numbered_download_name("report.json", static_cast<int>(planter_random() % 6));
      std::error_code error;
      std::filesystem::create_symlink(outside, path, error);
      if (!error) std::filesystem::remove(path, error);
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }  // before the planter is joined, also when an assertion ends the test early
  } stopping{stop};
  for (int number = 0; number < 300; ++number) {
    FailingCalls::reset();
    if (random() % 2 == 0) FailingCalls::rename_error = EXDEV;
    const auto content = "report " + std::to_string(number);
    const auto size = land("download-" + std::to_string(number), content);
    auto path = move("download-" + std::to_string(number), size, "report.json", FailingCalls::calls());
    ASSERT_TRUE(path.has_value()) << path.error().detail;
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(*path))) << *path;
    ASSERT_EQ(read(*path), content);
    std::filesystem::remove(*path);  // so that the planter keeps aiming at the names the next move takes
  }
  FailingCalls::reset();
  EXPECT_EQ(read(outside), "the user's own file");
}

TEST_F(DownloadMove, TheDownloadFolderIsOpenedOnceAndOnlyAsTheUsersOwn) {
  // A missing folder is made, with its parents.
  auto made = open_download_folder(root_ / "new" / "Reports");
  ASSERT_TRUE(made.has_value()) << made.error().detail;
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "new" / "Reports"));
  // Not a folder, and a folder that cannot be made (its parent is a file).
  std::ofstream(root_ / "a file") << "x";
  EXPECT_EQ(open_download_folder(root_ / "a file").error().problem, SaveProblem::NotAFolder);
  EXPECT_EQ(open_download_folder(root_ / "a file" / "Reports").error().problem, SaveProblem::FolderCannotBeMade);
  // A link that is the user's own set-up (in a folder only the user may write in) is followed; the
  // same link in a folder that anyone may write in is refused.
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::permissions(root_ / "home", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(folder_, root_ / "home" / "Downloads");
  EXPECT_TRUE(open_download_folder(root_ / "home" / "Downloads").has_value());
  std::filesystem::create_directories(root_ / "shared");
  std::filesystem::permissions(root_ / "shared", std::filesystem::perms::all);
  std::filesystem::create_directory_symlink(folder_, root_ / "shared" / "Downloads");
  EXPECT_EQ(open_download_folder(root_ / "shared" / "Downloads").error().problem, SaveProblem::NotAFolder);

  // Once open, the folder is the one saved into, even when its path is swapped for a link meanwhile.
  auto opened = open_download_folder(root_ / "swapped");
  ASSERT_TRUE(opened.has_value());
  std::filesystem::rename(root_ / "swapped", root_ / "moved away");
  std::filesystem::create_directory_symlink(landing_, root_ / "swapped");
  const auto size = land("download-3", "{}");
  auto saved = move_into_download_folder(landing_fd_, landing_, "download-3", size, opened->fd(), root_ / "swapped", "report.json");
  ASSERT_TRUE(saved.has_value()) << saved.error().detail;
  EXPECT_EQ(read(root_ / "moved away" / "report.json"), "{}");
  EXPECT_TRUE(std::filesystem::is_empty(landing_));
}

TEST(DownloadProblems, SystemErrorsAreToldAsTheUserCanAct) {
  const std::tuple<int, SaveProblem, std::string_view> rows[] = {
      {EACCES, SaveProblem::NoPermission, "no_permission"}, {EPERM, SaveProblem::NoPermission, "no_permission"},
      {EROFS, SaveProblem::ReadOnly, "read_only"},          {ENOSPC, SaveProblem::NoSpace, "no_space"},
      {EDQUOT, SaveProblem::NoSpace, "no_space"},           {EFBIG, SaveProblem::NoSpace, "no_space"},
      {ENOTDIR, SaveProblem::NotAFolder, "not_a_folder"},   {EIO, SaveProblem::Failed, "failed"},
  };
  for (const auto& [error_number, problem, code] : rows) {
    EXPECT_EQ(save_problem_of(error_number), problem) << error_number;
    EXPECT_EQ(save_problem_code(save_problem_of(error_number)), code) << error_number;
  }
  EXPECT_EQ(save_problem_code(SaveProblem::FolderUnknown), "folder_unknown");
  EXPECT_EQ(save_problem_code(SaveProblem::FolderCannotBeMade), "folder_cannot_be_made");
  EXPECT_EQ(save_problem_code(SaveProblem::NoFreeName), "no_free_name");
}

TEST(DownloadProblems, AFailureOfTheEngineIsToldByWhatTheLandingFolderTakes) {
  const auto landing = std::filesystem::temp_directory_path() / ("kestrova-landing-" + std::to_string(::getpid()));
  std::filesystem::create_directories(landing);
  const int fd = ::open(landing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A download larger than any disk does not fit; a small one does, so the engine's words stand.
  auto too_large = landing_failure(fd, landing, std::uint64_t{1} << 62, "Load request cancelled");
  EXPECT_EQ(too_large.problem, SaveProblem::NoSpace) << too_large.detail;
  EXPECT_EQ(too_large.folder, landing);
  auto fits = landing_failure(fd, landing, 1000, "Load request cancelled");
  EXPECT_EQ(fits.problem, SaveProblem::Failed);
  EXPECT_EQ(fits.detail, "Load request cancelled");
  EXPECT_TRUE(std::filesystem::is_empty(landing)) << "the probe is gone";
  ::close(fd);
  std::filesystem::remove_all(landing);
}

}  // namespace
}  // namespace kestrova::platform
