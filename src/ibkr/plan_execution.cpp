#include "ibkr/plan_execution.h"

#include <chrono>
#include <set>
#include <thread>

#include "ibkr/child_order.h"
#include "ibkr/execution_settings.h"
#include "ibkr/order_followup.h"
#include "ibkr/plan_checks.h"
#include "ibkr/session_guards.h"
#include "managed_gateway/runtime_folder.h"
#include "tws/requests/accounts.h"
#include "tws/requests/order_requests.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;

constexpr double kFilledTolerance = 2.220446049250313e-16;
constexpr const char* kReadOnly = "Managed Gateway is read-only; order submission is disabled";

records::Instant now_utc() {
  return std::chrono::time_point_cast<records::Instant::duration>(std::chrono::system_clock::now());
}

bool counts_as_filled(const records::IbkrChildOrderResult& result) {
  return result.status == "Filled" && result.filledQuantity + kFilledTolerance >= result.requestedQuantity;
}

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : "; ") + text;
  return out;
}

// One run after its preparation: the connection, the working state and the stops.
class Run {
 public:
  Run(records::IbkrExecutionRequest& request, const app::ProgressChannel& progress,
      std::unique_ptr<tws::TwsApiClient>& client, std::string account, records::Instant started_at,
      std::chrono::seconds fill_timeout, std::int32_t first_order_id)
      : request_(request),
        progress_(progress),
        client_(client),
        account_(std::move(account)),
        started_at_(started_at),
        fill_timeout_(fill_timeout),
        next_order_id_(first_order_id) {}

  records::IbkrExecutionResult execute(const std::vector<FrozenTarget>& targets,
                                       const std::vector<std::string>& symbols,
                                       const IbkrExecutionSnapshot& first_snapshot) {
    // Sells, with the cursor's deltas from the first snapshot.
    TargetCursor sells(targets);
    while (auto target = sells.next_sell_target(first_snapshot.positions)) {
      if (auto stopped = trade_target(*target, /*sell=*/true)) return stop(*stopped);
    }

    // Between the phases.
    auto post_sell = read_ibkr_execution_snapshot(client_, same_client_target(request_), account_, symbols,
                                                  request_.executionSession);
    if (!post_sell) return stop(post_sell.error());
    if (auto checked = check_ibkr_session_and_open_orders(request_, targets, *post_sell); !checked)
      return stop(checked.error());
    auto buy_notional = estimate_buy_phase_notional(targets, request_.limitPriceBandPercent, post_sell->positions,
                                                    post_sell->quotes);
    if (!buy_notional) return stop(buy_notional.error());
    if (*buy_notional > post_sell->totalCashValue + kMoneyTolerance)
      return stop("Sell fills completed, but refreshed broker cash is insufficient for the buy phase");

    // Buys, with the cursor's deltas from the post-sell snapshot.
    TargetCursor buys(targets);
    while (auto target = buys.next_buy_target(post_sell->positions)) {
      if (auto stopped = trade_target(*target, /*sell=*/false)) return stop(*stopped);
    }

    // The final comparison.
    auto final_positions = verify_final_positions(client_, request_, account_);
    if (!final_positions) return stop(final_positions.error());
    for (const auto& target : targets) {
      auto delta = remaining_target_delta(target, *final_positions);
      if (!delta) return stop(delta.error());
      if (*delta != 0) return stop("Broker positions do not match the frozen execution targets");
    }
    client_->call_bus_shutdown();
    return build_execution_result(request_, "filled",
                                  is_paper_account(account_) ? "Paper rebalance completed" : "Live rebalance completed",
                                  std::move(sells_), std::move(buys_), started_at_);
  }

 private:
  // Every child of one target; the stop message, or none when the target is done.
  std::optional<std::string> trade_target(const FrozenTarget& target, bool sell) {
    const std::string side = sell ? "sell" : "buy";
    for (std::uint64_t index = 1;; ++index) {
      if (submitted_ > 0) std::this_thread::sleep_for(std::chrono::seconds(request_.childOrderIntervalSeconds));

      auto snapshot = read_ibkr_execution_snapshot(client_, same_client_target(request_), account_,
                                                   {target.symbol}, request_.executionSession);
      if (!snapshot) return snapshot.error();
      if (auto checked = check_ibkr_session_and_open_orders(request_, {target}, *snapshot); !checked)
        return checked.error();
      if (auto deadline = check_batch_deadline(request_, snapshot->marketClock, 1, false); !deadline)
        return deadline.error();
      auto delta = remaining_target_delta(target, snapshot->positions);
      if (!delta) return delta.error();
      if (*delta == 0) return std::nullopt;
      if (sell && *delta > 0) return std::string("A sell target reversed direction after broker positions changed");
      if (!sell && *delta < 0) return std::string("A buy target reversed direction after broker positions changed");
      auto quote = find_fresh_quote(target.symbol, snapshot->quotes);
      if (!quote) return quote.error();
      auto contract = find_resolved_contract(target.symbol, *snapshot);
      if (!contract) return contract.error();
      const double price = child_limit_price(*quote, side, request_.limitPriceBandPercent);
      const std::string order_type = child_order_type(*quote);
      const std::uint64_t to_trade = static_cast<std::uint64_t>(sell ? -*delta : *delta);
      auto quantity = child_quantity_within_limit(to_trade, price, request_.maxSingleOrderNotional);
      if (!quantity) return quantity.error();
      if (auto notional = check_child_notional(*quantity, price, request_.maxSingleOrderNotional); !notional)
        return notional.error();
      if (!sell && price * static_cast<double>(*quantity) > snapshot->totalCashValue + kMoneyTolerance)
        return std::string("Refreshed broker cash is insufficient for the next buy child");
      // A managed gateway may have been switched to read-only since the run began.
      if (managed_gateway::managed_gateway_read_only()) return std::string(kReadOnly);

      IbkrChildOrder child;
      child.childId = request_.intentId + (sell ? ":sell:" : ":buy:") + target.symbol + ":" + std::to_string(index);
      child.symbol = target.symbol;
      child.side = side;
      child.orderType = order_type;
      child.sequence = ++submitted_;
      child.quantity = static_cast<double>(*quantity);
      child.limitPrice = order_type == "LMT" ? price : 0;
      IbkrChildContext context{fill_timeout_, &client_, &request_, account_, *contract, progress_,
                               request_.executionSession};
      while (client_->request_id_taken(next_order_id_)) ++next_order_id_;
      auto result = submit_ibkr_child_order(context, next_order_id_, child);
      if (!result) return result.error();
      const bool filled = counts_as_filled(*result);
      (sell ? sells_ : buys_).push_back(std::move(*result));
      if (!filled) {
        return std::string(sell ? "A sell child did not fill completely; no buy orders were submitted"
                                : "A buy child did not fill completely; remaining buy orders were stopped");
      }
      ++next_order_id_;
      if (*quantity == to_trade) return std::nullopt;
    }
  }

  records::IbkrExecutionResult stop(const std::string& message) {
    client_->call_bus_shutdown();
    return build_execution_result(request_, "failed", message, std::move(sells_), std::move(buys_), started_at_);
  }

  records::IbkrExecutionRequest& request_;
  const app::ProgressChannel& progress_;
  std::unique_ptr<tws::TwsApiClient>& client_;
  std::string account_;
  records::Instant started_at_;
  std::chrono::seconds fill_timeout_;
  std::int32_t next_order_id_;
  std::uint64_t submitted_ = 0;
  std::vector<records::IbkrChildOrderResult> sells_;
  std::vector<records::IbkrChildOrderResult> buys_;
};

}  // namespace

std::optional<FrozenTarget> TargetCursor::next(const std::vector<records::IbkrPosition>& positions, int sign) {
  while (at_ < targets_.size()) {
    const FrozenTarget& target = targets_[at_++];
    auto delta = remaining_target_delta(target, positions);
    if (!delta) continue;
    if ((sign < 0 && *delta < 0) || (sign > 0 && *delta > 0)) return target;
  }
  return std::nullopt;
}

std::optional<FrozenTarget> TargetCursor::next_sell_target(const std::vector<records::IbkrPosition>& positions) {
  return next(positions, -1);
}

std::optional<FrozenTarget> TargetCursor::next_buy_target(const std::vector<records::IbkrPosition>& positions) {
  return next(positions, 1);
}

std::expected<tws::TwsContract, std::string> find_resolved_contract(const std::string& symbol,
                                                                    const IbkrExecutionSnapshot& snapshot) {
  auto found = snapshot.contracts.find(symbol);
  if (found == snapshot.contracts.end()) return std::unexpected(symbol + " has no resolved IBKR contract");
  return found->second;
}

records::IbkrExecutionResult build_execution_result(const records::IbkrExecutionRequest& request, std::string status,
                                                    std::string message,
                                                    std::vector<records::IbkrChildOrderResult> sells,
                                                    std::vector<records::IbkrChildOrderResult> buys,
                                                    records::Instant started_at) {
  records::IbkrExecutionResult result;
  result.intentId = request.intentId;
  result.localAccountHash = request.localAccountHash;
  result.accountEnvironment = request.account && is_paper_account(*request.account) ? "paper" : "live";
  result.status = std::move(status);
  result.message = std::move(message);
  result.sellOrders = std::move(sells);
  result.buyOrders = std::move(buys);
  result.startedAt = started_at;
  result.completedAt = now_utc();
  result.executionSession = request.executionSession;
  return result;
}

std::expected<std::vector<records::IbkrPosition>, std::string> verify_final_positions(
    std::unique_ptr<tws::TwsApiClient>& client, const records::IbkrExecutionRequest& request,
    const std::string& account_id) {
  std::vector<std::string> attempts;
  for (int attempt = 1;; ++attempt) {
    auto held = read_ibkr_positions(*client, account_id);
    if (held) {
      // Only US dollar stock positions are shares of the plan.
      std::vector<records::IbkrPosition> stocks;
      for (auto& entry : *held)
        if (entry.is_stock()) stocks.push_back(std::move(entry.position));
      return stocks;
    }
    attempts.push_back("attempt " + std::to_string(attempt) + ": " + held.error());
    if (attempt == 3)
      return std::unexpected("IBKR execution snapshot final positions failed after 3 attempts: " + join(attempts));
    client->call_bus_shutdown();
    std::this_thread::sleep_for(follow_up_wait(1s));
    auto fresh = reconnect_ibkr_same_client(same_client_target(request), account_id);
    if (!fresh) {
      return std::unexpected("IBKR execution snapshot final positions failed and same-client reconnect failed: " +
                             fresh.error() + "; read errors: " + join(attempts));
    }
    client = std::move(*fresh);
  }
}

std::expected<records::IbkrExecutionResult, std::string> ibkr_execute_plan_worker(
    const records::IbkrExecutionRequest& original, const app::ProgressChannel& progress,
    const TrustedSigningKeys& keys) {
  records::IbkrExecutionRequest request = original;
  // 1. Preparation; every failure here is a refusal before any order.
  if (managed_gateway::managed_gateway_read_only()) return std::unexpected(std::string(kReadOnly));
  auto operation_lock = take_gateway_operation_lock();
  if (!operation_lock) return std::unexpected(operation_lock.error());
  auto account_lock = take_account_execution_lock(request.localAccountHash);
  if (!account_lock) return std::unexpected(account_lock.error());
  if (auto lease = take_account_lease(request.localAccountHash); !lease) return std::unexpected(lease.error());
  const records::Instant started_at = now_utc();

  // Declared after the locks: the connection ends first, then the account lock, then the operation
  // lock after its pause.
  const std::string address = request.host + ":" + std::to_string(request.port);
  auto connected = connect_ibkr(address, request.clientId);
  if (!connected) return std::unexpected("IBKR connection failed: " + connected.error());
  std::unique_ptr<tws::TwsApiClient> client = std::move(*connected);
  request.clientId = client->client_id();

  auto managed = tws::tws_managed_accounts(*client);
  if (!managed) return std::unexpected("IBKR managed account request failed: " + managed.error().display());
  auto account = check_managed_account(*managed, request.account);
  if (!account) return std::unexpected(account.error());
  request.account = *account;
  if (account_hash(*account) != request.localAccountHash) {
    client->call_bus_shutdown();
    return std::unexpected(std::string("IBKR account changed after the execution plan was created"));
  }

  auto signals = verify_signed_signals(request, keys);
  if (!signals) return std::unexpected(signals.error());
  auto authorization = verify_execution_authorization(request, *signals, keys);
  if (!authorization) return std::unexpected(authorization.error());
  auto symbols = check_execution_symbols(request.executionSymbols, allowlist_set(*signals));
  if (!symbols) return std::unexpected(symbols.error());
  const std::set<std::string> symbol_set(symbols->begin(), symbols->end());
  auto checked_targets = check_risk_settings(request, symbol_set);
  if (!checked_targets) return std::unexpected(checked_targets.error());

  auto snapshot = read_ibkr_execution_snapshot(client, same_client_target(request), *account, *symbols,
                                               request.executionSession);
  if (!snapshot) return std::unexpected(snapshot.error());
  // An option or another non-stock position on a planned symbol is no share count: the plan could
  // turn it into a short sale, so the run is refused.
  if (auto others = non_stock_positions_on(*snapshot, *symbols); !others.empty())
    return std::unexpected(others.front() + " has a non-stock position and requires manual reconciliation");
  if (auto window = check_signal_window(*signals, snapshot->serverTime); !window)
    return std::unexpected(window.error());
  if (auto window = check_authorization_window(*authorization, snapshot->serverTime); !window)
    return std::unexpected(window.error());
  auto frozen = check_signed_targets(request, *signals, *checked_targets, *symbols, *snapshot);
  if (!frozen) return std::unexpected(frozen.error());
  if (auto checked = check_ibkr_session_and_open_orders(request, *frozen, *snapshot); !checked)
    return std::unexpected(checked.error());
  if (auto cash = check_buy_phase_cash(request.maxSingleOrderNotional, request.limitPriceBandPercent, *frozen,
                                       *snapshot);
      !cash)
    return std::unexpected(cash.error());
  auto children = check_single_order_limits(request.maxSingleOrderNotional, request.limitPriceBandPercent, *frozen,
                                            *snapshot);
  if (!children) return std::unexpected(children.error());
  if (auto deadline = check_batch_deadline(request, snapshot->marketClock, *children, true); !deadline)
    return std::unexpected(deadline.error());
  const auto fill_timeout = std::chrono::seconds(effective_fill_timeout_seconds(request.fillTimeoutSeconds));
  auto order_id = tws::tws_next_order_id(*client);
  if (!order_id) return std::unexpected("Unable to allocate an IBKR order ID: " + order_id.error().display());

  Run run(request, progress, client, *account, started_at, fill_timeout, *order_id);
  auto result = run.execute(*frozen, *symbols, *snapshot);
  client.reset();
  account_lock->release();
  operation_lock->release();
  return result;
}

}  // namespace kestrova::ibkr
