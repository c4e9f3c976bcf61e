#include "ibkr/ibkr_services.h"

#include "ibkr/account_snapshot.h"

namespace kestrova::ibkr {
namespace {

constexpr const char* kTradingUnavailable = "IBKR broker support is not available in this build";

class HostIbkrServices : public app::IbkrServices {
 public:
  std::expected<records::IbkrSnapshot, std::string> ibkr_snapshot_worker(
      const std::string& host, std::uint16_t port, std::int32_t client_id, const std::optional<std::string>& account,
      const std::vector<std::string>& quote_symbols) override {
    return ibkr::ibkr_snapshot_worker(SnapshotRequest{host, port, client_id, account, quote_symbols});
  }
  std::expected<records::IbkrExecutionResult, std::string> ibkr_execute_plan_worker(
      const records::IbkrExecutionRequest&, const app::ProgressChannel&) override {
    return std::unexpected(std::string(kTradingUnavailable));
  }
  std::expected<std::vector<records::IbkrReconciliationEvidence>, std::string> ibkr_reconcile_worker(
      const records::IbkrOrderReconciliationRequest&) override {
    return std::unexpected(std::string(kTradingUnavailable));
  }
};

}  // namespace

app::IbkrServices& ibkr_services() {
  static HostIbkrServices services;
  return services;
}

}  // namespace kestrova::ibkr
