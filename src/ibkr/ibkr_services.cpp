/*
 * Connects the abstract IBKR services to the free worker functions: each override passes its
 * arguments on and returns the worker's result unchanged.
 */
#include "ibkr/ibkr_services.h"

#include "ibkr/account_snapshot.h"
#include "ibkr/execution_settings.h"
#include "ibkr/plan_execution.h"
#include "ibkr/reconciliation.h"

namespace kestrova::ibkr {
namespace {

class HostIbkrServices : public app::IbkrServices {
 public:
  std::expected<records::IbkrSnapshot, std::string> ibkr_snapshot_worker(
      const std::string& host, std::uint16_t port, std::int32_t client_id, const std::optional<std::string>& account,
      const std::vector<std::string>& quote_symbols, const app::Abandoned& abandoned) override {
    // The ibkr:: qualifier is needed: without it the name would find this member function, which
    // hides the free worker.
    return ibkr::ibkr_snapshot_worker(SnapshotRequest{host, port, client_id, account, quote_symbols, abandoned});
  }
  std::expected<records::IbkrExecutionResult, std::string> ibkr_execute_plan_worker(
      const records::IbkrExecutionRequest& request, const app::ProgressChannel& progress) override {
    // The keys are fetched for each execution, so a test override set between two runs takes
    // effect on the second.
    return ibkr::ibkr_execute_plan_worker(request, progress, execution_trusted_keys());
  }
  std::expected<std::vector<records::IbkrReconciliationEvidence>, std::string> ibkr_reconcile_worker(
      const records::IbkrOrderReconciliationRequest& request, const app::Abandoned& abandoned) override {
    return ibkr::ibkr_reconcile_worker(request, abandoned);
  }
};

}  // namespace

app::IbkrServices& ibkr_services() {
  // Built on the first call, which the language makes thread-safe, and alive until the program
  // exits, so callers may keep the reference. The object has no fields of its own to guard.
  static HostIbkrServices services;
  return services;
}

}  // namespace kestrova::ibkr
