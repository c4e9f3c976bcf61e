/*
 * Runs MessageRecorder against a real directory tree and checks the names it picks, the bytes it
 * writes, the permission bits and the cases where a run directory is taken or cannot be made. The
 * fixture supplies a root path that does not exist until the test or the recorder makes it, and
 * deletes the tree afterwards. Tests that create two recorders pass both the same clock value, so
 * that only the run number can tell the runs apart.
 */
#include "tws/connection/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrova::tws {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

mode_t mode_of(const fs::path& path) {
  // If stat fails, the zeroed struct makes the result 0, which matches neither 0700 nor 0600.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, so directories and regular files compare with plain
  // permission values.
  return st.st_mode & 0777;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at once; the test name separates tests within
    // one program.
    root_ = fs::temp_directory_path() / ("kestrova-rec-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a crashed run may have left a tree under this name.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(RecorderNames, RunDirectoryAndFileNames) {
  const auto t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 2} + std::chrono::hours{9} + std::chrono::minutes{5};
  EXPECT_EQ(recording_run_name(t, 0), "2025-03-02-09-05-0");
  EXPECT_EQ(MessageRecorder::file_name(0, true), "0000-request.msg");
  // Four digits are a minimum width: 0 is padded to 0000, while 10000 keeps its five digits.
  EXPECT_EQ(MessageRecorder::file_name(10000, false), "10000-response.msg");
}

TEST_F(RecorderTest, WritesPrivateFilesInANewRunDirectory) {
  const auto now = std::chrono::system_clock::now();
  auto recorder = MessageRecorder::create((root_ / "a" / "b").string(), now);
  ASSERT_TRUE(recorder);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(recorder->directory()), 0700u);

  const std::vector<std::uint8_t> request = {0, 0, 0, 0xD1, 0x08, 0x01};
  recorder->record_request(request);
  recorder->record_response({"4", "2", "502", "text"});
  recorder->record_response({"3"});

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(recorder->directory())) files.push_back(entry.path());
  // Directory iteration has no defined order; the zero-padded number at the front of the names
  // makes sorting restore the order of recording.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].filename().string().ends_with("-request.msg"));
  // The explicit length is needed because the data starts with a null byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(read_file(files[0]), std::string("\0\0\0\xD1\x08\x01", 6));
  EXPECT_EQ(read_file(files[1]), "4|2|502|text|");
  EXPECT_EQ(read_file(files[2]), "3|");
  for (const auto& file : files) EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(RecorderTest, TwoConnectionsInOneMinuteRecordApart) {
  const auto now = std::chrono::system_clock::now();
  auto first = MessageRecorder::create(root_.string(), now);
  ASSERT_TRUE(first);
  first->record_response({"9"});
  auto second = MessageRecorder::create(root_.string(), now);
  ASSERT_TRUE(second);
  EXPECT_NE(first->directory(), second->directory());
  // The earlier run keeps its one file, untouched.
  EXPECT_EQ(std::distance(fs::directory_iterator(first->directory()), fs::directory_iterator{}), 1);
}

TEST_F(RecorderTest, ATakenNameIsSkippedNotWrittenInto) {
  const auto now = std::chrono::system_clock::now();
  auto probe = MessageRecorder::create(root_.string(), now);
  ASSERT_TRUE(probe);
  // The next run number is taken by a directory that an earlier process left behind.
  const auto name = fs::path(probe->directory()).filename().string();
  // The date and time contain dashes too, so only the last one marks the run number:
  // 2025-03-02-09-05-0 yields 0, and next is 1.
  const auto dash = name.rfind('-');
  const auto next = std::stoull(name.substr(dash + 1)) + 1;
  const auto taken = root_ / recording_run_name(now, next);
  fs::create_directories(taken);
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // second create.
  std::ofstream(taken / "0000-request.msg") << "earlier";
  auto recorder = MessageRecorder::create(root_.string(), now);
  ASSERT_TRUE(recorder);
  EXPECT_NE(recorder->directory(), taken.string());
  EXPECT_EQ(read_file(taken / "0000-request.msg"), "earlier");
}

TEST_F(RecorderTest, UnwritableRootTurnsRecordingOff) {
  fs::create_directories(root_);
  // A regular file in the middle of the path stops directory creation even for a superuser, whom
  // permission bits would not stop.
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(MessageRecorder::create((root_ / "file" / "sub").string(), std::chrono::system_clock::now()));
}

}  // namespace
}  // namespace kestrova::tws
