/*
 * Checks how gateway installs are searched for, how a hand-picked path is validated, and which
 * root folders the platform offers. The fixture builds real folder trees below a temporary root
 * and runs the search on them, so results depend on names, depth, file mode and links rather than
 * on file contents. Search and validation differ on purpose-built cases: a name may be accepted
 * when picked and still not be reported by the search.
 */
#include "managed_gateway/detection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps counting across the tests of one process, while the process id separates concurrent
    // runs, so no two fixtures share a folder.
    static int counter = 0;
    root = fs::temp_directory_path() / ("kestrova-detect-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // A file below the root; executable unless told otherwise.
  fs::path file(const fs::path& relative, bool executable = true) {
    const auto path = root / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement. Files it creates carry no execute
    // permission, so the mode has to be set afterwards.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }
  std::vector<std::string> found() {
    std::vector<std::string> results;
    find_gateway_installs(root, 0, results);
    // Folder listings have no guaranteed order, so results are sorted here and expectations must
    // be sorted too.
    std::sort(results.begin(), results.end());
    return results;
  }
  fs::path root;
};

TEST_F(Detection, InstallTreesThatAreFound) {
  const auto version = file("1030/ibgateway.exe");
  // Mixed case in the file name and a version with a dot are fine here because the folder carries
  // the gateway's name; a bare "10.30" folder is not entered.
  const auto named = file("IB Gateway 10.30/IBGateway.EXE");
  const auto linux_launcher = file("ibgateway/1037/ibgateway");
  // Three folders below the root is the deepest level still searched.
  const auto three_deep = file("ibgateway-stable/10/20/ibgateway.exe");
  std::vector<std::string> expected = {version.string(), named.string(), linux_launcher.string(), three_deep.string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found(), expected);
}

// All these trees sit under one root and a single search must come back empty, so finding any one
// of them fails the test.
TEST_F(Detection, InstallTreesThatAreNot) {
  file("ibgateway-stable/10/20/30/ibgateway.exe");  // four folders below the root
  file("stable/ibgateway.exe");                      // a folder that is not entered
  file("10.30/ibgateway.exe");                       // not digits only
  file("1030/ibgateway", /*executable=*/false);      // a launcher that cannot be run
  file("1030/javaapplicationstub");                  // accepted when picked, never reported
  fs::create_directories(root / "ibgateway.exe" / "1030");
  file("ibgateway.exe/1030/ibgateway.exe");          // a folder named ibgateway.exe is not entered
  file("IB Gateway.app/Contents/ibgateway.exe");     // another system's bundle
  EXPECT_EQ(found(), std::vector<std::string>{});
}

TEST_F(Detection, AtMost500EntriesPerFolderAreLookedAt) {
  // Whatever order the folder lists its entries in, no more than 500 of 700 are examined.
  for (int i = 0; i < 700; ++i) file(std::to_string(100000 + i) + "/ibgateway.exe");
  // The folder names 100000 to 100699 are digits only and hold one launcher each, so the number of
  // results equals the number of entries examined.
  EXPECT_EQ(found().size(), 500u);
}

TEST_F(Detection, RootsSortedDescendingWithoutRepeats) {
  file("a/1/ibgateway.exe");
  file("a/2/ibgateway.exe");
  file("a/2/ibgateway/ibgateway");
  const auto a = root / "a";
  // The root given twice must not double the results, and a missing root adds nothing instead of
  // failing. The list isn't sorted by the test, so the descending order itself is checked:
  // "2/ibgateway/" precedes "2/ibgateway.exe" because '/' sorts above '.'.
  const auto results = detect_gateway_installs_in({a, a, root / "missing"});
  EXPECT_EQ(results, (std::vector<std::string>{(a / "2/ibgateway/ibgateway").string(), (a / "2/ibgateway.exe").string(),
                                               (a / "1/ibgateway.exe").string()}));
  // The same executable reached under two texts is reported twice.
  fs::create_directory_symlink(a, root / "alias");
  // Three installs under two spellings make six, since repeats are recognised by path text and not
  // by the file behind it.
  EXPECT_EQ(detect_gateway_installs_in({a, root / "alias"}).size(), 6u);
  EXPECT_EQ(detect_gateway_installs_in({root / "missing"}), std::vector<std::string>{});
}

TEST_F(Detection, PathCheck) {
  const auto exe = file("1030/ibgateway");
  // Accepted here in mixed case, although the search does not report such a launcher.
  const auto stub = file("app/JavaApplicationStub");
  const auto java = file("jre/bin/java");
  fs::create_symlink(exe, root / "link-to-gateway");
  // Points at the same executable as the link above, but bears an accepted name, so it passes and
  // yields the target's canonical path.
  fs::create_symlink(exe, root / "ibgateway");
  struct Row {
    std::string path;
    std::string expected;  // the canonical path or the error word
  };
  const std::vector<Row> rows = {
      {"ibgateway.exe", "gateway_path_must_be_absolute"},
      {"", "gateway_path_must_be_absolute"},
      {(root / "missing/ibgateway").string(), "gateway_not_installed"},
      {(root / "1030").string(), "gateway_not_installed"},
      {java.string(), "select_ib_gateway_application"},
      {(root / "link-to-gateway").string(), "select_ib_gateway_application"},  // the name picked counts
      {exe.string(), fs::canonical(exe).string()},
      {stub.string(), fs::canonical(stub).string()},
      {(root / "ibgateway").string(), fs::canonical(exe).string()},  // links resolved
      {(root / "1030/../1030/ibgateway").string(), fs::canonical(exe).string()},
  };
  for (const auto& row : rows) {
    auto checked = validate_gateway_path(row.path);
    // Success and failure both come down to one string, so a single column can hold either
    // outcome. Expected paths go through fs::canonical because the temporary folder may itself be
    // reached through a link.
    EXPECT_EQ(checked ? *checked : checked.error(), row.expected) << row.path;
  }
}

TEST(InstallRoots, HomeFirstThenSystemFoldersThenTheEnvironment) {
  ::setenv("HOME", "/home/trader", 1);
  ::setenv("LOCALAPPDATA", "/mnt/c/Users/trader/AppData/Local", 1);
  ::unsetenv("USERPROFILE");
  ::setenv("ProgramFiles", "relative/not/used", 1);
  // The order is part of the expectation. The unset USERPROFILE and the relative ProgramFiles add
  // no root, while the absolute LOCALAPPDATA adds one at the end.
  const std::vector<fs::path> expected = {"/home/trader/Jts/ibgateway", "/opt/Jts/ibgateway", "/opt/ibgateway",
                                          "/usr/local/Jts/ibgateway",   "/usr/local/ibgateway",
                                          "/mnt/c/Users/trader/AppData/Local/Jts/ibgateway"};
  EXPECT_EQ(platform::gateway_install_roots(), expected);
}

}  // namespace
}  // namespace kestrova::managed_gateway
