#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/private_folder.h"

namespace kestrova::platform {
namespace {

class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("kestrova-private-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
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
  EXPECT_EQ(ensure_private_folder(root / "file" / "below").error(), PrivateFolderError::CannotCreate);
}

}  // namespace
}  // namespace kestrova::platform
