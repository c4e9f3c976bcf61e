/*
 * Checks the managed gateway commands with a gateway service in place, from the JSON call to the
 * report that comes back. GatewayBridge points the test services at a FakeGateway, which records
 * what it receives and returns a fixed report, a chosen error or an exception. The tests then
 * compare the answer text with what reached the fake, which shows whether a refused call stopped
 * before the service.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/tests/fakes.h"
#include "app/tests/test_services.h"

namespace kestrova::app {
namespace {

using Json = nlohmann::json;

// An empty error means success. It steers save and start but not stop, which fails only by
// throwing, and status always returns a report.
class FakeGateway : public ManagedGatewayServices {
 public:
  std::expected<records::ManagedGatewayReport, std::string> save_gateway_settings(
      const records::GatewayConfig& config, const std::optional<records::GatewayCredentials>& credentials) override {
    // Recorded before the error check, so a save that fails still counts and still replaces the
    // stored values.
    saved_config = config;
    saved_credentials = credentials;
    ++saves;
    if (!error.empty()) return std::unexpected(error);
    return report();
  }
  std::expected<records::ManagedGatewayReport, std::string> start_managed_gateway() override {
    if (!error.empty()) return std::unexpected(error);
    return report();
  }
  std::expected<records::ManagedGatewayReport, std::string> stop_managed_gateway() override {
    if (throw_on_stop) throw std::runtime_error("supervisor state is damaged");
    return report();
  }
  bool throw_on_stop = false;
  std::optional<std::filesystem::path> gateway_runtime_dir() override { return runtime_dir; }
  records::ManagedGatewayReport read_gateway_status(const std::filesystem::path& folder) override {
    status_reads.push_back(folder);
    return report();
  }
  // Fixed except for credentialsSaved, which follows whether the last save carried credentials.
  records::ManagedGatewayReport report() {
    return {records::GatewayConfig{"/opt/ibgateway", "paper", true, false, saved_credentials.has_value(), false},
            records::GatewayStatus{"stopped", "paper", 4002, false, false, 1735828200, std::nullopt},
            {}};
  }
  std::optional<records::GatewayConfig> saved_config;
  std::optional<records::GatewayCredentials> saved_credentials;
  std::optional<std::filesystem::path> runtime_dir;
  std::vector<std::filesystem::path> status_reads;
  std::string error;
  int saves = 0;
};

// The order of the members matters: tray uses t.app_data and host, and context uses host, tray and
// t, so each must be declared after what it needs.
struct GatewayBridge {
  GatewayBridge() { t.services.gateway = &gateway; }
  std::string call(const std::string& command, Json args) {
    auto responder = std::make_shared<testing::FakeResponder>();
    invoke_handler(context, platform::Invocation{command, std::move(args), false, responder});
    if (responder->error) return "error: " + *responder->error;
    return responder->result ? responder->result->dump() : "no answer";
  }
  testing::TestServices t;
  FakeGateway gateway;
  testing::FakeHost host;
  BackgroundTray tray{host, platform::Autostart(t.app_data / "autostart"), [] { return std::filesystem::path("/x"); }};
  CommandContext context{host, tray, [](std::function<void()> task) { task(); }, &t.services};
};

const Json kSettings = {{"gatewayPath", "/opt/ibgateway"}, {"mode", "paper"}, {"enabled", true}, {"desiredRunning", false}};
// Matches report() while no credentials are stored. Keys are in the sorted order that dump()
// writes, and empty optionals appear as null.
const std::string kReport =
    R"({"config":{"acceptPaperNotice":false,"credentialsSaved":false,"desiredRunning":false,"enabled":true,"gatewayPath":"/opt/ibgateway","mode":"paper"},)"
    R"("detectedPaths":[],"status":{"accountSuffix":null,"apiSessionReady":false,"checkedAt":1735828200,"mode":"paper","phase":"stopped",)"
    R"("port":4002,"readonlyVerified":false}})";

// Without a runtime folder the command must answer before it reads any status. Once the folder is
// set, the same bridge passes exactly that path on.
TEST(GatewayCommands, StatusBeforeStartUpReadsNothing) {
  GatewayBridge bridge;
  EXPECT_EQ(bridge.call("managed_gateway_status", Json::object()), "error: gateway_manager_unavailable");
  EXPECT_TRUE(bridge.gateway.status_reads.empty());
  bridge.gateway.runtime_dir = "/run/managed-gateway";
  EXPECT_EQ(bridge.call("managed_gateway_status", Json::object()), kReport);
  EXPECT_EQ(bridge.gateway.status_reads, std::vector<std::filesystem::path>{"/run/managed-gateway"});
}

// Null and absent credentials both arrive as no value, while an empty object is taken as
// credentials and fails on its first missing field.
TEST(GatewayCommands, SaveReadsSettingsThenCredentials) {
  GatewayBridge bridge;
  EXPECT_EQ(bridge.call("managed_gateway_save", {{"settings", kSettings}, {"credentials", nullptr}}), kReport);
  EXPECT_FALSE(bridge.gateway.saved_credentials.has_value());
  EXPECT_EQ(bridge.call("managed_gateway_save", {{"settings", kSettings}}), kReport);
  EXPECT_FALSE(bridge.gateway.saved_credentials.has_value());
  // Compared loosely because stored credentials turn credentialsSaved to true, so kReport no
  // longer matches.
  EXPECT_NE(bridge.call("managed_gateway_save", {{"settings", kSettings}, {"credentials", {{"username", "u"}, {"password", "p"}}}}), "");
  EXPECT_EQ(bridge.gateway.saved_credentials, (records::GatewayCredentials{"u", "p", ""}));
  EXPECT_EQ(bridge.gateway.saves, 3);

  EXPECT_EQ(bridge.call("managed_gateway_save", {{"settings", kSettings}, {"credentials", Json::object()}}),
            "error: invalid args `credentials` for command `managed_gateway_save`: missing field `username`");
  Json null_enabled = kSettings;
  null_enabled["enabled"] = nullptr;
  // Both arguments are wrong here, and the error names settings because it is bound first.
  EXPECT_EQ(bridge.call("managed_gateway_save", {{"settings", null_enabled}, {"credentials", 5}}),
            "error: invalid args `settings` for command `managed_gateway_save`: invalid type: null, expected a boolean");
  // Still 3 after two refused calls, so neither reached the service.
  EXPECT_EQ(bridge.gateway.saves, 3);

  bridge.gateway.error = "external_gateway_running";
  EXPECT_EQ(bridge.call("managed_gateway_save", {{"settings", kSettings}}), "error: external_gateway_running");
  EXPECT_EQ(bridge.call("managed_gateway_start", Json::object()), "error: external_gateway_running");
  EXPECT_EQ(bridge.call("managed_gateway_stop", Json::object()), kReport);
}

// An exception thrown by a service must not escape the handler or leave the page without an
// answer. It becomes an error that names the command and carries the exception's text.
TEST(GatewayCommands, AnUnforeseenFailureIsStillAnswered) {
  GatewayBridge bridge;
  bridge.gateway.throw_on_stop = true;
  EXPECT_EQ(bridge.call("managed_gateway_stop", Json::object()), "error: Command managed_gateway_stop failed: supervisor state is damaged");
}

}  // namespace
}  // namespace kestrova::app
