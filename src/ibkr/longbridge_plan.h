#pragma once
// The shared checks of a signed plan applied to a Longbridge account: the Longbridge integration
// verifies its request, prepares the plan on its first execution snapshot and plans every child
// order on a fresh one with these operations; nothing here calls the broker.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/records/execution_request.h"
#include "app/records/snapshot_records.h"
#include "ibkr/child_planning.h"
#include "ibkr/execution_snapshot.h"
#include "ibkr/signed_payloads.h"

namespace kestrova::ibkr {

struct LongbridgeExecutionPosition {
  std::string symbol;
  double quantity = 0;
  double availableQuantity = 0;
};

struct LongbridgeExecutionQuote {
  std::string symbol;
  std::string asOf;  // RFC 3339, as the broker's quote time was written
  double price = 0;
};

// The Longbridge integration's execution snapshot, as far as the plan checks read it.
struct LongbridgeExecutionSnapshot {
  std::string localAccountHash;
  std::vector<LongbridgeExecutionPosition> positions;
  std::vector<std::string> unfinishedOrderSymbols;
  std::vector<LongbridgeExecutionQuote> quotes;
  records::MarketClock marketClock;
  records::Instant snapshotTime{};
  double netLiquidation = 0;
  double cashValue = 0;
};

struct LongbridgeExecutionPlan {
  std::string intentId;
  std::string localAccountHash;
  std::vector<FrozenTarget> targets;
  std::uint64_t childOrderIntervalSeconds = 0;
  std::uint64_t fillTimeout = 0;  // seconds
  records::TradingSession executionSession = records::TradingSession::Closed;
  bool operator==(const LongbridgeExecutionPlan&) const = default;
};

struct LongbridgeChildOrder {
  std::string childId;
  std::string symbol;
  std::string side;  // "buy" or "sell"
  std::uint64_t quantity = 0;
  double limitPrice = 0;
  records::TradingSession executionSession = records::TradingSession::Closed;
  bool operator==(const LongbridgeChildOrder&) const = default;
};

// The signed material and the execution symbols: the sorted normalised symbols.
std::expected<std::vector<std::string>, std::string> verify_longbridge_request(
    const records::IbkrExecutionRequest& request, const TrustedSigningKeys& keys);

// Every check before the first order, on the first execution snapshot.
std::expected<LongbridgeExecutionPlan, std::string> prepare_longbridge_plan(const records::IbkrExecutionRequest& request,
                                                                           const LongbridgeExecutionSnapshot& snapshot,
                                                                           const TrustedSigningKeys& keys);

// Account, session, unfinished orders and quote freshness of the targets.
std::expected<void, std::string> check_longbridge_plan(const records::IbkrExecutionRequest& request,
                                                       const std::vector<FrozenTarget>& targets,
                                                       const LongbridgeExecutionSnapshot& snapshot);

// The signed whole shares that still separate the position from the target.
std::expected<std::int64_t, std::string> longbridge_target_step(const FrozenTarget& target,
                                                               const LongbridgeExecutionSnapshot& snapshot);

// The next child of a target, none when the target is reached.
std::expected<std::optional<LongbridgeChildOrder>, std::string> plan_longbridge_child(
    const records::IbkrExecutionRequest& request, const LongbridgeExecutionPlan& plan, const FrozenTarget& target,
    const LongbridgeExecutionSnapshot& snapshot, std::uint64_t child_number);

// The snapshot in the form the shared checks read.
IbkrExecutionSnapshot adapt_longbridge_execution_snapshot(const LongbridgeExecutionSnapshot& snapshot);

// Each entry trimmed of Unicode white space and upper-cased with the full Unicode case mapping;
// empty ones dropped, the others in their order (duplicates kept).
std::vector<std::string> normalize_symbol_list(const std::vector<std::string>& symbols);

}  // namespace kestrova::ibkr
