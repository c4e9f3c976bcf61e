/*
 * Checks both directions of the market data code. For decoding, Pb builds a body field by field,
 * proto_message or text_message wraps it with a message kind, and the decoded item is compared
 * whole with an expected one. For requests, the encoded bytes are compared as hex text. The last
 * test uses a scripted client at a chosen server version to show that a refused call writes
 * nothing.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tws/codec/requests.h"
#include "tws/requests/market_data.h"
#include "tws/requests/tests/client_fixture.h"
#include "tws/tests/test_util.h"

namespace kestrova::tws {
namespace {

using testing::Pb;
using testing::proto_message;
using testing::ScriptedClient;
using testing::text_message;

// The largest double stands for "no value". The option computation case below sends it as a field
// and expects an empty optional back.
constexpr double kUnset = std::numeric_limits<double>::max();
using Item = MarketDataItem;

TEST(TickTypes, NamesAndPairs) {
  struct Case {
    std::int32_t id;
    const char* name;
  };
  // The last three ids have no name: 47 is a gap between the named 46 and 48, -1 is negative, and
  // 111 follows the named 110.
  const Case cases[] = {{0, "Bid Size"},       {1, "Bid"},          {9, "Close"},         {46, "Shortable"},
                        {48, "RT Volume"},     {57, "Last RTH Trade"}, {66, "Delayed Bid"}, {75, "Delayed Close"},
                        {110, "Odd Lot Ask Exchange"}, {47, "Unknown"}, {-1, "Unknown"}, {111, "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(market_tick_type_name(tick_type_from_id(c.id)), c.name) << c.id;
  // An id without a name collapses to kUnknown, so the number that was received is not kept.
  EXPECT_EQ(tick_type_from_id(47).id, MarketTickType::kUnknown);
  // The size id cannot be computed from the price id by one offset: 1 goes down to 0, 2 goes up to
  // 3, and 66 goes up by three to 69.
  const std::pair<int, int> pairs[] = {{1, 0}, {2, 3}, {4, 5}, {66, 69}, {67, 70}, {68, 71}};
  for (const auto& [price, size] : pairs) EXPECT_EQ(size_tick_type(tick_type_from_id(price))->id, size);
  // Close prices, live (9) or delayed (75), have no size partner, which is why the close case in
  // the next test drops its size.
  EXPECT_FALSE(size_tick_type(tick_type_from_id(9)));
  EXPECT_FALSE(size_tick_type(tick_type_from_id(75)));
}

TEST(MarketDataItems, EveryMessageKind) {
  struct Case {
    const char* name;
    ResponseMessage message;
    Item expected;
  };
  const MarketTickType bid = tick_type_from_id(1);
  const MarketTickType bid_size = tick_type_from_id(0);
  // A price becomes PriceSize only when its tick type has a size partner and the size text reads
  // as a set number; otherwise it is a plain Price and the size is dropped. In the first case the
  // mask 5 is binary 101, giving the attributes true, false, true. A size message differs: text
  // that is not a number yields size 0. A market data type of 7 likewise falls back to 0.
  const std::vector<Case> cases = {
      {"price with its size", proto_message(1, Pb().varint(1, 9).varint(2, 1).f64(3, 101.5).string(4, "300").varint(5, 5)),
       Item{Item::PriceSize{bid, bid_size, 101.5, 300, {true, false, true}}}},
      {"price without a size", proto_message(1, Pb().varint(2, 1).f64(3, 101.5)), Item{Item::Price{bid, 101.5, {}}}},
      {"close has no size tick", proto_message(1, Pb().varint(2, 9).f64(3, 99).string(4, "10")),
       Item{Item::Price{tick_type_from_id(9), 99, {}}}},
      {"unset size", proto_message(1, Pb().varint(2, 1).f64(3, 1).string(4, "1.7976931348623157e308")),
       Item{Item::Price{bid, 1, {}}}},
      {"unreadable size", proto_message(1, Pb().varint(2, 66).f64(3, 1).string(4, "n/a")),
       Item{Item::Price{tick_type_from_id(66), 1, {}}}},
      {"absent tick type counts as 0", proto_message(1, Pb().f64(3, 2)), Item{Item::Price{bid_size, 2, {}}}},
      {"size", proto_message(2, Pb().varint(2, 8).string(3, "1200")), Item{Item::Size{tick_type_from_id(8), 1200}}},
      {"size that is not a number", proto_message(2, Pb().varint(2, 8).string(3, "x")),
       Item{Item::Size{tick_type_from_id(8), 0}}},
      {"text", proto_message(46, Pb().varint(2, 45).string(3, "1704205800")),
       Item{Item::Text{tick_type_from_id(45), "1704205800"}}},
      {"generic", proto_message(45, Pb().varint(2, 49).f64(3, 0)), Item{Item::Generic{tick_type_from_id(49), 0}}},
      {"option computation",
       proto_message(21, Pb().varint(2, 13).varint(3, 1).f64(4, 0.25).f64(5, kUnset).f64(11, 150)),
       Item{OptionComputation{0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, 150, 1, tick_type_from_id(13)}}},
      {"snapshot end as protobuf", proto_message(57, Pb().varint(1, 9)), Item{Item::SnapshotEnd{}}},
      {"snapshot end as text", text_message({"57", "1", "9"}), Item{Item::SnapshotEnd{}}},
      {"request parameters", proto_message(81, Pb().varint(1, 9).string(2, "0.01").string(3, "9c0001").varint(4, 3).string(5, "2")),
       Item{Item::RequestParameters{"9c0001", 0.01, 3}}},
      {"market data type", proto_message(58, Pb().varint(1, 9).varint(2, 3)), Item{Item::MarketDataType{3}}},
      {"market data type out of range", proto_message(58, Pb().varint(2, 7)), Item{Item::MarketDataType{0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = decode_market_data_item(c.message);
    // A failed decode ends the whole test here, because reading the item below needs a value;
    // later cases then do not run.
    ASSERT_TRUE(item) << item.error().display();
    EXPECT_EQ(*item, c.expected);
  }
}

TEST(MarketDataItems, OtherKindsTextFormsAndBrokenBodies) {
  // Kinds 1 and 58 decode as protobuf above but are refused as text, unlike kind 57, which is
  // accepted in both forms.
  for (const auto& message : {text_message({"1", "6", "9", "1", "1.5"}), proto_message(3), proto_message(4),
                              text_message({"58", "1", "9", "1"})}) {
    auto item = decode_market_data_item(message);
    ASSERT_FALSE(item);
    EXPECT_TRUE(item.error().is<TwsError::UnexpectedResponse>()) << item.error().debug();
  }
  // Field 3 is the price, a double. Sending a string there gives it the wrong wire type, so the
  // body fails to parse and the error kind differs from that of an unexpected message.
  auto broken = decode_market_data_item(proto_message(1, Pb().string(3, "x")));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<TwsError::ProtobufDecode>());
  EXPECT_TRUE(option_computation_from_proto(text_message({"21"})).error().is<TwsError::UnexpectedResponse>());
}

TEST(MarketDataRequests, TickNamesAndFlags) {
  const TwsContract contract = default_contract();
  // The contract as field 2: 11 hex is a length of 17 bytes, made of STK (5 bytes with tag and
  // length), SMART (7) and USD (5). Changing the default contract changes this text and its length
  // byte.
  const std::string stock = "12 11 1A 03 53 54 4B 42 05 53 4D 41 52 54 52 03 55 53 44";
  // Tick names are joined with a comma, so "100,101" is 7 bytes under tag 1A. Flags that are false
  // add no bytes; in the next call the empty list also vanishes and the second flag appears as 28
  // 01.
  EXPECT_EQ(testing::to_hex(encode_request_market_data(9, contract, {"100", "101"}, false, false)),
            "00 00 00 C9 08 09 " + stock + " 1A 07 31 30 30 2C 31 30 31");
  EXPECT_EQ(testing::to_hex(encode_request_market_data(9, contract, {}, false, true)),
            "00 00 00 C9 08 09 " + stock + " 28 01");
  EXPECT_EQ(*cancel_market_data(9000), encode_cancel_market_data(9000));
  EXPECT_TRUE(cancel_market_data(std::nullopt).error().is<TwsError::InvalidArgument>());
}

TEST(MarketDataRequests, DataTypeNeedsVersion55) {
  // One below the required version, to test the boundary.
  ScriptedClient old(54);
  auto refused = tws_market_data_type(*old.client, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "server version 55 required, got 54: It does not support market data type requests.");
  // The version check comes before any write, so a refused request leaves the connection
  // untouched.
  EXPECT_TRUE(old.written().empty());
  auto no_client = tws_request_market_data(MarketDataParams{});
  EXPECT_TRUE(no_client.error().is<TwsError::InvalidArgument>());
}

}  // namespace
}  // namespace kestrova::tws
