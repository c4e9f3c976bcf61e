/*
 * Checks that orders, contracts and requests are refused when the server is too old for a field
 * they use, and that replies decode to an item, an end of stream or an error. A table of order
 * cases feeds one test that probes both sides of each version limit, and further tests pin which
 * refusal wins when several apply. ScriptedClient plays the server: it records the frames written
 * and delivers the messages a test pushes, so a test waits for the request frame before it pushes
 * the reply. The order id tests also follow the id counter kept by the client.
 */
#include <gtest/gtest.h>

#include <future>

#include "tws/requests/order_requests.h"
#include "tws/requests/tests/client_fixture.h"

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;
using testing::Pb;
using testing::proto_message;
using testing::ScriptedClient;
using testing::text_message;

// text and required must match the refusal exactly, because the test compares whole errors. set
// gets a default order and must change just enough to need version required and nothing newer.
struct FeatureCase {
  const char* text;
  std::int32_t required;
  std::function<void(TwsOrder&)> set;
};

// Every row of the order checks, each with the field(s) that trigger it.
std::vector<FeatureCase> order_feature_cases() {
  // A scale_price_increment or exempt_code of 0 counts as used, so a check that merely asked for a
  // nonzero value would fail these rows. Where a text names several fields, the table sets just
  // one of them. The sequence of entries has no effect, since each case runs alone on its own
  // order.
  return {
      {"It does not support Scale orders.", 35, [](TwsOrder& o) { o.scale_init_level_size = 1; }},
      {"It does not support Scale orders.", 35, [](TwsOrder& o) { o.scale_price_increment = 0; }},
      {"It does not support what-if orders.", 36, [](TwsOrder& o) { o.what_if = true; }},
      {"It does not support Subsequent Level Size for Scale orders.", 40, [](TwsOrder& o) { o.scale_subs_level_size = 1; }},
      {"It does not support algo orders.", 41, [](TwsOrder& o) { o.algo_strategy = "Adaptive"; }},
      {"It does not support not_held parameter.", 44, [](TwsOrder& o) { o.not_held = true; }},
      {"It does not support exempt_code parameter.", 52, [](TwsOrder& o) { o.exempt_code = 0; }},
      {"It does not support hedge orders.", 54, [](TwsOrder& o) { o.hedge_type = "D"; }},
      {"It does not support opt_out_smart_routing parameter.", 56, [](TwsOrder& o) { o.opt_out_smart_routing = true; }},
      {"It does not support delta_neutral parameters: con_id, settling_firm, clearing_account, clearing_intent.", 58,
       [](TwsOrder& o) { o.delta_neutral_clearing_intent = "x"; }},
      {"It does not support delta_neutral parameters: open_close, short_sale, short_saleSlot, designated_location", 66,
       [](TwsOrder& o) { o.delta_neutral_short_sale_slot = 1; }},
      {"It does not support trailing percent parameter.", 62, [](TwsOrder& o) { o.trailing_percent = 1; }},
      {"It does not support algo_id parameter", 71, [](TwsOrder& o) { o.algo_id = "a"; }},
      {"It does not support scale_table, active_start_time nor active_stop_time parameters.", 69,
       [](TwsOrder& o) { o.active_stop_time = "t"; }},
      {"It does not support ext_operator parameter", 105, [](TwsOrder& o) { o.ext_operator = "e"; }},
      {"It does not support cash_qty parameter", 111, [](TwsOrder& o) { o.cash_qty = 1000; }},
      {"It does not support MIFID II execution parameters", 138, [](TwsOrder& o) { o.mifid2_execution_algo = "a"; }},
      {"It does not support don't use auto price for hedge parameter", 141,
       [](TwsOrder& o) { o.dont_use_auto_price_for_hedge = true; }},
      {"It does not support oms container parameter", 145, [](TwsOrder& o) { o.is_oms_container = true; }},
      {"It does not support D-Peg orders", 148, [](TwsOrder& o) { o.discretionary_up_to_limit_price = true; }},
      {"It does not support Use Price Management Algo requests", 151, [](TwsOrder& o) { o.use_price_mgmt_algo = true; }},
      {"It does not support duration attribute", 158, [](TwsOrder& o) { o.duration = 60; }},
      {"It does not support post_to_ats attribute", 160, [](TwsOrder& o) { o.post_to_ats = 1; }},
      {"It does not support auto_cancel_parent attribute", 162, [](TwsOrder& o) { o.auto_cancel_parent = true; }},
      {"It does not support advanced error override attribute", 166, [](TwsOrder& o) { o.advanced_error_override = "x"; }},
      {"It does not support manual order time attribute", 169, [](TwsOrder& o) { o.manual_order_time = "t"; }},
      {"It does not support PEG BEST / PEG MID order parameters: minTradeQty, minCompeteSize, "
       "competeAgainstBestOffset, midOffsetAtWhole and midOffsetAtHalf",
       170, [](TwsOrder& o) { o.mid_offset_at_half = 0.01; }},
      {"It does not support hedge_max_size parameter", 223, [](TwsOrder& o) { o.hedge_max_size = 5; }},
  };
}

// For the cash_qty case, version 110 must give exactly {111, 110, text} and version 111 must pass,
// which catches a limit that is off by one in either direction.
TEST(OrderFeatureChecks, EachRowAtOneBelowAndAtItsVersion) {
  for (const auto& c : order_feature_cases()) {
    SCOPED_TRACE(c.text);
    // A fresh order for each case keeps the field of an earlier case from tripping its own row
    // first.
    TwsOrder order = new_tws_order();
    c.set(order);
    auto below = check_order_features(c.required - 1, order);
    // Stops the test here if the check passed, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error(), TwsError(TwsError::ServerVersion{c.required, c.required - 1, c.text}));
    // Passing at exactly this version also shows that the field trips no other row with a higher
    // limit.
    EXPECT_TRUE(check_order_features(c.required, order));
  }
}

// The limit of 60 needs two fields together, a positive increment and a scale parameter, so it is
// tested apart from the table.
TEST(OrderFeatureChecks, ScaleParametersAndOrdering) {
  TwsOrder scale = new_tws_order();
  scale.scale_price_increment = 0.5;
  scale.scale_random_percent = true;
  // Version 59 is already past the 35 that plain scale orders need, so the only limit left to fail
  // is 60.
  EXPECT_EQ(check_order_features(59, scale).error().get_if<TwsError::ServerVersion>()->required, 60);
  EXPECT_TRUE(check_order_features(60, scale));
  scale.scale_price_increment = 0;  // the parameters need an increment above 0
  EXPECT_TRUE(check_order_features(59, scale));
  // The earliest failing row wins.
  TwsOrder both = new_tws_order();
  both.what_if = true;
  both.hedge_max_size = 1;
  // At version 30 both fields are too new, one needing 36 and the other 223. The result holds a
  // single error, the one for 36.
  EXPECT_EQ(check_order_features(30, both).error(),
            TwsError(TwsError::ServerVersion{36, 30, "It does not support what-if orders."}));
  // Row 13 (71) is checked before row 14 (69).
  TwsOrder algo_and_table = new_tws_order();
  algo_and_table.algo_id = "a";
  algo_and_table.scale_table = "t";
  // Version 68 is too old for both fields. The answer is 71 and not the lower 69, so the position
  // of a row decides, not its version number; sorting the rows by version would break this.
  EXPECT_EQ(check_order_features(68, algo_and_table).error().get_if<TwsError::ServerVersion>()->required, 71);
  // A default order must trip no row even on the oldest accepted server, otherwise plain orders
  // would be refused there.
  EXPECT_TRUE(check_order_features(kMinServerVersion, new_tws_order()));
}

// Same probing as for orders, but through the separate contract check, which looks at the contract
// and at its combo legs.
TEST(OrderFeatureChecks, ContractRowsAtOneBelowAndAtTheirVersion) {
  struct Case {
    const char* text;
    std::int32_t required;
    std::function<void(TwsContract&)> set;
  };
  // A leg that trips no row by itself: the designated_location case passes at 35 although the
  // exempt_code row needs 52. Each combo case then changes one field of it.
  const auto leg = [] { return TwsComboLeg{1, 1, LegAction::BUY, "", 0, 0, "", -1}; };
  // The combo setters hold leg by reference, so these cases must not be kept beyond this function.
  const std::vector<Case> cases = {
      {"It does not support SSHORT flag for combo legs", 35,
       [&](TwsContract& c) { c.combo_legs = {leg()}; c.combo_legs[0].designated_location = "X"; }},
      {"It does not support delta-neutral orders", 40, [](TwsContract& c) { c.delta_neutral_contract.emplace(); }},
      {"It does not support contract_id parameter", 46, [](TwsContract& c) { c.con_id = 1; }},
      {"It does not support sec_id_type and sec_id parameters", 45, [](TwsContract& c) { c.sec_id = "x"; }},
      {"It does not support exempt_code parameter", 52,
       [&](TwsContract& c) { c.combo_legs = {leg()}; c.combo_legs[0].exempt_code = 0; }},
      {"It does not support trading_class parameters in place_order", 68, [](TwsContract& c) { c.trading_class = "X"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TwsContract contract = default_contract();
    c.set(contract);
    EXPECT_EQ(check_order_contract_features(c.required - 1, contract).error(),
              TwsError(TwsError::ServerVersion{c.required, c.required - 1, c.text}));
    EXPECT_TRUE(check_order_contract_features(c.required, contract));
  }
}

// A version check has to come before the write, so a refused call leaves no frame behind. The
// client at version 110 is one short of the 111 that cash_qty needs.
TEST(OrderRequests, RefusedOrdersSendNothing) {
  ScriptedClient old(110);
  TwsOrder order = new_tws_order();
  order.cash_qty = 1000;
  auto placed = tws_place_order(*old.client, 5, default_contract(), order);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), TwsError(TwsError::ServerVersion{111, 110, "It does not support cash_qty parameter"}));
  auto cancel = tws_cancel_order(*old.client, 5, "20240102 09:30:00");
  // A cancel is refused only for the time it carries: the same cancel without one goes through on
  // this old server just below.
  EXPECT_EQ(cancel.error(),
            TwsError(TwsError::ServerVersion{169, 110, "It does not support manual order cancel time attribute"}));
  EXPECT_TRUE(tws_cancel_order(*old.client, 5, ""));
  ScriptedClient older(149);
  EXPECT_EQ(tws_completed_orders(*older.client, true).error().display(),
            "server version 150 required, got 149: It does not support completed orders requests.");
  EXPECT_EQ(old.written().size(), 1u);  // the cancel without a time
  EXPECT_TRUE(older.written().empty());
}

// Runs nine messages through four decoders and compares each outcome with a table. The end markers
// differ by decoder: 53 and 102 end the orders listing, 55 ends executions, and the place and
// cancel decoders treat all three as unexpected.
TEST(OrderItems, EachDecoderByMessageKind) {
  const ResponseMessage status = proto_message(3, Pb().varint(1, 5).string(2, "Submitted"));
  const ResponseMessage open = proto_message(5, Pb().varint(1, 5));
  const ResponseMessage execution = proto_message(11, Pb().message(3, Pb().varint(1, 5).string(2, "e1").string(6, "BOT")));
  const ResponseMessage commission = proto_message(59, Pb().string(1, "e1"));
  const ResponseMessage completed = proto_message(101, Pb().message(3, Pb().string(1, "Filled")));
  const ResponseMessage ends[] = {proto_message(53), proto_message(55, Pb().varint(1, 9000)), proto_message(102)};
  const ResponseMessage other = proto_message(1);
  enum Result { Item, Unexpected, End };
  struct Row {
    const char* name;
    std::function<std::optional<TwsError>(const ResponseMessage&)> decode;
    // Entry k belongs to messages[k], so both lists must keep the same order. A new message needs
    // an entry in every row: one left out would be zero-initialised, which reads as Item.
    Result results[9];  // status, open, execution, commission, completed, 53, 55, 102, other
  };
  // The decoders return different item types, so this reduces each result to its error or nothing,
  // letting one table hold them all. The error is returned by value and outlives the temporary
  // result.
  const auto error_of = [](const auto& r) -> std::optional<TwsError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Row rows[] = {
      {"place", [&](const ResponseMessage& m) { return error_of(decode_place_order_update(m)); },
       {Item, Item, Item, Item, Unexpected, Unexpected, Unexpected, Unexpected, Unexpected}},
      {"cancel", [&](const ResponseMessage& m) { return error_of(decode_cancel_order_update(m)); },
       {Item, Unexpected, Unexpected, Unexpected, Unexpected, Unexpected, Unexpected, Unexpected, Unexpected}},
      {"orders", [&](const ResponseMessage& m) { return error_of(decode_open_orders_item(m)); },
       {Item, Item, Unexpected, Unexpected, Item, End, Unexpected, End, Unexpected}},
      {"executions", [&](const ResponseMessage& m) { return error_of(decode_executions_item(m)); },
       {Unexpected, Unexpected, Item, Item, Unexpected, Unexpected, End, Unexpected, Unexpected}},
  };
  const ResponseMessage* messages[] = {&status, &open, &execution, &commission, &completed,
                                       &ends[0], &ends[1], &ends[2], &other};
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < std::size(messages); ++k) {
      SCOPED_TRACE(::testing::Message() << row.name << " message " << k);
      const auto error = row.decode(*messages[k]);
      // The ASSERT lines guard the dereference of error, which is empty when the decoder returned
      // an item.
      switch (row.results[k]) {
        case Item: EXPECT_FALSE(error) << error->display(); break;
        case Unexpected: ASSERT_TRUE(error); EXPECT_TRUE(error->is<TwsError::UnexpectedResponse>()); break;
        case End: ASSERT_TRUE(error); EXPECT_TRUE(error->is<TwsError::EndOfStream>()); break;
      }
    }
  }
  // The payload has no order id, and the decoded order must show that as -1 rather than as 0,
  // which would look like a real id.
  auto completed_item = decode_open_orders_item(completed);
  EXPECT_EQ(std::get<TwsOrderData>(completed_item->value).order_id, -1);
  // The message kind is right but it comes in text form, so it counts as unexpected and not as a
  // parse error.
  EXPECT_EQ(decode_place_order_update(text_message({"3", "5"})).error().is<TwsError::UnexpectedResponse>(), true);
  // Here kind and form are both right and only the status word is unknown, so the error is a parse
  // error that quotes the word.
  EXPECT_EQ(decode_place_order_update(proto_message(3, Pb().string(2, "Done"))).error().display(),
            "parse error: 0 - Done - unknown OrderStatusKind");
}

// The decoder keeps an id of 0 apart from no id at all, and the request turns a missing id into an
// error instead of handing out order 0.
TEST(NextOrderId, AMissingIdIsNeverOrderZero) {
  EXPECT_EQ(*next_valid_id_from_message(proto_message(9, Pb().varint(1, 0))), std::optional<std::int32_t>(0));
  EXPECT_EQ(*next_valid_id_from_message(proto_message(9)), std::nullopt);
  EXPECT_TRUE(next_valid_id_from_message(text_message({"9", "1", "5"})).error().is<TwsError::UnexpectedResponse>());

  ScriptedClient scripted;
  // The call blocks until a reply or its time budget, so it runs on another thread while this one
  // plays the server.
  auto missing = std::async(std::launch::async, [&] { return tws_next_order_id(*scripted.client, 5s); });
  // Without this wait the reply could be pushed before the request has gone out.
  scripted.wait_written(1);
  scripted.connection->push(proto_message(9));
  auto result = missing.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "parse error: 0 -  - missing NextValidId.order_id");
  // A failed reply must leave the counter as it was, or later orders would take ids from a bad
  // value.
  EXPECT_EQ(scripted.client->next_order_id().load(), 1);

  auto present = std::async(std::launch::async, [&] { return tws_next_order_id(*scripted.client, 5s); });
  // The count covers all frames of this client, so the second request is frame 2.
  scripted.wait_written(2);
  // A notice with request id -1 arrives first; the call must pass over it and still return the 42
  // that follows.
  scripted.connection->push(testing::error_message(-1, 2104, "farm OK"));
  scripted.connection->push(proto_message(9, Pb().varint(1, 42)));
  EXPECT_EQ(*present.get(), 42);
  EXPECT_EQ(scripted.client->next_order_id().load(), 42);

  // Nothing is pushed this time, so the 30 ms run out, and the text gives the budget in seconds as
  // 0.03.
  auto silent = tws_next_order_id(*scripted.client, 30ms);
  EXPECT_EQ(silent.error().display(), "timed out after 0.03 s waiting for the next valid order id");
}

}  // namespace
}  // namespace kestrova::tws
