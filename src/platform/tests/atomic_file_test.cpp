/*
 * Exercises atomic replacement and bounded reading of files on a real file system. The fixture
 * gives each test an empty folder and deletes it afterwards. The tests look at what is left in
 * that folder as well as at results: the old content after a failed write, and which temporary
 * files survive a save.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/atomic_file.h"

namespace kestrova::platform {
namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the removal below
    // clears what an earlier run with the same id left.
    folder = std::filesystem::temp_directory_path() / ("kestrova-atomic-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(AtomicFile, ReplacesContentWithRequestedModeAndLeavesNoTemporary) {
  const auto target = folder / "state.json";
  // The unnamed stream closes at the end of the statement, so the old content is on file before
  // the replacement starts.
  std::ofstream(target) << "old";
  ASSERT_TRUE(write_file_atomically(target, "new content", 0600));
  EXPECT_EQ(read_file(target, 100).value(), "new content");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int entries = 0;
  // The iterator also returns names that start with a dot, so a leftover hidden temporary file
  // would raise the count to 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFile, AFailedWriteKeepsTheOldFile) {
  const auto target = folder / "missing-folder" / "state.json";
  EXPECT_FALSE(write_file_atomically(target, "x"));
  const auto kept = folder / "kept.json";
  std::ofstream(kept) << "old";
  ::chmod(folder.c_str(), 0500);  // no new files in the folder
  // Root may write despite mode 0500, so the refusal can only be checked for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(write_file_atomically(kept, "new"));
    EXPECT_EQ(read_file(kept, 100).value(), "old");
  }
  ::chmod(folder.c_str(), 0700);
}

TEST_F(AtomicFile, ReadRefusesLargeFilesLinksAndFolders) {
  const auto target = folder / "big";
  std::ofstream(target) << std::string(101, 'x');
  EXPECT_EQ(read_file(target, 100).error(), "too_large");
  EXPECT_EQ(read_file(target, 101).value().size(), 101u);
  EXPECT_EQ(read_file(folder / "absent", 100).error(), "not_found");
  std::filesystem::create_symlink(target, folder / "link");
  // The link's target has 101 bytes, well below the limit of 1000, so size cannot be the reason
  // for the refusal.
  EXPECT_FALSE(read_file(folder / "link", 1000));
  EXPECT_FALSE(read_file(folder, 1000));
}

// A save that was killed leaves its temporary file; the next save of the same file removes it,
// but never the temporary file of a save still running, nor another file's.
TEST_F(AtomicFile, TheNextSaveRemovesTheTemporaryFileOfAKilledOne) {
  const auto target = folder / "a.json";
  const auto killed = folder / ".a.json.tmp-Kx81Zq";
  const auto running = folder / ".a.json.tmp-R00001";
  const auto other = folder / ".b.json.tmp-Kx81Zq";
  // The ending here has seven characters, while those of the files above have six, so this name
  // must not count as a temporary file.
  const auto not_ours = folder / ".a.json.tmp-toolong";
  for (const auto& path : {killed, running, other, not_ours}) std::ofstream(path) << "partial";
  // A flock lock belongs to the opened file, not to the process, so this descriptor blocks the
  // save below even within one process. It stays open until the checks are done, because closing
  // it would release the lock.
  const int held = ::open(running.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as the save that runs holds it
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(not_ours));
  EXPECT_EQ(read_file(target, 100).value(), "new");
  ::close(held);
}

}  // namespace
}  // namespace kestrova::platform
