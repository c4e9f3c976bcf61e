/*
 * Pins the exact bytes of outgoing requests, each made of a four-byte big-endian message id
 * followed by a protobuf body. Short requests are compared in tables, a large order is checked
 * against a body assembled field by field and then decoded again, and the last tests cover the map
 * and varint helpers the encoders rest on. A recurring concern is presence: an optional field that
 * is set is written even when it holds zero, false or an empty text, while an unset one leaves no
 * bytes.
 */
#include <gtest/gtest.h>

#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/tests/test_util.h"

namespace kestrova::tws {
namespace {
using testing::hex;
using testing::to_hex;

// One table row; the request is encoded while the table is being built, so the loop only compares.
struct Golden {
  const char* name;
  Bytes actual;
  // Written in the form to_hex produces, upper-case pairs separated by single spaces, since the
  // comparison is between strings.
  const char* expected;
};

TEST(RequestEncoding, GoldenBytes) {
  proto::Contract contract;
  // With only con_id set, the contract appears in the rows below as 12 02 08 01, or with another
  // leading key where its field number differs.
  contract.con_id = 1;
  // Neighbouring rows differ in small choices. An empty account text is written as 12 00 but
  // nullopt is left out; asking for all completed orders omits the flag, while cancelling account
  // updates writes an explicit 08 00. CancelOrder keeps its nested message even when empty, as 12
  // 00. Tick names are joined with commas, so "233" and "236" become seven bytes, and a list
  // holding one empty name writes nothing. For 9000, A8 46 is 40 plus 70 times 128.
  const std::vector<Golden> cases = {
      {"RequestIds", encode_request_ids(), "00 00 00 D0 08 00"},
      {"RequestMarketDataType 3", encode_single_number_request(OutgoingMessageId::RequestMarketDataType, 3),
       "00 00 01 03 08 03"},
      {"CancelMarketData 9000", encode_cancel_market_data(9000), "00 00 00 CA 08 A8 46"},
      {"RequestManagedAccounts", encode_request_without_body(OutgoingMessageId::RequestManagedAccounts),
       "00 00 00 D9"},
      {"RequestCurrentTime", encode_request_without_body(OutgoingMessageId::RequestCurrentTime), "00 00 00 F9"},
      {"RequestAllOpenOrders", encode_request_without_body(OutgoingMessageId::RequestAllOpenOrders), "00 00 00 D8"},
      {"StartApi 0", encode_start_api(0), "00 00 01 0F 08 00"},
      {"CancelOrder 5", encode_cancel_order(5, ""), "00 00 00 CC 08 05 12 00"},
      {"CancelOrder with time", encode_cancel_order(5, "20240102 09:30:00"),
       "00 00 00 CC 08 05 12 13 0A 11 32 30 32 34 30 31 30 32 20 30 39 3A 33 30 3A 30 30"},
      {"RequestCompletedOrders all", encode_completed_orders(false), "00 00 01 2B"},
      {"RequestCompletedOrders api only", encode_completed_orders(true), "00 00 01 2B 08 01"},
      {"RequestAccountData cancel", encode_account_updates_cancel(), "00 00 00 CE 08 00"},
      {"RequestAccountData subscribe", encode_request_account_data(true, "DU1"), "00 00 00 CE 08 01 12 03 44 55 31"},
      {"RequestAccountData no account", encode_request_account_data(true, ""), "00 00 00 CE 08 01"},
      {"RequestAccountData not subscribing", encode_request_account_data(false, ""), "00 00 00 CE"},
      {"RequestPositionsMulti empty account", encode_positions_multi(3, std::string(), std::nullopt),
       "00 00 01 12 08 03 12 00"},
      {"RequestPositionsMulti none", encode_positions_multi(3, std::nullopt, std::nullopt), "00 00 01 12 08 03"},
      {"RequestPositionsMulti both", encode_positions_multi(3, std::string("A"), std::string("M")),
       "00 00 01 12 08 03 12 01 41 1A 01 4D"},
      {"CancelPositionsMulti", encode_cancel_positions_multi_body(3), "00 00 01 13 08 03"},
      {"RequestAccountUpdatesMulti", encode_account_updates_multi(4, std::string("A"), std::nullopt),
       "00 00 01 14 08 04 12 01 41 20 01"},
      {"CancelAccountUpdatesMulti", encode_cancel_account_updates_multi_body(4), "00 00 01 15 08 04"},
      {"RequestContractData", encode_request_contract_data(7, contract), "00 00 00 D1 08 07 12 02 08 01"},
      {"RequestMarketData plain", encode_request_market_data(9, contract, {}, false, false),
       "00 00 00 C9 08 09 12 02 08 01"},
      {"RequestMarketData ticks and snapshots", encode_request_market_data(9, contract, {"233", "236"}, true, true),
       "00 00 00 C9 08 09 12 02 08 01 1A 07 32 33 33 2C 32 33 36 20 01 28 01"},
      {"RequestMarketData empty tick names", encode_request_market_data(9, contract, {""}, false, false),
       "00 00 00 C9 08 09 12 02 08 01"},
      {"RequestExecutions empty filter", encode_request_executions(2, proto::ExecutionFilter{}),
       "00 00 00 CF 08 02 12 00"},
      {"PlaceOrder empty", encode_place_order(1, proto::Contract{}, proto::Order{}),
       "00 00 00 CB 08 01 12 00 1A 00"},
  };
  // Non-fatal checks, so one run lists all the rows that differ.
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.actual), c.expected) << c.name;
}

TEST(RequestEncoding, ExecutionFilterFields) {
  proto::ExecutionFilter filter;
  // Zero is a real client id here and appears as 08 00, because the field is set.
  filter.client_id = 0;
  filter.acct_code = "DU1";
  filter.side = "BUY";
  filter.last_n_days = 2;
  // Written packed: one key, one length, then the bare varints. 20240102 takes four bytes and -1
  // takes ten, so the length is 0E, 14.
  filter.specific_dates = {20240102, -1};
  // The filter length 1E, 30, is the sum 2 + 5 + 5 + 2 + 16, the last part being the packed dates
  // with their key and length.
  EXPECT_EQ(to_hex(encode_request_executions(2, filter)),
            "00 00 00 CF 08 02 12 1E 08 00 12 03 44 55 31 3A 03 42 55 59 40 02 4A 0E E6 AD D3 09 "
            "FF FF FF FF FF FF FF FF FF 01");
}

// A PlaceOrder exercising every kind of field: negative and large varints, doubles, empty and
// non-empty texts, a delta-neutral part, two combo legs, two conditions, a soft-dollar tier and the
// three maps.
TEST(RequestEncoding, FullPlaceOrder) {
  proto::Contract c;
  c.con_id = 265598;
  c.symbol = "AAPL";
  c.sec_type = "BAG";
  // Set to zero rather than left out, so nine bytes are expected: the key and eight zero bytes.
  c.strike = 0.0;
  c.exchange = "SMART";
  c.currency = "USD";
  // Only the middle member is set, so the nested body holds nothing but field 2.
  c.delta_neutral_contract = proto::DeltaNeutralContract{std::nullopt, 0.5, std::nullopt};
  c.include_expired = false;
  c.combo_legs_descrip = "";
  proto::ComboLeg leg1;
  leg1.con_id = 1;
  leg1.ratio = 2;
  leg1.action = "BUY";
  leg1.per_leg_price = 1.5;
  proto::ComboLeg leg2;
  // Negative values are extended to 64 bits before encoding and take ten bytes. This leg also has
  // no ratio or price, so its body goes straight from field 1 to field 3.
  leg2.con_id = -1;
  leg2.action = "SELL";
  // Legs are repeated messages and keep this order on the wire, each with its own key and length.
  c.combo_legs = {leg1, leg2};
  c.last_trade_date = "20241220";

  proto::Order o;
  o.client_id = -1;
  o.order_id = 42;
  // Beyond 32 bits on purpose: five 80 bytes cover 35 zero bits and the final 20 sets bit 40.
  o.perm_id = 1LL << 40;
  o.action = "BUY";
  o.total_quantity = "100";
  o.order_type = "LMT";
  o.lmt_price = 1.5;
  o.tif = "DAY";
  o.outside_rth = true;
  o.order_ref = "";
  // Given as k then e, but expected as e then k: entries come out in key order, which keeps the
  // bytes the same however the map was filled. The empty value of e is left out of its entry.
  o.algo_params = {{"k", "v"}, {"e", ""}};
  o.transmit = false;
  o.smart_combo_routing_params = {{"NonGuaranteed", "1"}};
  // Both key and value are empty, so the entry body has length 0 yet the entry itself is still
  // written.
  o.order_misc_options = {{"", ""}};
  proto::OrderCondition cond1;
  cond1.type = 1;
  proto::OrderCondition cond2;
  // Mixes a false flag, a double and a text, and leaves the type unset, so a field carried over
  // from the first condition would show.
  cond2.is_more = false;
  cond2.price = 2.0;
  cond2.time = "t";
  o.conditions = {cond1, cond2};
  o.conditions_cancel_order = true;
  // The name is set, the value absent and the display name present but empty, so the body jumps
  // from field 1 to 1A 00.
  o.soft_dollar_tier = proto::SoftDollarTier{std::string("n"), std::nullopt, std::string()};
  o.hedge_max_size = 3;

  // Fields stand in ascending number. From 16 upwards a key needs two bytes: field 17 with a
  // length is 138, written 8A 01. The id 265598 is 126 + 26 times 128 + 16 times 16384, hence FE
  // 9A 10.
  const std::string contract_hex =
      "08 FE 9A 10 "                   // 1 con_id 265598
      "12 04 41 41 50 4C "             // 2 symbol
      "1A 03 42 41 47 "                // 3 sec_type
      "29 00 00 00 00 00 00 00 00 "    // 5 strike 0 (present)
      "42 05 53 4D 41 52 54 "          // 8 exchange
      "52 03 55 53 44 "                // 10 currency
      "8A 01 09 11 00 00 00 00 00 00 E0 3F "  // 17 delta-neutral {delta 0.5}
      "90 01 00 "                      // 18 include_expired false
      "9A 01 00 "                      // 19 combo_legs_descrip ""
      "A2 01 12 08 01 10 02 1A 03 42 55 59 49 00 00 00 00 00 00 F8 3F "  // 20 leg 1
      "A2 01 11 08 FF FF FF FF FF FF FF FF FF 01 1A 04 53 45 4C 4C "      // 20 leg 2
      "AA 01 08 32 30 32 34 31 32 32 30";  // 21 last_trade_date
  // Written out by hand rather than taken from the encoder, so it is an independent reference.
  // Field 144 shows the key arithmetic at its largest here: 1152 is 9 times 128, hence 80 09.
  const std::string order_hex =
      "08 FF FF FF FF FF FF FF FF FF 01 "  // 1 client_id -1
      "10 2A "                             // 2 order_id 42
      "18 80 80 80 80 80 20 "              // 3 perm_id 2^40
      "2A 03 42 55 59 "                    // 5 action
      "32 03 31 30 30 "                    // 6 total_quantity
      "42 03 4C 4D 54 "                    // 8 order_type
      "49 00 00 00 00 00 00 F8 3F "        // 9 lmt_price 1.5
      "5A 03 44 41 59 "                    // 11 tif
      "98 01 01 "                          // 19 outside_rth
      "E2 01 00 "                          // 28 order_ref ""
      "F2 03 03 0A 01 65 "                 // 62 algo_params {"e": ""}
      "F2 03 06 0A 01 6B 12 01 76 "        // 62 algo_params {"k": "v"}
      "82 04 12 0A 0D 4E 6F 6E 47 75 61 72 61 6E 74 65 65 64 12 01 31 "  // 64
      "90 04 00 "                          // 66 transmit false
      "A2 05 00 "                          // 84 order_misc_options {"": ""}
      "A2 06 02 08 01 "                    // 100 condition {type 1}
      "A2 06 0E 18 00 51 00 00 00 00 00 00 00 40 62 01 74 "  // 100 condition 2
      "A8 06 01 "                          // 101 conditions_cancel_order
      "CA 06 05 0A 01 6E 1A 00 "           // 105 soft-dollar tier
      "80 09 03";                          // 144 hedge_max_size
  const Bytes contract_bytes = hex(contract_hex);
  const Bytes order_bytes = hex(order_hex);
  Bytes expected = hex("00 00 00 CB 08 07");
  expected.push_back(0x12);
  put_varint(expected, contract_bytes.size());
  expected.insert(expected.end(), contract_bytes.begin(), contract_bytes.end());
  expected.push_back(0x1A);
  // The order body is 133 bytes, so its length needs two bytes, 85 01; the contract, at 106, fits
  // in one. The pair covers both sizes of length prefix.
  put_varint(expected, order_bytes.size());
  expected.insert(expected.end(), order_bytes.begin(), order_bytes.end());

  const Bytes actual = encode_place_order(7, c, o);
  EXPECT_EQ(to_hex(actual), to_hex(expected));
  // The two length functions count different things: this one includes the key and the length
  // prefix, giving 1 + 1 + 106 = 108, while the next counts the body alone, 133.
  EXPECT_EQ(proto::contract_encoded_len(c), 1 + varint_len(contract_bytes.size()) + contract_bytes.size());
  EXPECT_EQ(proto::encoded_body_len(o), order_bytes.size());

  // And the order decodes back to the same record.
  proto::OpenOrder open;
  // The decoder used here takes an OpenOrder, so contract and order are wrapped in one and encoded
  // without a message id.
  open.order_id = 7;
  open.contract = c;
  open.order = o;
  auto decoded = decode_open_order_message(proto::encode_message_body(open));
  ASSERT_TRUE(decoded) << decoded.error().display();
  // Comparing whole records also catches lost presence, such as an empty order_ref coming back as
  // absent.
  EXPECT_EQ(*decoded, open);
}

// Encodes messages with a single field set, so a mismatch points at one field instead of somewhere
// in a long order.
TEST(RequestEncoding, NestedMessageEdgeCases) {
  struct Case {
    const char* name;
    Bytes actual;
    const char* expected;
  };
  proto::Order transmit_only;
  transmit_only.transmit = false;
  proto::Order client_minus_one;
  client_minus_one.client_id = -1;
  proto::Order limit;
  limit.lmt_price = 1.5;
  proto::Order empty_ref;
  empty_ref.order_ref.emplace();  // present and empty
  proto::OrderCondition type_one;
  type_one.type = 1;
  proto::Order with_condition;
  with_condition.conditions = {type_one};
  proto::OrderCondition is_more_false;
  is_more_false.is_more = false;
  proto::SoftDollarTier display_only;
  // Set to an empty text, which makes it present; left untouched it would encode to nothing.
  display_only.display_name = "";
  proto::Contract con_minus_one;
  con_minus_one.con_id = -1;
  proto::Contract empty_symbol;
  empty_symbol.symbol = "";
  proto::Contract not_expired;
  not_expired.include_expired = false;
  // These are bare bodies without a message id. The empty order gives an empty string, the
  // baseline that shows the other rows hold only what was set.
  const std::vector<Case> cases = {
      {"order transmit false", proto::encode_message_body(transmit_only), "90 04 00"},
      {"order empty", proto::encode_message_body(proto::Order{}), ""},
      {"order client -1", proto::encode_message_body(client_minus_one), "08 FF FF FF FF FF FF FF FF FF 01"},
      {"order lmt 1.5", proto::encode_message_body(limit), "49 00 00 00 00 00 00 F8 3F"},
      {"order empty ref", proto::encode_message_body(empty_ref), "E2 01 00"},
      {"condition type 1", proto::encode_message_body(type_one), "08 01"},
      {"order with condition", proto::encode_message_body(with_condition), "A2 06 02 08 01"},
      {"condition is_more false", proto::encode_message_body(is_more_false), "18 00"},
      {"tier empty display name", proto::encode_message_body(display_only), "1A 00"},
      {"contract con_id -1", proto::encode_message_body(con_minus_one), "08 FF FF FF FF FF FF FF FF FF 01"},
      {"contract empty symbol", proto::encode_message_body(empty_symbol), "12 00"},
      {"contract include_expired false", proto::encode_message_body(not_expired), "90 01 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.actual), c.expected) << c.name;
}

TEST(RequestEncoding, StringMapsAndTagValues) {
  StringMap map;
  // The key "a" comes twice and the later value wins, matching how the decoder treats repeated map
  // keys.
  tag_values_to_string_map({{"a", "1"}, {"a", "2"}}, map);
  EXPECT_EQ(map, (StringMap{{"a", "2"}}));
  Bytes out;
  encode_string_map(62, StringMap{{"key", ""}}, out);
  // The entry is five bytes, 0A 03 and the three letters of the key; the empty value adds no field
  // 2.
  EXPECT_EQ(to_hex(out), "F2 03 05 0A 03 6B 65 79");
  // The computed length has to cover keys and prefixes as well, eight bytes here, or an enclosing
  // message would state a wrong size.
  EXPECT_EQ(string_map_encoded_len(62, StringMap{{"key", ""}}), out.size());
  Bytes none;
  encode_string_map(6, StringMap{}, none);
  // An empty map writes no key at all, so it cannot be told apart from an absent one.
  EXPECT_TRUE(none.empty());
}

TEST(RequestEncoding, VarintLengthFormula) {
  // The values sit where the size changes: 127 takes one byte and 128 two, 16383 two and 16384
  // three. 2^35 needs 36 bits and so six bytes, and the largest value takes ten. Zero still takes
  // one.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 35), ~0ull}) {
    Bytes out;
    put_varint(out, v);
    EXPECT_EQ(varint_len(v), out.size()) << v;
  }
  // The sign is extended to 64 bits, so -1 costs ten bytes; as an unsigned 32-bit value it would
  // take five.
  EXPECT_EQ(varint_len(int32_wire(-1)), 10u);
}

}  // namespace
}  // namespace kestrova::tws
