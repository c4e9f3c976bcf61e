// Golden bytes of every request of the request layer, written by the request functions themselves,
// and the order and filter encodings.
#include <gtest/gtest.h>

#include <limits>

#include "tws/codec/proto_codec.h"
#include "tws/codec/proto_decode.h"
#include "tws/requests/accounts.h"
#include "tws/requests/market_data.h"
#include "tws/requests/order_encoding.h"
#include "tws/requests/order_records.h"
#include "tws/requests/order_requests.h"
#include "tws/requests/tests/client_fixture.h"
#include "tws/tests/test_util.h"

namespace kestrova::tws {
namespace {

using testing::hex;
using testing::ScriptedClient;
using testing::to_hex;


// Both trailing values are left unset, so this contract goes out with neither a con_id nor a
// primary exchange. The frames below that use it carry four fields, the symbol, STK, SMART and
// USD, in 23 bytes (0x17).
TwsContract aapl() { return stock_contract({"AAPL", "SMART", "USD", std::nullopt, std::nullopt}); }

// Sets no time in force and no account. The order built from it still writes DAY, which must
// therefore come from the defaults that build_order_checked applies, while the account leaves no
// trace in the bytes.
OrderTicket limit_ticket() {
  OrderTicket t;
  t.action = OrderAction::BUY;
  t.quantity = 100;
  t.order_type = OrderKind::LMT;
  t.limit_price = 10.5;
  t.outside_rth = true;
  t.transmit = true;
  return t;
}

// Every expected payload starts with the message id as four big-endian bytes, followed by a
// protobuf body. Contract details, for instance, is 00 00 00 D1, or 209, and 08 A8 46 is field 1
// holding 0x28 + 70 * 128 = 9000. The request ids 9000 to 9004 are handed out in step order, so
// adding, removing or moving a step that takes one changes the bytes of the steps after it.
TEST(RequestGoldenBytes, EveryRequestAsTheClientWritesIt) {
  ScriptedClient scripted;
  TwsApiClient& client = *scripted.client;
  struct Step {
    const char* name;
    std::function<void()> send;
    const char* expected;  // one frame payload, or nullptr when the step writes nothing
  };
  // These vectors keep each subscription alive beyond the step that opened it. Dropping a market
  // data, positions or account stream writes its cancel, and a stream held only inside the lambda
  // would put a second frame into the same step and break the count of one. They are declared
  // after the scripted client, so they are destroyed before it.
  std::vector<TypedSubscription<MarketDataItem>> market_data;
  std::vector<TypedSubscription<PositionMultiUpdate>> positions;
  std::vector<TypedSubscription<AccountMultiUpdate>> values;
  std::vector<TypedSubscription<AccountUpdate>> updates;
  std::vector<TypedSubscription<PlaceOrderUpdate>> placed;
  std::vector<TypedSubscription<CancelOrderUpdate>> cancels;
  std::vector<TypedSubscription<OrdersItem>> listings;
  std::vector<TypedSubscription<ExecutionsItem>> executions;
  auto order = build_order_checked(limit_ticket());
  ASSERT_TRUE(order);
  // Has no limit price and does not ask for trading outside regular hours. Its frame must
  // therefore lack fields 9 and 19 of the limit order, which shortens the order message from 52
  // bytes (0x34) to 38 (0x26).
  OrderTicket market;
  market.action = OrderAction::BUY;
  market.quantity = 3;
  market.order_type = OrderKind::MKT;
  market.transmit = true;
  auto market_order = build_order_checked(market);
  ASSERT_TRUE(market_order);
  // With these two values set, the contract also writes field 1, FE 9A 10 for 265598, and field 9
  // for the primary exchange, which takes its length from 23 to 35 bytes (0x23).
  TwsContract resolved = aapl();
  resolved.con_id = 265598;
  resolved.primary_exch = "NASDAQ";
  TwsExecutionFilter filter;
  filter.client_id = 7;
  filter.account_code = "U1";
  filter.last_n_days = 1;
  // The first and last dates parse as integers and the middle one does not, so two of the three
  // are sent. They are packed into 14 bytes (0x0E): four for 20240102 and ten for -7, because a
  // negative varint is sign-extended to 64 bits.
  filter.specific_dates = {"20240102", "abc", "-7"};

  // The lambdas capture by reference and depend on earlier steps, as when a cancel uses the stream
  // that the step before it stored. An ASSERT inside a lambda returns from that lambda alone, so
  // it is the frame count in the loop below that stops the test when a request wrote nothing.
  const std::vector<Step> steps = {
      {"contract details for a US stock (request 9000)",
       [&] { (void)tws_contract_details(client, aapl(), std::chrono::milliseconds(1)); },
       "00 00 00 D1 08 A8 46 12 17 12 04 41 41 50 4C 1A 03 53 54 4B 42 05 53 4D 41 52 54 52 03 55 53 44"},
      {"market data type realtime", [&] { ASSERT_TRUE(tws_market_data_type(client, 1)); }, "00 00 01 03 08 01"},
      {"market data type delayed", [&] { ASSERT_TRUE(tws_market_data_type(client, 3)); }, "00 00 01 03 08 03"},
      {"market data snapshot (request 9001)",
       [&] {
         // The first flag asks for a snapshot and comes out as 20 01, field 4. The second is false
         // and leaves no bytes.
         auto s = tws_request_market_data({{}, &client, resolved, true, false});
         ASSERT_TRUE(s);
         market_data.push_back(std::move(*s));
       },
       "00 00 00 C9 08 A9 46 12 23 08 FE 9A 10 12 04 41 41 50 4C 1A 03 53 54 4B 42 05 53 4D 41 52 54 "
       "4A 06 4E 41 53 44 41 51 52 03 55 53 44 20 01"},
      {"cancel market data", [&] { market_data.back().cancel_subscription(); }, "00 00 00 CA 08 A9 46"},
      {"positions multi (request 9002)",
       [&] {
         // The absent model code is left out altogether. The cancel in the next step comes from
         // destroying the subscription, not from an explicit call.
         auto s = tws_positions_multi(client, std::string("DU1"), std::nullopt);
         ASSERT_TRUE(s);
         positions.push_back(std::move(*s));
       },
       "00 00 01 12 08 AA 46 12 03 44 55 31"},
      {"cancel positions multi", [&] { positions.clear(); }, "00 00 01 13 08 AA 46"},
      {"account updates multi (request 9003)",
       [&] {
         // Field 4 goes out as 1 (20 01) although the call passes no value for it, so the request
         // function sets it itself.
         auto s = tws_account_updates_multi(client, std::string("DU1"), std::nullopt);
         ASSERT_TRUE(s);
         values.push_back(std::move(*s));
       },
       "00 00 01 14 08 AB 46 12 03 44 55 31 20 01"},
      {"cancel account updates multi", [&] { values.back().cancel_subscription(); }, "00 00 01 15 08 AB 46"},
      {"account updates",
       [&] {
         // This request has no request id. Subscribing and unsubscribing share message 206 and
         // differ in field 1, where the cancel writes an explicit 08 00 instead of leaving the
         // false value out.
         auto s = tws_account_updates(client, "DU1");
         ASSERT_TRUE(s);
         updates.push_back(std::move(*s));
       },
       "00 00 00 CE 08 01 12 03 44 55 31"},
      {"cancel account updates", [&] { updates.clear(); }, "00 00 00 CE 08 00"},
      {"place a limit order, day, outside regular hours",
       [&] {
         // The caller's order id 17 (0x11) takes the place of a request id. Inside the order, the
         // fields that nobody set still go out: 38 00 and A0 07 00 are explicit zeros in fields 7
         // and 116, and C0 04 with ten bytes is -1 in field 72.
         auto s = tws_place_order(client, 17, aapl(), *order);
         ASSERT_TRUE(s);
         placed.push_back(std::move(*s));
       },
       "00 00 00 CB 08 11 12 17 12 04 41 41 50 4C 1A 03 53 54 4B 42 05 53 4D 41 52 54 52 03 55 53 44 "
       "1A 34 2A 03 42 55 59 32 03 31 30 30 38 00 42 03 4C 4D 54 49 00 00 00 00 00 00 25 40 5A 03 44 41 59 "
       "98 01 01 90 04 01 C0 04 FF FF FF FF FF FF FF FF FF 01 A0 07 00"},
      {"place a market order",
       [&] {
         auto s = tws_place_order(client, 18, aapl(), *market_order);
         ASSERT_TRUE(s);
         placed.push_back(std::move(*s));
       },
       "00 00 00 CB 08 12 12 17 12 04 41 41 50 4C 1A 03 53 54 4B 42 05 53 4D 41 52 54 52 03 55 53 44 "
       "1A 26 2A 03 42 55 59 32 01 33 38 00 42 03 4D 4B 54 5A 03 44 41 59 90 04 01 "
       "C0 04 FF FF FF FF FF FF FF FF FF 01 A0 07 00"},
      {"dropping an order stream sends nothing", [&] { placed.clear(); }, nullptr},
      {"cancel an order",
       [&] {
         // The empty text adds no content, yet the nested message in field 2 is still written with
         // length zero, as 12 00.
         auto s = tws_cancel_order(client, 17, "");
         ASSERT_TRUE(s);
         cancels.push_back(std::move(*s));
       },
       "00 00 00 CC 08 11 12 00"},
      {"executions with a filter and dates (request 9004)",
       [&] {
         auto s = tws_executions(client, filter);
         ASSERT_TRUE(s);
         executions.push_back(std::move(*s));
       },
       "00 00 00 CF 08 AC 46 12 18 08 07 12 02 55 31 40 01 4A 0E E6 AD D3 09 F9 FF FF FF FF FF FF FF FF 01"},
      {"all open orders",
       [&] {
         auto s = tws_all_open_orders(client);
         ASSERT_TRUE(s);
         listings.push_back(std::move(*s));
       },
       "00 00 00 D8"},
      {"completed orders placed through the API",
       [&] {
         auto s = tws_completed_orders(client, true);
         ASSERT_TRUE(s);
         listings.push_back(std::move(*s));
       },
       "00 00 01 2B 08 01"},
      {"dropping listings, cancels and executions sends nothing",
       [&] {
         listings.clear();
         cancels.clear();
         executions.clear();
       },
       nullptr},
      {"next valid order id", [&] { (void)tws_next_order_id(client, std::chrono::milliseconds(1)); }, "00 00 00 D0 08 00"},
      {"managed accounts", [&] { (void)tws_managed_accounts(client, std::chrono::milliseconds(1)); }, "00 00 00 D9"},
      {"server time", [&] { (void)tws_server_time(client, std::chrono::milliseconds(1)); }, "00 00 00 F9"},
  };
  // Holds the number of frames seen up to the previous step. The scripted client's list keeps
  // growing, so each step is judged by how much it added: none when no payload is expected,
  // otherwise exactly one, which is then the last frame.
  std::size_t written = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.send();
    const auto frames = scripted.written();
    if (!step.expected) {
      EXPECT_EQ(frames.size(), written);
      continue;
    }
    ASSERT_EQ(frames.size(), written + 1);
    // The expected text passes through hex and to_hex so that both sides have the same spacing and
    // the adjoining string literals compare as one run.
    EXPECT_EQ(to_hex(frames.back()), to_hex(hex(step.expected)));
    written = frames.size();
  }
}

// Collects the numbers of the fields that would take up space on the wire. Four of them are
// assigned here, namely 6, 8, 9 and 19, and the other six come from new_tws_order. A changed
// default or an extra field therefore shows up as a changed list.
TEST(OrderEncoding, DefaultsWithALimitPriceWriteExactlyTheirFields) {
  TwsOrder order = new_tws_order();
  order.total_quantity = 100;
  order.order_type = "LMT";
  order.lmt_price = 10.5;
  order.outside_rth = true;
  const proto::Order m = order_message_from_record(order);
  std::vector<std::uint32_t> present;
  m.for_each_field([&](std::uint32_t number, std::string_view, const auto& value) {
    if (proto::member_len(number, value) > 0) present.push_back(number);
  });
  EXPECT_EQ(present, (std::vector<std::uint32_t>{5, 6, 7, 8, 9, 11, 19, 66, 72, 116}));
  EXPECT_EQ(m.exempt_code, -1);
  EXPECT_EQ(m.total_quantity, "100");
}

// Covers the values for which being sent and being left out differ: zeros, false, tiny numbers,
// partly filled structures, duplicate keys and cleared optionals. A check with EXPECT_FALSE on an
// optional member means that the field is absent, not that it is sent as zero.
TEST(OrderEncoding, PresenceRules) {
  TwsOrder order = new_tws_order();
  order.total_quantity = 0.5;
  // Quantities travel as decimal text, and this one must come out as 0.0001 and not in exponent
  // form.
  order.filled_quantity = 0.0001;
  order.transmit = false;
  order.soft_dollar_tier.display_name = "tier";
  // The key a appears twice. The message holds a map, so the later value 3 replaces 1 and two
  // entries are left.
  order.algo_params = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  // The price condition is nearly all zeros to show which of its members are still written: the
  // trigger method goes out as 0 and the conjunction flag as false, while the zero price is
  // dropped. The execution condition has no is_more member, and its message must not gain one.
  order.conditions = {PriceCondition{0, "", 0, TriggerMethod{0}, true, false}, ExecutionCondition{"AAPL", "STK", "", true}};
  // Too small to count as an amount, so it is treated like zero and the field is left out.
  order.discretionary_amt = 1e-17;
  order.origin = OrderOrigin::Firm;
  order.route_marketable_to_bbo = true;
  // Here 0 is the value that is left out, whereas the default of -1 is written, as the previous
  // test shows.
  order.exempt_code = 0;
  // Clearing these two optionals is what keeps them off the wire. Left at their defaults they
  // would be sent as zeros, because an optional that holds 0 still counts as present.
  order.ref_futures_con_id.reset();
  order.display_size.reset();
  const proto::Order m = order_message_from_record(order);
  EXPECT_EQ(m.total_quantity, "0.5");
  EXPECT_EQ(m.filled_quantity, "0.0001");
  EXPECT_FALSE(m.transmit);
  ASSERT_TRUE(m.soft_dollar_tier);
  EXPECT_EQ(*m.soft_dollar_tier, (proto::SoftDollarTier{std::nullopt, std::nullopt, std::string("tier")}));
  EXPECT_EQ(m.algo_params, (StringMap{{"a", "3"}, {"b", "2"}}));
  ASSERT_EQ(m.conditions.size(), 2u);
  EXPECT_EQ(m.conditions[0].type, 1);
  EXPECT_EQ(m.conditions[0].trigger_method, 0);
  EXPECT_EQ(m.conditions[0].is_conjunction_connection, false);
  EXPECT_EQ(m.conditions[0].is_more, true);
  EXPECT_FALSE(m.conditions[0].price);
  EXPECT_EQ(m.conditions[1].type, 5);
  EXPECT_FALSE(m.conditions[1].is_more);
  EXPECT_EQ(m.conditions[1].symbol, "AAPL");
  EXPECT_FALSE(m.discretionary_amt);
  EXPECT_EQ(m.origin, 1);
  EXPECT_EQ(m.route_marketable_to_bbo, 1);
  EXPECT_FALSE(m.exempt_code);
  EXPECT_FALSE(m.ref_futures_con_id);
  EXPECT_FALSE(m.display_size);
  EXPECT_FALSE(m.order_id);
  // A quantity of zero is left out and not sent as the text 0.
  order.total_quantity = 0;
  EXPECT_FALSE(order_message_from_record(order).total_quantity);
}

// Every field set to something other than its default goes out and comes back unchanged, so no
// field is forgotten in either direction.
TEST(OrderEncoding, EveryFieldSurvivesTheWayOutAndBack) {
  // Strings and most numbers have values of their own, so two fields swapped in one direction show
  // up as a mismatch. A field added to TwsOrder needs a value other than its default here, because
  // one that is lost on the way would otherwise still compare equal. Both perm ids are above 32
  // bits, which reveals any narrowing.
  TwsOrder o;
  o.client_id = 3; o.perm_id = 1LL << 40; o.parent_id = 4; o.action = OrderAction::SLONG; o.total_quantity = 12.5;
  o.display_size = 5; o.order_type = "STP LMT"; o.lmt_price = 1.5; o.aux_price = 1.25; o.tif = TimeInForce::AUC;
  o.account = "a"; o.settling_firm = "b"; o.clearing_account = "c"; o.clearing_intent = "d"; o.all_or_none = true;
  o.block_order = true; o.hidden = true; o.outside_rth = true; o.sweep_to_fill = true; o.percent_offset = 0.1;
  o.trailing_percent = 0.2; o.trail_stop_price = 0.3; o.min_qty = 6; o.good_after_time = "e"; o.good_till_date = "f";
  o.oca_group = "g"; o.order_ref = "h"; o.rule80_a = Rule80A::N; o.oca_type = OcaType{3}; o.trigger_method = TriggerMethod{7};
  o.active_start_time = "i"; o.active_stop_time = "j"; o.fa_group = "k"; o.fa_method = "l"; o.fa_percentage = "m";
  o.volatility = 0.4; o.volatility_type = VolatilityType::Annual; o.continuous_update = true;
  o.reference_price_type = ReferencePriceType::Two; o.delta_neutral_order_type = "n"; o.delta_neutral_aux_price = 0.5;
  o.delta_neutral_con_id = 7; o.delta_neutral_open_close = "o"; o.delta_neutral_short_sale = true;
  o.delta_neutral_short_sale_slot = 2; o.delta_neutral_designated_location = "p"; o.scale_init_level_size = 8;
  o.scale_subs_level_size = 9; o.scale_price_increment = 0.6; o.scale_price_adjust_value = 0.7;
  o.scale_price_adjust_interval = 10; o.scale_profit_offset = 0.8; o.scale_auto_reset = true; o.scale_init_position = 11;
  o.scale_init_fill_qty = 12; o.scale_random_percent = true; o.scale_table = "q"; o.hedge_type = "r"; o.hedge_param = "s";
  o.algo_strategy = "t"; o.algo_params = {{"u", "v"}}; o.algo_id = "w"; o.smart_combo_routing_params = {{"x", "y"}};
  o.what_if = true; o.transmit = true; o.override_percentage_constraints = true; o.open_close = OrderOpenClose::Close;
  o.origin = OrderOrigin::Firm; o.short_sale_slot = ShortSaleSlot{2}; o.designated_location = "z"; o.exempt_code = 13;
  o.delta_neutral_settling_firm = "aa"; o.delta_neutral_clearing_account = "ab"; o.delta_neutral_clearing_intent = "ac";
  o.discretionary_amt = 0.9; o.opt_out_smart_routing = true; o.starting_price = 1.1; o.stock_ref_price = 1.2;
  o.delta = 1.3; o.stock_range_lower = 1.4; o.stock_range_upper = 1.6; o.not_held = true;
  o.order_misc_options = {{"ad", "ae"}}; o.solicited = true; o.randomize_size = true; o.randomize_price = true;
  o.reference_contract_id = 14; o.pegged_change_amount = 1.7; o.is_pegged_change_amount_decrease = true;
  o.reference_change_amount = 1.8; o.reference_exchange_id = "af"; o.adjusted_order_type = "ag"; o.trigger_price = 1.9;
  o.adjusted_stop_price = 2.1; o.adjusted_stop_limit_price = 2.2; o.adjusted_trailing_amount = 2.3;
  o.adjustable_trailing_unit = 15; o.lmt_price_offset = 2.4;
  // One condition of each of the six kinds, with differing flags and in a fixed order, so that the
  // type number, the members of each kind and the sequence all have to survive.
  o.conditions = {PriceCondition{1, "ah", 2.5, TriggerMethod{2}, false, false}, TimeCondition{"ai", true, false},
                  MarginCondition{16, true, true}, ExecutionCondition{"aj", "ak", "al", false},
                  VolumeCondition{17, "am", 18, true, false}, PercentChangeCondition{19, "an", 2.6, true, true}};
  o.conditions_cancel_order = true; o.conditions_ignore_rth = true; o.model_code = "ao"; o.ext_operator = "ap";
  o.soft_dollar_tier = {"aq", "ar", "as"}; o.cash_qty = 2.7; o.mifid2_decision_maker = "at";
  o.mifid2_decision_algo = "au"; o.mifid2_execution_trader = "av"; o.mifid2_execution_algo = "aw";
  o.dont_use_auto_price_for_hedge = true; o.is_oms_container = true; o.discretionary_up_to_limit_price = true;
  o.auto_cancel_date = "ax"; o.filled_quantity = 3.5; o.ref_futures_con_id = 20; o.auto_cancel_parent = true;
  o.shareholder = "ay"; o.imbalance_only = true; o.route_marketable_to_bbo = true; o.parent_perm_id = 1LL << 41;
  o.use_price_mgmt_algo = true; o.duration = 21; o.post_to_ats = 22; o.advanced_error_override = "az";
  o.manual_order_time = "ba"; o.min_trade_qty = 23; o.min_compete_size = 24; o.compete_against_best_offset = 2.8;
  o.mid_offset_at_whole = 2.9; o.mid_offset_at_half = 3.1; o.customer_account = "bb"; o.professional_customer = true;
  o.bond_accrued_interest = "bc"; o.include_overnight = true; o.manual_order_indicator = 25; o.submitter = "bd";
  o.deactivate = true; o.hedge_max_size = 26;

  const Bytes request = order_to_proto(31, default_contract(), o);
  // The first four bytes are the message id and not protobuf, so they are skipped before decoding.
  auto decoded = proto::decode_message<proto::PlaceOrderRequest>(ByteView(request).subspan(4));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->order_id, 31);
  ASSERT_TRUE(decoded->order);
  // Collects the names of fields that could not be read. A successful result alone would not prove
  // a full decode, so the list must also stay empty.
  std::vector<std::string> unreadable;
  auto back = order_from_proto(*decoded->order, &unreadable);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(unreadable.empty());
  TwsOrder expected = o;
  expected.order_id = 0;  // travels beside the order
  EXPECT_EQ(*back, expected);
  // Fields 139 to 143 are never written.
  decoded->order->for_each_field([&](std::uint32_t number, std::string_view name, const auto& value) {
    if (number >= 139 && number <= 143) {
      EXPECT_EQ(proto::member_len(number, value), 0u) << name;
    }
  });
}

TEST(ExecutionFilterEncoding, FieldsAndPackedDates) {
  // The writer is called without a request around it, so the bytes start directly with the
  // filter's own fields: 1 for the client id, 2 for the account and 8 for the number of days.
  TwsExecutionFilter filter;
  filter.client_id = 7;
  filter.account_code = "U1";
  filter.last_n_days = 1;
  Bytes body;
  proto::write_execution_filter_fields(execution_filter_message(filter), body);
  EXPECT_EQ(to_hex(body), "08 07 12 02 55 31 40 01");
  filter.account_code.clear();
  // Only 5 and -1 survive, as one byte and ten bytes, which gives the packed length 0x0B. The text
  // x and the double sign do not parse, and 2147483648 is one more than a 32-bit signed integer
  // can hold. An entry that does not parse is skipped without failing the request.
  filter.specific_dates = {"5", "x", "+-1", "-1", "2147483648"};
  body.clear();
  proto::write_execution_filter_fields(execution_filter_message(filter), body);
  EXPECT_EQ(to_hex(body), "08 07 40 01 4A 0B 05 FF FF FF FF FF FF FF FF FF 01");
  // Starting from a fresh filter clears the client id and the day count as well, so the output
  // shows just the five text fields, numbered 3 to 7.
  filter = TwsExecutionFilter{};
  filter.time = "t";
  filter.symbol = "s";
  filter.security_type = "STK";
  filter.exchange = "e";
  filter.side = ExecutionFilterSide::SELL;
  body.clear();
  proto::write_execution_filter_fields(execution_filter_message(filter), body);
  EXPECT_EQ(to_hex(body), "1A 01 74 22 01 73 2A 03 53 54 4B 32 01 65 3A 04 53 45 4C 4C");
  // An empty filter is still sent as a present message of length zero, after the request id 2.
  EXPECT_EQ(to_hex(execution_filter_to_proto(2, TwsExecutionFilter{})), "00 00 00 CF 08 02 12 00");
}

}  // namespace
}  // namespace kestrova::tws
