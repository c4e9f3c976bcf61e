/*
 * Holds the order status helpers to fixed tables: Longbridge names mapped to one set of status
 * texts, the texts that count as ended, and the list of orders still open. The list ties the first
 * two together, since an order whose mapped status is terminal drops out and the others carry the
 * mapped status. A last test covers the joining of issue pairs into lines.
 */
#include "ibkr/order_status.h"

#include <gtest/gtest.h>

namespace kestrova::ibkr {
namespace {

// A name matches only in full and case for case, with no trimming. Anything else, even "Filled"
// without its suffix, falls back to Submitted, so an order in an unknown state is taken as still
// open.
TEST(OrderStatus, LongbridgeNamesMapExactly) {
  struct {
    const char* name;
    const char* status;
  } cases[] = {
      {"FilledStatus", "Filled"},
      {"PartialFilledStatus", "PartiallyFilled"},
      {"WaitToCancel", "PendingCancel"},
      {"PendingCancelStatus", "PendingCancel"},
      {"RejectedStatus", "Inactive"},
      {"CanceledStatus", "Cancelled"},
      {"ExpiredStatus", "Cancelled"},
      {"PartialWithdrawal", "Cancelled"},
      {"NewStatus", "Submitted"},
      {"", "Submitted"},
      {"filledstatus", "Submitted"},
      {"FilledStatus ", "Submitted"},
      {"Filled", "Submitted"},
      {"Cancelled", "Submitted"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_order_status(c.name), c.status) << c.name;
}

TEST(OrderStatus, TerminalTexts) {
  for (const char* text : {"ApiCancelled", "Cancelled", "Filled", "Inactive"}) EXPECT_TRUE(is_terminal_status_text(text));
  for (const char* text : {"ApiPending", "PendingSubmit", "PendingCancel", "PreSubmitted", "Submitted", "PartiallyFilled",
                           "Unknown", "filled", ""})
    EXPECT_FALSE(is_terminal_status_text(text)) << text;
}

TEST(OrderStatus, OpenLongbridgeOrdersKeepTheirOrderAndMappedStatus) {
  std::vector<LongbridgeOrderRecord> orders = {
      {"1", "SPY.US", "Sell", 10, 500, "CanceledStatus"},
      {"2", "QQQ.US", "Buy", 5, 400.5, "PartialFilledStatus"},
      {"3", "TLT.US", "Buy", 7, 90, "SomethingNew"},
      {"4", "IWM.US", "Buy", 1, 200, "FilledStatus"},
      {"5", "DIA.US", "Sell", 2, 420, "WaitToCancel"},
      {"6", "GLD.US", "Buy", 3, 180, "ExpiredStatus"},
      {"7", "EFA.US", "Buy", 3, 80, "RejectedStatus"},
      {"8", "VTI.US", "Buy", 3, 250, "PartialWithdrawal"},
  };
  auto open = longbridge_open_orders(orders);
  // Orders 1, 4, 6, 7 and 8 map to an ended status and drop out, which leaves 2, 3 and 5. The
  // assert stops the test before the indexing below could run past the end.
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].orderId, "2");
  EXPECT_EQ(open[0].symbol, "QQQ.US");
  EXPECT_EQ(open[0].side, "Buy");
  EXPECT_EQ(open[0].quantity, 5);
  EXPECT_EQ(open[0].limitPrice, 400.5);
  EXPECT_EQ(open[0].status, "PartiallyFilled");
  EXPECT_EQ(open[1].status, "Submitted");
  EXPECT_EQ(open[2].orderId, "5");
  EXPECT_EQ(open[2].status, "PendingCancel");
}

TEST(OrderStatus, IssuePairsAreJoinedWithAColon) {
  EXPECT_EQ(join_issue_pairs({{"SPY", "quote is stale"}, {"", ""}}),
            (std::vector<std::string>{"SPY: quote is stale", ": "}));
  EXPECT_TRUE(join_issue_pairs({}).empty());
}

}  // namespace
}  // namespace kestrova::ibkr
