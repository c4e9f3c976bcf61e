/*
 * Runs the pre-trade checks on hand-built requests, signals and broker snapshots and compares what
 * comes back, a value or a refusal text, with a fixed answer. The builders give a state that
 * passes, and table rows change it in places, so the text shows which rule was met first. The
 * checks follow a plan from symbols and settings through signal times, frozen share targets,
 * session and quotes to cash, order count and the time left. The last test covers the timestamp
 * parser that supplies the instants used here.
 */
#include "ibkr/plan_checks.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "ibkr/rfc3339.h"

namespace kestrova::ibkr {
namespace {

using S = records::TradingSession;
using namespace std::chrono_literals;

// Dereferenced unchecked, so it is meant for literals that parse; Rfc3339Reading below covers the
// parser itself.
records::Instant at(const char* text) { return *parse_rfc3339(text); }

// Folds a result into one string so that passes and refusals share one expected column. The value
// is dropped, so a test that needs it has to unwrap the result itself.
template <typename T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

// Every value lies inside its allowed range, so a row that changes one field meets the rule for
// that field. Later arithmetic leans on these numbers: a cash buffer of 2 leaves 0.98 of a
// signal's notional, and a drift of 1 or a minimum of 500 can keep a holding as it is.
records::IbkrExecutionRequest valid_request() {
  records::IbkrExecutionRequest request;
  request.executionSession = S::Regular;
  request.cashBufferPercent = 2;
  request.driftPercent = 1;
  request.maxSingleOrderNotional = 15000;
  request.minimumRebalanceNotional = 500;
  request.limitPriceBandPercent = 0.3;
  request.childOrderIntervalSeconds = 5;
  request.fillTimeoutSeconds = 60;
  request.sessionSafetyBufferSeconds = 120;
  return request;
}

records::IbkrPosition position(const std::string& symbol, double quantity) {
  records::IbkrPosition p;
  p.symbol = symbol;
  p.quantity = quantity;
  return p;
}

// bid and ask are not set here, so `last` is the one tradable price; a test that resets it has a
// quote with a price but nothing to trade on. Route, primary exchange, id and session must agree
// with contract() below for the route check to pass.
records::IbkrQuote quote(const std::string& symbol, double price, S session = S::Regular) {
  records::IbkrQuote q;
  q.symbol = symbol;
  q.price = price;
  q.last = price;
  q.marketDataType = "realtime";
  q.route = session == S::Overnight ? "OVERNIGHT" : "SMART";
  q.primaryExchange = "ARCA";
  q.contractId = 756733;
  q.session = session;
  return q;
}

// Mirrors quote(): the same id and primary exchange, and OVERNIGHT for the overnight session only.
// Changing one builder without the other breaks the cases that expect a matching route.
tws::TwsContract contract(S session = S::Regular) {
  tws::TwsContract c;
  c.con_id = 756733;
  c.exchange = session == S::Overnight ? "OVERNIGHT" : "SMART";
  c.primary_exch = "ARCA";
  return c;
}

// The times are fixed because SignalWindow measures its boundaries against them. `allocation` is
// in percent, while the target weights are fractions of it.
VerifiedSignal signal(double allocation, std::vector<SignedTargetPosition> targets) {
  VerifiedSignal s;
  s.allocationPercent = allocation;
  s.targetPositions = std::move(targets);
  s.effectiveAt = "2026-03-02T14:30:00Z";
  s.expiresAt = "2026-03-03T21:00:00Z";
  return s;
}

// Symbols are trimmed and raised to upper case, and the refusal follows sorted order: TLT, QQQ,
// IWM is refused for IWM, although QQQ was given first. Upper-casing leaves ß as it is. The
// allowlist is matched as written, so "spy" in it does not admit SPY.
TEST(PlanChecks, ExecutionSymbols) {
  std::set<std::string> allow = {"SPY", "TLT", "ßPY"};
  struct {
    std::vector<std::string> symbols;
    std::set<std::string> allowlist;
    std::string expected;
  } cases[] = {
      {{" tlt", "spy\t"}, allow, "SPY,TLT"},
      {{"ßpy"}, allow, "ßPY"},
      {{}, allow, "Execution symbols are invalid"},
      {{"SPY", " "}, allow, "Execution symbols are invalid"},
      {{"SPY", "spy "}, allow, "Execution symbols are invalid"},
      {{"TLT", "QQQ", "IWM"}, allow, "IWM is outside the signed ETF allowlist"},
      {{"SPY"}, {"spy"}, "SPY is outside the signed ETF allowlist"},
      {{"SPY"}, {}, "SPY is outside the signed ETF allowlist"},
  };
  for (const auto& c : cases) {
    auto result = check_execution_symbols(c.symbols, c.allowlist);
    // Joined with commas so that a row also pins the order of the result.
    std::string text;
    if (result)
      for (const auto& s : *result) text += (text.empty() ? "" : ",") + s;
    EXPECT_EQ(result ? text : result.error(), c.expected);
  }
}

// The upper limits tried here are themselves allowed: a cash buffer of 50 passes and 50.01 does
// not. Page targets are judged after trimming and upper-casing, so SPY and spy are duplicates. A
// share target must be whole and not negative, and -0.0 counts as 0.
TEST(PlanChecks, RiskSettingsAndPageTargets) {
  using R = records::IbkrExecutionRequest;
  // No comparison with a bound is true for NaN, so a check written only as "refuse if above the
  // limit" would accept it; the rows require a refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* invalid = "Execution risk settings are invalid";
  struct {
    const char* name;
    std::function<void(R&)> change;
    std::string expected;
  } cases[] = {
      {"defaults", [](R&) {}, "ok"},
      {"cash buffer 50", [](R& r) { r.cashBufferPercent = 50; }, "ok"},
      {"cash buffer 50.01", [](R& r) { r.cashBufferPercent = 50.01; }, invalid},
      {"drift 25", [](R& r) { r.driftPercent = 25; }, "ok"},
      {"drift 26", [](R& r) { r.driftPercent = 26; }, invalid},
      {"interval 0", [](R& r) { r.childOrderIntervalSeconds = 0; }, invalid},
      {"interval 61", [](R& r) { r.childOrderIntervalSeconds = 61; }, invalid},
      {"buffer 29", [](R& r) { r.sessionSafetyBufferSeconds = 29; }, invalid},
      {"buffer 901", [](R& r) { r.sessionSafetyBufferSeconds = 901; }, invalid},
      {"single order 0", [](R& r) { r.maxSingleOrderNotional = 0; }, invalid},
      {"single order infinite", [](R& r) { r.maxSingleOrderNotional = std::numeric_limits<double>::infinity(); }, invalid},
      {"minimum 1000000", [](R& r) { r.minimumRebalanceNotional = 1000000; }, "ok"},
      {"minimum NaN", [nan](R& r) { r.minimumRebalanceNotional = nan; }, invalid},
      {"band 5.0001", [](R& r) { r.limitPriceBandPercent = 5.0001; }, invalid},
      {"band -0.1", [](R& r) { r.limitPriceBandPercent = -0.1; }, invalid},
      {"target outside the symbols", [](R& r) { r.targets = {{"iwm", 5}}; }, "IWM is outside the signed ETF allowlist"},
      {"10.5 shares", [](R& r) { r.targets = {{"SPY", 10.5}}; }, "SPY has an invalid share target"},
      {"-1 share", [](R& r) { r.targets = {{"SPY", -1}}; }, "SPY has an invalid share target"},
      {"NaN shares", [nan](R& r) { r.targets = {{"SPY", nan}}; }, "SPY has an invalid share target"},
      {"0 and -0 shares", [](R& r) { r.targets = {{"SPY", 0}, {"TLT", -0.0}}; }, "ok"},
      {"duplicate by case", [](R& r) { r.targets = {{"SPY", 1}, {"spy", 2}}; }, "Execution targets contain a duplicate symbol"},
  };
  for (const auto& c : cases) {
    // A new request for each row, so one row's change does not reach the next.
    R request = valid_request();
    c.change(request);
    EXPECT_EQ(outcome(check_risk_settings(request, {"SPY", "TLT"})), c.expected) << c.name;
  }
  R request = valid_request();
  // Given out of order, with spaces and lower case: the result must come back cleaned and sorted
  // by symbol.
  request.targets = {{" tlt ", 3}, {"SPY", 1}};
  auto sorted = check_risk_settings(request, {"SPY", "TLT"});
  EXPECT_EQ(*sorted, (std::vector<records::ExecutionTargetRequest>{{"SPY", 1}, {"TLT", 3}}));
}

// The window includes its start and not its end: 14:30:00 is in, a millisecond earlier is not, and
// 21:00:00 has already expired.
TEST(PlanChecks, SignalWindow) {
  auto s = signal(10, {});
  EXPECT_EQ(outcome(check_signal_window({s}, at("2026-03-02T14:30:00Z"))), "ok");
  EXPECT_EQ(outcome(check_signal_window({s}, at("2026-03-02T14:29:59.999Z"))), "Execution signal is not effective yet");
  EXPECT_EQ(outcome(check_signal_window({s}, at("2026-03-03T21:00:00Z"))), "Execution signal has expired");
  auto bad = s;
  bad.effectiveAt = "2026-03-02 14:30";
  // The good signal goes first, so the check has to get past it to the bad one; a single
  // unreadable time refuses the whole set.
  EXPECT_EQ(outcome(check_signal_window({s, bad}, at("2026-03-02T15:00:00Z"))), "Execution signal effective time is invalid");
  bad = s;
  bad.expiresAt = "tomorrow";
  EXPECT_EQ(outcome(check_signal_window({bad}, at("2026-03-02T15:00:00Z"))), "Execution signal expiry is invalid");
}

// A snapshot of one account; positions and quotes as given, realtime regular-session quotes.
IbkrExecutionSnapshot snapshot_with(std::vector<records::IbkrPosition> positions, std::vector<records::IbkrQuote> quotes,
                                    double net_liquidation = 100000, double cash = 50000) {
  IbkrExecutionSnapshot snapshot;
  snapshot.positions = std::move(positions);
  snapshot.quotes = std::move(quotes);
  // Contracts come from the quotes, so a symbol without a quote has no contract either. A test
  // that later swaps in a quote with another route has to replace the contract itself.
  for (const auto& q : snapshot.quotes) snapshot.contracts[q.symbol] = contract(q.session);
  snapshot.netLiquidation = net_liquidation;
  snapshot.totalCashValue = cash;
  snapshot.marketClock.session = S::Regular;
  snapshot.marketClock.serverTime = at("2026-03-02T15:05:00Z");
  snapshot.marketClock.sessionClose = at("2026-03-02T21:00:00Z");
  snapshot.serverTime = snapshot.marketClock.serverTime;
  return snapshot;
}

// Writes the targets as symbol=shares in the order returned, so a row checks order, symbol and
// count in one string.
std::string frozen_text(const std::expected<std::vector<FrozenTarget>, std::string>& result) {
  if (!result) return result.error();
  std::string text;
  for (const auto& t : *result) text += (text.empty() ? "" : ",") + t.symbol + "=" + format_share_count(t.targetQuantity);
  return text;
}

// A drift of 0 takes the drift band out of play, so the minimum notional alone decides whether a
// small buy goes ahead.
records::IbkrExecutionRequest without_drift(double minimum = 500) {
  auto request = valid_request();
  request.driftPercent = 0;
  request.minimumRebalanceNotional = minimum;
  return request;
}

// The usual signal is worth 100000 × 50% × 0.98 = 49000, or 98 shares at 500. Two signals are
// added before the division: 24500 + 12250 = 36750, which at 100 is 367.5 and floors to 367. In
// the drift row the 97.2 shares held are worth 48600, 0.4% of net liquidation away from the
// target, so the holding stands, floored to 97.
TEST(PlanChecks, SignedTargets) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    const char* name;
    // The minimum has a cent of slack: with 485 held the buy is 5 × 100 = 500, which passes a
    // minimum of 500.01. With 486 held it is 400, short of 500, so 486 stays. A holding that has
    // lost its weight is sold whatever its size, like the single TLT share worth 10.
    records::IbkrExecutionRequest request;
    std::vector<VerifiedSignal> signals;
    std::vector<std::string> page_targets;
    IbkrExecutionSnapshot snapshot;
    std::string expected;
  } cases[] = {
      // 100000 × 50% × 0.98 × 0.6 = 29400 → 58 shares at 500; 100000 × 50% × 0.98 × 0.4 = 19600 → 196 at 100.
      {"floors of the signal's notional", valid_request(), {signal(50, {{"SPY", 0.6}, {"TLT", 0.4}})}, {"SPY", "TLT"},
       snapshot_with({}, {quote("SPY", 500), quote("TLT", 100)}), "SPY=58,TLT=196"},
      {"two signals add up", valid_request(), {signal(25, {{"SPY", 1}}), signal(25, {{"SPY", 0.5}, {"IWM", 0.5}})}, {"SPY"},
       snapshot_with({}, {quote("SPY", 100)}), "SPY=367"},
      {"inside the drift band", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY"},
       snapshot_with({position("SPY", 97.2)}, {quote("SPY", 500)}), "SPY=97"},
      {"a buy below the minimum keeps the holding", without_drift(), {signal(50, {{"SPY", 1}})}, {"SPY"},
       snapshot_with({position("SPY", 486)}, {quote("SPY", 100)}), "SPY=486"},
      {"a buy of the minimum less a cent goes ahead", without_drift(500.01), {signal(50, {{"SPY", 1}})}, {"SPY"},
       snapshot_with({position("SPY", 485)}, {quote("SPY", 100)}), "SPY=490"},
      {"a held position without weight is sold in full", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY", "TLT"},
       snapshot_with({position("TLT", 1), position("SPY", 98)}, {quote("SPY", 500), quote("TLT", 10)}), "SPY=98,TLT=0"},
      {"no position and no notional needs no quote nor target", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY"},
       snapshot_with({}, {quote("SPY", 500)}), "SPY=98"},
      {"a missing page target", valid_request(), {signal(50, {{"SPY", 1}, {"TLT", 0.1}})}, {"SPY"},
       snapshot_with({}, {quote("SPY", 500), quote("TLT", 100)}), "TLT renderer target is missing from the signed execution plan"},
      {"a missing quote", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY"}, snapshot_with({}, {}),
       "SPY has no fresh IBKR quote"},
      {"an inactive page target", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY", "TLT"},
       snapshot_with({}, {quote("SPY", 500)}), "Renderer execution plan contains an inactive signed target"},
      {"no frozen target at all", valid_request(), {signal(50, {})}, {"SPY"}, snapshot_with({}, {quote("SPY", 500)}),
       "Renderer execution plan contains an inactive signed target"},
      {"a negative weight", valid_request(), {signal(50, {{"SPY", -0.5}})}, {"SPY"},
       snapshot_with({position("SPY", 10)}, {quote("SPY", 500)}), "SPY has an invalid share target"},
      {"net liquidation 0", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY"},
       snapshot_with({}, {quote("SPY", 500)}, 0), "Broker net liquidation is not a number above 0"},
      {"net liquidation unknown", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY"},
       snapshot_with({}, {quote("SPY", 500)}, nan), "Broker net liquidation is not a number above 0"},
      {"negative cash is a margin debit, judged by the cash checks", valid_request(), {signal(50, {{"SPY", 1}})},
       {"SPY"}, snapshot_with({}, {quote("SPY", 500)}, 100000, -1), "SPY=98"},
      {"no cash", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY"},
       snapshot_with({}, {quote("SPY", 500)}, 100000, 0), "SPY=98"},
      {"cash unknown", valid_request(), {signal(50, {{"SPY", 1}})}, {"SPY"},
       snapshot_with({}, {quote("SPY", 500)}, 100000, nan), "Broker cash is not a number"},
  };
  for (const auto& c : cases) {
    std::vector<records::ExecutionTargetRequest> page;
    // The page's quantities are all 0 while most rows that pass expect other counts, so the shares
    // must come from the signals; the page only shows which symbols it planned.
    for (const auto& s : c.page_targets) page.push_back({s, 0});
    // IWM is absent here, so the half of a signal that goes to IWM in the two-signal row gives no
    // target and asks for no quote.
    std::vector<std::string> symbols = {"QQQ", "SPY", "TLT"};
    EXPECT_EQ(frozen_text(check_signed_targets(c.request, c.signals, page, symbols, c.snapshot)), c.expected) << c.name;
  }
}

// The base is 10 SPY held, 20 wanted, a realtime regular quote and a contract to match. The rules
// tighten outside the regular session: delayed data is accepted in it and refused after hours,
// where a valid bid and ask are needed as well.
TEST(PlanChecks, IbkrSessionQuotesAndContracts) {
  using Snap = IbkrExecutionSnapshot;
  struct {
    const char* name;
    // Compared with the market clock's session, so a row that asks for another session and means
    // to pass has to move the clock and the quote too.
    S requested;
    std::function<void(Snap&)> change;
    std::string expected;
  } cases[] = {
      {"regular and realtime", S::Regular, [](Snap&) {}, "ok"},
      {"session mismatch", S::AfterHours, [](Snap&) {}, "IBKR Regular session does not match the requested AfterHours session"},
      {"closed", S::Closed, [](Snap& s) { s.marketClock.session = S::Closed; }, "The U.S. trading session is closed"},
      {"an open order on the symbol", S::Regular,
       [](Snap& s) {
         // The order is default-built apart from its symbol, so the symbol alone makes it overlap.
         s.openOrders.push_back({});
         s.openOrders.back().symbol = "SPY";
       },
       "An unfinished IBKR order overlaps this rebalance"},
      {"a short position", S::Regular, [](Snap& s) { s.positions = {position("SPY", -2)}; },
       "SPY has a managed short position that requires manual reconciliation"},
      {"no quote", S::Regular, [](Snap& s) { s.quotes.clear(); }, "SPY has no fresh IBKR quote"},
      {"no contract", S::Regular, [](Snap& s) { s.contracts.clear(); }, "SPY has no resolved IBKR contract"},
      {"another contract id", S::Regular, [](Snap& s) { s.contracts["SPY"].con_id = 1; },
       "SPY quote route does not match the resolved order contract"},
      {"another primary exchange", S::Regular, [](Snap& s) { s.quotes[0].primaryExchange = "NYSE"; },
       "SPY quote route does not match the resolved order contract"},
      {"a quote of another session", S::Regular, [](Snap& s) { s.quotes[0].session = S::AfterHours; },
       "SPY quote route does not match the resolved order contract"},
      {"delayed in the regular session", S::Regular, [](Snap& s) { s.quotes[0].marketDataType = "delayed"; }, "ok"},
      {"frozen in the regular session", S::Regular, [](Snap& s) { s.quotes[0].marketDataType = "frozen"; },
       "SPY market data is frozen; extended-hours execution requires realtime session quotes"},
      {"only a previous close", S::Regular, [](Snap& s) { s.quotes[0].last.reset(); },
       "SPY has only a previous close and no tradable bid, ask, or last"},
      {"after hours two-sided", S::AfterHours,
       [](Snap& s) {
         s.marketClock.session = S::AfterHours;
         s.quotes[0].session = S::AfterHours;
         s.quotes[0].bid = 499;
         s.quotes[0].ask = 501;
       },
       "ok"},
      {"after hours delayed", S::AfterHours,
       [](Snap& s) {
         s.marketClock.session = S::AfterHours;
         s.quotes[0].session = S::AfterHours;
         s.quotes[0].marketDataType = "delayed";
       },
       "SPY market data is delayed; extended-hours execution requires realtime session quotes"},
      {"after hours crossed", S::AfterHours,
       [](Snap& s) {
         s.marketClock.session = S::AfterHours;
         s.quotes[0].session = S::AfterHours;
         // A bid above the ask is refused, while equal prices are not: the overnight row below
         // passes with both at 499.
         s.quotes[0].bid = 502;
         s.quotes[0].ask = 501;
       },
       "SPY does not have a valid two-sided extended-hours quote"},
      {"overnight routes OVERNIGHT", S::Overnight,
       [](Snap& s) {
         s.marketClock.session = S::Overnight;
         s.quotes = {quote("SPY", 500, S::Overnight)};
         s.quotes[0].bid = 499;
         s.quotes[0].ask = 499;
         // The snapshot was built with a SMART contract, which must be swapped for an overnight
         // one here. The next row leaves it in place and is refused for that.
         s.contracts["SPY"] = contract(S::Overnight);
       },
       "ok"},
      {"overnight with a SMART contract", S::Overnight,
       [](Snap& s) {
         s.marketClock.session = S::Overnight;
         s.quotes = {quote("SPY", 500, S::Overnight)};
         s.quotes[0].bid = 499;
         s.quotes[0].ask = 500;
       },
       "SPY quote route does not match the resolved order contract"},
  };
  for (const auto& c : cases) {
    auto request = valid_request();
    request.executionSession = c.requested;
    auto snapshot = snapshot_with({position("SPY", 10)}, {quote("SPY", 500)});
    c.change(snapshot);
    EXPECT_EQ(outcome(check_ibkr_session_and_open_orders(request, {{"SPY", 20}}, snapshot)), c.expected) << c.name;
  }
}

TEST(PlanChecks, BuyPhaseCashAndSingleOrderLimits) {
  // Buy 20 SPY at 501.5 (10030) while selling 100 TLT at 99.7 (9970): cash must cover 60 less 0.01.
  auto snapshot = snapshot_with({position("TLT", 100)}, {quote("SPY", 500), quote("TLT", 100)}, 100000, 59.99);
  std::vector<FrozenTarget> targets = {{"SPY", 20}, {"TLT", 0}};
  EXPECT_EQ(outcome(check_buy_phase_cash(15000, 0.3, targets, snapshot)), "ok");
  // One cent less: 59.98 + 9970 = 10029.98, which is 0.02 short of 10030 and beyond the slack of
  // 0.01.
  snapshot.totalCashValue = 59.98;
  EXPECT_EQ(outcome(check_buy_phase_cash(15000, 0.3, targets, snapshot)), "Buy phase exceeds cash plus bounded sell proceeds");
  // With nothing to buy, a margin debit larger than the sales needs no cash: sells only, or nothing.
  snapshot.totalCashValue = -50000;
  EXPECT_EQ(outcome(check_buy_phase_cash(15000, 0.3, {{"TLT", 0}}, snapshot)), "ok");
  // The 100 TLT held are already the target, so nothing is sold and nothing bought.
  EXPECT_EQ(outcome(check_buy_phase_cash(15000, 0.3, {{"TLT", 100}}, snapshot)), "ok");
  // A single buy brings the cash rule back: -50000 + 9970 is far below the 10030 needed.
  EXPECT_EQ(outcome(check_buy_phase_cash(15000, 0.3, targets, snapshot)), "Buy phase exceeds cash plus bounded sell proceeds");
  // 150 × 1.003 = 150.45 is more than 100, so not even one share fits an order.
  EXPECT_EQ(outcome(check_buy_phase_cash(100, 0.3, {{"SPY", 20}}, snapshot_with({}, {quote("SPY", 150)}))),
            "One protected share exceeds the single-order limit");
  EXPECT_EQ(outcome(check_buy_phase_cash(15000, 0.3, {{"IWM", 1}}, snapshot)), "IWM has no fresh IBKR quote");
  // The quote source changes the name in the refusal; without the argument it reads IBKR.
  EXPECT_EQ(outcome(check_buy_phase_cash(15000, 0.3, {{"IWM", 1}}, snapshot, QuoteSource::Longbridge)),
            "IWM has no fresh Longbridge quote");

  // 25 shares at 10 per order: 3 children; a target already reached: none.
  auto sized = snapshot_with({position("TLT", 100)}, {quote("SPY", 100), quote("TLT", 100)});
  // With a band of 0 and a price of 100, a limit of 1005 has room for 10.05, so 10 whole shares an
  // order.
  EXPECT_EQ(*check_single_order_limits(1005, 0, {{"SPY", 25}, {"TLT", 100}}, sized), 3u);
  EXPECT_EQ(*check_single_order_limits(1005, 0, {}, sized), 0u);
  // Sells count as well: TLT from 100 to 45 is 55 shares, which take 6 children, and 3 + 6 = 9.
  EXPECT_EQ(*check_single_order_limits(1005, 0, {{"SPY", 25}, {"TLT", 45}}, sized), 9u);
  EXPECT_EQ(outcome(check_single_order_limits(99, 0, {{"SPY", 25}}, sized)), "One protected share exceeds the single-order limit");
}

// The time needed is the waits between children, one fill timeout for each child and the safety
// buffer. The timeout is left unset to bring in its default of 60 seconds, which the next test
// pins.
TEST(PlanChecks, BatchDeadline) {
  auto request = valid_request();
  request.fillTimeoutSeconds.reset();
  request.childOrderIntervalSeconds = 10;
  request.sessionSafetyBufferSeconds = 120;
  records::MarketClock clock;
  clock.session = S::Regular;
  clock.serverTime = at("2026-03-02T20:54:40Z");
  // 3 children need 20 + 180 + 120 = 320 s; 20:54:40 leaves 320 s before 21:00.
  clock.sessionClose = at("2026-03-02T21:00:00Z");
  EXPECT_EQ(outcome(check_batch_deadline(request, clock, 3, true)), "ok");
  // Half a second later leaves 319.5 s for the 320 needed, so the fraction must not be rounded
  // away.
  clock.serverTime = at("2026-03-02T20:54:40.5Z");
  EXPECT_EQ(outcome(check_batch_deadline(request, clock, 3, true)),
            "The execution batch cannot finish before the Regular session safety buffer");
  // One child: 60 + 120.
  clock.serverTime = at("2026-03-02T20:57:00Z");
  // With the flag false the count of 3 is not multiplied out: the 180 s left are enough for one
  // child, where three would need 320.
  EXPECT_EQ(outcome(check_batch_deadline(request, clock, 3, false)), "ok");
  clock.serverTime = at("2026-03-02T20:57:01Z");
  EXPECT_EQ(outcome(check_batch_deadline(request, clock, 1, false)),
            "The execution batch cannot finish before the Regular session safety buffer");
  // With no children there is nothing to finish: 179 s are left, less than the 180 a single child
  // needs, and the check still passes.
  EXPECT_EQ(outcome(check_batch_deadline(request, clock, 0, true)), "ok");
  // An hour past the close, so the time left is below 0. Read as an unsigned number it would look
  // like ample time.
  clock.serverTime = at("2026-03-02T22:00:00Z");
  EXPECT_EQ(outcome(check_batch_deadline(request, clock, 1, true)),
            "The execution batch cannot finish before the Regular session safety buffer");
  clock.sessionClose.reset();
  EXPECT_EQ(outcome(check_batch_deadline(request, clock, 1, true)), "IBKR session close is unavailable");
  // A child count too large to add up stays refused.
  clock.sessionClose = at("2026-03-02T23:00:00Z");
  // In wrapping 64-bit arithmetic the sum would come to 40 s: -20 for the waits, -60 for the
  // timeouts and 120 for the buffer. That would fit the hour left before the close, so the
  // overflow has to be caught.
  EXPECT_FALSE(check_batch_deadline(request, clock, std::numeric_limits<std::uint64_t>::max(), true));
}

// An unset timeout becomes 60, and a given one is held between 5 and 180 seconds, so 1 becomes 5
// and 500 becomes 180.
TEST(PlanChecks, EffectiveFillTimeout) {
  EXPECT_EQ(effective_fill_timeout_seconds(std::nullopt), 60u);
  EXPECT_EQ(effective_fill_timeout_seconds(1), 5u);
  EXPECT_EQ(effective_fill_timeout_seconds(2), 5u);
  EXPECT_EQ(effective_fill_timeout_seconds(90), 90u);
  EXPECT_EQ(effective_fill_timeout_seconds(500), 180u);
}

// Offsets are taken off to reach UTC: 10:05 at -05:00 and 23:35 at +08:30 are both 15:05.
// Lower-case t and z are accepted, while a space for the T, a missing offset, an offset without
// its colon, an empty fraction and second 60 are not. The day must exist: 2024 has a February 29,
// 2026 has none.
TEST(PlanChecks, Rfc3339Reading) {
  using namespace std::chrono;
  struct {
    const char* text;
    std::optional<std::int64_t> unix_millis;
  } cases[] = {
      {"2026-03-02T15:05:00Z", 1772463900000},
      {"2026-03-02t15:05:00.250z", 1772463900250},
      {"2026-03-02T10:05:00-05:00", 1772463900000},
      {"2026-03-02T23:35:00+08:30", 1772463900000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-03-02T24:00:00Z", std::nullopt},
      {"2026-03-02T15:05:60Z", std::nullopt},
      {"2026-03-02T15:05:00", std::nullopt},
      {"2026-03-02 15:05:00Z", std::nullopt},
      {"2026-03-02T15:05:00.Z", std::nullopt},
      {"2026-03-02T15:05:00Z ", std::nullopt},
      {"2026-03-02T15:05:00+0500", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = parse_rfc3339(c.text);
    if (!c.unix_millis) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text;
    // Cast to milliseconds since the epoch, so the expected numbers do not depend on the
    // resolution of the instant's own clock.
    EXPECT_EQ(duration_cast<milliseconds>(read->time_since_epoch()).count(), *c.unix_millis) << c.text;
  }
}

}  // namespace
}  // namespace kestrova::ibkr
