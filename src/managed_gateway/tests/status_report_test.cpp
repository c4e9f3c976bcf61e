/*
 * Runs read_gateway_status against a throwaway folder holding a gateway configuration and a
 * status.json, with a fixed clock and a stubbed search for installed gateways. While the
 * configuration wants the gateway running, a fresh and matching status passes through unchanged
 * and a stale or mismatched one is turned into "recovering". A missing or unreadable status, or a
 * gateway that is not wanted, yields a newly made "stopped" report. Tests write the files first
 * and then read, because the reader takes its input from the folder.
 */
#include "managed_gateway/status_report.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/records/gateway_records.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;

// Seconds since 1970. The rows express ages as offsets from this fixed value, so the 15 s limit
// can be hit exactly, which a running clock would not allow.
constexpr std::uint64_t kNow = 1760000000;

class StatusReport : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id keeps parallel test processes apart, and the counter keeps tests within one
    // process apart.
    folder = fs::temp_directory_path() / ("kestrova-status-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  // A failed ASSERT_TRUE leaves just this helper; the calling test goes on and reports its own
  // failures too.
  void config(const std::string& mode, bool desired) {
    ASSERT_TRUE(write_gateway_config(folder, GatewayConfig{"/opt/ibgateway/ibgateway", mode, true, desired, false, false}));
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a following read.
  void status(const std::string& text) { std::ofstream(folder / "status.json") << text; }
  // The key order must match that of serialize_gateway_status, because the unchanged rows compare
  // whole strings.
  std::string status_for(const std::string& phase, const std::string& mode, int port, std::uint64_t checked_at) {
    return R"({"phase":")" + phase + R"(","mode":")" + mode + R"(","port":)" + std::to_string(port) +
           R"(,"readonlyVerified":true,"apiSessionReady":true,"checkedAt":)" + std::to_string(checked_at) +
           R"(,"accountSuffix":"4567"})";
  }
  ManagedGatewayReport read(std::optional<std::uint64_t> now = kNow) {
    // The stubbed search returns one fixed path, so the result does not depend on what is
    // installed on the test machine.
    return read_gateway_status(folder, [] { return std::vector<std::string>{"/home/u/Jts/ibgateway/1030/ibgateway"}; },
                               now);
  }
  fs::path folder;
};

TEST_F(StatusReport, FreshnessWhileDesiredRunning) {
  struct Row {
    const char* what;
    std::string status_text;
    std::string expected_status;
  };
  config("paper", true);
  const std::vector<Row> rows = {
      {"15 s old: unchanged", status_for("ready", "paper", 4002, kNow - 15), status_for("ready", "paper", 4002, kNow - 15)},
      {"in the future: unchanged", status_for("ready", "paper", 4002, kNow + 100),
       status_for("ready", "paper", 4002, kNow + 100)},
      {"16 s old: recovering, flags cleared, the rest kept", status_for("ready", "paper", 4002, kNow - 16),
       R"({"phase":"recovering","mode":"paper","port":4002,"readonlyVerified":false,"apiSessionReady":false,)"
       R"("checkedAt":)" + std::to_string(kNow - 16) + R"(,"accountSuffix":"4567"})"},
      {"made for the other mode", status_for("ready", "live", 4001, kNow),
       R"({"phase":"recovering","mode":"live","port":4001,"readonlyVerified":false,"apiSessionReady":false,)"
       R"("checkedAt":)" + std::to_string(kNow) + R"(,"accountSuffix":"4567"})"},
      {"the mode's port differs", status_for("ready", "paper", 4001, kNow),
       R"({"phase":"recovering","mode":"paper","port":4001,"readonlyVerified":false,"apiSessionReady":false,)"
       R"("checkedAt":)" + std::to_string(kNow) + R"(,"accountSuffix":"4567"})"},
  };
  for (const auto& row : rows) {
    status(row.status_text);
    const auto report = read();
    // Comparing the serialized text checks the altered fields and the kept ones together,
    // checkedAt and accountSuffix included.
    EXPECT_EQ(records::serialize_gateway_status(report.status), row.expected_status) << row.what;
    EXPECT_EQ(report.detectedPaths, std::vector<std::string>{"/home/u/Jts/ibgateway/1030/ibgateway"});
  }
  // A clock before 1970 keeps whatever was published.
  status(status_for("ready", "paper", 4002, 5));
  // Without a current time no age can be computed, so even checkedAt 5, far older than the 15 s
  // limit, stays "ready".
  EXPECT_EQ(read(std::nullopt).status.phase, "ready");
}

TEST_F(StatusReport, MissingOrUnreadableStatusWhileDesiredRunningIsAFreshStop) {
  config("live", true);
  // The three inputs are no file at all, broken JSON, and valid JSON that lacks the other fields.
  for (const char* text : {static_cast<const char*>(nullptr), "{", R"({"phase":"ready"})"}) {
    fs::remove(folder / "status.json");
    if (text) status(text);
    const auto report = read_gateway_status(folder, [] { return std::vector<std::string>{}; },
                                            static_cast<std::uint64_t>(std::time(nullptr)));
    EXPECT_EQ(report.status.phase, "stopped");
    EXPECT_EQ(report.status.mode, "live");
    EXPECT_EQ(report.status.port, 4001);
    EXPECT_FALSE(report.status.readonlyVerified || report.status.apiSessionReady || report.status.accountSuffix);
  }
}

TEST_F(StatusReport, NotDesiredRunningIsAlwaysAFreshStop) {
  config("live", false);
  status(R"({"phase":"restart_budget_exhausted","mode":"live","port":4001,"readonlyVerified":true,"apiSessionReady":true,)"
         R"("checkedAt":1,"accountSuffix":"9999"})");
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto report = read();
  EXPECT_EQ(report.status.phase, "stopped");
  EXPECT_EQ(report.status.mode, "live");
  EXPECT_EQ(report.status.port, 4001);
  // The new stop is held against the real clock read before the call, although read() passes kNow,
  // so the old checkedAt of 1 cannot have been carried over.
  EXPECT_GE(report.status.checkedAt, before);
  EXPECT_FALSE(report.status.readonlyVerified || report.status.apiSessionReady || report.status.accountSuffix);
}

TEST_F(StatusReport, NoConfigurationAndNoInstallation) {
  const auto report = read_gateway_status(folder, [] { return std::vector<std::string>{}; }, kNow);
  EXPECT_EQ(records::serialize_gateway_config(report.config),
            R"({"gatewayPath":"","mode":"paper","enabled":false,"desiredRunning":false,"credentialsSaved":false,)"
            R"("acceptPaperNotice":false})");
  EXPECT_EQ(report.status.phase, "stopped");
  // Port 4002 follows from the default mode "paper"; the live mode gives 4001 in the tests above.
  EXPECT_EQ(report.status.port, 4002);
  EXPECT_TRUE(report.detectedPaths.empty());
}

}  // namespace
}  // namespace kestrova::managed_gateway
