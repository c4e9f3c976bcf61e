// The host plans the same shares, prices and child orders as the page's planner: both are held to
// the results the page's engine wrote into one file of cases (its vitest reads the same file).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ibkr/child_planning.h"
#include "ibkr/plan_checks.h"

namespace kestrova::ibkr {
namespace {

using Json = nlohmann::json;

// The path comes from a macro. If the file cannot be opened the text stays empty and the parse
// throws, so the test fails rather than running over no cases.
Json read_cases() {
  std::ifstream file(KESTROVA_PLANNING_CASES);
  std::stringstream text;
  text << file.rdbuf();
  return Json::parse(text.str())["cases"];
}

// Any other name, a misspelt one included, becomes Closed, which then goes onto every quote of the
// case.
records::TradingSession session_of(const std::string& name) {
  if (name == "regular") return records::TradingSession::Regular;
  if (name == "pre_market") return records::TradingSession::PreMarket;
  if (name == "after_hours") return records::TradingSession::AfterHours;
  if (name == "overnight") return records::TradingSession::Overnight;
  return records::TradingSession::Closed;
}

// Children and quantities are kept as JSON so that they compare directly with the expected arrays,
// where the order of entries counts. An empty failure means the plan ran through.
struct HostPlan {
  Json children = Json::array();
  Json quantitiesAfter = Json::array();
  std::string failure;
};

// The host's rules over one case: the frozen targets, then every sell and buy child sized and
// priced as the executor does, each fill applied to the positions the next child sees.
HostPlan host_plan(const Json& input, const Json& request_targets) {
  records::IbkrExecutionRequest request;
  request.cashBufferPercent = input["cashBufferPercent"];
  request.driftPercent = input["driftPercent"];
  request.minimumRebalanceNotional = input["minimumRebalanceNotional"];
  request.limitPriceBandPercent = input["limitPriceBandPercent"];
  request.maxSingleOrderNotional = input["maxSingleOrderNotional"];
  std::vector<VerifiedSignal> signals;
  for (const auto& strategy : input["strategies"]) {
    VerifiedSignal signal;
    signal.allocationPercent = strategy["allocationPercent"];
    for (const auto& target : strategy["targets"]) signal.targetPositions.push_back({target["symbol"], target["weight"]});
    signals.push_back(signal);
  }
  IbkrExecutionSnapshot snapshot;
  snapshot.netLiquidation = input["netLiquidation"];
  snapshot.totalCashValue = input["totalCashValue"];
  auto session = session_of(input["session"]);
  for (const auto& position : input["positions"]) {
    records::IbkrPosition held;
    held.symbol = position["symbol"];
    held.quantity = position["quantity"];
    snapshot.positions.push_back(held);
  }
  for (const auto& quote : input["quotes"]) {
    records::IbkrQuote q;
    q.symbol = quote["symbol"];
    q.price = quote["price"];
    q.marketDataType = quote["marketDataType"];
    q.session = session;
    snapshot.quotes.push_back(q);
  }
  std::vector<records::ExecutionTargetRequest> checked;
  for (const auto& target : request_targets) checked.push_back({target["symbol"], target["targetQuantity"]});
  std::vector<std::string> symbols = input["executionSymbols"];

  HostPlan plan;
  // The page's targets are checked against the signals here, and the children below follow the
  // frozen result, not the page's numbers.
  auto frozen = check_signed_targets(request, signals, checked, symbols, snapshot);
  if (!frozen) {
    plan.failure = frozen.error();
    return plan;
  }
  auto& positions = snapshot.positions;
  // `positions` refers to the snapshot's own list, so a fill recorded here is what
  // remaining_target_delta sees on the next turn. A fill of a symbol not yet held adds a row.
  auto apply_fill = [&](const std::string& symbol, double shares) {
    for (auto& position : positions)
      if (position.symbol == symbol) {
        position.quantity += shares;
        return;
      }
    records::IbkrPosition fresh;
    fresh.symbol = symbol;
    fresh.quantity = shares;
    positions.push_back(fresh);
  };
  // The side is the outer loop, so the sells of all targets are listed before the first buy.
  for (const char* side : {"sell", "buy"}) {
    for (const auto& target : *frozen) {
      // One child per turn, each capped by the single-order limit. With 25 shares to buy and room
      // for 10 an order, the turns give 10, 10 and 5, then a delta of 0 ends the loop.
      for (;;) {
        auto delta = remaining_target_delta(target, positions);
        if (!delta) {
          plan.failure = delta.error();
          return plan;
        }
        bool selling = *delta < 0;
        // A target due on the other side is left for that side's pass. A delta of 0 has no side
        // and must leave here too, or the buy pass would go on sizing a child of no shares.
        if (*delta == 0 || selling != (std::string(side) == "sell")) break;
        auto quote = find_fresh_quote(target.symbol, snapshot.quotes);
        double price = child_limit_price(*quote, side, request.limitPriceBandPercent);
        // The delta is negated before the cast, so the unsigned count is not made from a negative
        // value: -25 gives 25.
        std::uint64_t shares = selling ? static_cast<std::uint64_t>(-*delta) : static_cast<std::uint64_t>(*delta);
        auto quantity = child_quantity_within_limit(shares, price, request.maxSingleOrderNotional);
        if (!quantity) {
          plan.failure = quantity.error();
          return plan;
        }
        if (auto notional = check_child_notional(*quantity, price, request.maxSingleOrderNotional); !notional) {
          plan.failure = notional.error();
          return plan;
        }
        // The words market and limit are the page's spelling; a host type other than "MKT" is
        // written as limit.
        plan.children.push_back({{"symbol", target.symbol},
                                 {"side", side},
                                 {"quantity", *quantity},
                                 {"price", price},
                                 {"orderType", child_order_type(*quote) == "MKT" ? "market" : "limit"}});
        apply_fill(target.symbol, selling ? -static_cast<double>(*quantity) : static_cast<double>(*quantity));
      }
    }
  }
  // What the final check reads: nothing is left to trade on any frozen target.
  for (const auto& target : *frozen) {
    // A target that cannot be worked out counts as missed, just like one with shares left. If
    // several are missed, failure names the last of them.
    auto left = remaining_target_delta(target, positions);
    if (!left || *left != 0) plan.failure = target.symbol + " is not reached";
  }
  for (const auto& target : request_targets) {
    double held = 0;
    // Every row of the symbol is added up, and a target with none is listed with 0 rather than
    // left out.
    for (const auto& position : positions)
      if (position.symbol == target["symbol"].get<std::string>()) held += position.quantity;
    plan.quantitiesAfter.push_back({{"symbol", target["symbol"]}, {"quantity", held}});
  }
  return plan;
}

TEST(PageAgreement, TheHostTradesTheSharesAndCentsThePagePlanned) {
  Json cases = read_cases();
  // A file cut short would otherwise pass with few cases or none.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry["name"].get<std::string>());
    const Json& expected = entry["expected"];
    HostPlan plan = host_plan(entry["input"], expected["requestTargets"]);
    // A failed plan stops the test here, before its half-built lists are compared; the trace above
    // names the case.
    ASSERT_EQ(plan.failure, "");
    // nlohmann compares integers and floating-point numbers by value, so a quantity of 58 matches
    // 58.0. Prices must be the same double, with no tolerance.
    EXPECT_EQ(plan.children, expected["children"]);
    EXPECT_EQ(plan.quantitiesAfter, expected["quantitiesAfter"]);
  }
}

}  // namespace
}  // namespace kestrova::ibkr
