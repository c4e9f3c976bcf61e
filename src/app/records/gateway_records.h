#pragma once
// The managed gateway's records as the commands read and write them: settings (`Config`), login
// credentials, the published status and the report that every managed-gateway command answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_read.h"

namespace kestrova::records {

struct GatewayConfig {
  std::string gatewayPath;
  std::string mode;
  bool enabled = false;
  bool desiredRunning = false;
  bool credentialsSaved = false;
  bool acceptPaperNotice = false;
  bool operator==(const GatewayConfig&) const = default;
};

struct GatewayCredentials {
  std::string username;
  std::string password;
  std::string totp;
  bool operator==(const GatewayCredentials&) const = default;
};

struct GatewayStatus {
  std::string phase;
  std::string mode;
  std::uint16_t port = 0;
  bool readonlyVerified = false;
  bool apiSessionReady = false;
  std::uint64_t checkedAt = 0;
  std::optional<std::string> accountSuffix;
  bool operator==(const GatewayStatus&) const = default;
};

struct ManagedGatewayReport {
  GatewayConfig config;
  GatewayStatus status;
  std::vector<std::string> detectedPaths;
};

json_read::Read<GatewayConfig> read_gateway_config(const json_read::Json& value);
json_read::Read<GatewayCredentials> read_gateway_credentials(const json_read::Json& value);

enum class StatusField { Phase, Mode, Port, ReadonlyVerified, ApiSessionReady, CheckedAt, AccountSuffix, Ignored };
// Maps a status file's key to its field; any other key is ignored.
StatusField match_status_field(std::string_view key);
// Reads a status object (keys through `match_status_field`; `accountSuffix` may be absent or null).
json_read::Read<GatewayStatus> read_gateway_status_object(const json_read::Json& value);

std::string serialize_gateway_config(const GatewayConfig& config);
std::string serialize_gateway_status(const GatewayStatus& status);
std::string serialize_managed_gateway_report(const ManagedGatewayReport& report);

}  // namespace kestrova::records
