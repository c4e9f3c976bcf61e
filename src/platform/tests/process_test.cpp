/*
 * Tests launching the system's URL opener and finding descendant processes by name, using real
 * child processes. The Opener fixture writes a shell script that stands in for the opener; a test
 * passes its path to open_url_with_system_opener and then reads the files the script left, or
 * checks the result. The Descendants test builds its own process tree and compares what is found
 * with /proc.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/url_opener.h"

namespace kestrova::platform {
namespace {

// A stand-in for xdg-open that records its arguments, environment and open descriptors.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("kestrova-opener-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    script = folder / "opener";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$#\" \"$1\" > '" << (folder / "args").string() << "'\n"
                             "env > '" << (folder / "env").string() << "'\n"
                             "ls /proc/$$/fd > '" << (folder / "fds").string() << "'\n"
                             "exit ${OPENER_EXIT:-0}\n";
    // The script needs the execute bit to be launched. The temporary stream above closes at the
    // end of its statement, so the file is complete and no longer open for writing.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string read(const std::string& name) {
    std::ifstream in(folder / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path folder;
  std::filesystem::path script;
};

TEST_F(Opener, PassesTheUrlAsOneArgumentWithoutAShell) {
  const std::string url = "https://service.example/desktop-auth/authorize?code=a b;$(touch x)&y='1'";
  ::setenv("KESTROVA_SECRET_TEST_VARIABLE", "hidden", 1);
  // A descriptor left inheritable by someone else in the process must not reach the child.
  const int inheritable = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_TRUE(open_url_with_system_opener(url, std::chrono::seconds(10), script.string()));
  ::close(inheritable);
  ::unsetenv("KESTROVA_SECRET_TEST_VARIABLE");
  // The script wrote its argument count, then the first argument. A shell would have split the URL
  // at the space and semicolon and run touch, leaving the file x looked for below.
  EXPECT_EQ(read("args"), "1\n" + url + "\n");
  EXPECT_EQ(read("env").find("KESTROVA_SECRET_TEST_VARIABLE"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));
  // dup2 leaves close-on-exec off, so 57 would be in the script's listing unless the launch closed
  // it.
  EXPECT_EQ(read("fds").find("57\n"), std::string::npos);
}

TEST_F(Opener, ReportsTheOpenersExitCode) {
  ::setenv("OPENER_EXIT", "3", 1);
  // OPENER_EXIT is not an opener variable, so the child does not see it: exit 0.
  EXPECT_TRUE(open_url_with_system_opener("https://a.example/", std::chrono::seconds(10), script.string()));
  ::unsetenv("OPENER_EXIT");
  // Rewriting the contents keeps the permissions given in SetUp, so the script stays executable.
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  EXPECT_EQ(open_url_with_system_opener("https://a.example/", std::chrono::seconds(10), script.string()).error(),
            "xdg-open failed with exit code 3");
  EXPECT_FALSE(open_url_with_system_opener("https://a.example/", std::chrono::seconds(1), "relative/opener"));
  EXPECT_FALSE(open_url_with_system_opener("https://a.example/", std::chrono::seconds(1), (folder / "missing").string()));
}

TEST_F(Opener, AStillRunningOpenerCountsAsAccepted) {
  std::ofstream(script) << "#!/bin/sh\nsleep 2\nexit 4\n";
  // The wait ends after 100 ms, long before the script exits with 4 at 2 s, so that later failure
  // does not turn the result into an error.
  EXPECT_TRUE(open_url_with_system_opener("https://a.example/", std::chrono::milliseconds(100), script.string()));
}

// The web processes that a page's end leaves behind are found by the name of their executable among
// this process's descendants, children of children included.
TEST(Descendants, AreFoundByTheirExecutablesName) {
  // A program of a name that nothing else here runs under.
  const auto folder = std::filesystem::temp_directory_path() / ("kestrova-descendants-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto sleeper = folder / "kestrova-test-sleeper";
  // copy_file carries the permissions over, so the copy can run. Its name has 21 characters, more
  // than the 15 Linux keeps in a process's comm field, so comparing the full name with that field
  // would not match.
  std::filesystem::copy_file("/bin/sleep", sleeper);
  EXPECT_TRUE(descendants_named(sleeper.filename().string()).empty());
  // The ampersand makes the shell fork the sleeper and stay as its parent in wait, which gives a
  // grandchild to find.
  const auto shell = spawn_process({"/bin/sh", {"-c", "'" + sleeper.string() + "' 600 & wait"}, {}});
  ASSERT_TRUE(shell.has_value());
  std::vector<pid_t> found;
  // The shell may not have started the sleeper yet, so this polls every 50 ms, for about 30 s at
  // most.
  for (int tries = 0; tries < 600 && found.empty(); ++tries) {
    found = descendants_named(sleeper.filename().string());
    if (found.empty()) ::usleep(50'000);
  }
  ASSERT_EQ(found.size(), 1u);
  std::ifstream stat("/proc/" + std::to_string(found[0]) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The name in parentheses may itself hold spaces or parentheses, so parsing starts after the
  // last one: from "12 (name) S 11" it reads state S and parent 11.
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  EXPECT_EQ(parent, *shell) << "a child of the child: " << text;
  EXPECT_TRUE(descendants_named("WebKitWebProcess").empty());
  ::kill(found[0], SIGKILL);
  // A shell's wait without operands returns 0 however its children ended, so the killed sleeper
  // still lets the shell exit with 0.
  EXPECT_EQ(wait_for_exit(*shell, std::chrono::seconds(60)), 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrova::platform
