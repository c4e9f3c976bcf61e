#include "longbridge/rebalance.h"
#include "longbridge/order_submission.h"
#include "longbridge/token_requests.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "base/tests/log_lines.h"

#include "ibkr/tests/signing.h"
#include "longbridge/tests/broker_double.h"
#include "longbridge/tests/broker_fixture.h"
#include "longbridge/tests/fake_http.h"

namespace kestrova::longbridge {
namespace {

using nlohmann::json;
using testing::BrokerDouble;
using testing::Fault;
using testing::OrderStep;
using base::LogLines;
using testing::run;

class ProgressRecorder final : public platform::ChannelSender {
 public:
  bool send(std::string text) override {
    std::lock_guard lock(mutex_);
    records_.push_back(json::parse(text));
    return true;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r["childId"].get<std::string>() + " " + r["status"].get<std::string>());
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<json> records_;
};

// Targets SPY 49 and TLT 245 from SPY 10 and TLT 300: one TLT sell of 55, then SPY buys of at most 30.
records::IbkrExecutionRequest request() {
  namespace t = ibkr::testing;
  const std::string account = longbridge_account_hash(testing::kAccountId);
  records::IbkrExecutionRequest r;
  r.localAccountHash = account;
  r.intentId = "intent_0a1b2c3d";
  r.executionSession = records::TradingSession::Regular;
  r.executionStrategyIds = {"alpha"};
  r.executionSymbols = {"SPY", "TLT"};
  r.signedStrategies = {t::signed_strategy(
      t::signal_payload("alpha", json::array({{{"symbol", "SPY"}, {"weight", 0.5}}, {{"symbol", "TLT"}, {"weight", 0.45}}}),
                        {"SPY", "TLT", "SHV"}),
      50)};
  r.signedAuthorizations = {t::signed_authorization(t::authorization_payload(account, {"alpha"}))};
  r.targets = {{"SPY", 49}, {"TLT", 245}};
  r.cashBufferPercent = 2;
  r.driftPercent = 1;
  r.maxSingleOrderNotional = 15000;
  r.minimumRebalanceNotional = 500;
  r.limitPriceBandPercent = 0.3;
  r.childOrderIntervalSeconds = 1;
  r.fillTimeoutSeconds = 5;
  r.sessionSafetyBufferSeconds = 120;
  return r;
}

void seed_account(BrokerDouble& broker) {
  broker.positions = {{"SPY", 10}, {"TLT", 300}};
  broker.prices = {{"SPY", 500}, {"TLT", 90}};
}

class LongbridgeRebalance : public testing::BrokerFixture {
 protected:
  std::expected<records::LongbridgeExecutionResult, std::string> execute(BrokerDouble& broker,
                                                                          std::shared_ptr<ProgressRecorder> progress = {}) {
    BrokerAccess access{broker.access(), broker.quotes()};
    return run(execute_longbridge_rebalance(access, ibkr::testing::test_keys(), request(), progress));
  }
};

std::vector<std::string> posted(BrokerDouble& broker) {
  std::vector<std::string> out;
  for (const auto& body : broker.submissions())
    out.push_back(body["side"].get<std::string>() + " " + body["symbol"].get<std::string>() + " " +
                  body["submitted_quantity"].get<std::string>());
  return out;
}

TEST_F(LongbridgeRebalance, SellsThenBuysEachSettledBeforeTheNext) {
  BrokerDouble broker;
  seed_account(broker);
  broker.position_lag = 2;
  auto progress = std::make_shared<ProgressRecorder>();
  auto result = execute(broker, progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "filled") << result->message;
  EXPECT_EQ(result->message, "Live Longbridge rebalance completed");
  EXPECT_EQ(posted(broker), (std::vector<std::string>{"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"}));
  ASSERT_EQ(result->sellOrders.size(), 1u);
  ASSERT_EQ(result->buyOrders.size(), 2u);
  EXPECT_EQ(result->buyOrders[1].childId, "intent_0a1b2c3d:buy:SPY:2");
  EXPECT_EQ(result->buyOrders[1].sequence, 3u);
  EXPECT_EQ(progress->statuses(),
            (std::vector<std::string>{"intent_0a1b2c3d:sell:TLT:1 Submitted", "intent_0a1b2c3d:sell:TLT:1 Filled",
                                      "intent_0a1b2c3d:buy:SPY:1 Submitted", "intent_0a1b2c3d:buy:SPY:1 Filled",
                                      "intent_0a1b2c3d:buy:SPY:2 Submitted", "intent_0a1b2c3d:buy:SPY:2 Filled"}));
}

TEST_F(LongbridgeRebalance, ADroppedConnectionIsResubmittedWithTheSameClientRequestId) {
  BrokerDouble broker;
  seed_account(broker);
  // The sell's first POST is lost after its body went out; the first buy's reply is unreadable once.
  broker.fail_next("submit", Fault{std::nullopt, "", true});
  broker.fail_next("submit", Fault{.pass = true});
  broker.fail_next("submit", Fault{200, "<html>", true});
  auto result = execute(broker);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "filled") << result->message;
  const auto bodies = broker.submissions();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[2], bodies[3]);
  EXPECT_NE(bodies[1]["client_request_id"], bodies[2]["client_request_id"]);
  EXPECT_EQ(broker.order_count(), 3u);  // one per child, whatever the repetitions
}

TEST_F(LongbridgeRebalance, StopsAndTheirResults) {
  struct Case {
    std::string name;
    std::function<void(BrokerDouble&)> script;
    std::string message;
    std::size_t sells;
  };
  const Case cases[] = {
      {"a refused status is final", [](BrokerDouble& b) { b.fail_next("submit", Fault{403, "{}", false}); },
       "Longbridge order submission returned HTTP 403", 0},
      {"a refusal in the reply is final",
       [](BrokerDouble& b) { b.fail_next("submit", Fault{200, R"({"code":1,"message":"no"})", false}); },
       "Longbridge rejected the order submission", 0},
      {"a partial fill cancelled at the fill deadline",
       [](BrokerDouble& b) { b.order_script = {{"NewStatus", 0}, {"PartialFilledStatus", 3}}; },
       "A Longbridge sell child did not fill completely; no buy orders were submitted", 1},
      {"filled short of the quantity", [](BrokerDouble& b) { b.order_script = {{"FilledStatus", 54.5}}; },
       "A Longbridge sell child did not fill completely; no buy orders were submitted", 1},
      {"positions that never follow", [](BrokerDouble& b) { b.position_lag = -1; },
       "Longbridge position for TLT did not reflect the filled order; remaining orders were stopped", 1},
      {"an order read that fails leaves no working order",
       [](BrokerDouble& b) {
         b.order_script = {{"NewStatus", 0}};
         b.fail_next("detail", Fault{500, "{}", true});
       },
       "Longbridge account request returned HTTP 500; Longbridge order 701000 has ended", 1},
      {"a refused cancellation is tried once more",
       [](BrokerDouble& b) {
         b.order_script = {{"NewStatus", 0}};
         b.fail_next("cancel", Fault{403, "{}", false});
       },
       "Longbridge cancel request returned HTTP 403; Longbridge order 701000 has ended", 1},
  };
  for (const auto& c : cases) {
    BrokerDouble broker;
    seed_account(broker);
    c.script(broker);
    auto result = execute(broker);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->status, "failed") << c.name;
    EXPECT_EQ(result->message, c.message) << c.name;
    EXPECT_EQ(result->sellOrders.size(), c.sells) << c.name;
    EXPECT_TRUE(result->buyOrders.empty()) << c.name;
    for (const auto& line : posted(broker)) EXPECT_EQ(line.rfind("Sell", 0), 0u) << c.name << ": " << line;
  }
}

// The orders the broker holds after a run, each "id status executed", and those of them still working
// that the result's message does not name.
std::vector<std::string> book(BrokerDouble& broker) {
  std::vector<std::string> out;
  for (const auto& order : broker.placed())
    out.push_back(order.id + (order.ended ? " ended " : " working ") + std::to_string(std::lround(order.executed)));
  return out;
}
std::vector<std::string> working_unnamed(BrokerDouble& broker, const std::string& message) {
  std::vector<std::string> out;
  for (const auto& order : broker.placed())
    if (!order.ended && message.find("Longbridge order " + order.id) == std::string::npos) out.push_back(order.id);
  return out;
}
std::vector<std::string> children_of(const records::LongbridgeExecutionResult& result) {
  std::vector<std::string> out;
  for (const auto* side : {&result.sellOrders, &result.buyOrders})
    for (const auto& child : *side)
      out.push_back(child.orderId + " " + child.status + " " + std::to_string(std::lround(child.filledQuantity)));
  return out;
}

// A submission whose answer does not say whether the broker took the order (a 500 or a 502, both
// answers lost, an accepted reply without an order id, a resubmission refused after a lost answer) is
// settled by today's orders: the child's order found there is followed, cancelled and named like any
// order the run placed, and is in the result; none found means none was placed, and the stop says so.
// Only when today's orders cannot be read does the outcome stay unknown.
TEST_F(LongbridgeRebalance, ASubmissionAnsweredWithoutSayingWhetherTheOrderWasTakenIsSettledByTodaysOrders) {
  struct Case {
    const char* name;
    std::vector<Fault> submits;
    std::vector<OrderStep> script;
    int unreadable_lookups;
    std::string outcome;
    std::vector<std::string> posts;
    std::vector<std::string> children;  // each child's order id, status and filled shares in the result
    std::vector<std::string> book;      // the broker's orders afterwards
  };
  const Fault lost_taken{std::nullopt, "", true};
  const Fault lost{std::nullopt, "", false};
  const std::vector<OrderStep> fills = {{"NewStatus", 0}, {"FilledStatus", -1}};
  const std::vector<OrderStep> works = {{"NewStatus", 0}};
  const std::string filled = "filled: Live Longbridge rebalance completed";
  const std::vector<std::string> all = {"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"};
  const std::vector<std::string> all_filled = {"701000 Filled 55", "701001 Filled 29", "701002 Filled 10"};
  const std::vector<std::string> book_filled = {"701000 ended 55", "701001 ended 29", "701002 ended 10"};
  const std::vector<std::string> sell_twice = {all[0], all[0], all[1], all[2]};
  const Case cases[] = {
      {"a 500 after the order was taken", {Fault{500, "{}", true}}, fills, 0, filled, all, all_filled, book_filled},
      {"a 502 after the order was taken, still working at its fill deadline", {Fault{502, "", true}}, works, 0,
       "failed: A Longbridge sell child did not fill completely; no buy orders were submitted", {all[0]},
       {"701000 Cancelled 0"}, {"701000 ended 0"}},
      {"both answers lost, the first taken", {lost_taken, lost}, fills, 0, filled, sell_twice, all_filled,
       book_filled},
      {"both answers lost, the second taken", {lost, lost_taken}, fills, 0, filled, sell_twice, all_filled,
       book_filled},
      {"an accepted reply without an order id", {Fault{200, R"({"code":0,"data":{}})", true}}, fills, 0, filled, all,
       all_filled, book_filled},
      {"the resubmission refused after the lost first answer was taken",
       {lost_taken, Fault{200, R"({"code":1,"message":"duplicate"})", false}}, fills, 0, filled, sell_twice,
       all_filled, book_filled},
      {"a 500 with no order taken", {Fault{500, "{}", false}}, fills, 0,
       std::string("failed: Longbridge order submission returned HTTP 500") + kNoOrderTaken, {all[0]}, {}, {}},
      {"both answers lost, neither taken", {lost, lost}, fills, 0,
       std::string("failed: ") + kSubmissionRequestFailed + kNoOrderTaken, {all[0], all[0]}, {}, {}},
      {"today's orders unreadable after a 500", {Fault{500, "{}", true}}, fills, 3,
       std::string("failed: Longbridge order submission returned HTTP 500") + kOutcomeUnknown +
           "; today's Longbridge orders could not be read: Longbridge account request returned HTTP 500",
       {all[0]}, {}, {"701000 working 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerDouble broker;
    seed_account(broker);
    broker.order_script = c.script;
    for (const auto& fault : c.submits) broker.fail_next("submit", fault);
    // Today's orders are read by the first snapshot and the sell's, then looked through for the sell.
    if (c.unreadable_lookups > 0) {
      broker.fail_next("today", Fault{.pass = true});
      broker.fail_next("today", Fault{.pass = true});
    }
    for (int i = 0; i < c.unreadable_lookups; ++i) broker.fail_next("today", Fault{500, "{}", true});
    auto progress = std::make_shared<ProgressRecorder>();
    auto result = execute(broker, progress);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status + ": " + result->message, c.outcome);
    EXPECT_EQ(posted(broker), c.posts);
    EXPECT_EQ(children_of(*result), c.children);
    EXPECT_EQ(book(broker), c.book);
    if (c.unreadable_lookups == 0) EXPECT_EQ(working_unnamed(broker, result->message), std::vector<std::string>{});
    // A child found at the broker is reported as accepted, then with its end.
    const auto statuses = progress->statuses();
    if (!c.children.empty())
      EXPECT_EQ(statuses.empty() ? "none" : statuses.front(), "intent_0a1b2c3d:sell:TLT:1 Submitted");
    else
      EXPECT_TRUE(statuses.empty());
  }
}

// Another client trades the account after the run's first snapshot: the run still trades no more than
// that snapshot left to do for each target, and the final comparison fails the run. Position reads: 1 the
// first snapshot, 2 before the sell, 3-4 its settle, 5 before the first buy, 6 its settle, 7 before the second.
TEST_F(LongbridgeRebalance, AnotherClientsTradesNeverMakeTheRunTradeMoreThanItsPlan) {
  struct Case {
    std::string name;
    BrokerDouble::OtherTrade trade;
  };
  const Case cases[] = {
      {"another client sells what the run is buying", {2, "SPY", -5}},
      {"another client buys what the run is selling", {2, "TLT", 20}},
      {"another client sells between two buys", {7, "SPY", -5}},
  };
  for (const auto& c : cases) {
    BrokerDouble broker;
    seed_account(broker);
    broker.other_trades = {c.trade};
    auto result = execute(broker);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->status, "failed") << c.name;
    EXPECT_EQ(result->message, "Longbridge positions do not match the frozen execution targets") << c.name;
    EXPECT_EQ(posted(broker), (std::vector<std::string>{"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"})) << c.name;
  }
}

TEST_F(LongbridgeRebalance, TheCancelledPartialFillIsReportedWithWhatWasExecuted) {
  BrokerDouble broker;
  seed_account(broker);
  broker.order_script = {{"NewStatus", 0}, {"PartialFilledStatus", 3}};
  auto result = execute(broker);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->sellOrders.size(), 1u);
  EXPECT_EQ(result->sellOrders[0].status, "Cancelled");
  EXPECT_EQ(result->sellOrders[0].filledQuantity, 3);
  bool cancelled = false;
  for (const auto& l : broker.log()) cancelled = cancelled || (l.method == "DELETE" && l.body == R"({"order_id":"701000"})");
  EXPECT_TRUE(cancelled);
}

TEST_F(LongbridgeRebalance, AReachedTargetNeedsNoChildWhateverTheCash) {
  for (double cash : {0.0, -1.5}) {
    BrokerDouble broker;
    broker.positions = {{"SPY", 49}, {"TLT", 245}};
    broker.prices = {{"SPY", 500}, {"TLT", 90}};
    broker.cash = cash;
    auto result = execute(broker);
    ASSERT_TRUE(result) << cash << ": " << result.error();
    EXPECT_EQ(result->status, "filled") << cash << ": " << result->message;
    EXPECT_EQ(broker.order_count(), 0u) << cash;
  }
}

// The token's clock for a run: it stands, and moves only when a test's broker says so.
class TokenClock {
 public:
  static constexpr std::int64_t kStart = 1'800'000'000;
  TokenClock() {
    test_hooks::set_wall_clock([this] { return now.load(); });
  }
  ~TokenClock() { test_hooks::set_wall_clock({}); }
  std::atomic<std::int64_t> now{kStart};
};

// A broker that checks every request's token, and a held session whose token has `left` seconds; each
// order submission moves the token's clock on by `per_order` seconds, and the token endpoint answers
// the first `busy` renewals with 503.
void hold_token(BrokerDouble& broker, TokenClock& clock, std::int64_t left, std::int64_t per_order, int busy = 0) {
  for (int i = 0; i < busy; ++i) broker.fail_next("token", Fault{503, ""});
  broker.check_tokens = true;
  broker.grant("tok-A", TokenClock::kStart + left);
  ASSERT_TRUE(store_longbridge_session(testing::held_session(TokenClock::kStart + left)));
  broker.on_request = [&clock, per_order](const std::string& kind) {
    if (kind == "submit") clock.now += per_order;
  };
}

// The tokens each REST request carried, in order, without repetitions.
std::vector<std::string> tokens_used(BrokerDouble& broker) {
  std::vector<std::string> out;
  for (const auto& l : broker.log())
    if (l.target.starts_with("/v1/") && (out.empty() || out.back() != l.authorization)) out.push_back(l.authorization);
  return out;
}

std::size_t token_requests(BrokerDouble& broker) {
  std::size_t n = 0;
  for (const auto& l : broker.log()) n += l.target.starts_with("/oauth2/token") ? 1 : 0;
  return n;
}

// A held token whose renewals fail. Following a child may take some 120 s here (its requests at their
// limits, its waits a twentieth), and a held token must last that and the 30 s margin for the run to
// place the child; a snapshot needs 40 s and the margin. The endpoint is asked before an order whose
// follow-up would bring the token within the refresh margin, once a step at most, and before a
// snapshot only when the token would not last it.
// - 362 s left, the clock moving 5 s with each order, one 503: the first order is due for a renewal
//   (the token would come within the refresh margin before that child could be followed to its end);
//   it fails, the held token carries the sell, and the next order's renewal carries the buys.
// - 362 s left, 130 s with each order, the endpoint failing every time: the run goes on while the token
//   lasts each step, asks the endpoint before each order (the sell target's next look, which the token
//   lasts, asks nothing), and stops before the second buy, with 102 s left, after that order's ask.
// - 100 s left: the token lasts the snapshots but not a child, and the stop before the first order,
//   after its one ask, is the run's error text.
// No request ever carries a token that has run out, and no text or log line carries a secret.
TEST_F(LongbridgeRebalance, AFailedRenewalKeepsTheHeldTokenUntilItCouldNotFollowAnOrder) {
  struct Case {
    const char* name;
    std::int64_t left;
    std::int64_t per_order;
    int busy;
    std::string outcome;  // the result's status and message, or "error: " and the run's error text
    std::vector<std::string> posts;
    std::size_t token_requests;
    std::vector<std::string> tokens_used;
  };
  const std::string stopped = "Longbridge OAuth token refresh failed";
  const std::vector<std::string> all = {"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"};
  const Case cases[] = {
      {"one 503", 362, 5, 1, "filled: Live Longbridge rebalance completed", all, 2, {"Bearer tok-A", "Bearer tok-1"}},
      {"the endpoint failing every time, the token running out", 362, 130, 20, "failed: " + stopped,
       {all[0], all[1]}, 3, {"Bearer tok-A"}},
      {"a token that cannot carry the first order", 100, 0, 20, "error: " + stopped, {}, 1, {"Bearer tok-A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenClock clock;
    BrokerDouble broker;
    seed_account(broker);
    hold_token(broker, clock, c.left, c.per_order, c.busy);
    LogLines log;
    auto result = execute(broker);
    const std::string text = result ? result->message : result.error();
    EXPECT_EQ(result ? result->status + ": " + text : "error: " + text, c.outcome);
    EXPECT_EQ(posted(broker), c.posts);
    EXPECT_EQ(token_requests(broker), c.token_requests);
    EXPECT_EQ(tokens_used(broker), c.tokens_used);
    EXPECT_EQ(broker.refused_tokens(), 0);
    if (result) {
      // Every order placed is in the result, filled.
      EXPECT_EQ(result->sellOrders.size() + result->buyOrders.size(), c.posts.size());
      for (const auto& child : result->buyOrders) EXPECT_EQ(child.status, "Filled");
    }
    for (const std::string secret : {"tok-A", "ref-A", "tok-1", "ref-1"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
      EXPECT_FALSE(log.contains(secret)) << secret;
    }
  }
}

// A token endpoint that grants shorter-lived tokens than the held one, 390 s on the token's clock, which
// moves on 30 s with every read of an order (following a child takes that time here). Before each order
// the run asks for a renewal (the held token would come within the refresh margin before the order's
// follow-up ends) and gets a token that would not last the follow-up: the held token stays in use, so
// that no request carries a token that has run out.
// - 50 s tokens, the sell left working until its cancellation: it is cancelled and read to its end, and
//   the run stops with it in the result.
// - 100 s tokens, every child filling: the held token carries the whole run.
// - 100 s held and 50 s tokens: neither lasts the first order, which is not placed.
TEST_F(LongbridgeRebalance, ARenewedTokenThatWouldNotLastTheOrderLeavesTheLongerOneInUse) {
  struct Case {
    const char* name;
    std::int64_t left;
    std::int64_t lifetime;
    std::vector<OrderStep> script;
    std::string outcome;  // the result's status and message, or "error: " and the run's error text
    std::vector<std::string> posts;
    std::vector<std::string> children;  // each child's order id, status and filled shares in the result
    std::size_t token_requests;
    std::string stored;  // the session stored afterwards: its access and refresh token
  };
  const std::vector<std::string> all = {"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"};
  const Case cases[] = {
      {"50 s tokens, the sell left working", 390, 50, {{"NewStatus", 0}},
       std::string("failed: ") + "A Longbridge sell child did not fill completely; no buy orders were submitted",
       {all[0]}, {"701000 Cancelled 0"}, 1, "tok-A ref-1"},
      {"100 s tokens, every child filling", 390, 100, {{"NewStatus", 0}, {"FilledStatus", -1}},
       "filled: Live Longbridge rebalance completed", all, {"701000 Filled 55", "701001 Filled 29", "701002 Filled 10"},
       3, "tok-A ref-3"},
      // The held token never carried a request after the renewal: the renewed session stays as stored.
      {"neither token lasts the first order", 100, 50, {{"NewStatus", 0}, {"FilledStatus", -1}},
       std::string("error: ") + kRenewedTokenTooShort, {}, {}, 1, "tok-1 ref-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenClock clock;
    BrokerDouble broker;
    seed_account(broker);
    broker.order_script = c.script;
    broker.token_lifetime = c.lifetime;
    hold_token(broker, clock, c.left, 0);
    broker.on_request = [&clock](const std::string& kind) {
      if (kind == "detail") clock.now += 30;
    };
    LogLines log;
    auto result = execute(broker);
    const std::string text = result ? result->message : result.error();
    EXPECT_EQ(result ? result->status + ": " + text : "error: " + text, c.outcome);
    EXPECT_EQ(posted(broker), c.posts);
    EXPECT_EQ(token_requests(broker), c.token_requests);
    EXPECT_EQ(tokens_used(broker), (std::vector<std::string>{"Bearer tok-A"}));
    EXPECT_EQ(broker.refused_tokens(), 0);
    EXPECT_EQ(result ? children_of(*result) : std::vector<std::string>{}, c.children);
    // The next command finds the longer-lasting token the run went on with, and the refresh token in force.
    auto stored = read_longbridge_session();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->accessToken + " " + (*stored)->refreshToken, c.stored);
    std::vector<std::string> secrets = broker.issued();
    secrets.push_back("tok-A");
    secrets.push_back("ref-A");
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
      EXPECT_FALSE(log.contains(secret)) << secret;
    }
  }
}

// The token endpoint refuses the grant itself: the session is over, and the run starts no order that the
// held token could not carry to the run's end (each child some 120 s of following here, a pause and a
// snapshot before each, a look at each target once it is done and the final snapshot; the sell, the
// two buys and their looks take some 570 s, 30 s of margin beyond). The clock moves on with each order.
// - 205 s left, 50 s an order: refused before the sell, no order is placed.
// - 500 s left, 200 s an order: the held token could not carry the whole run (some 570 s and the 30 s
//   margin), so the endpoint is asked before the first order; it refuses, and no order is placed.
// - 660 s left, 120 s an order: the held token carries the whole run, and no renewal is due before the
//   first buy; refused before the second buy, which the 420 s left carry to the end.
// - a passing failure instead (500 s left, 200 s an order, the endpoint busy every time) keeps the rule
//   of one order: the sell (after the ask at the start) and the first buy are placed, the second is
//   not, after its own ask.
TEST_F(LongbridgeRebalance, ARefusedGrantStartsNoOrderTheHeldTokenCouldNotCarryToTheRunsEnd) {
  struct Case {
    const char* name;
    std::int64_t left;
    std::int64_t per_order;
    Fault answer;
    std::string outcome;
    std::vector<std::string> posts;
    std::size_t token_requests;
  };
  const std::string reauth = "Longbridge OAuth reauthorization is required";
  const Fault refused{400, R"({"error":"invalid_grant"})"};
  const std::vector<std::string> all = {"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"};
  const Case cases[] = {
      {"refused before the sell", 205, 50, Fault{401, ""}, "error: " + reauth, {}, 1},
      {"refused at the start, the held token not carrying the whole run", 500, 200, refused, "error: " + reauth, {},
       1},
      {"refused before the last buy, which the token carries to the end", 660, 120, refused,
       "filled: Live Longbridge rebalance completed", all, 1},
      {"a busy endpoint instead", 500, 200, Fault{503, ""}, "failed: Longbridge OAuth token refresh failed",
       {all[0], all[1]}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenClock clock;
    BrokerDouble broker;
    seed_account(broker);
    for (int i = 0; i < 10; ++i) broker.fail_next("token", c.answer);
    hold_token(broker, clock, c.left, c.per_order);
    LogLines log;
    auto result = execute(broker);
    const std::string text = result ? result->message : result.error();
    EXPECT_EQ(result ? result->status + ": " + text : "error: " + text, c.outcome);
    EXPECT_EQ(posted(broker), c.posts);
    EXPECT_EQ(token_requests(broker), c.token_requests);
    EXPECT_EQ(tokens_used(broker), (std::vector<std::string>{"Bearer tok-A"}));
    EXPECT_EQ(broker.refused_tokens(), 0);
    if (result) EXPECT_EQ(result->sellOrders.size() + result->buyOrders.size(), c.posts.size());
    for (const std::string secret : {"tok-A", "ref-A"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
      EXPECT_FALSE(log.contains(secret)) << secret;
    }
  }
}

// The broker stops taking the held token during an order's follow-up while the refresh token is still
// good: the run renews once and follows the order to its end with the new token, never sending the
// refused one again.
// - refused at the sell's first read: the order fills, and the run goes on with the new token;
// - refused while the sell works: it is cancelled at its fill deadline with the new token and read to
//   its end;
// - the renewal refused too: the session is over, the order is named as one that may still be working.
TEST_F(LongbridgeRebalance, ATokenRefusedDuringAnOrdersFollowUpIsRenewedAndTheOrderFollowedToItsEnd) {
  struct Case {
    const char* name;
    int refused_at_read;
    std::vector<OrderStep> script;
    std::optional<Fault> renewal;
    std::string outcome;
    std::vector<std::string> children;
    std::vector<std::string> tokens_used;
    std::vector<std::string> book;
  };
  const std::vector<std::string> renewed = {"Bearer tok-A", "Bearer tok-1"};
  const Case cases[] = {
      {"refused at the sell's first read", 1, {{"NewStatus", 0}, {"FilledStatus", -1}}, std::nullopt,
       "filled: Live Longbridge rebalance completed", {"701000 Filled 55", "701001 Filled 29", "701002 Filled 10"},
       renewed, {"701000 ended 55", "701001 ended 29", "701002 ended 10"}},
      {"refused while the sell works", 2, {{"NewStatus", 0}}, std::nullopt,
       "failed: A Longbridge sell child did not fill completely; no buy orders were submitted", {"701000 Cancelled 0"},
       renewed, {"701000 ended 0"}},
      {"the renewal refused too", 1, {{"NewStatus", 0}}, Fault{400, R"({"error":"invalid_grant"})"},
       "failed: Longbridge OAuth reauthorization is required; Longbridge order 701000 could not be cancelled and may "
       "still be working",
       {"701000 Submitted 0"}, {"Bearer tok-A"}, {"701000 working 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenClock clock;
    BrokerDouble broker;
    seed_account(broker);
    broker.order_script = c.script;
    hold_token(broker, clock, 3600, 0);
    broker.revoke_at_detail_read = c.refused_at_read;
    if (c.renewal) broker.fail_next("token", *c.renewal);
    LogLines log;
    auto result = execute(broker);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status + ": " + result->message, c.outcome);
    EXPECT_EQ(children_of(*result), c.children);
    EXPECT_EQ(book(broker), c.book);
    EXPECT_EQ(working_unnamed(broker, result->message), std::vector<std::string>{});
    EXPECT_EQ(token_requests(broker), 1u);
    EXPECT_EQ(tokens_used(broker), c.tokens_used);
    EXPECT_EQ(broker.refused_tokens(), 0);
    EXPECT_EQ(broker.revoked_refusals(), (std::map<std::string, int>{{"tok-A", 1}}));
    for (const std::string secret : {"tok-A", "ref-A", "tok-1", "ref-1"}) {
      EXPECT_EQ(result->message.find(secret), std::string::npos) << secret;
      EXPECT_FALSE(log.contains(secret)) << secret;
    }
  }
}

// A broker that revokes the access tokens it issued before each renewal. The held token has 473 s left,
// which would not carry the whole run, so the endpoint is asked before the first order: it gives a
// 60 s token, which would not last the order's follow-up, and the held token stays in use; the broker
// refuses it at the sell's submission. The renewed token would not carry the order either, so a new
// renewal gives one that does, and the sell is placed with it: the run goes on and ends filled.
TEST_F(LongbridgeRebalance, AHeldTokenRefusedAfterARenewalGivesWayToTheTokenInForce) {
  TokenClock clock;
  BrokerDouble broker;
  seed_account(broker);
  hold_token(broker, clock, 473, 0);
  broker.revoke_on_renewal = true;
  broker.token_lifetimes = {60};
  auto result = execute(broker);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status + ": " + result->message, "filled: Live Longbridge rebalance completed");
  EXPECT_EQ(posted(broker), (std::vector<std::string>{"Sell TLT.US 55", "Sell TLT.US 55", "Buy SPY.US 29",
                                                      "Buy SPY.US 10"}));
  EXPECT_EQ(broker.order_count(), 3u);
  EXPECT_EQ(token_requests(broker), 2u);
  EXPECT_EQ(tokens_used(broker), (std::vector<std::string>{"Bearer tok-A", "Bearer tok-2"}));
  EXPECT_EQ(broker.refused_tokens(), 0);
  EXPECT_EQ(broker.revoked_refusals(), (std::map<std::string, int>{{"tok-A", 1}}));
}

// The final check comes right after the last look, in the same step: a token that lasts it needs no
// renewal, and when it would not and the renewal fails, the last look, read after every order had
// ended, stands for it. The token's clock jumps during the last look so that the held token has 75 s
// (which lasts a snapshot and the margin) or 65 s (which does not) left for the final check.
TEST_F(LongbridgeRebalance, AFinalCheckNeedsNoRenewalTheTokenCanCarryAndAFailedOneDoesNotFailAFilledRun) {
  struct Case {
    const char* name;
    std::int64_t left_at_check;
    Fault renewal;
    std::size_t token_requests;
  };
  const Case cases[] = {
      {"the held token carries the final check", 75, Fault{503, ""}, 0},
      {"the renewal before it is busy", 65, Fault{503, ""}, 1},
      {"the renewal before it is refused", 65, Fault{400, R"({"error":"invalid_grant"})"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenClock clock;
    BrokerDouble broker;
    seed_account(broker);
    constexpr std::int64_t left = 3600;
    hold_token(broker, clock, left, 0);
    for (int i = 0; i < 5; ++i) broker.fail_next("token", c.renewal);
    // Position reads after the last order: its settle, the last look, the final check.
    broker.on_request = [&clock, &c, submits = 0, reads = 0](const std::string& kind) mutable {
      if (kind == "submit") ++submits;
      if (kind == "stock" && submits == 3 && ++reads == 2) clock.now = TokenClock::kStart + left - c.left_at_check;
    };
    auto result = execute(broker);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status + ": " + result->message, "filled: Live Longbridge rebalance completed");
    EXPECT_EQ(posted(broker), (std::vector<std::string>{"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"}));
    EXPECT_EQ(token_requests(broker), c.token_requests);
    EXPECT_EQ(broker.refused_tokens(), 0);
  }
}

// An order whose reads fail after it was placed is in the result with what the run knows of it: its
// last state read, or, when no read answered, the child's own figures, nothing filled and the time it
// was accepted; the stop names it.
TEST_F(LongbridgeRebalance, AnOrderThatCouldNotBeFollowedIsInTheResultWithWhatIsKnown) {
  struct Case {
    const char* name;
    std::vector<OrderStep> script;
    int reads_answered;
    std::string status;
    double filled;
  };
  const Case cases[] = {
      {"no read answers", {{"NewStatus", 0}}, 0, "Submitted", 0},
      {"reads fail after one showed 3 shares executed", {{"NewStatus", 0}, {"PartialFilledStatus", 3}}, 2,
       "PartiallyFilled", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerDouble broker;
    seed_account(broker);
    broker.order_script = c.script;
    for (int i = 0; i < c.reads_answered; ++i) broker.fail_next("detail", Fault{.pass = true});
    for (int i = 0; i < 20; ++i) broker.fail_next("detail", Fault{500, "{}", true});
    auto result = execute(broker);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "failed");
    EXPECT_EQ(result->message,
              "Longbridge account request returned HTTP 500; cancellation of Longbridge order 701000 was requested");
    EXPECT_EQ(posted(broker), (std::vector<std::string>{"Sell TLT.US 55"}));
    ASSERT_EQ(result->sellOrders.size(), 1u);
    const auto& child = result->sellOrders[0];
    EXPECT_EQ(child.orderId, "701000");
    EXPECT_EQ(child.childId, "intent_0a1b2c3d:sell:TLT:1");
    EXPECT_EQ(child.sequence, 1u);
    EXPECT_EQ(child.symbol, "TLT");
    EXPECT_EQ(child.side, "sell");
    EXPECT_EQ(child.requestedQuantity, 55);
    EXPECT_EQ(child.limitPrice, 89.73);
    EXPECT_EQ(child.status, c.status);
    EXPECT_EQ(child.filledQuantity, c.filled);
    if (c.reads_answered == 0) {
      EXPECT_GE(child.submittedAt, std::chrono::floor<std::chrono::seconds>(result->startedAt));
      EXPECT_LE(child.submittedAt, result->completedAt);
    }
    EXPECT_TRUE(result->buyOrders.empty());
  }
}

// Each child is still working at its fill deadline and fills as its cancellation arrives, which the
// broker refuses; the detail shows the fill at once, a read later or three reads later: the fill is
// counted and the run goes on.
TEST_F(LongbridgeRebalance, AFillThatTheDetailShowsLateAfterARefusedCancellationIsCounted) {
  for (int late : {0, 1, 3}) {
    SCOPED_TRACE(late);
    BrokerDouble broker;
    seed_account(broker);
    broker.order_script = {{"NewStatus", 0}};
    broker.fill_on_cancel = late;
    auto result = execute(broker);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "filled") << result->message;
    EXPECT_EQ(posted(broker), (std::vector<std::string>{"Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"}));
    ASSERT_EQ(result->sellOrders.size(), 1u);
    EXPECT_EQ(result->sellOrders[0].status, "Filled");
    EXPECT_EQ(result->sellOrders[0].filledQuantity, 55);
  }
}

// What a run must never do, over brokers drawn at random: orders that fill at once, after a read, or
// only partly; cancellations accepted, accepted and then filled, or refused because the order filled
// just then with the fill shown up to two reads late; positions that follow late; a token endpoint
// that answers (with a token for an hour, or for half a minute to ten minutes, often shorter than the
// held one), is busy, refuses the grant or does not answer; a held token with anything from one to
// ten minutes left and a clock that moves on with every order. Checked against the broker's book:
// never more shares than the plan, never an order placed while another works, every order placed in
// the result with no more filled than the broker executed (and as much once it has ended), never a
// request with a token that has run out; no secret in a text or the log, "filled" only on the
// targets; no renewal asked for after a refused grant, and no order placed after one that the token
// then could not carry to the run's end. Submissions are answered 500 or 502 or not at all, whether
// the broker took the order or not; the broker refuses the token in use at an order's read, or revokes
// the older tokens at each renewal: every order the broker holds is in the result, none is left
// working unless the message names it, and no token is sent again after the broker refused it. And
// when the held token alone would last the whole run, every order ends filled, no grant is refused
// and none hands out a token shorter-lived than the held one, and nothing else goes wrong, the run
// ends "filled". The seed is printed; KESTROVA_SEED repeats a run (runs from `seed` on; KESTROVA_RUNS
// sets how many, 40 by default).
TEST_F(LongbridgeRebalance, InvariantsOverRandomBrokersAndTokenEndpoints) {
  const char* given = std::getenv("KESTROVA_SEED");
  const std::uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::cout << "seed " << seed << " (KESTROVA_SEED=" << seed << " repeats it)" << std::endl;
  test_hooks::set_rebalance_wait_divisor(50);
  const std::map<std::string, double> plan = {{"TLT", 55}, {"SPY", 39}};  // shares the first snapshot leaves
  const char* runs_given = std::getenv("KESTROVA_RUNS");
  const int runs = runs_given ? std::max(1, std::atoi(runs_given)) : 40;
  for (int n = 0; n < runs; ++n) {
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(n));
    auto pick = [&rng](int count) { return static_cast<int>(rng() % static_cast<std::uint64_t>(count)); };
    const int behaviour = pick(6);
    const int late = pick(3);
    const int lag = pick(3);
    const std::int64_t left = 60 + pick(541);
    const std::int64_t per_order = pick(121);
    std::string endpoint;  // one letter per token request: ok, busy, refused, silent
    for (int i = 0; i < 12; ++i) endpoint += "obrs"[pick(4)];
    std::deque<std::int64_t> lifetimes;  // of the tokens granted, in order
    for (int i = 0; i < 12; ++i) lifetimes.push_back(pick(2) == 0 ? 3600 : 30 + pick(571));
    // One letter per order submission: answered, 500 or 502 after the order was taken or not, lost after
    // it was taken or not (taken in upper case).
    std::string submits;
    for (int i = 0; i < 8; ++i) submits += pick(2) == 0 ? 'a' : "FfGgLl"[pick(6)];
    const int refused_at_read = pick(3) == 0 ? 1 + pick(8) : 0;
    const bool revoking = pick(3) == 0;
    SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(n) + ": orders " +
                 std::to_string(behaviour) + ", late " + std::to_string(late) + ", lag " + std::to_string(lag) +
                 ", " + std::to_string(left) + " s left, " + std::to_string(per_order) + " s an order, endpoint " +
                 endpoint + ", submissions " + submits + ", token refused at read " + std::to_string(refused_at_read) +
                 (revoking ? ", revoking renewals" : "") + ", lifetimes " + [&lifetimes] {
                   std::string out;
                   for (auto lifetime : lifetimes) out += std::to_string(lifetime) + " ";
                   return out;
                 }());

    TokenClock clock;
    BrokerDouble broker;
    seed_account(broker);
    broker.position_lag = lag;
    switch (behaviour) {
      case 0: broker.order_script = {{"FilledStatus", -1}}; break;
      case 1: broker.order_script = {{"NewStatus", 0}, {"FilledStatus", -1}}; break;
      case 2: broker.order_script = {{"NewStatus", 0}}; break;
      case 3: broker.order_script = {{"NewStatus", 0}, {"PartialFilledStatus", 3}}; break;
      case 4:
        broker.order_script = {{"NewStatus", 0}};
        broker.fill_on_cancel = late;
        break;
      default:
        broker.order_script = {{"NewStatus", 0}};
        broker.cancel_script = {{"WaitToCancel", -1}, {"FilledStatus", -2}};
    }
    hold_token(broker, clock, left, per_order);
    // The clock moves on with each order the broker takes, however many submissions that took: the
    // run's bounds count what its own requests and waits may take, not a clock jump at each request.
    broker.on_request = nullptr;
    broker.on_new_order = [&clock, per_order] { clock.now += per_order; };
    broker.token_lifetimes = lifetimes;
    broker.revoke_at_detail_read = refused_at_read;
    broker.revoke_on_renewal = revoking;
    for (char answer : submits) {
      const bool taken = answer >= 'A' && answer <= 'Z';
      if (answer == 'a') broker.fail_next("submit", Fault{.pass = true});
      if (answer == 'F' || answer == 'f') broker.fail_next("submit", Fault{500, "{}", taken});
      if (answer == 'G' || answer == 'g') broker.fail_next("submit", Fault{502, "", taken});
      if (answer == 'L' || answer == 'l') broker.fail_next("submit", Fault{std::nullopt, "", taken});
    }
    for (char answer : endpoint) {
      if (answer == 'o') broker.fail_next("token", Fault{.pass = true});
      if (answer == 'b') broker.fail_next("token", Fault{503, ""});
      if (answer == 'r') broker.fail_next("token", Fault{400, R"({"error":"invalid_grant"})"});
      if (answer == 's') broker.fail_next("token", Fault{});
    }
    LogLines log;
    auto result = execute(broker);

    const auto placed = broker.placed();
    std::map<std::string, double> shares;
    bool buying = false;
    for (const auto& order : placed) {
      shares[order.symbol] += order.quantity;
      EXPECT_FALSE(order.while_another_worked) << order.id;
      EXPECT_FALSE(buying && order.side == "sell") << "a sell after a buy: " << order.id;
      buying = buying || order.side == "buy";
    }
    for (const auto& [symbol, quantity] : shares) EXPECT_LE(quantity, plan.at(symbol)) << symbol;
    EXPECT_EQ(broker.refused_tokens(), 0);
    for (const auto& [token, refusals] : broker.revoked_refusals())
      EXPECT_EQ(refusals, 1) << "a token sent again after its refusal";
    std::vector<std::string> secrets = broker.issued();
    secrets.push_back("tok-A");
    secrets.push_back("ref-A");
    const std::string text = result ? result->message : result.error();
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
      EXPECT_FALSE(log.contains(secret)) << secret;
    }
    // A refused grant ends the session: the endpoint is not asked again, and an order placed after it
    // is one the held token carries to the run's end, so no stop for want of a token follows it.
    const auto log_lines = broker.log();
    std::optional<std::size_t> refusal;  // the log line of the first refused renewal
    std::size_t asked = 0;
    bool asked_after_refusal = false;
    for (std::size_t i = 0; i < log_lines.size(); ++i) {
      if (!log_lines[i].target.starts_with("/oauth2/token")) continue;
      asked_after_refusal = asked_after_refusal || refusal.has_value();
      if (asked < endpoint.size() && endpoint[asked] == 'r' && !refusal) refusal = i;
      ++asked;
    }
    EXPECT_FALSE(asked_after_refusal);
    bool placed_after_refusal = false;
    for (std::size_t i = refusal.value_or(log_lines.size()); i < log_lines.size(); ++i)
      placed_after_refusal =
          placed_after_refusal || (log_lines[i].method == "POST" && log_lines[i].target == "/v1/trade/order");
    if (text == "Longbridge OAuth reauthorization is required") EXPECT_FALSE(placed_after_refusal);

    if (!result) {
      EXPECT_TRUE(placed.empty()) << result.error();
      continue;
    }
    EXPECT_EQ(working_unnamed(broker, result->message), std::vector<std::string>{}) << result->message;
    std::map<std::string, const records::LongbridgeChildOrderResult*> reported;
    for (const auto& child : result->sellOrders) reported[child.orderId] = &child;
    for (const auto& child : result->buyOrders) reported[child.orderId] = &child;
    EXPECT_EQ(reported.size(), result->sellOrders.size() + result->buyOrders.size()) << "an order reported twice";
    for (const auto& order : placed) {
      auto found = reported.find(order.id);
      if (found == reported.end()) {
        ADD_FAILURE() << order.id << " not reported";
        continue;
      }
      const auto& child = *found->second;
      EXPECT_LE(child.filledQuantity, order.executed) << order.id;
      const bool ended = child.status == "Filled" || child.status == "Cancelled" || child.status == "Inactive";
      if (ended) EXPECT_EQ(child.filledQuantity, order.executed) << order.id;
      if (ended) EXPECT_TRUE(order.ended) << order.id;
    }
    if (result->status == "filled") {
      EXPECT_EQ(broker.positions["SPY"], 49);
      EXPECT_EQ(broker.positions["TLT"], 245);
    }
    // Following a child here may take some 120 s (its requests at their limits), and 30 s of margin:
    // a held token with that much left after the last order never needs a renewal to carry the run,
    // unless a refused grant asks it to carry the whole rest of the run, or a renewal swapped it for
    // a shorter-lived token that lasted the order it was asked for.
    const bool fills = behaviour == 0 || behaviour == 4;
    bool shorter = false;
    for (auto expiry : broker.granted_expiries()) shorter = shorter || expiry < TokenClock::kStart + left;
    const bool undisturbed = submits.find_first_not_of('a') == std::string::npos && refused_at_read == 0 && !revoking;
    if (fills && lag <= 1 && left - 3 * per_order >= 160 && !refusal && !shorter && undisturbed) {
      EXPECT_EQ(result->status, "filled") << result->message;
    }
  }
}

TEST_F(LongbridgeRebalance, FailuresBeforeAnyOrderAreErrors) {
  BrokerDouble broker;
  seed_account(broker);
  broker.fail_next("today", Fault{500, "{}", true});
  auto result = execute(broker);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Longbridge account request returned HTTP 500");
  EXPECT_EQ(broker.order_count(), 0u);

  BrokerDouble no_quote;
  seed_account(no_quote);
  no_quote.prices.erase("TLT");
  EXPECT_EQ(execute(no_quote).error(), "TLT: Longbridge returned no usable U.S. quote");

  ASSERT_TRUE(clear_longbridge_session());
  EXPECT_EQ(execute(broker).error(), "Longbridge OAuth authorization is required");
}

}  // namespace
}  // namespace kestrova::longbridge
