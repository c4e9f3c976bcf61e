#include "ibkr/plan_execution.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "ibkr/child_order.h"
#include "ibkr/execution_settings.h"
#include "ibkr/order_followup.h"
#include "ibkr/order_status.h"
#include "ibkr/plan_checks.h"
#include "ibkr/session_guards.h"
#include "managed_gateway/runtime_folder.h"
#include "tws/requests/accounts.h"
#include "tws/requests/order_requests.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReadOnly = "Managed Gateway is read-only; order submission is disabled";

records::Instant now_utc() {
  return std::chrono::time_point_cast<records::Instant::duration>(std::chrono::system_clock::now());
}

bool counts_as_filled(const records::IbkrChildOrderResult& result) {
  return result.status == "Filled" && fills_order(result.filledQuantity, result.requestedQuantity);
}

// How long the positions may take to show the run's own fills, and how often they are read meanwhile.
constexpr std::chrono::seconds kPositionSettleTime{10};
constexpr std::chrono::seconds kPositionReadInterval{1};

std::string not_reflected(const std::string& symbol) {
  return "IBKR position for " + symbol + " did not reflect the filled order; remaining orders were stopped";
}

std::string beyond_fills(const std::string& symbol) {
  return "IBKR position for " + symbol + " changed beyond this run's fills; remaining orders were stopped";
}

double held_shares(const std::string& symbol, const std::vector<records::IbkrPosition>& positions) {
  double held = 0;
  for (const auto& position : positions)
    if (position.symbol == symbol) held += position.quantity;
  return held;
}

// What the run itself has done to one symbol, from its own children's statuses and executions.
struct SymbolTrades {
  std::optional<double> base;  // shares held in the snapshot that its first child was sized from
  std::optional<double> known;  // before its first child: the shares that the last accepted read showed
  double filled = 0;           // bought minus sold
  double shown = 0;            // the part of `filled` that a positions read has shown
  std::vector<double> passed;  // the amounts `filled` went through since then, fill by reported fill
  bool unreadPath = false;     // an order since then whose way is not all known: `passed` may miss amounts
  double committedBuy = 0;     // shares of its buy children that filled or may still fill
  double committedSell = 0;
};

// How a positions read stands to the run's fills on one symbol:
//   Yes          it shows them all (or, before the run traded the symbol, what the last accepted read
//                showed);
//   Moved        the run has not traded the symbol, and the read shows another amount than the last
//                accepted read: a read that fell behind the broker's book, unless another client
//                traded it; read again, and taken as it stands once the wait is over;
//   Lagging      it shows what they were at an earlier point: as much as the last read that showed
//                them, or one of the amounts the broker reported on the way since (the position
//                catches up with the fills one execution at a time);
//   Unexplained  it lies between those and all of the fills, at an amount that none of the run's
//                reported fills went through: another client traded the symbol against the run,
//                unless an execution the broker never reported to the run explains it (one that
//                it reported with a size that did not read, or an order's figure past the shares
//                of the executions reported to the run, makes such a position a Lagging one);
//   Beyond       it lies past all of the fills, or back past what a read already showed: another
//                client traded the symbol, since the run's fills move the position one way only,
//                unless the read itself fell behind the broker's book and the next one shows the
//                fills again.
// Only a reading that holds until the wait for the positions is over stops the run.
enum class Shown { Yes, Moved, Lagging, Unexplained, Beyond };

// The first symbol whose positions do not show the run's fills (any Beyond before the others, a
// Moved after them).
struct FillsShown {
  Shown kind = Shown::Yes;
  std::string symbol;
};

Shown position_shows(const SymbolTrades& trades, double held) {
  if (!std::isfinite(held)) return Shown::Yes;  // no number to compare: the delta refuses it
  if (!trades.base || trades.filled == 0) {
    return !trades.known || std::abs(held - *trades.known) <= kShareTolerance ? Shown::Yes : Shown::Moved;
  }
  const double way = trades.filled > 0 ? 1.0 : -1.0;
  // How far the position is past what `net` fills of the run would make of it, in the run's direction.
  const auto past = [&](double net) { return (held - (*trades.base + net)) * way; };
  if (std::abs(past(trades.filled)) <= kShareTolerance) return Shown::Yes;
  if (past(trades.filled) > kShareTolerance || past(trades.shown) < -kShareTolerance) return Shown::Beyond;
  if (std::abs(past(trades.shown)) <= kShareTolerance) return Shown::Lagging;
  for (const double net : trades.passed)
    if (std::abs(past(net)) <= kShareTolerance) return Shown::Lagging;
  // An execution whose size did not read may have brought the position to any amount on the way.
  return trades.unreadPath ? Shown::Lagging : Shown::Unexplained;
}

// Which reading of several symbols' positions tells how they stand: any Beyond, else the first
// Lagging or Unexplained, else any Moved.
int weight(Shown kind) {
  switch (kind) {
    case Shown::Yes: return 0;
    case Shown::Moved: return 1;
    case Shown::Lagging:
    case Shown::Unexplained: return 2;
    case Shown::Beyond: return 3;
  }
  return 3;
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
    // What the plan asks of each symbol: its delta in the snapshot the checks passed on. No later
    // positions read can make the run trade more than that.
    for (const auto& target : targets) {
      auto delta = remaining_target_delta(target, first_snapshot.positions);
      planned_[target.symbol] = delta ? *delta : 0;
    }
    for (const auto& symbol : symbols) trades_[symbol].known = held_shares(symbol, first_snapshot.positions);

    // Sells, with the cursor's deltas from the first snapshot.
    TargetCursor sells(targets);
    while (auto target = sells.next_sell_target(first_snapshot.positions)) {
      if (auto stopped = trade_target(*target, /*sell=*/true)) return stop(*stopped);
    }

    // Between the phases, once the positions show the sells.
    auto post_sell = settled_snapshot(symbols);
    if (!post_sell) return stop(post_sell.error());
    if (auto checked = check_ibkr_session_and_open_orders(request_, targets, *post_sell); !checked)
      return stop(checked.error());
    auto buy_notional = estimate_buy_phase_notional(targets, request_.limitPriceBandPercent, post_sell->positions,
                                                    post_sell->quotes);
    if (!buy_notional) return stop(buy_notional.error());
    if (*buy_notional > 0 && *buy_notional > post_sell->totalCashValue + kMoneyTolerance)
      return stop("Sell fills completed, but refreshed broker cash is insufficient for the buy phase");

    // Buys, with the cursor's deltas from the post-sell snapshot.
    TargetCursor buys(targets);
    while (auto target = buys.next_buy_target(post_sell->positions)) {
      if (auto stopped = trade_target(*target, /*sell=*/false)) return stop(*stopped);
    }

    // The final comparison.
    auto final_positions = settled_final_positions(symbols);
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

      auto snapshot = settled_snapshot({target.symbol});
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
      // The plan's shares of this side, less what the run's own children have traded, bound the child
      // whatever the positions read says is still missing; with none left the target is done.
      const std::uint64_t missing = static_cast<std::uint64_t>(sell ? -*delta : *delta);
      const std::uint64_t to_trade = std::min(missing, allowed(target.symbol, sell));
      if (to_trade == 0) return std::nullopt;
      auto quote = find_fresh_quote(target.symbol, snapshot->quotes);
      if (!quote) return quote.error();
      auto contract = find_resolved_contract(target.symbol, *snapshot);
      if (!contract) return contract.error();
      const double price = child_limit_price(*quote, side, request_.limitPriceBandPercent);
      const std::string order_type = child_order_type(*quote);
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
                               request_.executionSession, {}};
      while (client_->request_id_taken(next_order_id_)) ++next_order_id_;
      SymbolTrades& trades = trades_[target.symbol];
      if (!trades.base) trades.base = held_shares(target.symbol, snapshot->positions);
      auto result = submit_ibkr_child_order(context, next_order_id_, child);
      if (!result) return result.error();
      record(trades, *result, sell, context.reportedFills);
      if (context.unreadFills) trades.unreadPath = true;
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

  // The whole shares the plan still allows on the symbol's side.
  std::uint64_t allowed(const std::string& symbol, bool sell) const {
    const auto plan = planned_.find(symbol);
    const double delta = plan == planned_.end() ? 0 : static_cast<double>(plan->second);
    const double asked = std::max(sell ? -delta : delta, 0.0);
    const auto found = trades_.find(symbol);
    const double committed =
        found == trades_.end() ? 0 : (sell ? found->second.committedSell : found->second.committedBuy);
    const double left = std::floor(asked - committed + kShareTolerance);
    return left >= 1 ? static_cast<std::uint64_t>(left) : 0;
  }

  // A child's fills count for its symbol; an order that did not finish may still fill completely.
  static void record(SymbolTrades& trades, const records::IbkrChildOrderResult& result, bool sell,
                     const std::vector<double>& reported_fills) {
    const double filled = std::isfinite(result.filledQuantity) && result.filledQuantity > 0 ? result.filledQuantity : 0;
    // The position may show none of this child's fills yet, or any part of them the broker reported.
    trades.passed.push_back(trades.filled);
    for (const double cumulative : reported_fills)
      if (cumulative > 0 && cumulative < filled) trades.passed.push_back(trades.filled + (sell ? -cumulative : cumulative));
    trades.filled += sell ? -filled : filled;
    const double committed =
        is_terminal_status_text(result.status) ? filled : std::max(filled, result.requestedQuantity);
    (sell ? trades.committedSell : trades.committedBuy) += committed;
  }

  FillsShown shows_fills(const std::vector<std::string>& symbols,
                         const std::vector<records::IbkrPosition>& positions) const {
    FillsShown shown;
    for (const auto& symbol : symbols) {
      const auto found = trades_.find(symbol);
      if (found == trades_.end()) continue;
      const Shown kind = position_shows(found->second, held_shares(symbol, positions));
      if (weight(kind) > weight(shown.kind)) shown = {kind, symbol};
    }
    return shown;
  }

  // The positions a read showed are taken: the run's fills shown, or the shares of a symbol that
  // the run has not traded yet.
  void accept(const std::vector<std::string>& symbols, const std::vector<records::IbkrPosition>& positions) {
    for (const auto& symbol : symbols) {
      SymbolTrades& trades = trades_[symbol];
      if (trades.base && trades.filled != 0) {
        trades.shown = trades.filled;
        trades.passed.clear();
        trades.unreadPath = false;
      } else {
        trades.known = held_shares(symbol, positions);
      }
    }
  }

  // Reads the positions again, once a second, until they show the run's fills (`shown` is Yes) or
  // the settle deadline has passed; the deadline is checked before every pause, and each read is
  // bounded by its own budgets and attempts. A read that answered after the deadline gets one more
  // read before what it showed is judged (`late`: the last read answered after it; `extra` whether
  // that one more read is still to come). What the last read showed, and its positions, are left in
  // `shown` and `positions`.
  std::expected<void, std::string> read_until_shown(const std::vector<std::string>& symbols,
                                                    std::chrono::steady_clock::time_point deadline, FillsShown& shown,
                                                    std::vector<records::IbkrPosition>& positions, bool late,
                                                    bool& extra, const std::string& name) {
    while (shown.kind != Shown::Yes) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) {
        if (!late || !extra) return {};
        extra = false;
        left = follow_up_wait(kPositionReadInterval);
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(follow_up_wait(kPositionReadInterval), left));
      auto read = read_execution_positions(client_, same_client_target(request_), account_, name);
      if (!read) return std::unexpected(read.error());
      late = std::chrono::steady_clock::now() > deadline;
      positions = std::move(*read);
      shown = shows_fills(symbols, positions);
    }
    return {};
  }

  // The execution snapshot of the symbols, read once its positions show every fill of the run on
  // them, and on a symbol the run has not traded yet what the last accepted read showed. Until they
  // do, only the positions are read again (read_until_shown): a position may still catch up with
  // the fills, and a read that fell back, past them or away from the last accepted read may have
  // been a stale one that the next read corrects. What the last read shows when the wait is over
  // decides: a position behind the fills at an amount they went through did not reflect them; one
  // at an amount none of them went through, past them or back past what a read already showed was
  // changed by another client; a symbol the run has not traded is taken as it then stands.
  std::expected<IbkrExecutionSnapshot, std::string> settled_snapshot(const std::vector<std::string>& symbols) {
    const auto deadline = std::chrono::steady_clock::now() + follow_up_wait(kPositionSettleTime);
    bool extra = true;
    for (;;) {
      auto snapshot = read_ibkr_execution_snapshot(client_, same_client_target(request_), account_, symbols,
                                                   request_.executionSession);
      if (!snapshot) return snapshot;
      const bool late = std::chrono::steady_clock::now() > deadline;
      FillsShown shown = shows_fills(symbols, snapshot->positions);
      if (shown.kind == Shown::Yes || (shown.kind == Shown::Moved && late && !extra)) {
        accept(symbols, snapshot->positions);
        return snapshot;
      }
      std::vector<records::IbkrPosition> positions = snapshot->positions;
      if (auto read = read_until_shown(symbols, deadline, shown, positions, late, extra, "positions"); !read)
        return std::unexpected(read.error());
      if (shown.kind == Shown::Lagging) return std::unexpected(not_reflected(shown.symbol));
      if (shown.kind == Shown::Beyond || shown.kind == Shown::Unexplained)
        return std::unexpected(beyond_fills(shown.symbol));
      // The positions show the fills now, or the wait is over with only symbols the run has not
      // traded read otherwise: those are taken as they stand, and the snapshot is read again.
      if (shown.kind == Shown::Moved) {
        accept(symbols, positions);
        extra = false;
      }
    }
  }

  // The final positions, read again (read_until_shown) until they show the run's fills; what they
  // show then is compared with the targets.
  std::expected<std::vector<records::IbkrPosition>, std::string> settled_final_positions(
      const std::vector<std::string>& symbols) {
    const auto deadline = std::chrono::steady_clock::now() + follow_up_wait(kPositionSettleTime);
    auto positions = verify_final_positions(client_, request_, account_);
    if (!positions) return positions;
    const bool late = std::chrono::steady_clock::now() > deadline;
    bool extra = true;
    FillsShown shown = shows_fills(symbols, *positions);
    if (auto read = read_until_shown(symbols, deadline, shown, *positions, late, extra, "final positions"); !read)
      return std::unexpected(read.error());
    return positions;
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
  std::map<std::string, std::int64_t> planned_;
  std::map<std::string, SymbolTrades> trades_;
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
  // Only US dollar stock positions are shares of the plan.
  return read_execution_positions(client, same_client_target(request), account_id, "final positions");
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
