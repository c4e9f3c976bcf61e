/*
 * Exercises the private file store, and the page commands that keep their data in files, against a
 * real temporary folder. The store tests write through the store or plant files and links behind
 * its back, then compare what it returns with the raw bytes, modes and log lines. The command
 * tests send JSON through the command dispatcher with inline workers, so the answer is there when
 * the call returns. Each fixture test starts from its own TestServices, whose app-data folder does
 * not exist until something creates it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/commands.h"
#include "app/stores/audit_snapshot_file.h"
#include "app/stores/desktop_session.h"
#include "app/stores/private_store.h"
#include "app/tests/fakes.h"
#include "app/tests/test_services.h"
#include "base/tests/log_lines.h"
#include "platform/atomic_file.h"
#include "platform/private_folder.h"

namespace kestrova::app {
namespace {

using base::LogLines;
using Json = nlohmann::json;

// Reads the raw bytes, bypassing the store and its protection; a file that cannot be opened gives
// an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the entry itself, so a link is not mistaken for its target. The mask keeps the
// permission bits and drops the file type; a missing path gives 0 because the struct starts
// zeroed.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(PrivateFileNames, OnlyPlainNamesInsideTheFolder) {
  const std::filesystem::path folder = "/tmp/f";
  // A leading dot is refused, so ".." fails while "a..b" below passes. 65 characters are one too
  // many.
  for (std::string name : std::vector<std::string>{"", std::string(65, 'a'), ".hidden", "..", "a b", "a/b", "a\\b", "é"})
    EXPECT_EQ(validate_private_file_name(folder, name).error(), "invalid_credential_filename") << name;
  // The length limit is inclusive: 64 characters are still accepted.
  for (std::string name : std::vector<std::string>{"ibkr-paper.json", "desktop-session.json", "a..b", std::string(64, 'z'), "A_1-x"})
    EXPECT_EQ(validate_private_file_name(folder, name).value(), folder / name) << name;
}

// GoogleTest builds a new fixture for each test, so neither files nor the in-memory key carry
// over.
class PrivateStore : public ::testing::Test {
 protected:
  testing::TestServices t;
  PrivateFileStore& store = t.store;
  // Only names the path; the folder appears with the first write or when a test creates it.
  std::filesystem::path folder() const { return t.app_data / "local-credentials"; }
};

TEST_F(PrivateStore, WritesProtectedPrivateFilesAndReadsThemBack) {
  const std::string text = R"({"username":"trader","password":"hunter2"})";
  ASSERT_TRUE(store.write_private_file(folder(), "ibkr-paper.json", text));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / "ibkr-paper.json"), 0600u);
  const std::string on_disk = slurp(folder() / "ibkr-paper.json");
  EXPECT_TRUE(platform::DataProtection::looks_protected(on_disk));
  EXPECT_EQ(on_disk.find("hunter2"), std::string::npos);
  // A read has three outcomes: an error, nullopt for an absent file, or the text. Comparing with a
  // filled optional makes nullopt fail here too.
  EXPECT_EQ(store.read_private_file(folder(), "ibkr-paper.json").value(), std::optional<std::string>(text));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
}

TEST_F(PrivateStore, AbsentNamesReadAsNoneAndRemoveQuietly) {
  EXPECT_EQ(store.read_private_file(folder(), "missing.json").value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder()));  // reading creates nothing
  // Removing what is not there succeeds even while the folder itself is missing, so a caller can
  // clear without checking first.
  EXPECT_TRUE(store.remove_private_file(folder(), "missing.json"));
  ASSERT_TRUE(store.write_private_file(folder(), "x.json", "{}"));
  EXPECT_TRUE(store.remove_private_file(folder(), "x.json"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "x.json"));
  // A bad name is an error for all three operations and is not treated as an absent file.
  EXPECT_EQ(store.read_private_file(folder(), "../x").error(), "invalid_credential_filename");
  EXPECT_EQ(store.write_private_file(folder(), ".x", "{}").error(), "invalid_credential_filename");
  EXPECT_EQ(store.remove_private_file(folder(), "a b").error(), "invalid_credential_filename");
}

TEST_F(PrivateStore, CapAppliesToTheStoredBytes) {
  std::filesystem::create_directories(folder());
  // Plain files of an earlier build at the cap and one byte over it.
  const std::string at_cap(kPrivateFileCap, 'a');
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before the
  // read.
  std::ofstream(folder() / "cap.json", std::ios::binary) << at_cap;
  // This read must succeed although the same text in protected form would be 33 bytes over the
  // cap.
  EXPECT_EQ(store.read_private_file(folder(), "cap.json").value()->size(), kPrivateFileCap);
  std::ofstream(folder() / "over.json", std::ios::binary) << at_cap << "b";
  EXPECT_EQ(store.read_private_file(folder(), "over.json").error(), "credential_too_large");
  // Protection adds 33 bytes: a text that fits plain is too large protected.
  EXPECT_EQ(store.write_private_file(folder(), "w.json", std::string(kPrivateFileCap - 32, 'x')).error(), "credential_too_large");
  // cap - 33 + 33 is exactly the cap and fits; the cap - 32 above came to one byte more.
  EXPECT_TRUE(store.write_private_file(folder(), "w.json", std::string(kPrivateFileCap - 33, 'x')));
  EXPECT_EQ(std::filesystem::file_size(folder() / "w.json"), kPrivateFileCap);
  // Whatever a write accepts must be readable again, so both directions need the same inclusive
  // limit.
  EXPECT_TRUE(store.read_private_file(folder(), "w.json"));
}

TEST_F(PrivateStore, LegacyPlainFileIsReadAndAtOnceStoredProtected) {
  std::filesystem::create_directories(folder());
  const std::string text = R"({"accessToken":"legacy-token","user":{"id":"u"}})";
  std::ofstream(folder() / "desktop-session.json") << text;
  // This read also rewrites the file, so reading can change what is on disk.
  EXPECT_EQ(store.read_private_file(folder(), "desktop-session.json").value(), std::optional<std::string>(text));
  const std::string on_disk = slurp(folder() / "desktop-session.json");
  EXPECT_TRUE(platform::DataProtection::looks_protected(on_disk));
  EXPECT_EQ(on_disk.find("legacy-token"), std::string::npos);
  // The plain stream created the file with default permissions; the upgrade has to tighten them as
  // well.
  EXPECT_EQ(mode_of(folder() / "desktop-session.json"), 0600u);
  // The second read goes through the protected form and must give the same text.
  EXPECT_EQ(store.read_private_file(folder(), "desktop-session.json").value(), std::optional<std::string>(text));
}

TEST_F(PrivateStore, UnreadableFilesAreErrorsNeverAbsent) {
  ASSERT_TRUE(store.write_private_file(folder(), "a.json", "{}"));
  // A protected file that does not open with this user's key.
  std::string blob = slurp(folder() / "a.json");
  // Two bytes of text plus 33 of protection make 35, so index 30 lies inside the file. One flipped
  // bit must make the read fail instead of returning altered text.
  blob[30] ^= 1;
  std::ofstream(folder() / "b.json", std::ios::binary) << blob;
  EXPECT_EQ(store.read_private_file(folder(), "b.json").error(), "cannot_read_credentials");
  std::ofstream(folder() / "c.json", std::ios::binary) << "\xff\xfe not utf-8";
  EXPECT_EQ(store.read_private_file(folder(), "c.json").error(), "cannot_read_credentials");
  // The target is a file the store can read, so the error comes from the link itself.
  std::filesystem::create_symlink(folder() / "a.json", folder() / "link.json");
  EXPECT_EQ(store.read_private_file(folder(), "link.json").error(), "cannot_read_credentials");
  std::filesystem::create_directory(folder() / "dir.json");
  EXPECT_EQ(store.read_private_file(folder(), "dir.json").error(), "cannot_read_credentials");
  // Even an empty folder under a valid name is not removed.
  EXPECT_EQ(store.remove_private_file(folder(), "dir.json").error(), "cannot_remove_credentials");
}

TEST_F(PrivateStore, FolderThatIsALinkOrAFileIsRefused) {
  std::filesystem::create_directories(t.app_data / "elsewhere");
  // The link leads to a real folder, so a write that followed it would leave a.json there.
  std::filesystem::create_directory_symlink(t.app_data / "elsewhere", folder());
  EXPECT_EQ(store.write_private_file(folder(), "a.json", "{}").error(), "cannot_protect_private_directory");
  EXPECT_FALSE(std::filesystem::exists(t.app_data / "elsewhere" / "a.json"));
  std::ofstream(t.app_data / "file") << "x";
  // Here the parent is a regular file, so the folder cannot be created at all, which has its own
  // error code.
  EXPECT_EQ(store.write_private_file(t.app_data / "file" / "below", "a.json", "{}").error(), "cannot_create_private_directory");
}

// Every folder of the private path is checked, on reading as on writing and removing: a folder
// swapped for a link, or a folder of another user, is never gone through.
TEST_F(PrivateStore, EveryFolderOfThePathIsCheckedOnReadAsOnWrite) {
  // One way to spoil the path. swap runs after a good file has been written, so the path is fine
  // up to that moment.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& elsewhere)> swap;
    bool needs_root = false;
  };
  // The swap functions capture these two locals by reference, so they must outlive the table.
  const auto credentials = folder();
  const auto app_data = t.app_data;
  const std::vector<Case> cases = {
      {"the private folder is a link",
       [&](const std::filesystem::path& elsewhere) {
         // The real folder has to go first, since a link cannot be created under a name that
         // exists.
         std::filesystem::remove_all(credentials);
         std::filesystem::create_directory_symlink(elsewhere / "local-credentials", credentials);
       }},
      {"the app-data folder above it is a link",
       [&](const std::filesystem::path& elsewhere) {
         // The folder is moved aside, not deleted, so that it can be put back. Through the link,
         // app_data / "local-credentials" then resolves to the folder of the same name in
         // elsewhere, where a readable file waits.
         std::filesystem::rename(app_data, app_data.string() + ".moved");
         std::filesystem::create_directory_symlink(elsewhere, app_data);
       }},
      {"the app-data folder belongs to another user",
       [&](const std::filesystem::path&) { ASSERT_EQ(::chown(app_data.c_str(), 65534, 65534), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user takes root, so other accounts skip this case.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Somewhere else, a file the store would read, replace or remove through the swapped folder.
    const auto elsewhere = app_data.parent_path() / "elsewhere";
    std::filesystem::remove_all(elsewhere);
    // A non-empty leftover under this name would make the rename in the second case fail.
    std::filesystem::remove_all(app_data.string() + ".moved");
    // The store itself writes the planted file, so it is protected with the same key and the path
    // is the only reason left to refuse it.
    ASSERT_TRUE(store.write_private_file(elsewhere / "local-credentials", "desktop-session.json", "planted"));
    const std::string planted = slurp(elsewhere / "local-credentials" / "desktop-session.json");
    ASSERT_TRUE(store.write_private_file(credentials, "desktop-session.json", "mine"));
    c.swap(elsewhere);
    EXPECT_EQ(store.read_private_file(credentials, "desktop-session.json").error(), "cannot_read_credentials");
    EXPECT_EQ(store.write_private_file(credentials, "desktop-session.json", "new").error(), "cannot_protect_private_directory");
    EXPECT_EQ(store.remove_private_file(credentials, "desktop-session.json").error(), "cannot_remove_credentials");
    // Equal raw bytes show that neither the write nor the removal reached the other folder.
    EXPECT_EQ(slurp(elsewhere / "local-credentials" / "desktop-session.json"), planted);
    // Put back for the next case.
    std::error_code ignored;
    // Only the second case turns app_data into a link. remove deletes the link and not its target,
    // which frees the name for the rename.
    if (std::filesystem::is_symlink(app_data)) {
      std::filesystem::remove(app_data);
      std::filesystem::rename(app_data.string() + ".moved", app_data);
    }
    (void)!::chown(app_data.c_str(), ::geteuid(), ::getegid());
    // After the first case this path is a link, and remove_all deletes the link without entering
    // its target.
    std::filesystem::remove_all(credentials, ignored);
    std::filesystem::remove_all(elsewhere, ignored);
  }
}

// Damaged files are refused or read as absent, and always leave a line in the log.
TEST_F(PrivateStore, DamagedFilesAreLoggedAndAnEmptyOneReadsAsAbsent) {
  // logged is a fragment that must occur in the log. It tells the causes apart where the returned
  // code is the same.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string expected;  // "absent" or the error code
    std::string logged;
  };
  // The byte strings state their length because a zero byte would otherwise end them early. The
  // pipe has no writer, so an ordinary blocking open for reading would hang the test.
  const std::vector<Case> cases = {
      {"zero bytes", [](auto& path) { std::ofstream(path, std::ios::binary); }, "absent", "is empty"},
      {"random bytes", [](auto& path) { std::ofstream(path, std::ios::binary) << std::string("\x9c\xff\x00\x13\xfe\x80", 6); },
       "cannot_read_credentials", "neither protected nor UTF-8"},
      {"a protected header and garbage",
       [](auto& path) { std::ofstream(path, std::ios::binary) << std::string("\x01\x00\x00\x00\x07garbage", 12); },
       "cannot_read_credentials", "could not be unprotected"},
      {"a pipe", [](auto& path) { ::mkfifo(path.c_str(), 0600); }, "cannot_read_credentials", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    ASSERT_TRUE(platform::ensure_private_folder(folder()));
    c.make(folder() / "desktop-session.json");
    // The capture is in place before the read and is new in each round, so a line from an earlier
    // case cannot satisfy the check.
    LogLines log;
    auto read = store.read_private_file(folder(), "desktop-session.json");
    if (c.expected == "absent") {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, std::nullopt);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.expected);
    }
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
  }
}

TEST_F(PrivateStore, AFailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(store.write_private_file(folder(), "a.json", "old"));
  const std::string before = slurp(folder() / "a.json");
  // Without a key store there is no key to protect with, so the write must give up before the old
  // file is touched.
  platform::DataProtection no_key(nullptr, nullptr);
  PrivateFileStore broken(no_key);
  EXPECT_EQ(broken.write_private_file(folder(), "a.json", "new").error(), "cannot_write_credentials");
  EXPECT_EQ(slurp(folder() / "a.json"), before);
  EXPECT_EQ(store.read_private_file(folder(), "a.json").value(), std::optional<std::string>("old"));
}

// Drives the commands by name with JSON arguments. Members are built in the order written, and
// context refers to host, tray and t, so it has to come last.
class SessionCommands : public ::testing::Test {
 protected:
  // Folds the answer into one string: an error gets the prefix "error: ", and a result is dumped
  // as JSON, so a command without a value gives "null" and text comes back in quotes. "no answer"
  // means the responder held neither when invoke_handler returned.
  std::string call(const std::string& command, Json args) {
    auto responder = std::make_shared<testing::FakeResponder>();
    invoke_handler(context, platform::Invocation{command, std::move(args), false, responder});
    if (responder->error) return "error: " + *responder->error;
    return responder->result ? responder->result->dump() : "no answer";
  }
  testing::TestServices t;
  testing::FakeHost host;
  BackgroundTray tray{host, platform::Autostart(t.app_data / "autostart"), [] { return std::filesystem::path("/x"); }};
  // The task runner calls its task at once, as run_blocking in TestServices does, so call() can
  // look at the responder right away.
  CommandContext context{host, tray, [](std::function<void()> task) { task(); }, &t.services};
};

TEST_F(SessionCommands, SaveLoadClearKeepTheTextByteForByte) {
  EXPECT_EQ(call("load_desktop_session", Json::object()), "null");
  EXPECT_EQ(call("clear_desktop_session", Json::object()), "null");
  // The odd spacing and key order would be lost if the text were parsed and written again. The
  // token is a single space, which counts as non-empty.
  const std::string session = R"({ "user" : {"id":"u1","name":"Ann"},  "expiresAt":"2030-01-01T00:00:00Z", "accessToken":" ", "x":[1] })";
  EXPECT_EQ(call("save_desktop_session", {{"session", session}}), "null");
  // Json(session) wraps the text as a JSON string, so both sides carry the same quotes and
  // escapes.
  EXPECT_EQ(call("load_desktop_session", Json::object()), Json(session).dump());
  EXPECT_EQ(slurp(t.app_data / "local-credentials" / "desktop-session.json").find("expiresAt"), std::string::npos);
  EXPECT_EQ(call("clear_desktop_session", Json::object()), "null");
  EXPECT_EQ(call("load_desktop_session", Json::object()), "null");
}

TEST_F(SessionCommands, InvalidSessionsAreRefusedAndLeaveTheStoredOne) {
  const std::string good = R"({"accessToken":"t","user":{"id":"u"}})";
  ASSERT_EQ(call("save_desktop_session", {{"session", good}}), "null");
  // The list covers missing and empty fields, wrong types, values that are not objects, and a
  // valid session followed by stray text.
  for (std::string bad : {"{}", R"({"accessToken":"","user":{"id":"u"}})", R"({"accessToken":"t","user":{"id":42}})",
                          R"({"accessToken":"t"})", R"({"accessToken":"t","user":"u"})", "[1]", "null", "not json",
                          R"({"accessToken":"t","user":{"id":"u"}} x)", R"({"accessToken":"t","user":{"id":""}})"})
    EXPECT_EQ(call("save_desktop_session", {{"session", bad}}), "error: Invalid desktop session") << bad;
  EXPECT_EQ(call("load_desktop_session", Json::object()), Json(good).dump());
  // This is a well-formed session, so it passes the session check and is stopped by the size cap
  // instead.
  const std::string huge = R"({"accessToken":"t","user":{"id":"u"},"pad":")" + std::string(kPrivateFileCap, 'p') + "\"}";
  EXPECT_EQ(call("save_desktop_session", {{"session", huge}}), "error: credential_too_large");
}

TEST_F(SessionCommands, StoredTextIsReturnedUncheckedAndFolderErrorsAreNamed) {
  // Writing through the store skips the session check of the save command but still gives a
  // properly protected file.
  ASSERT_TRUE(t.store.write_private_file(t.app_data / "local-credentials", "desktop-session.json", "changed outside"));
  {
    LogLines log;
    // Invalid stored text is reported in the log only; the caller still gets it unchanged.
    EXPECT_EQ(call("load_desktop_session", Json::object()), "\"changed outside\"");
    EXPECT_TRUE(log.contains("not a valid session"));
  }
  // The app_data_dir function reads this flag at each call, so the change takes effect at once.
  t.app_data_available = false;
  EXPECT_EQ(call("load_desktop_session", Json::object()), "error: Cannot resolve local session directory");
  EXPECT_EQ(call("save_desktop_session", {{"session", R"({"accessToken":"t","user":{"id":"u"}})"}}),
            "error: Cannot resolve local session directory");
  EXPECT_EQ(call("clear_desktop_session", Json::object()), "error: Cannot resolve local session directory");
}

// Builds a valid snapshot in which a test can spoil the version or the time. Since each inner pair
// starts with a string, nlohmann::json makes an object of the list.
Json audit(int schema = 1, Json written = "2025-01-02T14:30:00.000Z") {
  return {{"schemaVersion", schema}, {"writtenAt", written}, {"allocationCount", 2}, {"enabledAllocationCount", 1},
          {"automationEnabledCount", 1}, {"pendingIntentCount", 0}, {"activeSignalCount", 3}, {"brokerHost", "127.0.0.1"},
          {"brokerPort", 4002}};
}

TEST_F(SessionCommands, AuditSnapshotIsReplacedWholeAndValidated) {
  const auto file = t.app_data / "execution-state-audit.json";
  Json with_stray = audit();
  with_stray["stray"] = "not written";
  EXPECT_EQ(call("write_execution_audit_snapshot", {{"snapshot", with_stray}}), "null");
  // nlohmann::json sorts its keys, so the object sent starts with activeSignalCount. The file must
  // follow the fixed order given here, and the unknown key is dropped.
  const std::string expected =
      R"({"schemaVersion":1,"writtenAt":"2025-01-02T14:30:00.000Z","allocationCount":2,"enabledAllocationCount":1,)"
      R"("automationEnabledCount":1,"pendingIntentCount":0,"activeSignalCount":3,"brokerHost":"127.0.0.1","brokerPort":4002})";
  EXPECT_EQ(slurp(file), expected);
  // The nine fields may also come as an array, taken by position in the same order. "yesterday"
  // shows that writtenAt need not be a date.
  EXPECT_EQ(call("write_execution_audit_snapshot", {{"snapshot", Json::array({1, "yesterday", 0, 0, 0, 0, 0, "", 0})}}), "null");
  EXPECT_EQ(slurp(file),
            R"({"schemaVersion":1,"writtenAt":"yesterday","allocationCount":0,"enabledAllocationCount":0,"automationEnabledCount":0,)"
            R"("pendingIntentCount":0,"activeSignalCount":0,"brokerHost":"","brokerPort":0})");
  const std::string kept = slurp(file);
  // 2 fits in a u8 but is not an accepted schema version, while 256 below does not fit and fails
  // as an argument error with a different message.
  EXPECT_EQ(call("write_execution_audit_snapshot", {{"snapshot", audit(2)}}), "error: Invalid execution audit snapshot");
  EXPECT_EQ(call("write_execution_audit_snapshot", {{"snapshot", audit(1, "   ")}}), "error: Invalid execution audit snapshot");
  EXPECT_EQ(call("write_execution_audit_snapshot", {{"snapshot", audit(256)}}),
            "error: invalid args `snapshot` for command `write_execution_audit_snapshot`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(slurp(file), kept);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.app_data), {}), 1);  // no temporary left
}

TEST_F(SessionCommands, AuditSnapshotFolderFailuresAreNamed) {
  t.app_data_available = false;
  EXPECT_EQ(call("write_execution_audit_snapshot", {{"snapshot", audit()}}),
            "error: Unable to resolve execution audit directory: home folder unavailable");
  t.app_data_available = true;
  // TestServices creates no folders, so the parent is made here and a file can then take the name
  // of the app-data folder.
  std::filesystem::create_directories(t.app_data.parent_path());
  std::ofstream(t.app_data) << "a file where the folder belongs";
  EXPECT_TRUE(call("write_execution_audit_snapshot", {{"snapshot", audit()}}).starts_with("error: Unable to create execution audit directory: "));
}

}  // namespace
}  // namespace kestrova::app
