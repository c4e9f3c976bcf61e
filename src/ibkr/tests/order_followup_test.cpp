// The follow-up's reading of the figures the broker reports for a child order: which filled
// quantities it takes, and when an order that ended is settled.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ibkr/order_followup.h"

namespace kestrova::ibkr {
namespace {

using K = tws::OrderStatusKind;

// Both are values a double can carry and no order can have. NaN also compares false with
// everything, so a test such as filled > size would let it through.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The average is fixed at 100.5 here and at 100.25 in execution(), so a test can tell which kind
// of report last set the average price. A field named in `unreadable` must not be taken, whatever
// number it holds.
tws::TwsOrderStatus status(K kind, double filled, std::vector<std::string> unreadable = {}) {
  tws::TwsOrderStatus out;
  out.status = kind;
  out.filled = filled;
  out.avg_fill_price = 100.5;
  out.unreadable_fields = std::move(unreadable);
  return out;
}

// Leaves exec_id and shares as the type sets them, for tests that turn on the cumulative figure;
// report() adds both for tests that follow single executions.
tws::TwsExecution execution(double cum_qty, std::vector<std::string> unreadable = {}) {
  tws::TwsExecution out;
  out.cum_qty = cum_qty;
  out.avg_price = 100.25;
  out.unreadable_fields = std::move(unreadable);
  return out;
}

// A report of execution `id` with its suffix and shares.
tws::TwsExecution report(const std::string& exec_id, double shares, double cum_qty,
                         std::vector<std::string> unreadable = {}) {
  tws::TwsExecution out = execution(cum_qty, std::move(unreadable));
  out.exec_id = exec_id;
  out.shares = shares;
  return out;
}

// A figure counts when it is finite, not below 0, not named unreadable and not above the order's
// size by more than a small tolerance: 5e-7 over 100 passes, 0.01 over does not. A size of 0
// stands for unknown and lifts the upper bound, so 1e308 is then taken.
TEST(FillFigures, OnlyAFigureTheOrderCanHaveIsTaken) {
  struct Row {
    const char* what;
    double reported;
    bool unreadable;
    double size;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"the whole order", 100, false, 100, true},
      {"nothing yet", 0, false, 100, true},
      {"a part", 40, false, 100, true},
      {"within the tolerance above the size", 100.0000005, false, 100, true},
      {"above the size", 100.01, false, 100, false},
      {"250 on 100", 250, false, 100, false},
      {"1e308", 1e308, false, 100, false},
      {"below 0", -1, false, 100, false},
      {"infinite", kInf, false, 100, false},
      {"not a number", kNaN, false, 100, false},
      {"named unreadable by the decoder", 0, true, 100, false},
      {"any finite figure when the size is not known", 1e308, false, 0, true},
  };
  for (const auto& row : rows) EXPECT_EQ(fill_readable(row.reported, row.unreadable, row.size), row.taken) << row.what;
}

// An order is settled once its last status ends it and the filled quantity is certain. A refused
// figure leaves filledQuantity where the executions put it, at 40 after an execution of 40 or at 0
// with none, and the order stays unsettled unless the executions cover all 100.
TEST(FillFigures, AStatusThatEndsTheOrderWithoutAFigureLeavesItUnknown) {
  struct Row {
    const char* what;
    std::vector<tws::TwsExecution> executions;
    tws::TwsOrderStatus last;
    double filled;
    bool settled;
  };
  const std::vector<Row> rows = {
      {"Filled with a figure", {}, status(K::Filled, 100), 100, true},
      {"Filled with an unreadable figure", {}, status(K::Filled, 0, {"filled"}), 0, false},
      {"Filled with 1e308 on 100", {}, status(K::Filled, 1e308), 0, false},
      {"Filled with 250 on 100", {}, status(K::Filled, 250), 0, false},
      {"Filled with a negative figure", {}, status(K::Filled, -5), 0, false},
      {"Cancelled with an unreadable figure after an execution of 40", {execution(40)},
       status(K::Cancelled, 0, {"filled"}), 40, false},
      {"Cancelled with 40", {}, status(K::Cancelled, 40), 40, true},
      // No order fills more than its size: an execution that covers it leaves nothing to learn.
      {"Filled with an unreadable figure after executions that cover the order", {execution(100)},
       status(K::Filled, 0, {"filled"}), 100, true},
      {"an unreadable and an oversized execution, then Filled with a figure",
       {execution(0, {"cum_qty"}), execution(1e308)}, status(K::Filled, 100), 100, true},
      // An open status whose figure cannot be taken changes the figure in nothing and ends nothing.
      {"Submitted with 250 on 100", {execution(30)}, status(K::Submitted, 250), 30, false},
      // Filled with a figure short of the order contradicts itself: it is looked up, unless the
      // executions cover the order or the figure is within the tolerance of it.
      {"Filled with 40 on 100", {}, status(K::Filled, 40), 40, false},
      {"Filled with 99.9999 on 100", {}, status(K::Filled, 99.9999), 99.9999, false},
      {"Filled with 99.9999995 on 100", {}, status(K::Filled, 99.9999995), 99.9999995, true},
      {"Filled with 40 after executions that cover the order", {execution(100)}, status(K::Filled, 40), 100, true},
      {"Cancelled with 40 after an execution of 40", {execution(40)}, status(K::Cancelled, 40), 40, true},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh working order of 100. The executions go in before the status
    // because the rows ask what the status changes in figures already gathered.
    ChildFillState state{.status = K::Submitted, .orderQuantity = 100};
    for (const auto& e : row.executions) note_execution(state, e);
    note_order_status(state, row.last);
    // The status is taken even when its figure is refused, so Filled with 250 on 100 ends as
    // Filled, unsettled, at 0.
    EXPECT_EQ(state.status, row.last.status) << row.what;
    // Compared exactly: a figure inside the tolerance is kept as reported, so 99.9999995 is not
    // raised to 100.
    EXPECT_EQ(state.filledQuantity, row.filled) << row.what;
    EXPECT_EQ(is_settled(state), row.settled) << row.what;
    // The right total alone would not show a refused 250 or 1e308 being kept in this list, so each
    // entry is held to the range 0 to 100.
    for (const double figure : state.reportedFills) {
      EXPECT_GE(figure, 0) << row.what;
      EXPECT_LE(figure, 100) << row.what;
    }
  }
}

// Shares are summed over distinct execution ids and stand in where the cumulative figure does not
// read. The sum has to fit the order as well: 80 and 80 make 160 on an order of 100, so it is
// dropped and 80 stands. One unreadable share count makes the whole sum unusable; the 60 of the
// second report is not taken alone.
TEST(FillFigures, TheExecutionsSharesCountWhateverTheFiguresSay) {
  struct Row {
    const char* what;
    std::vector<tws::TwsExecution> reports;
    double filled;
    std::vector<double> reported;
  };
  const std::vector<Row> rows = {
      {"a cumulative figure that does not read", {report("e1.01", 40, 0, {"cum_qty"})}, 40, {40}},
      {"then one that reads", {report("e1.01", 40, 0, {"cum_qty"}), report("e2.01", 60, 100)}, 100, {40, 100}},
      {"the same report twice counts once", {report("e1.01", 40, 40), report("e1.01", 40, 40)}, 40, {40}},
      {"shares that do not read leave the sum unknown",
       {report("e1.01", 0, 0, {"shares", "cum_qty"}), report("e2.01", 60, 0, {"cum_qty"})}, 0, {}},
      {"a sum beyond the order's size is no figure of it",
       {report("e1.01", 80, 80), report("e2.01", 80, 0, {"cum_qty"})}, 80, {80}},
  };
  for (const auto& row : rows) {
    ChildFillState state{.status = K::Submitted, .orderQuantity = 100};
    for (const auto& e : row.reports) note_execution(state, e);
    EXPECT_EQ(state.filledQuantity, row.filled) << row.what;
    // Order and count both matter: a repeated report of 40 must leave {40}, not {40, 40}.
    EXPECT_EQ(state.reportedFills, row.reported) << row.what;
  }
}

// The part of the id before the last dot names the execution, the number after it the revision. A
// higher revision replaces the shares counted before: 20 and 40 make 60, then y.02 with 10 gives
// 20 + 10 = 30 although its cumulative figure does not read. As text, "10" would sort before "9"
// and x.10 would lose to x.9.
TEST(FillFigures, ACorrectedReportReplacesTheOneItCorrects) {
  struct Row {
    const char* what;
    std::vector<tws::TwsExecution> reports;
    double filled;
  };
  const std::vector<Row> rows = {
      {"corrected down", {report("0000e0d5.00000001.01.01", 40, 40), report("0000e0d5.00000001.01.02", 30, 30)}, 30},
      {"corrected up", {report("x.01", 40, 40), report("x.02", 50, 50)}, 50},
      {"the corrected report's figure does not read",
       {report("x.01", 20, 20), report("y.01", 40, 60), report("y.02", 10, 0, {"cum_qty"})}, 30},
      {"a report older than the correction changes nothing",
       {report("x.01", 40, 40), report("x.02", 30, 30), report("x.01", 40, 40)}, 30},
      {"suffixes compared as numbers", {report("x.9", 40, 40), report("x.10", 30, 30)}, 30},
      {"another execution of the order is no correction", {report("x.01", 40, 40), report("y.01", 20, 60)}, 60},
  };
  for (const auto& row : rows) {
    ChildFillState state{.status = K::Submitted, .orderQuantity = 100};
    for (const auto& e : row.reports) note_execution(state, e);
    // The figure may go down here, so a quantity kept as the highest one seen would fail: 40 and
    // then 30 must read 30.
    EXPECT_EQ(state.filledQuantity, row.filled) << row.what;
  }
}

// A suffix above 01 tells of an earlier report even if none arrived, so its cumulative figure
// replaces the 40 taken from the status: x.03 with 10 gives 10. A first report takes nothing back,
// so x.01 with 1 leaves 40, and so does a suffix that is no number.
TEST(FillFigures, ACorrectionOfAReportNeverReadTakesBackTheFiguresBeforeIt) {
  // The order's figure came from a status only (the report of its execution was never read here),
  // then the corrected report of that execution shows the order as it now stands.
  struct Row {
    const char* what;
    tws::TwsExecution report;
    double filled;
  };
  const std::vector<Row> rows = {
      {"corrected report of an execution never read", report("0000e0d5.00000005.01.02", 1, 1), 1},
      {"corrected twice", report("x.03", 10, 10), 10},
      {"a first report below the figure: the figure stands", report("x.01", 1, 1), 40},
      {"a suffix that is no number is no correction", report("x.b", 1, 1), 40},
  };
  for (const auto& row : rows) {
    ChildFillState state{.status = K::Submitted, .orderQuantity = 49};
    // The status goes first, so 40 is on record with no execution behind it when the report
    // arrives.
    note_order_status(state, status(K::Submitted, 40));
    note_execution(state, row.report);
    EXPECT_EQ(state.filledQuantity, row.filled) << row.what;
  }
}

// The tolerance of the Filled rows above, asked of the function alone: 5e-7 short of 100 still
// fills the order, 1e-4 short does not.
TEST(FillFigures, OneRuleForFilled) {
  EXPECT_TRUE(fills_order(100, 100));
  EXPECT_TRUE(fills_order(99.9999995, 100));
  EXPECT_FALSE(fills_order(99.9999, 100));
  EXPECT_FALSE(fills_order(40, 100));
}

// The way is known when the executions account for every share. Of 1 and 59 only 60 are accounted
// for, so Filled with 100 leaves 40 unexplained. A single unreadable execution is still clear once
// the order fills, as it went from 0 to 100 in one step; while the order works, or after a
// correction, that conclusion is not drawn.
TEST(FillFigures, AnOrderWhoseWayIsNotAllKnownSaysSo) {
  // Whether a position between the order's start and its end may be one of its own amounts that the
  // run was not told of.
  const std::vector<std::string> unread = {"shares", "cum_qty"};
  struct Row {
    const char* what;
    std::vector<tws::TwsExecution> reports;
    tws::TwsOrderStatus last;
    bool unknown;
  };
  const std::vector<Row> rows = {
      {"executions of 40 and 60", {report("x.01", 40, 40), report("y.01", 60, 100)}, status(K::Filled, 100), false},
      {"one execution whose size does not read, the order filled: it carried every share",
       {report("x.01", 0, 0, unread)}, status(K::Filled, 100), false},
      {"the same, the order still working", {report("x.01", 0, 0, unread)}, status(K::Submitted, 0), true},
      {"the same, corrected", {report("x.01", 0, 0, unread), report("x.02", 0, 0, unread)}, status(K::Filled, 100),
       true},
      {"two executions, the first one's size does not read", {report("x.01", 0, 0, unread), report("y.01", 60, 100)},
       status(K::Filled, 100), true},
      {"executions of 1 and 59 of an order filled 100: the rest was not reported yet",
       {report("x.01", 1, 1), report("y.01", 59, 100)}, status(K::Filled, 100), true},
      {"a Filled status before any execution", {}, status(K::Filled, 100), true},
      {"executions reported as 1 and 1, the lookup listing the second as 99: every share is known",
       {report("x.01", 1, 1), report("y.01", 1, 1), report("y.01", 99, 100)}, status(K::Filled, 100), false},
  };
  for (const auto& row : rows) {
    ChildFillState state{.status = K::Submitted, .orderQuantity = 100};
    for (const auto& e : row.reports) note_execution(state, e);
    note_order_status(state, row.last);
    // The last row turns on a later report with the same id, and no higher suffix, replacing the
    // shares held for it: 1 + 1 becomes 1 + 99 = 100.
    EXPECT_EQ(unread_fill_path(state), row.unknown) << row.what;
  }
}

TEST(FillFigures, TheAverageKeepsItsLastRealPrice) {
  ChildFillState state{.status = K::Submitted, .orderQuantity = 100};
  note_execution(state, execution(40));
  EXPECT_EQ(state.averageFillPrice, 100.25);
  // A report priced 0 carries a quantity but no price worth keeping: the quantity moves from 40 to
  // 60 while the average stays.
  tws::TwsExecution free = execution(60);
  free.avg_price = 0;
  note_execution(state, free);
  EXPECT_EQ(state.averageFillPrice, 100.25);
  EXPECT_EQ(state.filledQuantity, 60);
  // A status with a real price replaces the average even though the quantity is unchanged at 60.
  note_order_status(state, status(K::Submitted, 60));
  EXPECT_EQ(state.averageFillPrice, 100.5);
}

}  // namespace
}  // namespace kestrova::ibkr
