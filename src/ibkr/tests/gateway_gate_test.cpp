/*
 * Checks which host and port check_managed_gateway_gate lets through while the process-wide
 * read-only flag is set. The first test asks before a runtime folder is registered. The second
 * registers one and rewrites its config.json and status.json for each row, so that the gate's
 * answer follows the files as they stand at that call. The flag and the registered folder outlive
 * a single test, so the order of the tests matters.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "ibkr/account_snapshot.h"
#include "managed_gateway/runtime_folder.h"

namespace kestrova::ibkr {
namespace {

const char* kNotReady = "Managed Gateway is not ready for a verified read-only connection";

// Folds a pass and a refusal into one string, so a row states its outcome as either "open" or the
// exact error text.
std::string gate(const std::string& host, std::uint16_t port) {
  auto checked = check_managed_gateway_gate(host, port);
  return checked ? "open" : checked.error();
}

// Runs first in its process: the runtime folder is registered once and for the rest of the process.
TEST(GatewayGate, ReadOnlyWithoutARuntimeFolderIsUnavailable) {
  EXPECT_EQ(gate("127.0.0.1", 4002), "open");  // read-only flag clear: no gate at all
  managed_gateway::set_managed_gateway_read_only(true);
  EXPECT_EQ(gate("127.0.0.1", 4002), "gateway_manager_unavailable");
  managed_gateway::set_managed_gateway_read_only(false);
}

TEST(GatewayGate, OnlyTheVerifiedLoopbackSessionOfTheModePasses) {
  const auto folder = std::filesystem::temp_directory_path() / ("kestrova-gate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  managed_gateway::register_gateway_manager(folder);
  managed_gateway::set_managed_gateway_read_only(true);
  // Both streams are temporaries that close at the end of their statement, so the gate reads
  // complete files. The status port follows the mode, 4001 for live and 4002 otherwise, and
  // checkedAt is the current time, which keeps the age of the status out of the result.
  auto files = [&](const std::string& mode, bool desired, bool verified, bool ready) {
    std::ofstream(folder / "config.json", std::ios::trunc)
        << R"({"gatewayPath":"/g","mode":")" << mode << R"(","enabled":true,"desiredRunning":)" << (desired ? "true" : "false")
        << "}";
    std::ofstream(folder / "status.json", std::ios::trunc)
        << R"({"phase":"ready","mode":")" << mode << R"(","port":)" << (mode == "live" ? 4001 : 4002)
        << R"(,"readonlyVerified":)" << (verified ? "true" : "false") << R"(,"apiSessionReady":)"
        << (ready ? "true" : "false") << R"(,"checkedAt":)" << std::time(nullptr) << "}";
  };
  struct Row {
    const char* what;
    std::string mode;
    bool desired, verified, ready;
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  // The live row on 4002 fails although the session itself is ready, because its status names
  // 4001. The last row passes with nothing verified: once desiredRunning is false, the gate does
  // not restrict the address.
  const std::vector<Row> rows = {
      {"paper, verified and ready", "paper", true, true, true, "127.0.0.1", 4002, "open"},
      {"live, verified and ready", "live", true, true, true, "127.0.0.1", 4001, "open"},
      {"live on the paper port", "live", true, true, true, "127.0.0.1", 4002, kNotReady},
      {"another form of the loopback address", "live", true, true, true, "localhost", 4001, kNotReady},
      {"an IPv6 loopback", "paper", true, true, true, "::1", 4002, kNotReady},
      {"read-only not verified", "paper", true, false, true, "127.0.0.1", 4002, kNotReady},
      {"API session not ready", "paper", true, true, false, "127.0.0.1", 4002, kNotReady},
      {"not desired running: any host and port", "paper", false, false, false, "10.1.2.3", 7497, "open"},
  };
  for (const auto& row : rows) {
    files(row.mode, row.desired, row.verified, row.ready);
    EXPECT_EQ(gate(row.host, row.port), row.expected) << row.what;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrova::ibkr
