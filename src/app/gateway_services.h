#pragma once
// What the managed-gateway commands need of the managed gateway: its operations, its
// runtime folder and its status report. The managed gateway implements this interface; until it
// is installed, the operations answer "gateway_manager_unavailable" (no runtime folder).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/records/gateway_records.h"

namespace kestrova::app {

class ManagedGatewayServices {
 public:
  virtual ~ManagedGatewayServices() = default;
  virtual std::expected<records::ManagedGatewayReport, std::string> save_gateway_settings(
      const records::GatewayConfig& config, const std::optional<records::GatewayCredentials>& credentials) = 0;
  virtual std::expected<records::ManagedGatewayReport, std::string> start_managed_gateway() = 0;
  virtual std::expected<records::ManagedGatewayReport, std::string> stop_managed_gateway() = 0;
  // The process's runtime folder once start-up has registered it; read without a lock.
  virtual std::optional<std::filesystem::path> gateway_runtime_dir() = 0;
  virtual records::ManagedGatewayReport read_gateway_status(const std::filesystem::path& runtime_dir) = 0;
};

ManagedGatewayServices& unavailable_gateway_services();

}  // namespace kestrova::app
