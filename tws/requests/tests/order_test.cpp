/*
 * Checks how an order ticket is validated and turned into the order that is sent. Most tests start
 * from a small valid ticket, change a few fields and call validate_order, which returns either a
 * finished order or the first rule that failed. The rule test also sends each bad ticket through
 * build_order_checked, which must report the same text behind a prefix. The rest pin the wire
 * texts, the error formats and the parsing of time in force and action.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tws/requests/order.h"

namespace kestrova::tws {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills only the three fields that every ticket needs. Prices stay unset, so a kind such as LMT
// fails until the test adds one.
OrderTicket ticket(OrderKind kind, double quantity = 10) {
  OrderTicket t;
  t.action = OrderAction::BUY;
  t.quantity = quantity;
  t.order_type = kind;
  return t;
}

TEST(OrderKinds, WireTextsAndTheKindsThatNeedALimitPrice) {
  EXPECT_EQ(order_kind_name(OrderKind::STP_LMT), "STP LMT");
  EXPECT_EQ(order_kind_name(OrderKind::MTL_2), "MTL");
  EXPECT_EQ(order_kind_name(OrderKind::REL_PLUS_MKT), "REL + MKT");
  std::uint32_t bits = 0;
  // Bit k stands for the kind with value k. The loop relies on the values running from 0 without
  // gaps, on REL_PLUS_MKT being last and on there being at most 32 kinds, since a shift by 32 or
  // more is undefined.
  for (int k = 0; k <= static_cast<int>(OrderKind::REL_PLUS_MKT); ++k) {
    if (order_kind_needs_limit_price(static_cast<OrderKind>(k))) bits |= 1u << k;
  }
  // Nine bits are set: 1, 3, 7, 9, 10, 12, 26, 28 and 30. Inserting a kind in the middle of the
  // enum moves the later bits and changes this number.
  EXPECT_EQ(bits, 0x5400168Au);
}

// The rules in their order: each case breaks its rule and every later one, so the rule it names
// is the first that fails.
TEST(OrderValidation, RulesInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    OrderTicket ticket;
    // Stays null for the quantity cases until they are patched below; it must be set before the
    // loop, which appends it to a string.
    const char* text;
  };
  std::vector<Case> cases;
  OrderTicket none;
  cases.push_back({"1 every required field absent", none, "Missing required field: action"});
  OrderTicket no_quantity = ticket(OrderKind::LMT);
  no_quantity.quantity.reset();
  no_quantity.order_type.reset();
  cases.push_back({"2 quantity", no_quantity, "Missing required field: quantity"});
  // The quantity of -1 is bad too, but a missing field is reported before a bad value.
  OrderTicket no_kind = ticket(OrderKind::LMT, -1);
  no_kind.order_type.reset();
  cases.push_back({"3 order type", no_kind, "Missing required field: order_type"});
  // These five land at indexes 3 to 7, after the three cases above. NaN needs its own case because
  // it compares false with everything, so a test for "0 or less" would let it through.
  for (double q : {0.0, -0.0, -1.0, kInf, kNaN}) {
    OrderTicket bad = ticket(OrderKind::LMT, q);
    cases.push_back({"4 quantity value", bad, nullptr});
  }
  cases.push_back({"5 limit price missing", ticket(OrderKind::STP_LMT), "Missing required field: limit_price"});
  // A market order needs no limit price, yet one that is given must still be finite.
  OrderTicket nan_limit = ticket(OrderKind::MKT);
  nan_limit.limit_price = kNaN;
  cases.push_back({"5 limit price not finite, any kind", nan_limit, "Invalid price: NaN"});
  OrderTicket stop_missing = ticket(OrderKind::STP);
  stop_missing.limit_price = 10;
  cases.push_back({"6 stop price missing", stop_missing, "Missing required field: stop_price"});
  OrderTicket stop_inf = ticket(OrderKind::MKT);
  stop_inf.stop_price = -kInf;
  cases.push_back({"6 stop price not finite", stop_inf, "Invalid price: -inf"});
  OrderTicket trail = ticket(OrderKind::TRAIL);
  trail.trailing_amount = 1;
  cases.push_back({"7 trail without percent or stop price", trail, "Missing required field: trailing amount or stop price"});
  // The limit price is there to get past rule 5, so that the infinite trail stop price is what
  // fails.
  OrderTicket trail_inf = ticket(OrderKind::TRAIL_LIMIT);
  trail_inf.limit_price = 5;
  trail_inf.trail_stop_price = kInf;
  cases.push_back({"7 trail stop price not finite", trail_inf, "Invalid price: inf"});
  cases.push_back({"8 volatility", ticket(OrderKind::VOL), "Missing required field: volatility"});
  // The time in force carries a date of its own, but this rule looks at the separate
  // good_till_date field of the ticket.
  OrderTicket gtd = ticket(OrderKind::MKT);
  gtd.time_in_force = TicketTimeInForce::gtd("20250101 16:00:00");
  cases.push_back({"9 GTD without good_till_date", gtd, "Missing required field: good_till_date"});

  // Indexes are positions in cases: adding a case ahead of the quantity loop means shifting all
  // five.
  cases[3].text = "Invalid quantity: 0";
  cases[4].text = "Invalid quantity: -0";
  cases[5].text = "Invalid quantity: -1";
  cases[6].text = "Invalid quantity: inf";
  cases[7].text = "Invalid quantity: NaN";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = validate_order(c.ticket);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().display(), c.text);
    auto built = build_order_checked(c.ticket);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), std::string("InvalidArgument: ") + c.text);
  }
}

// A single instrument needs a price strictly above zero, while a combo may be priced at zero or
// below. Infinity is refused for a combo as well. 5e-324 is the smallest positive double, so its
// passing shows that no tolerance is applied.
TEST(OrderValidation, LimitPricesOfSingleInstrumentsMustBeAboveZero) {
  struct Case {
    double price;
    bool combo;
    bool passes;
  };
  const Case cases[] = {{10.25, false, true}, {5e-324, false, true}, {0, false, false}, {-1, false, false},
                        {0, true, true},      {-1, true, true},      {kInf, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.price << (c.combo ? " combo" : ""));
    OrderTicket t = ticket(OrderKind::LMT);
    t.limit_price = c.price;
    t.combo = c.combo;
    auto order = validate_order(t);
    EXPECT_EQ(order.has_value(), c.passes);
    // error() may be read only when validation failed, hence the guard.
    if (!c.passes) {
      EXPECT_EQ(order.error().kind, OrderValidationError::Kind::InvalidPrice);
    }
  }
}

TEST(OrderValidation, PassingTickets) {
  OrderTicket tiny = ticket(OrderKind::MKT, 5e-324);
  EXPECT_TRUE(validate_order(tiny));
  OrderTicket stop_limit = ticket(OrderKind::STP_LMT);
  stop_limit.limit_price = 10;
  stop_limit.stop_price = 9;
  EXPECT_TRUE(validate_order(stop_limit));
  // MTL_2 passes without a limit price and MTL does not, so the two kinds cannot be swapped, even
  // though MTL_2 has the wire text MTL.
  EXPECT_TRUE(validate_order(ticket(OrderKind::MTL_2)));
  EXPECT_EQ(validate_order(ticket(OrderKind::MTL)).error().display(), "Missing required field: limit_price");
  OrderTicket trail = ticket(OrderKind::TRAIL);
  trail.trailing_percent = kNaN;  // only the stop price is checked for finiteness
  EXPECT_TRUE(validate_order(trail));
}

// A GTX ticket is stopped with an error, unlike the text "GTX", which parse_time_in_force turns
// into DAY.
TEST(OrderValidation, GtxIsRefusedRatherThanSentAsDay) {
  OrderTicket t = ticket(OrderKind::MKT);
  t.time_in_force.kind = TicketTimeInForce::Kind::GTX;
  auto order = validate_order(t);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().display(), "Invalid combination: time in force GTX cannot be sent");
}

// One error object is reused and its old fields stay filled, so each text also shows that a kind
// prints only the fields it uses: the bracket text ignores the value 7 and its range.
TEST(OrderValidation, TheOtherErrorKindsFormatByTheSameRule) {
  OrderValidationError e;
  e.kind = OrderValidationError::Kind::InvalidStopPrice;
  e.value = 9.5;
  e.current = 10;
  EXPECT_EQ(e.display(), "Invalid stop price 9.5 for current price 10");
  e.kind = OrderValidationError::Kind::InvalidLimitPrice;
  EXPECT_EQ(e.display(), "Invalid limit price 9.5 for current price 10");
  e.kind = OrderValidationError::Kind::OutOfRange;
  e.field = "oca_type";
  e.value = 7;
  e.minimum = 0;
  e.maximum = 3;
  EXPECT_EQ(e.display(), "Invalid oca_type: 7 (must be between 0 and 3)");
  e.kind = OrderValidationError::Kind::InvalidBracketOrder;
  e.text = "no parent";
  EXPECT_EQ(e.display(), "Invalid bracket order: no parent");
  e.kind = OrderValidationError::Kind::InvalidCombination;
  EXPECT_EQ(e.display(), "Invalid combination: no parent");
}

// The first ticket is compared as a whole order, the second field by field. Out-of-range codes do
// not fail validation: oca_type 7 becomes 0 and volatility_type 5 becomes Daily.
TEST(OrderBuilding, TheTicketBecomesTheOrder) {
  OrderTicket t = ticket(OrderKind::LMT, 100);
  t.action = OrderAction::SELL;
  t.limit_price = 10.5;
  t.outside_rth = true;
  t.transmit = true;
  t.account = "DU1";
  t.time_in_force = TicketTimeInForce::gtd("20250101 16:00:00");
  t.good_till_date = "ignored";
  t.oca_group = "g";
  t.oca_type = 7;
  t.trail_stop_price = 3;  // dropped for a non-trailing kind
  t.trailing_amount = 2;   // becomes aux_price when no stop price
  t.algo_params = {{"a", "b"}};  // dropped without an algo strategy
  t.volatility = 0.2;
  t.volatility_type = 5;
  t.leg_prices = {1.0, std::nullopt};
  auto order = validate_order(t);
  ASSERT_TRUE(order);
  // Starting from the defaults means that any ticket field that should be dropped, or any extra
  // field that gets set, breaks the comparison.
  TwsOrder expected = new_tws_order();
  expected.action = OrderAction::SELL;
  expected.total_quantity = 100;
  expected.order_type = "LMT";
  expected.lmt_price = 10.5;
  expected.outside_rth = true;
  expected.transmit = true;
  expected.account = "DU1";
  expected.tif = TimeInForce::GTD;
  // The date comes from the time in force, not from good_till_date, which only has to be present.
  expected.good_till_date = "20250101 16:00:00";
  expected.oca_group = "g";
  expected.oca_type = OcaType{0};
  expected.aux_price = 2;
  expected.volatility = 0.2;
  expected.volatility_type = VolatilityType::Daily;
  expected.leg_prices = {1.0, std::nullopt};
  EXPECT_EQ(*order, expected);

  OrderTicket stop = ticket(OrderKind::STP);
  stop.stop_price = 9;
  stop.trailing_amount = 2;
  stop.oca_type = 2;  // without a group
  stop.algo_strategy = "Adaptive";
  stop.algo_params = {{"adaptivePriority", "Normal"}};
  stop.volatility = 0.3;
  stop.volatility_type = 2;
  auto stop_order = validate_order(stop);
  ASSERT_TRUE(stop_order);
  // Both a stop price of 9 and a trailing amount of 2 compete for aux_price, and the stop price
  // wins.
  EXPECT_EQ(stop_order->aux_price, 9);
  // The type 2 is in range but has no meaning without a group, so it is reset to 0.
  EXPECT_EQ(stop_order->oca_type, OcaType{0});
  EXPECT_EQ(stop_order->algo_params, (std::vector<TagValue>{{"adaptivePriority", "Normal"}}));
  EXPECT_EQ(stop_order->volatility_type, VolatilityType::Annual);
  // The ticket never set transmit, and the order must then stay untransmitted.
  EXPECT_FALSE(stop_order->transmit);
  EXPECT_EQ(stop_order->exempt_code, -1);
  EXPECT_EQ(stop_order->display_size, 0);
  EXPECT_EQ(stop_order->ref_futures_con_id, 0);
}

// The two parsers treat unknown text differently: time in force falls back to DAY, while an action
// gives an error. Matching is case-sensitive, so "buy" is not BUY.
TEST(OrderVocabularies, TimeInForceAndActionTexts) {
  EXPECT_EQ(parse_time_in_force("GTC"), TimeInForce::GTC);
  EXPECT_EQ(parse_time_in_force("AUC"), TimeInForce::AUC);
  for (const char* text : {"day", "", "GTX", "DAYS"}) EXPECT_EQ(parse_time_in_force(text), TimeInForce::DAY) << text;
  EXPECT_EQ(parse_order_action("SSHORT"), OrderAction::SSHORT);
  auto unknown = parse_order_action("buy");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "parse error: 0 - buy - unknown OrderAction");
}

}  // namespace
}  // namespace kestrova::tws
