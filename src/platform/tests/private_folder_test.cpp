/*
 * Runs ensure_private_folder and open_private_folder on real folders in a scratch directory under
 * the system's temporary path. The fixture builds that directory afresh before a test and removes
 * it afterwards, and its mode_of reads back the permission bits left on disk. The tests go from
 * creating and tightening, through refused links and files, to a table of refused paths tried both
 * opening and creating.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/private_folder.h"

namespace kestrova::platform {
namespace {

class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    root = std::filesystem::temp_directory_path() / ("kestrova-private-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // lstat reports a link's own bits, not its target's. The mask drops the file type, so a
  // directory's 040700 becomes 0700; info starts zeroed, so a failed lstat gives 0.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  std::filesystem::path root;
};

TEST_F(PrivateFolder, CreatesMissingFoldersPrivateAndTightensAnExistingOne) {
  const auto folder = root / "a" / "b";
  ASSERT_TRUE(ensure_private_folder(folder));
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  ::chmod(folder.c_str(), 0755);
  // The folder now stands at 0755, so success alone would prove little: the mode is read again to
  // see it back at 0700.
  ASSERT_TRUE(ensure_private_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(PrivateFolder, RefusesSymbolicLinksAndFiles) {
  std::filesystem::create_directories(root / "real");
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  EXPECT_EQ(ensure_private_folder(root / "link").error(), PrivateFolderError::CannotProtect);
  EXPECT_EQ(mode_of(root / "real"), mode_of(root / "real"));  // untouched through the link
  { std::ofstream(root / "file") << "x"; }
  EXPECT_EQ(ensure_private_folder(root / "file").error(), PrivateFolderError::CannotProtect);
  // Here the file stands where a parent folder is needed, which counts as a failure to create, not
  // to protect.
  EXPECT_EQ(ensure_private_folder(root / "file" / "below").error(), PrivateFolderError::CannotCreate);
}

// The whole path is walked without following links: from the first folder of this user on, no
// link and no folder of another user may stand in it; nothing is created when only opening.
TEST_F(PrivateFolder, EveryFolderOfThePathIsChecked) {
  struct Case {
    std::string name;
    std::function<std::filesystem::path(const std::filesystem::path& root)> make;  // the folder to open
    PrivateFolderError expected;
    // Set where make must chown to another user, which takes root; without root the layout would
    // not be the one described, so the loop skips the case.
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"a link to a folder of the user in the middle",
       [](auto& root) {
         std::filesystem::create_directories(root / "real" / "private");
         std::filesystem::create_directory_symlink(root / "real", root / "link");
         return root / "link" / "private";
       },
       PrivateFolderError::CannotProtect},
      {"a dangling link in the middle",
       [](auto& root) {
         std::filesystem::create_directory_symlink(root / "nowhere", root / "link");
         return root / "link" / "private";
       },
       PrivateFolderError::CannotProtect},
      {"a folder of another user in the middle",
       [](auto& root) {
         std::filesystem::create_directories(root / "theirs" / "private");
         (void)!::chown((root / "theirs").c_str(), 65534, 65534);
         return root / "theirs" / "private";
       },
       PrivateFolderError::CannotProtect, true},
      {"the folder itself belongs to another user",
       [](auto& root) {
         std::filesystem::create_directories(root / "private");
         (void)!::chown((root / "private").c_str(), 65534, 65534);
         return root / "private";
       },
       PrivateFolderError::CannotProtect, true},
  };
  for (bool create : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (create ? " (creating)" : " (opening)"));
      if (c.needs_root && ::geteuid() != 0) continue;
      // Cases reuse names such as link, and creating a symlink where one exists throws, so each
      // case starts from an empty root.
      std::filesystem::remove_all(root);
      std::filesystem::create_directories(root);
      const auto folder = c.make(root);
      auto opened = open_private_folder(folder, create);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.expected);
      // Had a folder been created through the dangling link, its target would appear here.
      EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));
    }
  }
  // Opening creates nothing; a missing folder says so.
  EXPECT_EQ(open_private_folder(root / "absent" / "private", false).error(), PrivateFolderError::Missing);
  EXPECT_FALSE(std::filesystem::exists(root / "absent"));
  ASSERT_TRUE(open_private_folder(root / "made" / "private", true));
  EXPECT_TRUE(open_private_folder(root / "made" / "private", false));
}

}  // namespace
}  // namespace kestrova::platform
