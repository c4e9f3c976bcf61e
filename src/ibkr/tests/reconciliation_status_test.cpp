/*
 * Checks how child orders are matched to broker evidence and turned into status records. A child
 * id is hashed into an order reference, the evidence is stored in a map under that reference, and
 * the reconciler looks each target up there to settle status, quantity, order id and completion
 * time. The current time is passed in as an argument, so expected times can be compared exactly.
 * Parsing of completion times is checked separately.
 */
#include "ibkr/reconciliation.h"

#include <limits>

#include <gtest/gtest.h>

#include "ibkr/child_order.h"
#include "ibkr/rfc3339.h"

namespace kestrova::ibkr {
namespace {

using tws::OrderStatusKind;

// The parse result is dereferenced unchecked, so pass only literals that parse_rfc3339 accepts.
records::Instant at(const char* text) { return *parse_rfc3339(text); }

TEST(ChildOrder, OrderReferenceOfAChildId) {
  EXPECT_EQ(order_ref_for_child("abc"), "zrk_prod_ba7816bf8f01cfea414140de");
  // Nine characters of prefix plus 24 hash digits make 33.
  EXPECT_EQ(order_ref_for_child("abc").size(), 33u);
  EXPECT_NE(order_ref_for_child("i:buy:SPY:1"), order_ref_for_child("i:buy:SPY:2"));
}

TEST(Reconciliation, StatusOfEachTarget) {
  const auto now = at("2026-03-10T15:30:00Z");
  const auto cancelled_at = at("2026-03-10T15:01:02Z");
  struct Case {
    const char* name;
    double requested;
    std::optional<std::int32_t> page_order_id;
    std::optional<ChildEvidence> found;
    const char* status;
    double filled;
    std::optional<std::int32_t> order_id;
    std::optional<records::Instant> completed;
    const char* evidence;
  };
  auto evidence = [](std::vector<std::string> kinds, double filled, std::optional<OrderStatusKind> status,
                     std::optional<std::int32_t> order_id, std::optional<records::Instant> completed = std::nullopt) {
    ChildEvidence e;
    e.kinds = std::move(kinds);
    e.filledQuantity = filled;
    e.averageFillPrice = filled > 0 ? 100.25 : 0;
    e.brokerStatus = status;
    e.orderId = order_id;
    e.completedAt = completed;
    return e;
  };
  // Order id 41 from the evidence wins over the page's 5, which is only the fallback. A finished
  // order without its own completion time gets now; open, partly filled and unknown ones get none.
  // 9.9999995 of 10 counts as Filled, yet the quantity is reported unrounded.
  const Case cases[] = {
      {"all shares executed", 10, 5, evidence({"execution"}, 10, std::nullopt, 41), "Filled", 10, 41, now, "execution"},
      {"part executed, still open", 10, 5, evidence({"execution", "open_order"}, 4, OrderStatusKind::Submitted, 41),
       "Submitted", 4, 41, std::nullopt, "execution+open_order"},
      {"cancelled among the completed orders", 10, 5,
       evidence({"completed_order"}, 0, OrderStatusKind::Cancelled, 41, cancelled_at), "Cancelled", 0, 41,
       cancelled_at, "completed_order"},
      {"completed without an order id", 10, 5, evidence({"completed_order"}, 0, OrderStatusKind::Inactive, std::nullopt),
       "Inactive", 0, 5, now, "completed_order"},
      {"within the fill tolerance", 10, 5, evidence({"execution"}, 9.9999995, std::nullopt, 41), "Filled", 9.9999995, 41,
       now, "execution"},
      {"executions only, short of the request", 10, 5, evidence({"execution"}, 3, std::nullopt, 41), "PartiallyFilled",
       3, 41, std::nullopt, "execution"},
      {"found nowhere", 10, 5, std::nullopt, "Unknown", 0, 5, std::nullopt, "none"},
      {"found nowhere, no page order id", 10, std::nullopt, std::nullopt, "Unknown", 0, std::nullopt, std::nullopt,
       "none"},
  };
  for (const auto& c : cases) {
    const std::string child_id = std::string("intent:buy:SPY:") + c.name;
    EvidenceMap map;
    // A case without evidence leaves the map empty, which is how the reconciler sees an order
    // found nowhere.
    if (c.found) map[order_ref_for_child(child_id)] = *c.found;
    const auto list = ibkr_reconciliation_status({{child_id, c.page_order_id, c.requested}}, map, now);
    ASSERT_EQ(list.size(), 1u) << c.name;
    const auto& record = list.front();
    EXPECT_EQ(record.childId, child_id) << c.name;
    EXPECT_EQ(record.status, c.status) << c.name;
    EXPECT_EQ(record.filledQuantity, c.filled) << c.name;
    EXPECT_EQ(record.orderId, c.order_id) << c.name;
    EXPECT_EQ(record.completedAt, c.completed) << c.name;
    EXPECT_EQ(record.evidence, c.evidence) << c.name;
  }
}

TEST(Reconciliation, CompletionTimesAsTwsWritesThem) {
  EXPECT_EQ(parse_completion_time("20260310-15:01:02 UTC"), at("2026-03-10T15:01:02Z"));
  EXPECT_EQ(parse_completion_time("20260310-15:01:02"), at("2026-03-10T15:01:02Z"));
  // New York is on daylight time on this date, four hours behind UTC, so 10:01:02 there becomes
  // 14:01:02.
  EXPECT_EQ(parse_completion_time("20260310 10:01:02 America/New_York"), at("2026-03-10T14:01:02Z"));
  EXPECT_EQ(parse_completion_time("20260310 10:01:02 US/Eastern"), at("2026-03-10T14:01:02Z"));
  // Month 13, an unknown zone and a zone not set off by a blank all give nullopt; none falls back
  // to UTC.
  for (const char* unreadable : {"", "yesterday", "20261310-15:01:02", "20260310-15:01:02 Nowhere/Zone",
                                 "20260310-15:01:02UTC"})
    EXPECT_EQ(parse_completion_time(unreadable), std::nullopt) << unreadable;
}

}  // namespace
}  // namespace kestrova::ibkr
