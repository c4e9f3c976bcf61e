#pragma once
// The host's side of `ibkr_execute_plan`: one signed rebalance carried out on an Interactive Brokers
// account under the host's guards, every check of the signed plan repeated against a fresh
// execution snapshot, then every sell child and every buy child one at a time, each sized, priced and
// checked against a snapshot read just before it, and the positions compared with the frozen
// targets at the end.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/broker_services.h"
#include "app/records/execution_records.h"
#include "app/records/execution_request.h"
#include "ibkr/child_planning.h"
#include "ibkr/execution_snapshot.h"
#include "ibkr/signed_payloads.h"
#include "tws/connection/client.h"

namespace kestrova::ibkr {

// An error text means that no order of this run reached the broker; every stop after the first order
// id gives a result with status "failed". `keys`: the signing keys trusted for the signed plan.
std::expected<records::IbkrExecutionResult, std::string> ibkr_execute_plan_worker(
    const records::IbkrExecutionRequest& request, const app::ProgressChannel& progress, const TrustedSigningKeys& keys);

records::IbkrExecutionResult build_execution_result(const records::IbkrExecutionRequest& request, std::string status,
                                                    std::string message,
                                                    std::vector<records::IbkrChildOrderResult> sells,
                                                    std::vector<records::IbkrChildOrderResult> buys,
                                                    records::Instant started_at);

// The stock positions of the account, read up to three times with a same-client reconnect between.
std::expected<std::vector<records::IbkrPosition>, std::string> verify_final_positions(
    std::unique_ptr<tws::TwsApiClient>& client, const records::IbkrExecutionRequest& request,
    const std::string& account_id);

// The symbol's resolved contract (exact match), or symbol + " has no resolved IBKR contract".
std::expected<tws::TwsContract, std::string> find_resolved_contract(const std::string& symbol,
                                                                    const IbkrExecutionSnapshot& snapshot);

// Walks the frozen targets once, in order: the next target whose delta against the positions is
// below 0 (sells) or above 0 (buys); a target whose delta cannot be computed is passed over.
class TargetCursor {
 public:
  explicit TargetCursor(const std::vector<FrozenTarget>& targets) : targets_(targets) {}
  std::optional<FrozenTarget> next_sell_target(const std::vector<records::IbkrPosition>& positions);
  std::optional<FrozenTarget> next_buy_target(const std::vector<records::IbkrPosition>& positions);

 private:
  std::optional<FrozenTarget> next(const std::vector<records::IbkrPosition>& positions, int sign);
  const std::vector<FrozenTarget>& targets_;
  std::size_t at_ = 0;
};

}  // namespace kestrova::ibkr
