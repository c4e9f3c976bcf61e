/*
 * Checks how protobuf messages for orders, executions and commissions become records, and what
 * happens to absent, unset or unreadable fields. Small bodies are built field by field with Pb,
 * while larger ones are filled in as proto structs and encoded by message_of. Depending on the
 * field, a bad value becomes an empty optional, a default, or a 0 whose name is listed in
 * unreadable_fields. Status, action and side texts are stricter: an unknown one fails the whole
 * record.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tws/codec/proto_codec.h"
#include "tws/connection/tests/test_support.h"
#include "tws/requests/order_records.h"

namespace kestrova::tws {
namespace {

using testing::Pb;
using testing::proto_message;
using testing::text_message;

// The largest double marks a real as not set; most tests below expect it to read as an empty
// optional.
constexpr double kUnset = std::numeric_limits<double>::max();

// Encodes a filled proto struct into a response, with the kind as its only text field, so nested
// orders need not be built by field number.
template <class M>
ResponseMessage message_of(std::int32_t kind, const M& body) {
  return ResponseMessage{{std::to_string(kind)}, proto::encode_message_body(body), 0};
}

TEST(OrderStatusRecord, StatusQuantitiesAndPrices) {
  auto filled = order_status_from_proto(
      proto_message(3, Pb().varint(1, 7).string(2, "Filled").string(3, "100").string(4, "0").f64(5, 10.25)));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->order_id, 7);
  EXPECT_EQ(filled->status, OrderStatusKind::Filled);
  EXPECT_EQ(filled->filled, 100);
  EXPECT_EQ(filled->remaining, 0);
  EXPECT_EQ(filled->avg_fill_price, 10.25);
  EXPECT_FALSE(filled->last_fill_price);
  EXPECT_TRUE(filled->unreadable_fields.empty());

  // A quantity that does not read is 0 and named, never silently a number.
  auto unreadable = order_status_from_proto(
      proto_message(3, Pb().varint(1, 7).string(2, "Submitted").string(3, "abc").string(4, "inf")));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->filled, 0);
  EXPECT_EQ(unreadable->remaining, 0);
  // Names appear in the order the fields are read. "inf" is listed too, since a quantity has to be
  // finite.
  EXPECT_EQ(unreadable->unreadable_fields, (std::vector<std::string>{"filled", "remaining"}));
}

TEST(OrderStatusRecord, StatusTextsAreExact) {
  struct Case {
    Pb body;
    const char* text;
  };
  // An absent status and an empty one give the same "missing" error, while "submitted" is unknown
  // because matching is case sensitive.
  const Case cases[] = {
      {Pb().varint(1, 1), "parse error: 0 -  - missing OrderStatus"},
      {Pb().string(2, ""), "parse error: 0 -  - missing OrderStatus"},
      {Pb().string(2, "submitted"), "parse error: 0 - submitted - unknown OrderStatusKind"},
  };
  for (const auto& c : cases) {
    auto status = order_status_from_proto(proto_message(3, c.body));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), c.text);
  }
  // The position in this array is the enum value, so it must follow the order of OrderStatusKind;
  // for example Filled is 7.
  const char* names[] = {"ApiPending", "PendingSubmit", "PendingCancel", "PreSubmitted", "Submitted",
                         "ApiCancelled", "Cancelled", "Filled", "Inactive"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(parse_order_status_kind(names[i]), static_cast<OrderStatusKind>(i));
    EXPECT_EQ(order_status_kind_name(static_cast<OrderStatusKind>(i)), names[i]);
  }
  EXPECT_TRUE(order_status_from_proto(text_message({"3", "1"})).error().is<TwsError::UnexpectedResponse>());
}

TEST(OpenOrderRecord, AbsentPartsTakeTheirDefaults) {
  // With no order state in the message at all, the status defaults to Submitted.
  auto bare = open_order_from_proto(proto_message(5, Pb().varint(1, 12)));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->order_id, 12);
  EXPECT_EQ(bare->contract, default_contract());
  EXPECT_EQ(bare->order, new_tws_order());
  EXPECT_EQ(bare->order_state.status, OrderStatusKind::Submitted);
  EXPECT_FALSE(bare->order_state.commission_and_fees);

  auto completed = completed_order_from_proto(proto_message(101, Pb().message(3, Pb().string(1, "Cancelled"))));
  ASSERT_TRUE(completed);
  // A completed order carries no order id of its own here, so the record holds -1.
  EXPECT_EQ(completed->order_id, -1);
  EXPECT_EQ(completed->order_state.status, OrderStatusKind::Cancelled);

  // Once an order state is present its status is required; the Submitted default covers only a
  // state that is missing entirely.
  auto no_status = open_order_from_proto(proto_message(5, Pb().message(4, Pb().f64(2, 1.0))));
  ASSERT_FALSE(no_status);
  EXPECT_EQ(no_status.error().display(), "parse error: 0 -  - missing OrderStatus");
}

TEST(OpenOrderRecord, OrderFieldsRead) {
  // Mixes values that must be dropped with ones that must survive: the unset limit price against a
  // real aux price of 0, and a two-letter rule80_a against the one-letter "A" used later.
  proto::Order o;
  o.lmt_price = kUnset;
  o.aux_price = 0;
  o.rule80_a = "AB";
  o.total_quantity = "nan";
  o.filled_quantity = "12.5";
  o.route_marketable_to_bbo = 2;
  o.conditions = {proto::OrderCondition{}, proto::OrderCondition{}};
  o.conditions[0].type = 2;
  o.conditions[1].type = 6;
  o.conditions[1].volume = 1000;
  o.conditions[1].trigger_method = 5;
  o.algo_params = {{"k", "v"}};
  proto::OpenOrder message;
  message.order = o;
  auto data = open_order_from_proto(message_of(5, message));
  ASSERT_TRUE(data) << data.error().display();
  const TwsOrder& order = data->order;
  EXPECT_FALSE(order.lmt_price);  // the unset marker
  EXPECT_EQ(order.aux_price, 0.0);
  EXPECT_FALSE(order.rule80_a);
  // Fields left unset in the message take the order's defaults from here on, such as transmit
  // being true and exempt_code being -1.
  EXPECT_TRUE(order.transmit);
  EXPECT_EQ(order.tif, TimeInForce::DAY);
  EXPECT_EQ(order.action, OrderAction::BUY);
  EXPECT_EQ(order.exempt_code, -1);
  EXPECT_EQ(order.display_size, 0);
  EXPECT_EQ(order.total_quantity, 0);
  EXPECT_EQ(order.filled_quantity, 12.5);
  // The list sits beside the order, not inside it. filled_quantity read cleanly as 12.5, so only
  // total_quantity is named.
  EXPECT_EQ(data->unreadable_fields, std::vector<std::string>{"total_quantity"});
  EXPECT_TRUE(order.route_marketable_to_bbo);
  ASSERT_EQ(order.conditions.size(), 2u);
  // Type 2 matches no condition kind and falls back to a default price condition, so the list
  // keeps its length and positions.
  EXPECT_EQ(order.conditions[0], TwsOrderCondition(PriceCondition{}));
  // The volume kind has no trigger method, so the 5 set above is dropped.
  EXPECT_EQ(order.conditions[1], TwsOrderCondition(VolumeCondition{0, "", 1000, false, true}));
  EXPECT_EQ(order.algo_params, (std::vector<TagValue>{{"k", "v"}}));

  o.rule80_a = "A";
  o.action = "SHORT";
  // The message holds its own copy of the order, so each change to o has to be assigned again
  // before encoding.
  message.order = o;
  auto unknown_action = open_order_from_proto(message_of(5, message));
  ASSERT_FALSE(unknown_action);
  EXPECT_EQ(unknown_action.error().display(), "parse error: 0 - SHORT - unknown OrderAction");
  o.action = "SELL";
  message.order = o;
  EXPECT_EQ(open_order_from_proto(message_of(5, message))->order.rule80_a, Rule80A::A);
}

TEST(OrderConditionRecord, EveryKindAndTheDefaults) {
  struct Case {
    proto::OrderCondition message;
    TwsOrderCondition expected;
  };
  // Sets only the type, leaving the other fields absent so that the defaults show in the expected
  // values.
  const auto condition = [](std::int32_t type) {
    proto::OrderCondition c;
    c.type = type;
    return c;
  };
  auto price = condition(1);
  price.con_id = 8;
  price.exchange = "SMART";
  price.price = 101.5;
  price.trigger_method = 8;
  price.is_more = true;
  price.is_conjunction_connection = false;
  auto time = condition(3);
  time.time = "20250101 09:30:00";
  auto margin = condition(4);
  margin.percent = 30;
  auto execution = condition(5);
  execution.symbol = "AAPL";
  execution.is_more = true;  // not carried by the execution kind
  auto change = condition(7);
  change.change_percent = -2.5;
  // Absent flags read as false for is_more and true for the conjunction, as the time and margin
  // rows show. The execution row's single true is the conjunction, not the is_more that was set.
  // Types 0, absent and 9 all become a default price condition.
  const Case cases[] = {
      {price, PriceCondition{8, "SMART", 101.5, TriggerMethod{8}, true, false}},
      {time, TimeCondition{"20250101 09:30:00", false, true}},
      {margin, MarginCondition{30, false, true}},
      {execution, ExecutionCondition{"AAPL", "", "", true}},
      {change, PercentChangeCondition{0, "", -2.5, false, true}},
      {condition(0), PriceCondition{}},
      {proto::OrderCondition{}, PriceCondition{}},
      {condition(9), PriceCondition{}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_condition_from_proto(c.message), c.expected);
}

TEST(OrderStateRecord, RealsAndSizes) {
  proto::OrderState s;
  s.status = "PreSubmitted";
  s.init_margin_before = kUnset;
  s.commission_and_fees = 1.5;
  s.suggested_size = "nan";
  s.order_allocations = {proto::OrderAllocation{std::string("DU1"), std::string("10"), std::nullopt,
                                                std::string("abc"), std::nullopt, std::nullopt, true}};
  auto state = order_state_from_proto(s);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->init_margin_before);
  EXPECT_EQ(state->commission_and_fees, 1.5);
  // An unreadable suggested size is an empty optional, whereas an unreadable total_quantity on an
  // order becomes 0.
  EXPECT_FALSE(state->suggested_size);
  ASSERT_EQ(state->order_allocations.size(), 1u);
  EXPECT_EQ(state->order_allocations[0].position, 10);
  EXPECT_FALSE(state->order_allocations[0].position_after);
  EXPECT_TRUE(state->order_allocations[0].is_monetary);
}

TEST(ExecutionRecord, SidesQuantitiesAndAbsentExecution) {
  // Field 12 holds "1e309", which overflows to infinity and is therefore refused as a quantity:
  // cum_qty becomes 0 and is named. Field 16 carries the unset marker, and field 18 holds 9, which
  // is read as a last_liquidity of 0.
  auto sold = execution_from_proto(proto_message(
      11, Pb().varint(1, 9001)
              .message(2, Pb().string(2, "AAPL").string(3, "STK"))
              .message(3, Pb().varint(1, 7).string(2, "0001.01").string(6, "SLD").string(7, "40").f64(8, 10.1)
                              .varint(10, 3).string(12, "1e309").f64(13, 10.1).string(14, "ref").f64(16, kUnset)
                              .varint(18, 9))));
  ASSERT_TRUE(sold) << sold.error().display();
  EXPECT_EQ(sold->request_id, 9001);
  EXPECT_EQ(sold->contract.symbol, "AAPL");
  EXPECT_EQ(sold->execution.side, ExecutionSide::Sold);
  EXPECT_EQ(sold->execution.shares, 40);
  EXPECT_EQ(sold->execution.cum_qty, 0);
  EXPECT_EQ(sold->execution.unreadable_fields, std::vector<std::string>{"cum_qty"});
  EXPECT_EQ(sold->execution.client_id, 3);
  EXPECT_EQ(sold->execution.order_ref, "ref");
  EXPECT_FALSE(sold->execution.ev_multiplier);
  EXPECT_EQ(sold->execution.last_liquidity, 0);

  // A message without an execution still succeeds and yields the default one; a side is demanded
  // only when an execution is present.
  auto absent = execution_from_proto(proto_message(11, Pb().varint(1, 1)));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->execution, TwsExecution{});
  EXPECT_EQ(absent->contract, default_contract());

  struct Case {
    const char* side;
    const char* text;
  };
  // Sides must match the wire text exactly: "SLD" was read as Sold above, but "SELL" is unknown.
  // An empty side is reported as missing, just like the absent one checked after the loop.
  for (const Case c : {Case{"SELL", "parse error: 0 - SELL - unknown ExecutionSide"},
                       Case{"", "parse error: 0 -  - missing Execution.side"}}) {
    auto bad = execution_from_proto(proto_message(11, Pb().message(3, Pb().string(6, c.side))));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), c.text);
  }
  auto missing_side = execution_from_proto(proto_message(11, Pb().message(3, Pb().varint(1, 2))));
  EXPECT_EQ(missing_side.error().display(), "parse error: 0 -  - missing Execution.side");
}

TEST(CommissionReportRecord, UnsetMarkerReadsAsAbsent) {
  auto report = commission_report_from_proto(
      proto_message(59, Pb().string(1, "0001.01").f64(2, kUnset).string(3, "USD").f64(4, kUnset).f64(5, 0.5)));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->exec_id, "0001.01");
  // The commission is a plain value and keeps the marker, while realized_pnl turns the same marker
  // into an empty optional. Code that adds up commissions must check for it.
  EXPECT_EQ(report->commission_and_fees, kUnset);
  EXPECT_FALSE(report->realized_pnl);
  EXPECT_EQ(report->bond_yield, 0.5);
}

}  // namespace
}  // namespace kestrova::tws
