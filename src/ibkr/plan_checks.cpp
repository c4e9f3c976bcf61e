/*
 * Turns signed signals and a broker snapshot into whole-share targets, and refuses the plan at the
 * first rule it breaks. Symbols are first normalised and sorted, an order that the later target
 * calculation relies on; the page's targets are then validated against them. The host computes its
 * own share counts from signal weights, account value and quotes, and the cash, order-count and
 * deadline checks work on the deltas between those counts and the held positions. The functions
 * keep no state: each result is passed on by the caller, and an error is a sentence for the user.
 */
#include "ibkr/plan_checks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "app/unicode.h"
#include "ibkr/rfc3339.h"

namespace kestrova::ibkr {
namespace {

constexpr const char* kSymbolsInvalid = "Execution symbols are invalid";
constexpr const char* kOutsideAllowlist = " is outside the signed ETF allowlist";
constexpr const char* kRiskInvalid = "Execution risk settings are invalid";

// Both ends are included. NaN and the infinities are refused whatever the bounds.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// a + b, or the largest value when it does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts b from the maximum, which cannot wrap, whereas a + b could wrap to a small
  // number and make a deadline look easy to meet.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The a != 0 test comes first because the next one divides by a.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Returns the first quote with exactly this symbol, or null. The pointer leads into the snapshot's
// own list, so it must not outlive the snapshot.
const records::IbkrQuote* quote_of(const std::string& symbol, const IbkrExecutionSnapshot& snapshot) {
  for (const auto& quote : snapshot.quotes)
    if (quote.symbol == symbol) return &quote;
  return nullptr;
}

// The order price and the whole shares one child may carry, for a target whose delta is not 0.
struct ChildSizing {
  std::int64_t delta = 0;
  double price = 0;
  double shares_per_order = 0;
};

// The delta of a target and, unless it is 0, its order price and shares per child order.
std::expected<ChildSizing, std::string> size_children(double max_single_order_notional, double band_percent,
                                                      const FrozenTarget& target, const IbkrExecutionSnapshot& snapshot,
                                                      QuoteSource source) {
  ChildSizing sizing;
  auto delta = remaining_target_delta(target, snapshot.positions);
  if (!delta) return std::unexpected(delta.error());
  sizing.delta = *delta;
  // Price and shares_per_order stay 0 here and no quote is needed, so callers must test the delta
  // before they divide by shares_per_order.
  if (sizing.delta == 0) return sizing;
  const auto* quote = quote_of(target.symbol, snapshot);
  if (!quote) return std::unexpected(missing_quote_message(target.symbol, source));
  sizing.price = child_limit_price(*quote, sizing.delta > 0 ? "buy" : "sell", band_percent);
  // Rounded down so that a full child stays within the limit: a limit of 1000 at a price of 300
  // gives 3 shares, worth 900.
  sizing.shares_per_order = std::floor(max_single_order_notional / sizing.price);
  // A price of 0 makes the quotient infinite or NaN, which the first test catches. A limit of 1000
  // at a price of 1200 gives 0 shares; refusing it keeps the later division away from 0.
  if (!std::isfinite(sizing.shares_per_order) || sizing.shares_per_order < 1)
    return std::unexpected(std::string("One protected share exceeds the single-order limit"));
  return sizing;
}

}  // namespace

std::string normalize_symbol(const std::string& symbol) {
  std::string text = app::trim_unicode_whitespace(symbol);
  // Works byte by byte and without the locale, so the bytes of a multi-byte UTF-8 character fall
  // outside a-z and are left alone.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string session_display_name(records::TradingSession session) {
  switch (session) {
    case records::TradingSession::PreMarket: return "PreMarket";
    case records::TradingSession::Regular: return "Regular";
    case records::TradingSession::AfterHours: return "AfterHours";
    case records::TradingSession::Overnight: return "Overnight";
    case records::TradingSession::Closed: return "Closed";
  }
  // Reached only by a value that no case names.
  return "Closed";
}

std::uint64_t effective_fill_timeout_seconds(const std::optional<std::uint64_t>& fill_timeout_seconds) {
  if (!fill_timeout_seconds) return 60;
  // An out-of-range setting is corrected, not refused: 0 becomes 5 and 600 becomes 180.
  return std::clamp<std::uint64_t>(*fill_timeout_seconds, 5, 180);
}

std::set<std::string> allowlist_set(const std::vector<VerifiedSignal>& signals) {
  std::set<std::string> allowed;
  // Entries are not normalised, while the symbols looked up later are, so an entry matches only if
  // it was signed trimmed and in upper case.
  for (const auto& signal : signals) allowed.insert(signal.allowedInstruments.begin(), signal.allowedInstruments.end());
  return allowed;
}

std::expected<std::vector<std::string>, std::string> check_execution_symbols(const std::vector<std::string>& symbols,
                                                                             const std::set<std::string>& allowlist) {
  std::vector<std::string> normalized;
  for (const auto& symbol : symbols) normalized.push_back(normalize_symbol(symbol));
  // Sorting after normalising puts equal symbols side by side, so " spy" and "SPY" are found as a
  // duplicate below. The sorted order is also part of the result: check_signed_targets runs a
  // binary search on it.
  std::sort(normalized.begin(), normalized.end());
  bool blank = std::any_of(normalized.begin(), normalized.end(), [](const auto& s) { return s.empty(); });
  if (normalized.empty() || blank || std::adjacent_find(normalized.begin(), normalized.end()) != normalized.end())
    return std::unexpected(std::string(kSymbolsInvalid));
  for (const auto& symbol : normalized)
    if (!allowlist.contains(symbol)) return std::unexpected(symbol + kOutsideAllowlist);
  return normalized;
}

std::expected<std::vector<records::ExecutionTargetRequest>, std::string> check_risk_settings(
    const records::IbkrExecutionRequest& request, const std::set<std::string>& execution_symbols) {
  // The single-order limit has no upper bound here; the other settings have closed ranges. A drift
  // of 0 is allowed and switches off the drift rule in check_signed_targets, since 0 is never
  // greater than an absolute difference.
  bool valid = std::isfinite(request.maxSingleOrderNotional) && request.maxSingleOrderNotional > 0 &&
               within(request.minimumRebalanceNotional, 0, 1000000) && within(request.limitPriceBandPercent, 0, 5) &&
               within(request.cashBufferPercent, 0, 50) && within(request.driftPercent, 0, 25) &&
               request.childOrderIntervalSeconds >= 1 && request.childOrderIntervalSeconds <= 60 &&
               request.sessionSafetyBufferSeconds >= 30 && request.sessionSafetyBufferSeconds <= 900;
  if (!valid) return std::unexpected(std::string(kRiskInvalid));

  // Works on a copy, so the request keeps the symbols as the page sent them.
  std::vector<records::ExecutionTargetRequest> targets = request.targets;
  for (auto& target : targets) target.symbol = normalize_symbol(target.symbol);
  // Brings equal symbols next to each other, which the duplicate check at the end depends on.
  std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  for (const auto& target : targets) {
    if (!execution_symbols.contains(target.symbol)) return std::unexpected(target.symbol + kOutsideAllowlist);
    double quantity = target.targetQuantity;
    // A target of 0 is valid and 2.5 is not, its remainder being 0.5. The quantity is only checked
    // for form: check_signed_targets reads the symbol of these targets and computes the shares
    // itself.
    if (!std::isfinite(quantity) || quantity < 0 || std::abs(quantity - std::trunc(quantity)) > 2.220446049250313e-16)
      return std::unexpected(target.symbol + " has an invalid share target");
  }
  for (std::size_t i = 1; i < targets.size(); ++i)
    if (targets[i].symbol == targets[i - 1].symbol)
      return std::unexpected(std::string("Execution targets contain a duplicate symbol"));
  return targets;
}

std::expected<void, std::string> check_signal_window(const std::vector<VerifiedSignal>& signals,
                                                     records::Instant now) {
  // Every signal must be valid at this moment; one that is early, expired or unreadable refuses
  // the whole plan.
  for (const auto& signal : signals) {
    auto effective = parse_rfc3339(signal.effectiveAt);
    if (!effective) return std::unexpected(std::string("Execution signal effective time is invalid"));
    auto expires = parse_rfc3339(signal.expiresAt);
    if (!expires) return std::unexpected(std::string("Execution signal expiry is invalid"));
    if (now < *effective) return std::unexpected(std::string("Execution signal is not effective yet"));
    // The expiry instant itself is already too late, while the effective instant is accepted: a
    // window from 10:00 to 11:00 admits 10:00:00 and refuses 11:00:00.
    if (now >= *expires) return std::unexpected(std::string("Execution signal has expired"));
  }
  return {};
}

std::expected<void, std::string> check_account_values(double net_liquidation, double total_cash_value) {
  // Every target is a share of the net liquidation: at 0 or below they would all be 0 shares and the
  // plan would sell every held position of its symbols, a liquidation no signal asked for.
  if (!std::isfinite(net_liquidation) || net_liquidation <= 0)
    return std::unexpected(std::string("Broker net liquidation is not a number above 0"));
  // Cash of 0 or below (a margin debit) is the account's real state: the cash checks of the buys
  // judge it; only a figure that is not a number is refused.
  if (!std::isfinite(total_cash_value)) return std::unexpected(std::string("Broker cash is not a number"));
  return {};
}

std::expected<std::vector<FrozenTarget>, std::string> check_signed_targets(
    const records::IbkrExecutionRequest& request, const std::vector<VerifiedSignal>& signals,
    const std::vector<records::ExecutionTargetRequest>& checked_targets,
    const std::vector<std::string>& execution_symbols, const IbkrExecutionSnapshot& snapshot, QuoteSource source) {
  if (auto values = check_account_values(snapshot.netLiquidation, snapshot.totalCashValue); !values)
    return std::unexpected(values.error());
  // Requires the sorted list from check_execution_symbols; with an unsorted one the search could
  // miss a symbol and its signed weight would be dropped without an error.
  auto is_execution_symbol = [&](const std::string& symbol) {
    return std::binary_search(execution_symbols.begin(), execution_symbols.end(), symbol);
  };

  std::map<std::string, double> notional_of;
  for (const auto& signal : signals) {
    // The signal's share of the account after the cash buffer. With a net liquidation of 100000,
    // an allocation of 50 and a buffer of 10, the base is 45000, and a weight of 0.4 adds 18000 to
    // its symbol.
    double base = signal.allocationPercent * snapshot.netLiquidation / 100 * (1 - request.cashBufferPercent / 100);
    for (const auto& position : signal.targetPositions) {
      // The weight of a symbol outside the execution list is left out and not spread over the
      // others.
      if (!is_execution_symbol(position.symbol)) continue;
      // Creates the sum at 0 only for a new symbol, so several signals that name the same symbol
      // add up.
      auto [entry, fresh] = notional_of.try_emplace(position.symbol, 0.0);
      entry->second = entry->second + base * position.weight;
    }
  }

  std::vector<FrozenTarget> frozen;
  for (const auto& symbol : execution_symbols) {
    // The snapshot may list a symbol in more than one row; the rows are summed.
    double held = 0;
    for (const auto& position : snapshot.positions)
      if (position.symbol == symbol) held += position.quantity;
    auto found = notional_of.find(symbol);
    double notional = found == notional_of.end() ? 0 : found->second;
    // A symbol neither held nor wanted gets no target. One that is held but has no signed weight
    // goes on with a notional of 0 and ends as a sale down to 0.
    if (std::abs(held) <= kShareTolerance && notional <= 0) continue;

    // The page must have listed each symbol that the host is about to plan; only the presence of
    // the symbol counts here.
    bool planned = std::any_of(checked_targets.begin(), checked_targets.end(),
                               [&](const auto& target) { return target.symbol == symbol; });
    if (!planned) return std::unexpected(symbol + " renderer target is missing from the signed execution plan");
    const auto* quote = quote_of(symbol, snapshot);
    if (!quote) return std::unexpected(missing_quote_message(symbol, source));
    double price = quote->price;
    // A price that is not a number above 0 gives no share count at all.
    if (!std::isfinite(price) || price <= 0)
      return std::unexpected(source == QuoteSource::Ibkr ? missing_quote_message(symbol, source)
                                                         : symbol + " has an invalid Longbridge quote");
    // Rounded down so that the target is not worth more than its notional at this price: 18000 at
    // 350 is 51.4, so 51 shares.
    double desired = std::floor(notional / price);
    // A negative notional on a held symbol ends here, so no target can ask for a short position.
    if (!std::isfinite(desired) || desired < 0) return std::unexpected(symbol + " has an invalid share target");

    double target;
    // Within the drift band the holding is kept. With a drift of 5 and a notional of 18000 the
    // band is 900; 50 shares at 350 are worth 17500, a gap of 500, so the target stays 50. A
    // notional of 0 makes the band 0, so drift never holds back a full exit.
    if (request.driftPercent * notional / 100 > std::abs(notional - held * price)) {
      target = std::round(held);
    } else {
      double change = desired - held;
      // The whole shares that would really trade. A change within the tolerance of a whole number
      // counts as that number; otherwise the fraction is cut towards 0, so 40.6 becomes 40 and
      // -3.7 becomes -3.
      double step = std::round(change);
      if (std::abs(change - step) > kShareTolerance) step = std::trunc(change);
      // A full exit ignores the minimum notional, so a small remainder can still be sold. Other
      // changes must reach the minimum: with 500 at a price of 350, one share is too little and
      // the holding stays, while two shares worth 700 go through.
      if (desired == 0 && step < 0)
        target = desired;
      else if (request.minimumRebalanceNotional > price * std::abs(step) + kMoneyTolerance)
        target = std::round(held);
      else
        target = desired;
    }
    // A symbol whose holding is kept is added too, so the page's target for it is not taken as
    // inactive below and its quote and session are still checked later.
    frozen.push_back({symbol, target});
  }

  // The reverse of the check in the loop: each page target must have a host target. Together they
  // make both lists name the same symbols. An empty page list gets here only with an empty plan,
  // which is returned as it is.
  if (!checked_targets.empty()) {
    bool inactive = frozen.empty() || std::any_of(checked_targets.begin(), checked_targets.end(), [&](const auto& t) {
                      return std::none_of(frozen.begin(), frozen.end(), [&](const auto& f) { return f.symbol == t.symbol; });
                    });
    if (inactive) return std::unexpected(std::string("Renderer execution plan contains an inactive signed target"));
  }
  return frozen;
}

std::expected<void, std::string> check_ibkr_session_and_open_orders(const records::IbkrExecutionRequest& request,
                                                                    const std::vector<FrozenTarget>& targets,
                                                                    const IbkrExecutionSnapshot& snapshot) {
  const auto session = snapshot.marketClock.session;
  if (session != request.executionSession)
    return std::unexpected("IBKR " + session_display_name(session) + " session does not match the requested " +
                           session_display_name(request.executionSession) + " session");
  // Needed besides the comparison above, because a request for the closed session would match a
  // closed market.
  if (session == records::TradingSession::Closed) return std::unexpected(std::string("The U.S. trading session is closed"));
  // An open order on a target's symbol could still fill and change the position that the deltas
  // are counted from. Orders on other symbols do not matter.
  for (const auto& order : snapshot.openOrders)
    for (const auto& target : targets)
      if (order.symbol == target.symbol)
        return std::unexpected(std::string("An unfinished IBKR order overlaps this rebalance"));

  const std::string route = session == records::TradingSession::Overnight ? "OVERNIGHT" : "SMART";
  const bool regular = session == records::TradingSession::Regular;
  for (const auto& target : targets) {
    // Only the error is of interest here; a target with nothing left to trade must still pass the
    // quote and contract checks below.
    if (auto delta = remaining_target_delta(target, snapshot.positions); !delta) return std::unexpected(delta.error());
    const auto* quote = quote_of(target.symbol, snapshot);
    if (!quote) return std::unexpected(missing_quote_message(target.symbol));
    auto contract = snapshot.contracts.find(target.symbol);
    if (contract == snapshot.contracts.end())
      return std::unexpected(target.symbol + " has no resolved IBKR contract");
    // The price must come from the very instrument and route that the order will use, so contract
    // id, primary exchange, route and session all have to agree.
    if (quote->route != route || contract->second.exchange != route || quote->session != request.executionSession ||
        quote->contractId != contract->second.con_id || quote->primaryExchange != contract->second.primary_exch)
      return std::unexpected(target.symbol + " quote route does not match the resolved order contract");
    // Delayed data is accepted in the regular session only.
    bool type_ok = quote->marketDataType == "realtime" || (regular && quote->marketDataType == "delayed");
    if (!type_ok)
      return std::unexpected(target.symbol + " market data is " + quote->marketDataType +
                             "; extended-hours execution requires realtime session quotes");
    // One of bid, ask or last is enough in regular hours. Other sessions need both sides, and the
    // negated comparison also refuses a NaN as well as a bid above the ask.
    if (regular) {
      if (!quote->bid && !quote->ask && !quote->last)
        return std::unexpected(target.symbol + " has only a previous close and no tradable bid, ask, or last");
    } else if (!quote->bid || !quote->ask || !(*quote->bid <= *quote->ask)) {
      return std::unexpected(target.symbol + " does not have a valid two-sided extended-hours quote");
    }
  }
  return {};
}

std::expected<void, std::string> check_buy_phase_cash(double max_single_order_notional, double band_percent,
                                                      const std::vector<FrozenTarget>& targets,
                                                      const IbkrExecutionSnapshot& snapshot, QuoteSource source) {
  double buys = 0;
  double sells = 0;
  for (const auto& target : targets) {
    // This sizing also applies the single-order limit, so a share too expensive for one order is
    // already refused here.
    auto sizing = size_children(max_single_order_notional, band_percent, target, snapshot, source);
    if (!sizing) return std::unexpected(sizing.error());
    if (sizing->delta == 0) continue;
    // Valued at the child's limit price, not at the quoted one. The cast comes before abs because
    // the lowest 64-bit integer has no positive counterpart.
    double amount = sizing->price * std::abs(static_cast<double>(sizing->delta));
    if (sizing->delta > 0)
      buys += amount;
    else
      sells += amount;
  }
  // Nothing to buy needs no cash, whatever the debit: sells alone always pass.
  if (buys > 0 && buys > sells + snapshot.totalCashValue + kMoneyTolerance)
    return std::unexpected(std::string("Buy phase exceeds cash plus bounded sell proceeds"));
  return {};
}

std::expected<std::uint64_t, std::string> check_single_order_limits(double max_single_order_notional,
                                                                    double band_percent,
                                                                    const std::vector<FrozenTarget>& targets,
                                                                    const IbkrExecutionSnapshot& snapshot,
                                                                    QuoteSource source) {
  std::uint64_t count = 0;
  for (const auto& target : targets) {
    auto sizing = size_children(max_single_order_notional, band_percent, target, snapshot, source);
    if (!sizing) return std::unexpected(sizing.error());
    if (sizing->delta == 0) continue;
    // The last child may be smaller: 51 shares at 3 per order make 17 children, and 52 make 18.
    double children = std::ceil(std::abs(static_cast<double>(sizing->delta)) / sizing->shares_per_order);
    // The range is tested before the cast, since converting a double too large for the integer
    // type is undefined.
    count = saturating_add(count, children >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(children));
  }
  return count;
}

std::expected<void, std::string> check_batch_deadline(const records::IbkrExecutionRequest& request,
                                                      const records::MarketClock& clock, std::uint64_t children,
                                                      bool whole_batch) {
  using namespace std::chrono;
  // Must come first: children - 1 below would wrap at 0, and a batch without orders needs no
  // session close.
  if (children == 0) return {};
  if (!clock.sessionClose) return std::unexpected(std::string("IBKR session close is unavailable"));
  const std::uint64_t fill = effective_fill_timeout_seconds(request.fillTimeoutSeconds);
  // Assumes that each child uses its full fill timeout, with a pause between children but none
  // after the last. Three children, an interval of 2, a timeout of 60 and a buffer of 300 need 4 +
  // 180 + 300 = 484 seconds; the single-child form needs 360.
  std::uint64_t needed;
  if (whole_batch)
    needed = saturating_add(saturating_add(saturating_mul(children - 1, request.childOrderIntervalSeconds),
                                           saturating_mul(children, fill)),
                            request.sessionSafetyBufferSeconds);
  else
    needed = saturating_add(fill, request.sessionSafetyBufferSeconds);
  // Part seconds are dropped, so 483.9 seconds left count as 483 and do not cover a need of 484.
  std::int64_t available = duration_cast<seconds>(*clock.sessionClose - clock.serverTime).count();
  // The sign is tested before the cast, which would turn a close already past into a huge number
  // of seconds. Exactly the needed time is enough.
  if (available < 0 || static_cast<std::uint64_t>(available) < needed)
    return std::unexpected("The execution batch cannot finish before the " + session_display_name(clock.session) +
                           " session safety buffer");
  return {};
}

}  // namespace kestrova::ibkr
