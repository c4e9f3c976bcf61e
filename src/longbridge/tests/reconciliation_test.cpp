/*
 * Checks how orders read from the broker become evidence records, first through the mapping of a
 * single parsed order and then through the whole reconciliation command run against a broker
 * double. The helpers build order objects and a request that carries the expected account hash.
 * Most command tests fill the double with orders, run the command to its end and compare both the
 * result and the broker's request log, so the number of requests matters as much as the answer.
 * The session, the wall clock and the build settings are shared state and have to be set before
 * the run that depends on them.
 */
#include "longbridge/reconciliation.h"

#include <gtest/gtest.h>

#include "longbridge/tests/broker_double.h"
#include "longbridge/tests/broker_fixture.h"
#include "longbridge/tests/fake_http.h"

namespace kestrova::longbridge {
namespace {

using testing::BrokerDouble;
using testing::run;

// The executed price is 499.5 whatever quantity was executed, which is why an unfilled order
// further down still reports that average. The update time is 60 seconds after the submission
// time, so a completion time reveals which of the two it was taken from.
Json order(std::string id, std::string status, std::string executed, std::string remark = "") {
  return Json{{"order_id", id},          {"symbol", "SPY.US"},      {"side", "Buy"},
              {"quantity", "10"},        {"executed_quantity", executed}, {"price", "500"},
              {"executed_price", "499.5"}, {"status", status},      {"submitted_at", "1772463900"},
              {"updated_at", "1772463960"}, {"remark", remark},     {"msg", ""}};
}

// Uses the hash of the fixture's own account, so the request passes the account check and a test
// sees only what its targets cause.
records::LongbridgeOrderReconciliationRequest request_of(std::vector<records::LongbridgeOrderReconciliationTarget> t) {
  return {longbridge_account_hash(testing::kAccountId), std::move(t)};
}

class LongbridgeReconciliation : public testing::BrokerFixture {};

TEST_F(LongbridgeReconciliation, EvidenceFollowsTheFillAndTheTerminalStatuses) {
  struct Case {
    std::string status;
    std::string executed;
    std::string mapped;
    bool completed;
  };
  // A full fill outweighs the status text: with 10 of 10 executed, a cancelled or partially filled
  // order is Filled. FilledStatus also stands by itself at 9 of 10. With less executed, the status
  // decides, and a cancel still waiting is not complete.
  const Case cases[] = {
      {"CanceledStatus", "0", "Cancelled", true},       {"CanceledStatus", "10", "Filled", true},
      {"PartialFilledStatus", "4", "PartiallyFilled", false}, {"PartialFilledStatus", "10", "Filled", true},
      {"FilledStatus", "9", "Filled", true},            {"RejectedStatus", "0", "Inactive", true},
      {"ExpiredStatus", "0", "Cancelled", true},        {"PartialWithdrawal", "2", "Cancelled", true},
      {"WaitToCancel", "2", "PendingCancel", false},    {"NewStatus", "0", "Submitted", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_longbridge_order(order("55", c.status, c.executed));
    ASSERT_TRUE(parsed);
    auto evidence = longbridge_order_evidence("child", *parsed, 10);
    EXPECT_EQ(evidence.status, c.mapped) << c.status << " " << c.executed;
    EXPECT_EQ(evidence.completedAt.has_value(), c.completed) << c.status;
    EXPECT_EQ(evidence.evidence, "order_detail");
  }
}

TEST_F(LongbridgeReconciliation, ByOrderIdWithoutAListAndByRemarkWithOneList) {
  BrokerDouble broker;
  broker.extra_orders = {order("11", "FilledStatus", "10", "Kestrova I:buy:SPY:1"),
                         order("12", "NewStatus", "0", "Kestrova I:buy:SPY:2")};
  // The target names order 11, so one detail request is enough and no list is read. The completion
  // time is the update time: 1772463960 is 15:06:00, where the submission time would have given
  // 15:05:00.
  auto by_id = run(reconcile_longbridge_orders(broker.access(), request_of({{"I:buy:SPY:1", "11", 10}})));
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(records::serialize_longbridge_evidence_list(*by_id),
            R"([{"childId":"I:buy:SPY:1","orderId":"11","status":"Filled","filledQuantity":10.0,"averageFillPrice":499.5,)"
            R"("completedAt":"2026-03-02T15:06:00Z","evidence":"order_detail"}])");
  ASSERT_EQ(broker.log().size(), 1u);

  // A second double starts with an empty log, so the exact indexes checked below count this run
  // alone.
  BrokerDouble second;
  second.extra_orders = broker.extra_orders;
  // One list serves both targets without an order id. The first finds order 12 by its remark and
  // then reads its detail; the QQQ target matches no remark, so it costs no detail request and
  // yields Unknown with a null order id. Results keep the order of the targets, not that of the
  // broker's orders.
  auto mixed = run(reconcile_longbridge_orders(
      second.access(), request_of({{"I:buy:SPY:2", std::nullopt, 10}, {"I:sell:QQQ:1", std::nullopt, 5},
                                   {"I:buy:SPY:1", "11", 10}})));
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(records::serialize_longbridge_evidence_list(*mixed),
            R"([{"childId":"I:buy:SPY:2","orderId":"12","status":"Submitted","filledQuantity":0.0,"averageFillPrice":499.5,)"
            R"("completedAt":null,"evidence":"order_detail"},)"
            R"({"childId":"I:sell:QQQ:1","orderId":null,"status":"Unknown","filledQuantity":0.0,"averageFillPrice":0.0,)"
            R"("completedAt":null,"evidence":"none"},)"
            R"({"childId":"I:buy:SPY:1","orderId":"11","status":"Filled","filledQuantity":10.0,"averageFillPrice":499.5,)"
            R"("completedAt":"2026-03-02T15:06:00Z","evidence":"order_detail"}])");
  const auto log = second.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/v1/trade/order/today?market=US");
  EXPECT_EQ(log[1].target, "/v1/trade/order?order_id=12");
  EXPECT_EQ(log[2].target, "/v1/trade/order?order_id=11");
}

TEST_F(LongbridgeReconciliation, FailuresEndTheWholeCommand) {
  using T = records::LongbridgeOrderReconciliationTarget;
  struct Case {
    std::string name;
    std::vector<T> targets;
    std::string hash;
    std::string error;
    std::size_t requests;
  };
  const std::string mine = longbridge_account_hash(testing::kAccountId);
  // Targets are checked one at a time as they are reached: the white-space child id comes second,
  // so the first target's request has already gone out, and its evidence is still lost to the
  // error. A wrong account or a bad first target costs no request. The two remark cases need the
  // list first and stop before a detail is read.
  const Case cases[] = {
      {"another account", {{"c", "11", 1}}, "longbridge_other", "Longbridge account changed before order reconciliation", 0},
      {"empty order id", {{"c", "", 1}}, mine, "Longbridge order ID is invalid", 0},
      {"white-space child id", {{"I:buy:SPY:1", "11", 10}, {" \t", "11", 1}}, mine,
       "Longbridge order reconciliation target is invalid", 1},
      {"zero quantity", {{"c", "11", 0}}, mine, "Longbridge order reconciliation target is invalid", 0},
      {"infinite quantity", {{"c", "11", INFINITY}}, mine, "Longbridge order reconciliation target is invalid", 0},
      {"duplicate remarks", {{"dup", std::nullopt, 1}}, mine,
       "Longbridge order reconciliation found duplicate child remarks", 1},
      {"remark on an order id that is no number", {{"odd", std::nullopt, 1}}, mine, "Longbridge order ID is invalid", 1},
  };
  for (const auto& c : cases) {
    BrokerDouble broker;
    // Orders 21 and 22 share a remark to make the match ambiguous, and x9 has a remark that
    // matches but an id that is not made of digits.
    broker.extra_orders = {order("11", "FilledStatus", "10"), order("21", "NewStatus", "0", "Kestrova dup"),
                           order("22", "NewStatus", "0", "Kestrova dup"), order("x9", "NewStatus", "0", "Kestrova odd")};
    auto result = run(reconcile_longbridge_orders(broker.access(), {c.hash, c.targets}));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(broker.log().size(), c.requests) << c.name;
  }
}

// A session within the refresh margin and a busy token endpoint: the held token reads the orders while
// it lasts their requests (a list and two details, 10 s each) and 30 s beyond; one that would not
// last them is the refresh's text, and no order is read.
TEST_F(LongbridgeReconciliation, AFailedRenewalKeepsTheHeldTokenWhileItLastsTheLookups) {
  constexpr std::int64_t now = 1'800'000'000;
  test_hooks::set_wall_clock([] { return now; });
  // Three requests of 10 s plus 30 s make 60 s, and the token must last longer than that: 61 s
  // left is enough, exactly 60 s is not.
  for (const std::int64_t left : {61, 60}) {
    SCOPED_TRACE(left);
    BrokerDouble broker;
    broker.check_tokens = true;
    broker.grant("tok-A", now + left);
    broker.extra_orders = {order("11", "FilledStatus", "10", "Kestrova I:buy:SPY:1")};
    broker.fail_next("token", testing::Fault{503, ""});
    ASSERT_TRUE(store_longbridge_session(testing::held_session(now + left)));
    // The same child is asked for twice, once by remark and once by order id. Both targets get
    // their own evidence and their own detail request, which gives the two details in the sum.
    auto evidence = run(reconcile_longbridge_orders(
        broker.access(), request_of({{"I:buy:SPY:1", std::nullopt, 10}, {"I:buy:SPY:1", "11", 10}})));
    if (left == 61) {
      ASSERT_TRUE(evidence) << evidence.error();
      ASSERT_EQ(evidence->size(), 2u);
      EXPECT_EQ((*evidence)[0].status, "Filled");
      EXPECT_EQ(broker.log().size(), 4u);  // the refresh, the list and two details
    } else {
      ASSERT_FALSE(evidence);
      EXPECT_EQ(evidence.error(), "Longbridge OAuth token refresh failed");
      EXPECT_EQ(broker.log().size(), 1u);
    }
    EXPECT_EQ(broker.refused_tokens(), 0);
  }
}

TEST_F(LongbridgeReconciliation, NoTargetsNeedNeitherSessionNorConfiguration) {
  ASSERT_TRUE(clear_longbridge_session());
  test_hooks::set_build_settings(LongbridgeBuildSettings{"", "", "cn", "", "", ""});
  BrokerDouble broker;
  // The hash matches no account, yet the call succeeds: an empty target list is answered before
  // the account, the session or the settings are looked at.
  auto result = run(reconcile_longbridge_orders(broker.access(), {"anything", {}}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  // Settings are put back before the second call, so that the missing session is the one thing
  // left to stop it.
  test_hooks::set_build_settings(
      LongbridgeBuildSettings{testing::kClientId, "6 10 11", "cn", "https://api.test", "https://api.test", ""});
  auto without_session = run(reconcile_longbridge_orders(broker.access(), request_of({{"c", "11", 1}})));
  EXPECT_EQ(without_session.error(), "Longbridge OAuth authorization is required");
}

}  // namespace
}  // namespace kestrova::longbridge
