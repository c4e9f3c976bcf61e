/*
 * Answers each operation that can fail with one fixed error text, and the two reads with nothing
 * to show: no folder and a default-made report. One stateless object serves every caller.
 */
#include "app/gateway_services.h"

namespace kestrova::app {
namespace {

class UnavailableGateway : public ManagedGatewayServices {
 public:
  std::expected<records::ManagedGatewayReport, std::string> save_gateway_settings(
      const records::GatewayConfig&, const std::optional<records::GatewayCredentials>&) override {
    return unavailable();
  }
  std::expected<records::ManagedGatewayReport, std::string> start_managed_gateway() override { return unavailable(); }
  std::expected<records::ManagedGatewayReport, std::string> stop_managed_gateway() override { return unavailable(); }
  std::optional<std::filesystem::path> gateway_runtime_dir() override { return std::nullopt; }
  records::ManagedGatewayReport read_gateway_status(const std::filesystem::path&) override { return {}; }

 private:
  static std::expected<records::ManagedGatewayReport, std::string> unavailable() {
    return std::unexpected(std::string("gateway_manager_unavailable"));
  }
};

}  // namespace

ManagedGatewayServices& unavailable_gateway_services() {
  // Built on the first call, which the language makes thread-safe for a local static; callers get
  // a reference and own nothing.
  static UnavailableGateway services;
  return services;
}

}  // namespace kestrova::app
