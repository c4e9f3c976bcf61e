/*
 * Pins down the files of the runtime folder: which texts the readers accept, the exact text the
 * writers produce, and the error given for each refusal. The lenient config reader turns any
 * refusal into a default record, while the strict parsers tell the reason. State files are
 * replaced in one step through a temporary file, lock files exclude other handles and processes,
 * and credentials pass through a protecting store. The last test covers the registration shared by
 * the whole process and needs to find it unset.
 */
#include "managed_gateway/runtime_folder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/records/gateway_records.h"
#include "app/tests/test_services.h"
#include "platform/data_protection.h"

namespace kestrova::managed_gateway {
namespace {

class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the counter keeps the tests of one run apart.
    static int counter = 0;
    folder = std::filesystem::temp_directory_path() /
             ("kestrova-gateway-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // An earlier process with the same id may have left a folder of this name behind.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  void put(const std::string& name, const std::string& text) { std::ofstream(folder / name, std::ios::binary) << text; }
  std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  std::filesystem::path folder;
  // Declared before the store, which is built from it: members are initialised in the order of
  // their declaration. The keys live in a test key store, not in that of the machine.
  platform::DataProtection protection{nullptr, std::make_unique<app::testing::MemoryKeyStore>()};
  app::PrivateFileStore store{protection};
};

TEST_F(RuntimeFolder, ConfigReaderTable) {
  struct Row {
    const char* text;  // content of config.json; nullptr: no file
    std::string expected;  // the record read, as its writer writes it
  };
  // The two defaults differ only in enabled. It is false when there is no file at all and true
  // when a file exists but cannot be used; desiredRunning is false in both, so a damaged file
  // never starts a gateway.
  const std::string default_off =
      R"({"gatewayPath":"","mode":"paper","enabled":false,"desiredRunning":false,"credentialsSaved":false,"acceptPaperNotice":false})";
  const std::string default_on =
      R"({"gatewayPath":"","mode":"paper","enabled":true,"desiredRunning":false,"credentialsSaved":false,"acceptPaperNotice":false})";
  // desiredRunning must be present, as the last row shows, while credentialsSaved and
  // acceptPaperNotice read as false when absent. A null is not the same as absent and refuses the
  // record. One bad field discards the good ones too: the mode "live" of a refused row comes back
  // as "paper".
  const std::vector<Row> rows = {
      {nullptr, default_off},
      {"{}", default_on},
      {"not json", default_on},
      {"", default_on},
      {R"(["/opt/ibgateway","live",true,true])", default_on},  // an array is no record
      {R"({"gatewayPath":"/g","mode":"live","enabled":true,"desiredRunning":true})",
       R"({"gatewayPath":"/g","mode":"live","enabled":true,"desiredRunning":true,"credentialsSaved":false,"acceptPaperNotice":false})"},
      {R"({"extra":[1,{"x":2}],"acceptPaperNotice":true,"mode":"paper","desiredRunning":false,"enabled":true,"gatewayPath":"/g"})",
       R"({"gatewayPath":"/g","mode":"paper","enabled":true,"desiredRunning":false,"credentialsSaved":false,"acceptPaperNotice":true})"},
      // A repeated key, a wrong type or null for a boolean refuses the whole record.
      {R"({"gatewayPath":"/g","mode":"live","mode":"paper","enabled":true,"desiredRunning":true})", default_on},
      {R"({"gatewayPath":"/g","mode":"live","enabled":"yes","desiredRunning":true})", default_on},
      {R"({"gatewayPath":"/g","mode":"live","enabled":true,"desiredRunning":true,"credentialsSaved":null})", default_on},
      {R"({"gatewayPath":"/g","mode":"live","enabled":true})", default_on},
  };
  for (const auto& row : rows) {
    // Without this the file of the row before would still be there for a row that wants none.
    std::filesystem::remove(folder / "config.json");
    if (row.text) put("config.json", row.text);
    // Comparing the written form covers all six fields with a single text.
    EXPECT_EQ(records::serialize_gateway_config(read_gateway_config(folder)), row.expected) << (row.text ? row.text : "(none)");
  }
}

TEST_F(RuntimeFolder, StrictReaderTexts) {
  struct Row {
    std::string text;
    std::string error;
  };
  // The same kinds of faults as above, now with their reasons. A repeated key is refused at any
  // depth, even inside an unknown key that is otherwise ignored. A number is not taken for a
  // boolean, so 1 is not true.
  const std::vector<Row> config_rows = {
      {R"({"gatewayPath":"/g","mode":"live","mode":"paper","enabled":true,"desiredRunning":true})", "duplicate field `mode`"},
      {R"({"gatewayPath":"/g","mode":"live","enabled":1,"desiredRunning":true})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"gatewayPath":null,"mode":"live","enabled":true,"desiredRunning":true})",
       "invalid type: null, expected a string"},
      {R"({"mode":"live","enabled":true,"desiredRunning":true})", "missing field `gatewayPath`"},
      {R"([])", "invalid type: sequence, expected struct Config"},
      {R"({"a":{"b":1,"b":2},"gatewayPath":"/g","mode":"live","enabled":true,"desiredRunning":true})",
       "duplicate field `b`"},
      {"{", "invalid JSON"},
  };
  for (const auto& row : config_rows) {
    auto read = parse_gateway_config(row.text);
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error(), row.error) << row.text;
  }
  // Left without its closing brace, so that a row can append one more field.
  const std::string status = R"({"phase":"ready","mode":"paper","port":4002,"readonlyVerified":true,)"
                             R"("apiSessionReady":true,"checkedAt":1700000000)";
  // The port has to fit 16 bits, so 65535 is the largest and 65536 is out of range. A number
  // written with a fraction is refused even when it is whole, as 4002.0 is. The time may not be
  // negative.
  const std::vector<Row> status_rows = {
      {status + R"(,"port":4001})", "duplicate field `port`"},
      {R"({"phase":"ready","mode":"paper","port":65536,"readonlyVerified":true,"apiSessionReady":true,"checkedAt":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"phase":"ready","mode":"paper","port":4002.0,"readonlyVerified":true,"apiSessionReady":true,"checkedAt":1})",
       "invalid type: floating point `4002.0`, expected u16"},
      {R"({"phase":"ready","mode":"paper","port":4002,"readonlyVerified":true,"apiSessionReady":true,"checkedAt":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"phase":"ready","mode":"paper","port":4002,"readonlyVerified":true,"apiSessionReady":true,"checkedAt":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {status + R"(,"accountSuffix":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& row : status_rows) {
    auto read = parse_gateway_status(row.text);
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error(), row.error) << row.text;
  }
  auto credentials = parse_gateway_credentials(R"({"username":"u","password":"p","password":"q"})");
  ASSERT_FALSE(credentials);
  EXPECT_EQ(credentials.error(), "duplicate field `password`");
  // totp may be left out but may not be null, unlike accountSuffix in the status, where null means
  // none.
  EXPECT_EQ(parse_gateway_credentials(R"({"username":"u","password":"p","totp":null})").error(),
            "invalid type: null, expected a string");
}

TEST_F(RuntimeFolder, RecordsRoundTripThroughTheirWriters) {
  // Unknown keys are ignored; a missing accountSuffix and null both read as none.
  auto status = parse_gateway_status(
      R"({"note":"x","checkedAt":18446744073709551615,"apiSessionReady":false,"readonlyVerified":true,"port":4001,"mode":"live","phase":"agent_start_timeout"})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->accountSuffix);
  EXPECT_EQ(records::serialize_gateway_status(*status),
            R"({"phase":"agent_start_timeout","mode":"live","port":4001,"readonlyVerified":true,"apiSessionReady":false,)"
            R"("checkedAt":18446744073709551615,"accountSuffix":null})");
  status->accountSuffix = "1234";
  EXPECT_EQ(*parse_gateway_status(records::serialize_gateway_status(*status)), *status);

  // A quote, a newline and a non-ASCII letter: the first two must be escaped in the text, while
  // the letter stays as its UTF-8 bytes.
  const GatewayCredentials credentials{"user \"quoted\"", "pässword\n", "JBFHX9CSUMMI2IFV"};
  const std::string text = serialize_gateway_credentials(credentials);
  EXPECT_EQ(text, R"({"username":"user \"quoted\"","password":"pässword\n","totp":"JBSWY3DPEHPK3PXP"})");
  EXPECT_EQ(*parse_gateway_credentials(text), credentials);
  EXPECT_EQ(parse_gateway_credentials(R"({"password":"p","username":"u"})")->totp, "");

  // The paths are deliberately not in alphabetical order, so a reader or writer that sorts them
  // would be noticed.
  ManagedGatewayReport report{GatewayConfig{"/opt/ibgateway/ibgateway", "live", true, true, true, false}, *status,
                              {"/b", "/a"}};
  const std::string report_text = records::serialize_managed_gateway_report(report);
  auto read_back = parse_managed_gateway_report(report_text);
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(read_back->config, report.config);
  EXPECT_EQ(read_back->status, report.status);
  EXPECT_EQ(read_back->detectedPaths, report.detectedPaths);
  // A fault in a nested record comes out with that record's own message. The empty status would be
  // refused too, but the config is read first.
  EXPECT_EQ(parse_managed_gateway_report(R"({"config":[],"status":{},"detectedPaths":[]})").error(),
            "invalid type: sequence, expected struct Config");
}

TEST_F(RuntimeFolder, WriteConfigKeepsKeyOrderAndReadsBack) {
  const GatewayConfig config{"/home/u/Jts/ibgateway/1030/ibgateway", "live", true, false, true, true};
  ASSERT_TRUE(write_gateway_config(folder, config));
  // The whole text is compared, so a change in key order or spacing fails here even if it would
  // still read back.
  EXPECT_EQ(slurp(folder / "config.json"),
            R"({"gatewayPath":"/home/u/Jts/ibgateway/1030/ibgateway","mode":"live","enabled":true,"desiredRunning":false,)"
            R"("credentialsSaved":true,"acceptPaperNotice":true})");
  EXPECT_EQ(read_gateway_config(folder), config);
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(RuntimeFolder, StateFileTemporaryNames) {
  // The number takes the place of the extension, so config.json becomes config.812.tmp. A name
  // without an extension, such as halted, just gets the ending added. The temporary file stays in
  // the same folder, which lets a rename replace the target in one step.
  EXPECT_EQ(state_temp_path("/r/config.json", 812), std::filesystem::path("/r/config.812.tmp"));
  EXPECT_EQ(state_temp_path("/r/halted", 812), std::filesystem::path("/r/halted.812.tmp"));
  EXPECT_EQ(state_temp_path("/r/control-token", 812), std::filesystem::path("/r/control-token.812.tmp"));
  // The parent folder is not created on demand, so the failure already comes with the temporary
  // file.
  EXPECT_EQ(write_state_file(folder / "missing" / "status.json", "{}").error(), "cannot_write_gateway_state");
  // A directory that is not empty cannot be replaced by a rename. The temporary file can still be
  // written, so the error is that of the second step.
  std::filesystem::create_directory(folder / "status.json");
  std::filesystem::create_directory(folder / "status.json" / "inside");
  EXPECT_EQ(write_state_file(folder / "status.json", "{}").error(), "cannot_publish_gateway_state");
}

TEST_F(RuntimeFolder, AReaderNeverSeesAMissingOrHalfWrittenStateFile) {
  const auto path = folder / "status.json";
  // The two contents differ widely in length, about 20 bytes against 200012, so a cut or mixed
  // read equals neither of them.
  const std::string small = R"({"phase":"ready"})";
  const std::string large = std::string(R"({"phase":")") + std::string(200000, 'x') + "\"}";
  // The file must exist before the reader starts, because the reader counts a failed open as an
  // error.
  ASSERT_TRUE(write_state_file(path, small));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      // A file opened just before it is replaced stays readable with its old content, so a slow
      // read still sees one whole version.
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        ++bad;
        continue;
      }
      std::stringstream buffer;
      buffer << in.rdbuf();
      const std::string seen = buffer.str();
      if (seen != small && seen != large) ++bad;
      ++reads;
    }
  });
  // Even rounds write the large text and odd rounds the small one, so the content changes with
  // each of the 300 writes.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_state_file(path, i % 2 ? small : large));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against an empty success: with no completed read, the zero above would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(RuntimeFolder, LockFileIsExclusiveAcrossHandlesAndProcesses) {
  const auto path = folder / "desktop.lock";
  auto first = open_lock_file(path);
  ASSERT_TRUE(first);
  // Even the process that holds the lock is refused through a second handle.
  EXPECT_EQ(open_lock_file(path).error(), "gateway_manager_already_running");
  const pid_t child = ::fork();
  // The child opens the file afresh instead of using the handle it inherited. It leaves through
  // _exit, so neither the test framework nor TearDown runs twice.
  if (child == 0) {
    auto other = open_lock_file(path);
    ::_exit(!other && other.error() == "gateway_manager_already_running" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child has been waited for, so its inherited copy of the handle is gone and this close lets
  // go of the lock.
  first->close();
  EXPECT_TRUE(open_lock_file(path));
  EXPECT_EQ(open_lock_file(folder / "no" / "such" / "desktop.lock").error(), "cannot_open_gateway_lock");
}

TEST_F(RuntimeFolder, CredentialsRoundTripProtected) {
  const GatewayCredentials credentials{"trader", "s3cret", "GEZDGNBVGY3TQOJQ"};
  ASSERT_TRUE(save_gateway_credentials(store, folder, "paper", credentials));
  const auto file = credentials_folder(folder) / "ibkr-paper.json";
  const std::string on_disk = slurp(file);
  // A plain record would begin with a brace. Together with the search for the password this shows
  // that the stored bytes are not the JSON text.
  EXPECT_NE(on_disk.front(), '{');
  EXPECT_EQ(on_disk.find("s3cret"), std::string::npos);
  EXPECT_EQ(*load_gateway_credentials(store, folder, "paper"), credentials);
  // Each mode has a file of its own, so credentials saved for paper do not serve live.
  EXPECT_EQ(load_gateway_credentials(store, folder, "live").error(), "credentials_required");

  // A tampered blob is a saved record that cannot be used.
  std::string tampered = on_disk;
  // Flips one bit in the middle and keeps the length, so the damage can be noticed only through
  // the content.
  tampered[tampered.size() / 2] ^= 0x20;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << tampered;
  EXPECT_EQ(load_gateway_credentials(store, folder, "paper").error(), "invalid_saved_credentials");
}

// An empty credential file is a saved record that cannot be used, not a missing one: start must not
// ask the user to save credentials that the folder claims to hold.
TEST_F(RuntimeFolder, AnEmptyCredentialFileIsUnreadableNotMissing) {
  ASSERT_TRUE(save_gateway_credentials(store, folder, "paper", {"trader", "s3cret", ""}));
  std::ofstream(credentials_folder(folder) / "ibkr-paper.json", std::ios::binary | std::ios::trunc).flush();
  // Makes sure that the file really is empty and still there; otherwise the next check could pass
  // or fail for another reason.
  ASSERT_EQ(std::filesystem::file_size(credentials_folder(folder) / "ibkr-paper.json"), 0u);
  EXPECT_EQ(load_gateway_credentials(store, folder, "paper").error(), "invalid_saved_credentials");
  EXPECT_EQ(load_gateway_credentials(store, folder, "live").error(), "credentials_required");
  // The file is left as it was found.
  EXPECT_EQ(std::filesystem::file_size(credentials_folder(folder) / "ibkr-paper.json"), 0u);
}

TEST_F(RuntimeFolder, PlainCredentialFileIsReadOnceAndStoredProtected) {
  std::filesystem::create_directories(credentials_folder(folder));
  const auto file = credentials_folder(folder) / "ibkr-live.json";
  // Written past the store, as a file that was never protected.
  std::ofstream(file, std::ios::binary) << R"({"username":"u","password":"p"})";
  EXPECT_EQ(*load_gateway_credentials(store, folder, "live"), (GatewayCredentials{"u", "p", ""}));
  // The read itself replaced the plain text by the protected form, so the next load takes the
  // other path and must give the same record.
  EXPECT_NE(slurp(file).front(), '{');
  EXPECT_EQ(*load_gateway_credentials(store, folder, "live"), (GatewayCredentials{"u", "p", ""}));
  // Plain JSON again, but without a password: it is refused as unusable and not reported as
  // missing.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"username":"u"})";
  EXPECT_EQ(load_gateway_credentials(store, folder, "live").error(), "invalid_saved_credentials");
}

TEST_F(RuntimeFolder, CredentialBounds) {
  struct Row {
    GatewayCredentials credentials;
    bool saved;
  };
  // The rows sit on both sides of each limit: 256 for the user name, 4096 for the password and 256
  // for totp are accepted, one more is refused. A user name of nothing but white space is refused,
  // yet white space around a name is allowed and kept.
  const std::vector<Row> rows = {
      {{"   ", "p", ""}, false},
      {{"\u3000", "p", ""}, false},  // Unicode white space only
      {{"u", "", ""}, false},
      {{"u", std::string(4097, 'p'), ""}, false},
      {{"u", "p", std::string(257, 'A')}, false},
      {{std::string(257, 'u'), "p", ""}, false},
      {{std::string(256, 'u'), std::string(4096, 'p'), ""}, true},
      {{" padded ", "p", std::string(256, 'A')}, true},
  };
  for (const auto& row : rows) {
    // A file saved by the row before would spoil the check that a refused record writes nothing.
    std::filesystem::remove_all(credentials_folder(folder));
    auto saved = save_gateway_credentials(store, folder, "paper", row.credentials);
    EXPECT_EQ(bool(saved), row.saved) << row.credentials.username.size() << "/" << row.credentials.password.size();
    if (!row.saved) {
      EXPECT_EQ(saved.error(), "invalid_credentials");
      EXPECT_FALSE(std::filesystem::exists(credentials_folder(folder) / "ibkr-paper.json"));
    } else {
      EXPECT_EQ(*load_gateway_credentials(store, folder, "paper"), row.credentials);  // stored untrimmed
    }
  }
}

TEST_F(RuntimeFolder, FreshStatusAndPorts) {
  // Taken before the call as a lower bound. The clock counts whole seconds, so the two times may
  // be equal.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const GatewayStatus status = new_gateway_status("starting", GatewayConfig{"", "live", true, true, false, false});
  EXPECT_EQ(status.phase, "starting");
  EXPECT_EQ(status.port, 4001);
  EXPECT_GE(status.checkedAt, before);
  EXPECT_FALSE(status.readonlyVerified || status.apiSessionReady || status.accountSuffix);
  EXPECT_EQ(gateway_api_port("paper"), 4002);
  // Only the exact text "live" gives 4001; anything else gets the paper port. The validation below
  // refuses such spellings, so they do not pass as paper settings.
  EXPECT_EQ(gateway_api_port("Live"), 4002);
  EXPECT_EQ(validate_gateway_config(GatewayConfig{"/x", "Paper", true, false, false, false}).error(), "invalid_mode");
  EXPECT_EQ(validate_gateway_config(GatewayConfig{"/x", "LIVE", true, false, false, false}).error(), "invalid_mode");
  EXPECT_EQ(validate_gateway_config(GatewayConfig{"relative", "live", true, false, false, false}).error(),
            "gateway_path_must_be_absolute");
}

TEST(ManagerState, RegisteredOnceAndTheReadOnlyFlag) {
  // Holds only while nothing in this process has registered a folder yet.
  EXPECT_FALSE(gateway_runtime_dir());
  EXPECT_EQ(register_gateway_manager("/run/a"), std::filesystem::path("/run/a"));
  // The second folder is ignored and the first one returned, so a caller must use the result and
  // not its own argument.
  EXPECT_EQ(register_gateway_manager("/run/b"), std::filesystem::path("/run/a"));
  EXPECT_EQ(gateway_runtime_dir(), std::filesystem::path("/run/a"));
  EXPECT_FALSE(managed_gateway_read_only());
  // The setter returns the previous value: false here, and true in the last line, which also
  // leaves the flag off.
  EXPECT_FALSE(set_managed_gateway_read_only(true));
  EXPECT_TRUE(managed_gateway_read_only());
  EXPECT_TRUE(set_managed_gateway_read_only(false));
}

}  // namespace
}  // namespace kestrova::managed_gateway
