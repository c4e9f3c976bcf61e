/*
 * Puts a Longbridge account through the shared signed-plan checks by translating its snapshot into
 * the IBKR form, and stops at the first check that fails with that check's text. One step verifies
 * the signed material without a snapshot, the next repeats this and freezes the targets on the
 * first snapshot, and the last plans one child order at a time on a fresh snapshot. Nothing is
 * remembered between calls: the caller carries the plan, the snapshots and the child number.
 */
#include "ibkr/longbridge_plan.h"

#include <chrono>
#include <cmath>

#include "app/unicode.h"
#include "ibkr/plan_checks.h"
#include "ibkr/quotes.h"
#include "ibkr/rfc3339.h"

namespace kestrova::ibkr {

std::expected<std::vector<std::string>, std::string> verify_longbridge_request(
    const records::IbkrExecutionRequest& request, const TrustedSigningKeys& keys) {
  // The signals come first because both the authorization check and the allowlist of permitted
  // symbols are built on them.
  auto signals = verify_signed_signals(request, keys);
  if (!signals) return std::unexpected(signals.error());
  if (auto authorization = verify_execution_authorization(request, *signals, keys); !authorization)
    return std::unexpected(authorization.error());
  return check_execution_symbols(request.executionSymbols, allowlist_set(*signals));
}

// Repeats the checks of verify_longbridge_request and so does not depend on that call having been
// made. The order follows the data: the signals give the allowlist, the allowlist bounds the
// symbols, the symbols bound the targets, and the frozen targets feed the cash, order size and
// deadline checks.
std::expected<LongbridgeExecutionPlan, std::string> prepare_longbridge_plan(const records::IbkrExecutionRequest& request,
                                                                           const LongbridgeExecutionSnapshot& snapshot,
                                                                           const TrustedSigningKeys& keys) {
  auto signals = verify_signed_signals(request, keys);
  if (!signals) return std::unexpected(signals.error());
  auto authorization = verify_execution_authorization(request, *signals, keys);
  if (!authorization) return std::unexpected(authorization.error());
  auto symbols = check_execution_symbols(request.executionSymbols, allowlist_set(*signals));
  if (!symbols) return std::unexpected(symbols.error());
  auto targets = check_risk_settings(request, std::set<std::string>(symbols->begin(), symbols->end()));
  if (!targets) return std::unexpected(targets.error());
  IbkrExecutionSnapshot adapted = adapt_longbridge_execution_snapshot(snapshot);
  // Both validity windows are measured at the snapshot's time, not at the local clock, so the
  // signed times and the account data are judged at the same moment.
  if (auto window = check_signal_window(*signals, snapshot.snapshotTime); !window) return std::unexpected(window.error());
  if (auto window = check_authorization_window(*authorization, snapshot.snapshotTime); !window)
    return std::unexpected(window.error());
  // The targets are frozen once, here. Child planning later measures the remaining shares against
  // them and does not derive them anew.
  auto frozen = check_signed_targets(request, *signals, *targets, *symbols, adapted, QuoteSource::Longbridge);
  if (!frozen) return std::unexpected(frozen.error());
  if (auto checked = check_longbridge_plan(request, *frozen, snapshot); !checked) return std::unexpected(checked.error());
  if (auto cash = check_buy_phase_cash(request.maxSingleOrderNotional, request.limitPriceBandPercent, *frozen, adapted,
                                       QuoteSource::Longbridge);
      !cash)
    return std::unexpected(cash.error());
  auto children = check_single_order_limits(request.maxSingleOrderNotional, request.limitPriceBandPercent, *frozen,
                                            adapted, QuoteSource::Longbridge);
  if (!children) return std::unexpected(children.error());
  // The deadline check comes last because it needs the result of the order size check for the
  // whole batch; plan_longbridge_child passes 1 there, for the single order it is about to plan.
  if (auto deadline = check_batch_deadline(request, snapshot.marketClock, *children, true); !deadline)
    return std::unexpected(deadline.error());
  return LongbridgeExecutionPlan{request.intentId,
                                 request.localAccountHash,
                                 std::move(*frozen),
                                 request.childOrderIntervalSeconds,
                                 effective_fill_timeout_seconds(request.fillTimeoutSeconds),
                                 request.executionSession};
}

// Runs on the full target list while the plan is prepared and on a single target for each child.
// An unfinished order on one symbol therefore refuses the whole plan at first, but later only
// stops a child on that same symbol.
std::expected<void, std::string> check_longbridge_plan(const records::IbkrExecutionRequest& request,
                                                       const std::vector<FrozenTarget>& targets,
                                                       const LongbridgeExecutionSnapshot& snapshot) {
  using namespace std::chrono;
  if (snapshot.localAccountHash != request.localAccountHash)
    return std::unexpected(std::string("Longbridge account changed after the execution plan was created"));
  const auto session = snapshot.marketClock.session;
  if (session != request.executionSession)
    return std::unexpected("Longbridge " + session_display_name(session) + " session does not match the requested " +
                           session_display_name(request.executionSession) + " session");
  // Needed besides the comparison above: a request that itself names the closed session matches a
  // closed market and would otherwise pass.
  if (session == records::TradingSession::Closed) return std::unexpected(std::string("The U.S. trading session is closed"));
  for (const auto& symbol : snapshot.unfinishedOrderSymbols)
    for (const auto& target : targets)
      if (symbol == target.symbol)
        return std::unexpected(std::string("An unfinished Longbridge order overlaps this rebalance"));
  for (const auto& target : targets) {
    // The first quote with exactly this symbol counts; a later duplicate is not looked at.
    const LongbridgeExecutionQuote* quote = nullptr;
    for (const auto& candidate : snapshot.quotes)
      if (candidate.symbol == target.symbol) {
        quote = &candidate;
        break;
      }
    if (!quote) return std::unexpected(missing_quote_message(target.symbol, QuoteSource::Longbridge));
    // Turns away NaN, infinities, zero and negative prices before any limit price or quantity is
    // worked out from them.
    if (!std::isfinite(quote->price) || quote->price <= 0)
      return std::unexpected(target.symbol + " has an invalid Longbridge quote");
    auto as_of = parse_rfc3339(quote->asOf);
    if (!as_of) return std::unexpected(target.symbol + " Longbridge quote time is invalid");
    // The cast drops fractions toward zero, so both bounds are slightly wider than they look: 30.9
    // s counts as 30 and passes, 31 s is stale. A quote up to 5.9 s ahead of the snapshot counts
    // as -5 and passes too.
    auto age = duration_cast<seconds>(snapshot.snapshotTime - *as_of).count();
    if (age < -5 || age > 30) return std::unexpected(target.symbol + " Longbridge quote is stale");
  }
  return {};
}

std::expected<std::int64_t, std::string> longbridge_target_step(const FrozenTarget& target,
                                                               const LongbridgeExecutionSnapshot& snapshot) {
  // The whole snapshot is converted, but only its positions matter to the result; quotes and
  // session are not checked here.
  return remaining_target_delta(target, adapt_longbridge_execution_snapshot(snapshot).positions);
}

std::expected<std::optional<LongbridgeChildOrder>, std::string> plan_longbridge_child(
    const records::IbkrExecutionRequest& request, const LongbridgeExecutionPlan& plan, const FrozenTarget& target,
    const LongbridgeExecutionSnapshot& snapshot, std::uint64_t child_number) {
  // Every child repeats the account, session, open order and quote checks, since any of these can
  // change between two orders.
  if (auto checked = check_longbridge_plan(request, {target}, snapshot); !checked)
    return std::unexpected(checked.error());
  IbkrExecutionSnapshot adapted = adapt_longbridge_execution_snapshot(snapshot);
  if (auto deadline = check_batch_deadline(request, snapshot.marketClock, 1, false); !deadline)
    return std::unexpected(deadline.error());
  auto delta = remaining_target_delta(target, adapted.positions);
  if (!delta) return std::unexpected(delta.error());
  // An empty optional inside a success means that the target is reached, which callers must keep
  // apart from an error.
  if (*delta == 0) return std::optional<LongbridgeChildOrder>();
  const std::string side = *delta > 0 ? "buy" : "sell";
  auto quote = find_fresh_quote(target.symbol, adapted.quotes, QuoteSource::Longbridge);
  if (!quote) return std::unexpected(quote.error());
  double price = child_limit_price(*quote, side, request.limitPriceBandPercent);
  // Takes the magnitude in unsigned arithmetic, because negating the lowest std::int64_t would
  // overflow. A delta of -40 wraps to 2^64 - 40, and 0 minus that gives 40.
  std::uint64_t shares = *delta > 0 ? static_cast<std::uint64_t>(*delta) : 0 - static_cast<std::uint64_t>(*delta);
  // The order may cover only part of the shares. The rest is not stored anywhere: the next call
  // finds it again as the delta of a fresh snapshot.
  auto quantity = child_quantity_within_limit(shares, price, request.maxSingleOrderNotional);
  if (!quantity) return std::unexpected(quantity.error());
  if (auto notional = check_child_notional(*quantity, price, request.maxSingleOrderNotional); !notional)
    return std::unexpected(notional.error());
  // The id depends only on its parts: intent "i1", a buy of ABC and number 2 give "i1:buy:ABC:2".
  // The caller must advance child_number to get a different id for the next child on the same side
  // and symbol.
  return LongbridgeChildOrder{plan.intentId + ":" + side + ":" + target.symbol + ":" + std::to_string(child_number),
                              target.symbol,
                              side,
                              *quantity,
                              price,
                              plan.executionSession};
}

IbkrExecutionSnapshot adapt_longbridge_execution_snapshot(const LongbridgeExecutionSnapshot& snapshot) {
  IbkrExecutionSnapshot adapted;
  for (const auto& position : snapshot.positions) {
    records::IbkrPosition entry;
    entry.symbol = position.symbol;
    entry.quantity = position.quantity;
    entry.availableQuantity = position.availableQuantity;
    // The Longbridge position carries no cost, so this zero means unknown and not a free holding.
    entry.averageCost = 0;
    adapted.positions.push_back(std::move(entry));
  }
  for (const auto& symbol : snapshot.unfinishedOrderSymbols) {
    // Only the symbol of an unfinished order is known, so the order's other fields keep their
    // defaults and the status is a fixed text.
    records::IbkrOpenOrder order;
    order.symbol = symbol;
    order.status = "Open";
    adapted.openOrders.push_back(std::move(order));
  }
  for (const auto& quote : snapshot.quotes) {
    // An unreadable quote time is refused by the Longbridge check; the shared checks never read it.
    auto as_of = parse_rfc3339(quote.asOf).value_or(records::Instant{});
    adapted.quotes.push_back(reference_price_quote(quote.symbol, quote.price, as_of, snapshot.marketClock.session));
  }
  adapted.marketClock = snapshot.marketClock;
  adapted.serverTime = snapshot.snapshotTime;
  adapted.netLiquidation = snapshot.netLiquidation;
  adapted.totalCashValue = snapshot.cashValue;
  return adapted;
}

std::vector<std::string> normalize_symbol_list(const std::vector<std::string>& symbols) {
  std::vector<std::string> normalized;
  for (const auto& symbol : symbols) {
    // Trimming comes before the test for emptiness, so an entry of white space alone is dropped as
    // well: " aapl ", "  ", "AAPL" becomes "AAPL", "AAPL".
    std::string trimmed = app::trim_unicode_whitespace(symbol);
    if (trimmed.empty()) continue;
    normalized.push_back(app::upper_case_unicode(trimmed));
  }
  return normalized;
}

}  // namespace kestrova::ibkr
