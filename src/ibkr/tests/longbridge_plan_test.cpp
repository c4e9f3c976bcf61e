/*
 * Tests the path from a signed request and an account snapshot to single child orders.
 * Verification yields the symbols, preparation adds the risk, cash and deadline checks and freezes
 * the targets in a plan, and each child is then worked out from that plan and the snapshot of the
 * moment. Two builders supply a request and a snapshot that pass together, and a test changes a
 * detail to reach one particular check. Times are fixed values in the snapshot, so the results do
 * not depend on the clock of the machine.
 */
#include "ibkr/longbridge_plan.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "ibkr/rfc3339.h"
#include "ibkr/tests/signing.h"

namespace kestrova::ibkr {
namespace {

using nlohmann::json;
using S = records::TradingSession;

// The request, its authorization, the snapshot and the plan have to carry this same hash; a
// snapshot with another one is refused.
constexpr const char* kAccount = "lb_0123456789abcdef01234567";

// The valid starting point of the tests. One symbol is in lower case on purpose, since
// verification has to return it as SPY. The targets are already share counts, which the comment on
// the snapshot below derives from the signed weights after the 2 percent cash buffer: 0.5 × 98000
// / 500 = 98 would ignore the scale of 50, which halves it to 49.
records::IbkrExecutionRequest longbridge_request() {
  records::IbkrExecutionRequest request;
  request.localAccountHash = kAccount;
  request.intentId = "intent_0a1b2c3d";
  request.executionSession = S::Regular;
  request.executionStrategyIds = {"alpha"};
  request.executionSymbols = {"spy", "TLT"};
  request.signedStrategies = {testing::signed_strategy(
      testing::signal_payload("alpha", json::array({{{"symbol", "SPY"}, {"weight", 0.5}}, {{"symbol", "TLT"}, {"weight", 0.45}}}),
                              {"SPY", "TLT", "SHV"}),
      50)};
  request.signedAuthorizations = {testing::signed_authorization(testing::authorization_payload(kAccount, {"alpha"}))};
  request.targets = {{"SPY", 49}, {"TLT", 245}};
  request.cashBufferPercent = 2;
  request.driftPercent = 1;
  request.maxSingleOrderNotional = 15000;
  request.minimumRebalanceNotional = 500;
  request.limitPriceBandPercent = 0.3;
  request.childOrderIntervalSeconds = 5;
  request.sessionSafetyBufferSeconds = 120;
  return request;
}

// 100000 net liquidation: SPY 24500 at 500 → 49 shares, TLT 22050 at 90 → 245 shares.
LongbridgeExecutionSnapshot longbridge_snapshot() {
  LongbridgeExecutionSnapshot snapshot;
  snapshot.localAccountHash = kAccount;
  snapshot.positions = {{"SPY", 10, 10}, {"TLT", 300, 300}};
  snapshot.quotes = {{"SPY", "2026-03-02T15:04:50Z", 500}, {"TLT", "2026-03-02T15:04:45Z", 90}};
  snapshot.marketClock.session = S::Regular;
  // The quotes are 10 and 15 seconds old at this moment, inside the freshness limit, and the close
  // is almost six hours away, so neither age nor deadline interferes unless a test moves them.
  snapshot.marketClock.serverTime = *parse_rfc3339("2026-03-02T15:05:00Z");
  snapshot.marketClock.sessionClose = *parse_rfc3339("2026-03-02T21:00:00Z");
  snapshot.snapshotTime = *parse_rfc3339("2026-03-02T15:05:00Z");
  snapshot.netLiquidation = 100000;
  snapshot.cashValue = 60000;
  return snapshot;
}

TEST(LongbridgePlan, PreparesThePlanFromTheRequestAndTheFrozenTargets) {
  auto request = longbridge_request();
  auto plan = prepare_longbridge_plan(request, longbridge_snapshot(), testing::test_keys());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, (LongbridgeExecutionPlan{"intent_0a1b2c3d", kAccount, {{"SPY", 49}, {"TLT", 245}}, 5, 60, S::Regular}));
  // A fill timeout outside 5 to 180 seconds is brought to the nearer bound instead of being
  // refused: 2 becomes 5, 600 becomes 180, and 45 stays.
  for (auto [given, effective] : {std::pair<std::uint64_t, std::uint64_t>{2, 5}, {600, 180}, {45, 45}}) {
    request.fillTimeoutSeconds = given;
    EXPECT_EQ(prepare_longbridge_plan(request, longbridge_snapshot(), testing::test_keys())->fillTimeout, effective);
  }
}

// With no keys the signer of the signal cannot be found, and preparation reports the same error as
// verification alone, so it does not get past the signatures. With the test keys, verification
// returns the requested symbols in their order and in upper case.
TEST(LongbridgePlan, AnEmptyKeyTableStopsTheRequestAtTheSignalKey) {
  EXPECT_EQ(verify_longbridge_request(longbridge_request(), {}).error(), "Execution signal was signed by an unknown key");
  EXPECT_EQ(prepare_longbridge_plan(longbridge_request(), longbridge_snapshot(), {}).error(),
            "Execution signal was signed by an unknown key");
  EXPECT_EQ(*verify_longbridge_request(longbridge_request(), testing::test_keys()),
            (std::vector<std::string>{"SPY", "TLT"}));
}

TEST(LongbridgePlan, PreparationStopsAtTheFirstFailingCheck) {
  using Snap = LongbridgeExecutionSnapshot;
  using Req = records::IbkrExecutionRequest;
  // Some numbers behind the rows: the 39 SPY shares to buy cost 19558.5 at 501.5, while 55 TLT
  // sold at 89.73 bring 4935.15, so cash of 100 or 0 falls short. A limit of 400 is below one
  // share at 501.5. A close at 15:10 less the 120-second buffer leaves 180 seconds from 15:05.
  // Comparisons with NaN are false, so cash that is not a number has its own error.
  struct {
    const char* name;
    std::function<void(Req&, Snap&)> change;
    const char* expected;
  } cases[] = {
      {"symbol outside the allowlist", [](Req& r, Snap&) { r.executionSymbols = {"SPY", "QQQ"}; },
       "QQQ is outside the signed ETF allowlist"},
      {"risk settings", [](Req& r, Snap&) { r.driftPercent = 30; }, "Execution risk settings are invalid"},
      {"signal not effective at the snapshot's time",
       [](Req&, Snap& s) { s.snapshotTime = *parse_rfc3339("2026-03-02T14:00:00Z"); }, "Execution signal is not effective yet"},
      {"authorization expired at the snapshot's time",
       [](Req&, Snap& s) { s.snapshotTime = *parse_rfc3339("2026-03-02T15:15:00Z"); }, "Execution authorization has expired"},
      {"a quote price of 0", [](Req&, Snap& s) { s.quotes[0].price = 0; }, "SPY has an invalid Longbridge quote"},
      {"a missing quote", [](Req&, Snap& s) { s.quotes.pop_back(); }, "TLT has no fresh Longbridge quote"},
      {"another account", [](Req&, Snap& s) { s.localAccountHash = "lb_other"; },
       "Longbridge account changed after the execution plan was created"},
      {"cash", [](Req&, Snap& s) { s.cashValue = 100; }, "Buy phase exceeds cash plus bounded sell proceeds"},
      {"no cash at all", [](Req&, Snap& s) { s.cashValue = 0; }, "Buy phase exceeds cash plus bounded sell proceeds"},
      {"cash that is not a number", [](Req&, Snap& s) { s.cashValue = std::nan(""); }, "Broker cash is not a number"},
      {"single order", [](Req& r, Snap&) { r.maxSingleOrderNotional = 400; }, "One protected share exceeds the single-order limit"},
      {"deadline", [](Req&, Snap& s) { s.marketClock.sessionClose = *parse_rfc3339("2026-03-02T15:10:00Z"); },
       "The execution batch cannot finish before the Regular session safety buffer"},
  };
  for (const auto& c : cases) {
    // Both are built anew for each row, so a change cannot carry over into the next one.
    auto request = longbridge_request();
    auto snapshot = longbridge_snapshot();
    c.change(request, snapshot);
    auto plan = prepare_longbridge_plan(request, snapshot, testing::test_keys());
    EXPECT_EQ(plan ? "ok" : plan.error(), c.expected) << c.name;
  }
}

// Calls the check directly with one SPY target and no keys, so signatures play no part. Two rows
// break two things at once, and the message they expect shows which check comes first: the account
// before the quotes, and the price before the quote time.
TEST(LongbridgePlan, SessionOrdersAndQuoteFreshness) {
  using Snap = LongbridgeExecutionSnapshot;
  // Quote ages count from 15:05:00 and both bounds are inclusive: 30 seconds old and 5 seconds
  // ahead pass, one second more fails. The closed row asks for Closed and gets it, yet is refused,
  // so a matching session is not enough. Among the unfinished orders, SPY is the one that overlaps
  // the target.
  struct {
    const char* name;
    S requested;
    std::function<void(Snap&)> change;
    const char* expected;
  } cases[] = {
      {"fresh", S::Regular, [](Snap&) {}, "ok"},
      {"the account is checked before the quotes",
       S::Regular,
       [](Snap& s) {
         s.localAccountHash = "lb_other";
         s.quotes.clear();
       },
       "Longbridge account changed after the execution plan was created"},
      {"session", S::PreMarket, [](Snap&) {}, "Longbridge Regular session does not match the requested PreMarket session"},
      {"closed", S::Closed, [](Snap& s) { s.marketClock.session = S::Closed; }, "The U.S. trading session is closed"},
      {"unfinished order", S::Regular, [](Snap& s) { s.unfinishedOrderSymbols = {"QQQ", "SPY"}; },
       "An unfinished Longbridge order overlaps this rebalance"},
      {"price 0 before a bad time", S::Regular,
       [](Snap& s) {
         s.quotes[0].price = 0;
         s.quotes[0].asOf = "never";
       },
       "SPY has an invalid Longbridge quote"},
      {"bad time", S::Regular, [](Snap& s) { s.quotes[0].asOf = "2026-03-02 15:04:50"; }, "SPY Longbridge quote time is invalid"},
      {"30 s old", S::Regular, [](Snap& s) { s.quotes[0].asOf = "2026-03-02T15:04:30Z"; }, "ok"},
      {"31 s old", S::Regular, [](Snap& s) { s.quotes[0].asOf = "2026-03-02T15:04:29Z"; }, "SPY Longbridge quote is stale"},
      {"5 s ahead", S::Regular, [](Snap& s) { s.quotes[0].asOf = "2026-03-02T15:05:05Z"; }, "ok"},
      {"6 s ahead", S::Regular, [](Snap& s) { s.quotes[0].asOf = "2026-03-02T15:05:06Z"; }, "SPY Longbridge quote is stale"},
  };
  for (const auto& c : cases) {
    auto request = longbridge_request();
    request.executionSession = c.requested;
    auto snapshot = longbridge_snapshot();
    c.change(snapshot);
    auto checked = check_longbridge_plan(request, {{"SPY", 49}}, snapshot);
    EXPECT_EQ(checked ? "ok" : checked.error(), std::string(c.expected)) << c.name;
  }
}

TEST(LongbridgePlan, ChildOrders) {
  auto request = longbridge_request();
  // Lowered from 15000 so that the SPY buy has to be split: 10000 / 501.5 is 19.9, rounded down to
  // 19 whole shares.
  request.maxSingleOrderNotional = 10000;
  auto snapshot = longbridge_snapshot();
  auto plan = *prepare_longbridge_plan(request, snapshot, testing::test_keys());

  // SPY: 39 more shares at 501.5, 19 per child under 10000.
  EXPECT_EQ(*longbridge_target_step(plan.targets[0], snapshot), 39);
  auto buy = plan_longbridge_child(request, plan, plan.targets[0], snapshot, 1);
  ASSERT_TRUE(buy && *buy) << (buy ? "none" : buy.error());
  // The limit price is the quote moved by the 0.3 percent band against the order: 500 × 1.003 =
  // 501.5 for a buy, and 90 × 0.997 = 89.73 for the sell below. The id joins intent, side, symbol
  // and child number, so a caller that repeats a number for the same symbol and side gets the same
  // id.
  EXPECT_EQ(**buy, (LongbridgeChildOrder{"intent_0a1b2c3d:buy:SPY:1", "SPY", "buy", 19, 501.5, S::Regular}));

  // TLT: 55 to sell at 89.73; child number 3 as the caller counts.
  EXPECT_EQ(*longbridge_target_step(plan.targets[1], snapshot), -55);
  auto sell = plan_longbridge_child(request, plan, plan.targets[1], snapshot, 3);
  // All 55 shares go into one child, since 55 × 89.73 = 4935.15 stays under 10000.
  EXPECT_EQ(**sell, (LongbridgeChildOrder{"intent_0a1b2c3d:sell:TLT:3", "TLT", "sell", 55, 89.73, S::Regular}));

  // More to sell than is available.
  snapshot.positions[1].availableQuantity = 20;
  EXPECT_EQ(plan_longbridge_child(request, plan, plan.targets[1], snapshot, 1).error(),
            "TLT requires selling 55 shares but only 20 are currently available");

  // A reached target needs no child, once the checks of a child have passed, whatever the cash the
  // buys left (a last buy may bring it to 0 or below).
  snapshot = longbridge_snapshot();
  snapshot.positions[0].quantity = 49;
  // An empty optional inside a successful result means there is nothing left to trade, which a
  // caller must tell apart from an error. Preparation refuses cash of 0 when there is something to
  // buy, but here the step is 0.
  for (double cash : {60000.0, 0.0, -1.5}) {
    snapshot.cashValue = cash;
    auto none = plan_longbridge_child(request, plan, plan.targets[0], snapshot, 2);
    ASSERT_TRUE(none) << cash << ": " << none.error();
    EXPECT_EQ(*none, std::nullopt) << cash;
  }
  // The close at 15:07 less the 120-second buffer is 15:05, the time of the snapshot, so no time
  // is left. The error comes although no order would be needed.
  snapshot.marketClock.sessionClose = *parse_rfc3339("2026-03-02T15:07:00Z");
  EXPECT_EQ(plan_longbridge_child(request, plan, plan.targets[0], snapshot, 2).error(),
            "The execution batch cannot finish before the Regular session safety buffer");
  snapshot = longbridge_snapshot();
  snapshot.positions[0].quantity = 49;
  // Five minutes old against a limit of 30 seconds, so a reached target does not excuse a stale
  // quote either.
  snapshot.quotes[0].asOf = "2026-03-02T15:00:00Z";
  EXPECT_EQ(plan_longbridge_child(request, plan, plan.targets[0], snapshot, 2).error(), "SPY Longbridge quote is stale");
}

// Values that the Longbridge snapshot does not hold stay 0, empty or unset in the shared form and
// must not be read as market data: average cost, market price, bid, ask, route and contract id.
// The single quote price fills both price and last, and an unfinished symbol becomes an order with
// status Open and id 0.
TEST(LongbridgePlan, TheAdaptedSnapshotHasTheSharedForm) {
  auto snapshot = longbridge_snapshot();
  snapshot.unfinishedOrderSymbols = {"QQQ"};
  auto adapted = adapt_longbridge_execution_snapshot(snapshot);
  ASSERT_EQ(adapted.positions.size(), 2u);
  EXPECT_EQ(adapted.positions[1].symbol, "TLT");
  EXPECT_EQ(adapted.positions[1].quantity, 300);
  EXPECT_EQ(adapted.positions[1].availableQuantity, 300);
  EXPECT_EQ(adapted.positions[1].averageCost, 0);
  EXPECT_FALSE(adapted.positions[1].marketPrice);
  ASSERT_EQ(adapted.openOrders.size(), 1u);
  EXPECT_EQ(adapted.openOrders[0].symbol, "QQQ");
  EXPECT_EQ(adapted.openOrders[0].status, "Open");
  EXPECT_EQ(adapted.openOrders[0].orderId, 0);
  ASSERT_EQ(adapted.quotes.size(), 2u);
  const auto& quote = adapted.quotes[0];
  EXPECT_EQ(quote.symbol, "SPY");
  EXPECT_EQ(quote.price, 500);
  EXPECT_EQ(quote.last, 500);
  EXPECT_FALSE(quote.bid);
  EXPECT_FALSE(quote.ask);
  EXPECT_EQ(quote.marketDataType, "realtime");
  EXPECT_EQ(quote.route, "");
  EXPECT_EQ(quote.contractId, 0);
  EXPECT_EQ(quote.session, S::Regular);
  // The quote time is text in the Longbridge snapshot and a parsed moment in the shared form.
  EXPECT_EQ(quote.asOf, *parse_rfc3339("2026-03-02T15:04:50Z"));
  EXPECT_TRUE(adapted.contracts.empty());
  EXPECT_EQ(adapted.serverTime, snapshot.snapshotTime);
  EXPECT_EQ(adapted.netLiquidation, 100000);
  EXPECT_EQ(adapted.totalCashValue, 60000);
  EXPECT_EQ(adapted.marketClock.sessionClose, snapshot.marketClock.sessionClose);
}

// Blank entries are dropped, while order and duplicates are kept. The bytes c3 9f are the letter ß
// in UTF-8, whose upper case is the two letters SS, so a symbol can grow. The literal is split
// before the e because that letter would otherwise be read as another digit of the hex escape.
TEST(LongbridgePlan, SymbolListsAreTrimmedAndUpperCasedWithFullCaseMapping) {
  EXPECT_EQ(normalize_symbol_list({"  spy ", "", "   ", "tlt", "spy", "stra\xc3\x9f" "e"}),
            (std::vector<std::string>{"SPY", "TLT", "SPY", "STRASSE"}));
  EXPECT_TRUE(normalize_symbol_list({}).empty());
}

}  // namespace
}  // namespace kestrova::ibkr
