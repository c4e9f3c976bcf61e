/*
 * Checks the message layer of the quote connection at the level of single bytes. Requests are
 * encoded and compared with exact hex, while reply and push bodies are assembled field by field,
 * decoded, and compared with whole structs or single members. Refused bodies are compared by the
 * complete error text, so rewording an error or its path breaks these tests. The debug texts are
 * pinned in the same way, including how unknown enum values and control characters print. The
 * tests share no state, and each builds its own input, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "openapi/proto_wire.h"
#include "openapi/quote_proto.h"
#include "openapi/tests/test_util.h"

namespace kestrova::openapi::quote_proto {
namespace {

using testing::bytes;
using testing::bytes_of;
using testing::concat;
using testing::hex;
namespace pb = testing::pb;

// A successful decode yields the marker "<decoded>", so a body that should have been refused shows
// up as a plain text mismatch. It also keeps error() from being called on a result that holds a
// value.
template <class T>
std::string failure_text(const Decoded<T>& d) {
  return d ? std::string("<decoded>") : d.error().text();
}

TEST(QuoteCommands, CodesAndNames) {
  const std::vector<std::pair<int, const char*>> table = {
      {0, "UnknownCommand"}, {1, "HeartBeat"}, {2, "Auth"}, {3, "Reconnect"}, {4, "QueryUserQuoteProfile"},
      {5, "Subscription"}, {6, "Subscribe"}, {7, "Unsubscribe"}, {8, "QueryMarketTradePeriod"},
      {9, "QueryMarketTradeDay"}, {10, "QuerySecurityStaticInfo"}, {11, "QuerySecurityQuote"},
      {12, "QueryOptionQuote"}, {13, "QueryWarrantQuote"}, {14, "QueryDepth"}, {15, "QueryBrokers"},
      {16, "QueryParticipantBrokerIds"}, {17, "QueryTrade"}, {18, "QueryIntraday"}, {19, "QueryCandlestick"},
      {20, "QueryOptionChainDate"}, {21, "QueryOptionChainDateStrikeInfo"}, {22, "QueryWarrantIssuerInfo"},
      {23, "QueryWarrantFilterList"}, {24, "QueryCapitalFlowIntraday"}, {25, "QueryCapitalFlowDistribution"},
      {26, "QuerySecurityCalcIndex"}, {27, "QueryHistoryCandlestick"}, {101, "PushQuoteData"},
      {102, "PushDepthData"}, {103, "PushBrokersData"}, {104, "PushTradeData"}};
  int defined = 0;
  // The range runs past both ends of the table and through its gap between 27 and 101, so a name
  // given to an undefined code such as 28 or 105 is caught too.
  for (int code = -1; code <= 300; ++code) {
    const auto name = enum_name(static_cast<Command>(code));
    const auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == code; });
    if (it == table.end()) {
      EXPECT_FALSE(name) << code;
    } else {
      ++defined;
      ASSERT_TRUE(name) << code;
      EXPECT_EQ(*name, it->second);
    }
  }
  // Catches mistakes in the table itself: a code listed twice, or one outside the scanned range,
  // leaves the count of matched codes below the table's size.
  EXPECT_EQ(defined, static_cast<int>(table.size()));
}

TEST(QuoteRequestEncoding, Goldens) {
  // A key byte is the field number times 8 plus the wire type: 0a is field 1, length-delimited.
  // Then come the length 02 and the letters 65 6e.
  EXPECT_EQ(hex(encode_user_quote_profile_request({"en"})), "0a 02 65 6e");
  // An empty singular string equals its default and is left off the wire, so the whole request
  // becomes zero bytes.
  EXPECT_TRUE(encode_user_quote_profile_request({""}).empty());

  // The sub types travel as one packed run: 12 is field 2, length-delimited, 02 the run's length,
  // then Quote as 01 and Trade as 04. The flag follows as field 3, 18 01.
  EXPECT_EQ(hex(encode_subscribe_request(SubscribeRequest{{"AAPL.US"}, {SubType::Quote, SubType::Trade}, true})),
            "0a 07 41 41 50 4c 2e 55 53 12 02 01 04 18 01");
  // An empty list and a false flag write nothing, not even a key.
  EXPECT_EQ(hex(encode_subscribe_request(SubscribeRequest{{"AAPL.US"}, {}, false})),
            "0a 07 41 41 50 4c 2e 55 53");
  // Inside a repeated field an empty string must still be written, as 0a 00. Dropping it would
  // change the number of symbols.
  EXPECT_EQ(hex(encode_subscribe_request(SubscribeRequest{{"700.HK", ""}, {SubType::Depth}, false})),
            "0a 06 37 30 30 2e 48 4b 0a 00 12 01 02");
  EXPECT_EQ(hex(encode_subscribe_request(UnsubscribeRequest{{"A.US"}, {SubType::Brokers}, true})),
            "0a 04 41 2e 55 53 12 01 03 18 01");
  EXPECT_EQ(hex(encode_subscribe_request(UnsubscribeRequest{{}, {}, true})), "18 01");

  EXPECT_EQ(hex(encode_multi_security_request({{"AAPL.US", "700.HK"}})),
            "0a 07 41 41 50 4c 2e 55 53 0a 06 37 30 30 2e 48 4b");
  EXPECT_EQ(hex(encode_multi_security_request({{""}})), "0a 00");

  EXPECT_EQ(hex(encode_market_trade_day_request({"US", "20240105", "20240205"})),
            "0a 02 55 53 12 08 32 30 32 34 30 31 30 35 1a 08 32 30 32 34 30 32 30 35");
  EXPECT_EQ(hex(encode_market_trade_day_request({"HK", "", ""})), "0a 02 48 4b");

  // 1000 is 0x3e8. Its low seven bits, 0x68, go first with the continuation bit set, giving e8,
  // and the remaining 7 follows as 07. The bytes occur twice because the period value Day and the
  // count are both 1000. NoAdjust and session 0 are defaults and are omitted.
  EXPECT_EQ(hex(encode_security_candlestick_request({"A.US", Period::Day, 1000, AdjustType::NoAdjust, 0})),
            "0a 04 41 2e 55 53 10 e8 07 18 e8 07");
  // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten bytes: nine
  // ff and a final 01. Writing it as a 32-bit value would give only five bytes.
  EXPECT_EQ(hex(encode_security_candlestick_request({"", Period::OneMinute, -1, AdjustType::ForwardAdjust, 100})),
            "10 01 18 ff ff ff ff ff ff ff ff ff 01 20 01 28 64");
}

TEST(QuoteRequestEncoding, AuthAndReconnect) {
  EXPECT_EQ(hex(encode_auth_request(AuthRequest{"tok", {}})), "0a 03 74 6f 6b");
  // Entries in key order; an empty value leaves only the key in its entry.
  EXPECT_EQ(hex(encode_auth_request(AuthRequest{"t", {{"need_over_night_quote", ""}, {"accept-language", "en"}}})),
            hex(concat({pb::str(1, "t"), pb::ld(2, concat({pb::str(1, "accept-language"), pb::str(2, "en")})),
                        pb::ld(2, pb::str(1, "need_over_night_quote"))})));
  EXPECT_EQ(hex(encode_auth_request(ReconnectRequest{"sid", {{"accept-language", "zh-CN"}}})),
            hex(concat({pb::str(1, "sid"), pb::ld(2, concat({pb::str(1, "accept-language"), pb::str(2, "zh-CN")}))})));
  // With no token and no metadata there is nothing to write, so an empty body is a valid encoding
  // and not a failure.
  EXPECT_TRUE(encode_auth_request(AuthRequest{}).empty());
}

TEST(QuoteReplyDecoding, SessionReplies) {
  // A body of zero bytes is a valid message in which each field has its default.
  auto empty = decode_auth_response({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AuthResponse{});

  // One body serves both decoders, since the auth and reconnect replies use the same field number
  // for expires.
  const Bytes body = concat({pb::str(1, "s-1"), pb::vi(2, 1700000000000), pb::vi(3, 10), pb::vi(4, 2)});
  auto auth = decode_auth_response(body);
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, (AuthResponse{"s-1", 1700000000000, 10, 2}));
  auto reconnect = decode_reconnect_response(body);
  ASSERT_TRUE(reconnect);
  EXPECT_EQ(reconnect->expires, 1700000000000);

  auto error = decode_ws_error(concat({pb::vi(1, 301606), pb::str(2, "too many \"requests\"")}));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (Error{301606, "too many \"requests\""}));
  // Quotes inside a string are escaped in the debug text, unlike in the decoded message above,
  // which keeps them as received.
  EXPECT_EQ(debug_text(*error), R"(Error { code: 301606, msg: "too many \"requests\"" })");
}

TEST(QuoteReplyDecoding, WrongWireTypeNamesTheField) {
  // Field 2 is expires, a varint, but arrives length-delimited. The error records the message and
  // field as a pair, from which text() builds its "AuthResponse.expires" prefix.
  auto d = decode_auth_response(pb::ld(2, bytes({1})));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().path, (std::vector<std::pair<std::string, std::string>>{{"AuthResponse", "expires"}}));
  EXPECT_EQ(d.error().text(),
            "failed to decode Protobuf message: AuthResponse.expires: invalid wire type: LengthDelimited (expected "
            "Varint)");
}

// Builds the body of a PackageDetail without a description. The name is derived from the key, and
// start differs from call to call, so a test can tell which package ended up in a map.
Bytes package(std::string_view key, std::int64_t start) {
  return concat({pb::str(1, key), pb::str(2, "name " + std::string(key)), pb::vi(5, static_cast<std::uint64_t>(start)),
                 pb::vi(6, 2000000000)});
}

TEST(QuoteReplyDecoding, UserQuoteProfile) {
  // A map travels as repeated entry messages with the key in field 1 and the value in field 2.
  // Nothing on the wire prevents a key from occurring twice, so the decoder has to settle it.
  const Bytes detail1 = concat({
      pb::ld(1, concat({pb::str(1, "k1"), pb::ld(2, package("k1", 1))})),
      pb::ld(1, concat({pb::str(1, "k2"), pb::ld(2, package("k2", 2))})),
      pb::ld(1, concat({pb::str(1, "k1"), pb::ld(2, package("k1-later", 3))})),  // same key: later wins
  });
  const Bytes detail2 = pb::ld(2, concat({pb::str(1, "US"),
                                          pb::ld(2, concat({pb::ld(1, package("p", 4)), pb::str(4, "late data")}))}));
  // Field 3 of PackageDetail is not in its table and is skipped.
  const Bytes with_field3 = concat({package("k3", 5), pb::str(3, "ignored")});
  const Bytes detail3 = pb::ld(1, concat({pb::str(1, "k3"), pb::ld(2, with_field3)}));
  // Field 6 is sent twice. A singular message field that repeats is merged, not replaced: the
  // first part brings k1 and k2, the second brings k3 and the US market.
  const Bytes body = concat({pb::vi(1, 42), pb::str(2, "lv1"), pb::vi(3, 500), pb::vi(4, 100),
                             pb::ld(5, concat({pb::vi(1, 11), pb::vi(2, 10), pb::vi(3, 20)})),
                             pb::ld(5, concat({pb::vi(1, 50), pb::vi(2, 1), pb::vi(3, 2)})),
                             pb::ld(6, detail1), pb::ld(6, concat({detail2, detail3}))});
  auto d = decode_user_quote_profile_response(body);
  ASSERT_TRUE(d) << failure_text(d);
  EXPECT_EQ(d->member_id, 42);
  EXPECT_EQ(d->quote_level, "lv1");
  EXPECT_EQ(d->subscribe_limit, 500);
  EXPECT_EQ(d->history_candlestick_limit, 100);
  ASSERT_EQ(d->rate_limit.size(), 2u);
  EXPECT_EQ(d->rate_limit[0], (RateLimit{Command::QuerySecurityQuote, 10, 20}));
  // 50 is not a defined command. The number is kept in the enum instead of being refused, and the
  // debug text prints it bare.
  EXPECT_EQ(static_cast<int>(d->rate_limit[1].command), 50);
  EXPECT_EQ(debug_text(d->rate_limit[1]), "RateLimit { command: 50, limit: 1, burst: 2 }");
  EXPECT_EQ(debug_text(d->rate_limit[0]), "RateLimit { command: QuerySecurityQuote, limit: 10, burst: 20 }");
  ASSERT_TRUE(d->quote_level_detail);
  const auto& detail = *d->quote_level_detail;
  ASSERT_EQ(detail.by_package_key.size(), 3u);  // both occurrences merged
  // The map is indexed by the entry's key, not by the package's own key field, so the later entry
  // sits under "k1" although its package calls itself "k1-later".
  EXPECT_EQ(detail.by_package_key.at("k1").key, "k1-later");
  EXPECT_EQ(detail.by_package_key.at("k1").start, 3);
  EXPECT_EQ(detail.by_package_key.at("k3").name, "name k3");
  ASSERT_EQ(detail.by_market_code.size(), 1u);
  EXPECT_EQ(detail.by_market_code.at("US").warning_msg, "late data");
  EXPECT_EQ(detail.by_market_code.at("US").packages.at(0).key, "p");
}

TEST(QuoteReplyDecoding, MapEntryDefaultsAndDebugText) {
  // An entry without a value, and one without a key.
  const Bytes body = pb::ld(6, concat({pb::ld(1, pb::str(1, "only-key")), pb::ld(1, pb::ld(2, package("v", 1)))}));
  auto d = decode_user_quote_profile_response(body);
  ASSERT_TRUE(d) << failure_text(d);
  // A missing half of an entry takes its default: no value gives an empty package, and no key
  // files the package under the empty string.
  EXPECT_EQ(d->quote_level_detail->by_package_key.at("only-key"), PackageDetail{});
  EXPECT_EQ(d->quote_level_detail->by_package_key.at("").key, "v");

  UserQuoteProfileResponse profile;
  profile.member_id = 7;
  profile.quote_level = "a\tb";
  EXPECT_EQ(debug_text(profile),
            "UserQuoteProfileResponse { member_id: 7, quote_level: \"a\\tb\", subscribe_limit: 0, "
            "history_candlestick_limit: 0, rate_limit: [], quote_level_detail: None }");
  // An optional message that is present but empty prints as Some, whereas the unset one above
  // prints as None.
  profile.quote_level_detail.emplace();
  profile.quote_level_detail->by_package_key["k"] = PackageDetail{"k", "n", "", 1, 2};
  EXPECT_EQ(debug_text(*profile.quote_level_detail),
            "UserQuoteLevelDetail { by_package_key: {\"k\": PackageDetail { key: \"k\", name: \"n\", description: \"\", "
            "start: 1, end: 2 }}, by_market_code: {} }");
  EXPECT_NE(debug_text(profile).find("quote_level_detail: Some(UserQuoteLevelDetail { "), std::string::npos);
}

TEST(QuoteReplyDecoding, InvalidUtf8InMapKeyHasTwoPathPairs) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The path lists the
  // innermost pair first and gains the enclosing field as the error passes outwards.
  const Bytes body = pb::ld(6, pb::ld(1, pb::ld(1, bytes({0xC3, 0x28}))));
  auto d = decode_user_quote_profile_response(body);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "failed to decode Protobuf message: UserQuoteLevelDetail.by_package_key: "
            "UserQuoteProfileResponse.quote_level_detail: invalid string value: data is not UTF-8 encoded");
}

// One refused body and the complete text expected for it. The name only labels a mismatch in the
// test's output.
struct FailureCase {
  const char* name;
  Bytes body;
  std::string text;
};

TEST(QuoteReplyDecoding, FailureTexts) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // 0x10 is the key of field 2 as a varint. Ten continuation bytes and a closing 0x01 make eleven,
  // one more than a 64-bit value can need.
  Bytes eleven_byte_varint = bytes({0x10});
  for (int i = 0; i < 10; ++i) eleven_byte_varint.push_back(0x80);
  eleven_byte_varint.push_back(0x01);
  // Nine bytes of seven bits carry 63 bits, which leaves a single bit for the tenth. 0x02 there
  // would need a 65th bit, so the value is refused and not truncated.
  Bytes tenth_byte_two = bytes({0x10});
  for (int i = 0; i < 9; ++i) tenth_byte_two.push_back(0xFF);
  tenth_byte_two.push_back(0x02);
  // The 101 groups are opened and closed correctly, so only their depth can be the reason for
  // refusal. The test of skipped fields below accepts 100, which pins the limit from both sides.
  Bytes deep_groups;
  for (int i = 0; i < 101; ++i) deep_groups = concat({deep_groups, pb::key(9, 3)});
  for (int i = 0; i < 101; ++i) deep_groups = concat({deep_groups, pb::key(9, 4)});

  // Errors inside a known field carry its path, while errors in a key or in an unknown field carry
  // none. For example, 0x0A is session_id with a length of 5 but one byte left, so the field is
  // named. 0x2A is field 5, unknown here, and the same shortage gives just "buffer underflow". An
  // unclosed group reports an invalid varint because the body ends where the next key is due.
  const std::vector<FailureCase> cases = {
      {"varint longer than ten bytes", eleven_byte_varint, prefix + "AuthResponse.expires: invalid varint"},
      {"tenth byte above 1", tenth_byte_two, prefix + "AuthResponse.expires: invalid varint"},
      {"body ends inside a key", bytes({0x80}), prefix + "invalid varint"},
      {"body ends inside a value", bytes({0x10, 0x80}), prefix + "AuthResponse.expires: invalid varint"},
      {"key above 32 bits", pb::varint(0x100000000ull), prefix + "invalid key value: 4294967296"},
      {"wire type 6", bytes({0x0E}), prefix + "invalid wire type value: 6"},
      {"wire type 7", bytes({0x0F}), prefix + "invalid wire type value: 7"},
      {"tag 0", bytes({0x00, 0x01}), prefix + "invalid tag value: 0"},
      {"string longer than the body", bytes({0x0A, 0x05, 0x41}), prefix + "AuthResponse.session_id: buffer underflow"},
      {"unknown length beyond the body", bytes({0x2A, 0x05, 0x41}), prefix + "buffer underflow"},
      {"unknown fixed64 beyond the body", bytes({0x29, 1, 2, 3}), prefix + "buffer underflow"},
      {"unknown fixed32 beyond the body", bytes({0x2D, 1, 2, 3}), prefix + "buffer underflow"},
      {"end group with no group", bytes({0x2C}), prefix + "unexpected end group tag"},
      {"end group of another tag", concat({pb::key(5, 3), pb::key(6, 4)}), prefix + "unexpected end group tag"},
      {"group never closed", pb::key(5, 3), prefix + "invalid varint"},
      {"known field with end-group wire type", bytes({0x14}),
       prefix + "AuthResponse.expires: invalid wire type: EndGroup (expected Varint)"},
      {"known field with fixed32 wire type", bytes({0x1D, 0, 0, 0, 0}),
       prefix + "AuthResponse.limit: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"string field sent as varint", bytes({0x08, 0x01}),
       prefix + "AuthResponse.session_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"invalid UTF-8", pb::ld(1, bytes({0xFF})),
       prefix + "AuthResponse.session_id: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in UTF-8", pb::ld(1, bytes({0xED, 0xA0, 0x80})),
       prefix + "AuthResponse.session_id: invalid string value: data is not UTF-8 encoded"},
      {"groups nested 101 deep", deep_groups, prefix + "recursion limit reached"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(decode_auth_response(c.body)), c.text) << c.name;
}

TEST(QuoteReplyDecoding, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // The innermost field is number 1 as a varint. Were it taken for the message's own session_id,
  // decoding would fail on the wire type, so success shows that field numbers inside a skipped
  // group are ignored.
  Bytes groups_100;
  for (int i = 0; i < 100; ++i) groups_100 = concat({groups_100, pb::key(9, 3)});
  groups_100 = concat({groups_100, pb::vi(1, 5)});
  for (int i = 0; i < 100; ++i) groups_100 = concat({groups_100, pb::key(9, 4)});
  // A9 01 is 169, or 21 times 8 plus 1: field 21 as fixed64. B5 01 is 181, field 22 as fixed32.
  // The known string comes last, so it is found only if each skip ends exactly on the next key.
  const Bytes body = concat({pb::vi(20, 1), bytes({0xA9, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}), pb::str(21, "x"),
                             bytes({0xB5, 0x01, 1, 2, 3, 4}),
                             concat({pb::key(23, 3), pb::vi(1, 1), pb::str(2, "inner"), pb::key(23, 4)}), groups_100,
                             pb::str(1, "kept")});
  auto d = decode_auth_response(body);
  ASSERT_TRUE(d) << failure_text(d);
  EXPECT_EQ(d->session_id, "kept");
}

TEST(QuoteReplyDecoding, EmptyReplySkipsEverything) {
  EXPECT_TRUE(decode_empty_message({}));
  EXPECT_TRUE(decode_empty_message(concat({pb::vi(1, 3), pb::str(2, "x"), pb::key(3, 3), pb::key(3, 4)})));
  // Skipping still parses: a varint cut off by the end of the body is an error even when its value
  // is unwanted.
  EXPECT_EQ(failure_text(decode_empty_message(bytes({0x08, 0x80}))), "failed to decode Protobuf message: invalid varint");
  EXPECT_EQ(debug_text(EmptyMessage{}), "()");
}

TEST(QuoteReplyDecoding, LaterScalarReplacesEarlierAndInt32KeepsLowBits) {
  // 0x1'0000'0007 does not fit in 32 bits. Its upper part is dropped without an error, leaving 7,
  // which also replaces the earlier 5.
  auto d = decode_auth_response(concat({pb::vi(3, 5), pb::vi(3, 0x1'0000'0007ull), pb::str(1, "a"), pb::str(1, "b")}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limit, 7u);
  EXPECT_EQ(d->session_id, "b");
  // Sixty-four one bits keep their low 32, which read as a signed number are -1.
  auto q = decode_push_quote(concat({pb::vi(10, 0xFFFFFFFFFFFFFFFFull), pb::vi(11, 0x1'0000'0003ull)}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->trade_status, -1);
  EXPECT_EQ(q->trade_session, 3);
}

TEST(MarketDataDecoding, BrokerIdsPackedOrSeparate) {
  // 0x96 0x01 is the varint for 150: 0x16 is 22, plus 1 times 128. The three bodies carry the same
  // ids packed, one by one, and mixed, and must decode alike and in wire order.
  const Bytes packed = pb::ld(3, concat({pb::vi(1, 1), pb::ld(2, bytes({0x05, 0x96, 0x01, 0x07}))}));
  const Bytes separate = pb::ld(3, concat({pb::vi(1, 1), pb::vi(2, 5), pb::vi(2, 150), pb::vi(2, 7)}));
  const Bytes mixed = pb::ld(3, concat({pb::vi(1, 1), pb::vi(2, 5), pb::ld(2, bytes({0x96, 0x01})), pb::vi(2, 7)}));
  for (const Bytes& ask : {packed, separate, mixed}) {
    auto d = decode_push_brokers(concat({pb::str(1, "700.HK"), pb::vi(2, 9), ask}));
    ASSERT_TRUE(d) << failure_text(d);
    ASSERT_EQ(d->ask_brokers.size(), 1u);
    EXPECT_EQ(d->ask_brokers[0].broker_ids, (std::vector<std::int32_t>{5, 150, 7}));
    EXPECT_EQ(d->sequence, 9);
  }
  EXPECT_EQ(debug_text(Brokers{1, {5, 150}}), "Brokers { position: 1, broker_ids: [5, 150] }");
}

// 0x12 opens field 2 as a packed run, and the next byte is the run's length. Which error results
// depends on the bound that is crossed: too few bytes left in the body is an underflow, while
// reading past a declared length inside a longer body is "delimited length exceeded". In the last
// case the path stops at the ask field, because the inner string itself could be read.
TEST(MarketDataDecoding, PackedRunFailures) {
  // A run longer than the body; a run whose last varint is cut off by the end of the body.
  EXPECT_EQ(failure_text(decode_push_brokers(pb::ld(3, bytes({0x12, 0x03, 0x01})))),
            "failed to decode Protobuf message: Brokers.broker_ids: PushBrokers.ask_brokers: buffer underflow");
  // The length fits here, but the final 0x80 announces another byte and the body ends, so the
  // varint fails and not the length check.
  EXPECT_EQ(failure_text(decode_push_brokers(pb::ld(3, bytes({0x12, 0x02, 0x01, 0x80})))),
            "failed to decode Protobuf message: Brokers.broker_ids: PushBrokers.ask_brokers: invalid varint");
  // A varint that overruns the run's declared length.
  EXPECT_EQ(failure_text(decode_push_brokers(pb::ld(3, bytes({0x12, 0x01, 0x80, 0x01})))),
            "failed to decode Protobuf message: Brokers.broker_ids: PushBrokers.ask_brokers: delimited length exceeded");
  // A nested message whose field runs past its end.
  EXPECT_EQ(failure_text(decode_push_depth(concat({pb::key(3, 2), bytes({0x02, 0x12, 0x03}), bytes_of("abc")}))),
            "failed to decode Protobuf message: PushDepth.ask: delimited length exceeded");
}

TEST(MarketDataDecoding, Pushes) {
  const Bytes quote = concat({pb::str(1, "AAPL.US"), pb::vi(2, 77), pb::str(3, "189.5"), pb::str(4, "188"),
                              pb::str(5, "190.25"), pb::str(6, "187.1"), pb::vi(7, 1704445200), pb::vi(8, 123456),
                              pb::str(9, "23400000.5"), pb::vi(10, 12), pb::vi(11, 1), pb::vi(12, 100),
                              pb::str(13, "18950"), pb::vi(14, 1)});
  auto q = decode_push_quote(quote);
  ASSERT_TRUE(q) << failure_text(q);
  EXPECT_EQ(*q, (PushQuote{"AAPL.US", 77, "189.5", "188", "190.25", "187.1", 1704445200, 123456, "23400000.5", 12, 1,
                           100, "18950", 1}));

  const Bytes depth = concat({pb::str(1, "700.HK"), pb::vi(2, 3),
                              pb::ld(3, concat({pb::vi(1, 1), pb::str(2, "320.2"), pb::vi(3, 500), pb::vi(4, 3)})),
                              pb::ld(4, concat({pb::vi(1, 1), pb::str(2, "320.0"), pb::vi(3, 900), pb::vi(4, 5)})),
                              pb::ld(4, concat({pb::vi(1, 2), pb::str(2, "319.8")}))});
  auto d = decode_push_depth(depth);
  ASSERT_TRUE(d) << failure_text(d);
  ASSERT_EQ(d->ask.size(), 1u);
  ASSERT_EQ(d->bid.size(), 2u);
  // The second bid was sent without volume and order count, which therefore read as 0.
  EXPECT_EQ(d->bid[1], (Depth{2, "319.8", 0, 0}));
  EXPECT_EQ(debug_text(d->ask[0]), R"(Depth { position: 1, price: "320.2", volume: 500, order_num: 3 })");

  const Bytes trade = concat({pb::str(1, "AAPL.US"), pb::vi(2, 5),
                              pb::ld(3, concat({pb::str(1, "189.5"), pb::vi(2, 10), pb::vi(3, 1704445201),
                                                pb::str(4, "U"), pb::vi(5, 2), pb::vi(6, 1)})),
                              pb::ld(3, pb::str(1, "189.4"))});
  auto t = decode_push_trade(trade);
  ASSERT_TRUE(t) << failure_text(t);
  ASSERT_EQ(t->trade.size(), 2u);
  EXPECT_EQ(t->trade[0], (Trade{"189.5", 10, 1704445201, "U", 2, 1}));
  EXPECT_EQ(t->trade[1].price, "189.4");
}

TEST(MarketDataDecoding, RepliesOfQueries) {
  const Bytes candle = concat({pb::str(1, "10.5"), pb::str(2, "10"), pb::str(3, "9.5"), pb::str(4, "11"),
                               pb::vi(5, 1000), pb::str(6, "10500"), pb::vi(7, 1704412800), pb::vi(8, 7)});
  // A nested message of length zero still adds an element, so the reply has two candlesticks, the
  // second holding only defaults.
  auto c = decode_security_candlestick_response(concat({pb::str(1, "AAPL.US"), pb::ld(2, candle), pb::ld(2, {})}));
  ASSERT_TRUE(c) << failure_text(c);
  ASSERT_EQ(c->candlesticks.size(), 2u);
  // 7 is outside the named trade sessions. It survives decoding and is printed as a number.
  EXPECT_EQ(static_cast<int>(c->candlesticks[0].trade_session), 7);
  EXPECT_EQ(debug_text(c->candlesticks[0]),
            R"(Candlestick { close: "10.5", open: "10", low: "9.5", high: "11", volume: 1000, turnover: "10500", )"
            R"(timestamp: 1704412800, trade_session: 7 })");
  EXPECT_EQ(c->candlesticks[1], Candlestick{});
  // The expected ending is exactly 28 characters long, so the count must change together with the
  // text.
  EXPECT_EQ(debug_text(c->candlesticks[1]).substr(debug_text(c->candlesticks[1]).size() - 28),
            "trade_session: NormalTrade }");

  // The two halves set different fields. Sent as two occurrences of field 11, they must merge into
  // one quote with 1.1 and 100 from the first and 50 and 1.0 from the second.
  const Bytes pre1 = concat({pb::str(1, "1.1"), pb::vi(2, 100)});
  const Bytes pre2 = concat({pb::vi(3, 50), pb::str(7, "1.0")});
  auto sq = decode_security_quote_response(
      pb::ld(1, concat({pb::str(1, "A.US"), pb::vi(10, 2), pb::ld(11, pre1), pb::ld(11, pre2), pb::ld(13, {})})));
  ASSERT_TRUE(sq) << failure_text(sq);
  const auto& quote = sq->secu_quote.at(0);
  ASSERT_TRUE(quote.pre_market_quote);
  EXPECT_EQ(*quote.pre_market_quote, (PrePostQuote{"1.1", 100, 50, "", "", "", "1.0"}));
  EXPECT_FALSE(quote.post_market_quote);
  ASSERT_TRUE(quote.over_night_quote);  // present with defaults differs from absent
  EXPECT_EQ(*quote.over_night_quote, PrePostQuote{});

  auto info = decode_security_static_info_response(pb::ld(
      1, concat({pb::str(1, "700.HK"), pb::str(3, "Tencent"), pb::vi(8, 100), pb::vi(9, 9000000000),
                 pb::ld(16, bytes({0x01, 0x02})), pb::vi(16, 3), pb::str(17, "HKEquity")})));
  ASSERT_TRUE(info) << failure_text(info);
  const auto& si = info->secu_static_info.at(0);
  EXPECT_EQ(si.name_en, "Tencent");
  EXPECT_EQ(si.lot_size, 100);
  EXPECT_EQ(si.total_shares, 9000000000);
  // Field 16 arrives first as a packed run of 1 and 2, then as a single 3, and the values are
  // appended to one list.
  EXPECT_EQ(si.stock_derivatives, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(si.board, "HKEquity");

  // The two lists are interleaved on the wire. Each keeps its own order, and the empty day remains
  // an element.
  auto days = decode_market_trade_day_response(
      concat({pb::str(1, "20240102"), pb::str(1, "20240103"), pb::str(2, "20240105"), pb::str(1, "")}));
  ASSERT_TRUE(days);
  EXPECT_EQ(days->trade_day, (std::vector<std::string>{"20240102", "20240103", ""}));
  EXPECT_EQ(days->half_trade_day, (std::vector<std::string>{"20240105"}));
}

TEST(QuoteDebugText, Requests) {
  EXPECT_EQ(debug_text(SubscribeRequest{{"AAPL.US"}, {SubType::Quote, static_cast<SubType>(9)}, true}),
            R"(SubscribeRequest { symbol: ["AAPL.US"], sub_type: [Quote, 9], is_first_push: true })");
  EXPECT_EQ(debug_text(SecurityCandlestickRequest{"A.US", Period::Day, 1000, AdjustType::NoAdjust, 0}),
            R"(SecurityCandlestickRequest { symbol: "A.US", period: Day, count: 1000, adjust_type: NoAdjust, )"
            R"(trade_session: 0 })");
  EXPECT_EQ(debug_text(AuthRequest{"t", {{"k", "v\x01"}}}),
            R"(AuthRequest { token: "t", metadata: {"k": "v\u{1}"} })");
  EXPECT_EQ(debug_text(MarketTradeDayRequest{"US", "20240101", "20240201"}),
            R"(MarketTradeDayRequest { market: "US", beg_day: "20240101", end_day: "20240201" })");
}

}  // namespace
}  // namespace kestrova::openapi::quote_proto

namespace kestrova::openapi::quote_proto {
namespace {

// The smallest number of quotes whose memory exceeds the budget. The division rounds down, so one
// more is needed: a budget of 1000 with quotes of 300 bytes would give 4, or 1200 bytes.
std::size_t wire_budget_elements() { return wire::kDecodedElementBudget / sizeof(SecurityQuote) + 1; }

TEST(QuoteReplyDecoding, ElementMemoryIsBudgeted) {
  // Two wire bytes per empty quote make hundreds of bytes each in memory; past the budget the body is
  // refused rather than exhausting memory.
  const std::size_t elements = wire_budget_elements();
  Bytes body;
  body.reserve(2 * elements);
  // Each pair is field 1, length-delimited, with length 0: an empty quote.
  for (std::size_t i = 0; i < elements; ++i) {
    body.push_back(0x0A);
    body.push_back(0x00);
  }
  EXPECT_EQ(failure_text(decode_security_quote_response(body)),
            "failed to decode Protobuf message: SecurityQuoteResponse.secu_quote: decoded message too large");
  // A real-sized reply is far below it.
  Bytes thousand(body.begin(), body.begin() + 2000);
  // At two bytes per quote, 2000 bytes cut cleanly into 1000 elements. The slice relies on the
  // oversized body holding at least that many.
  auto ok = decode_security_quote_response(thousand);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->secu_quote.size(), 1000u);
}

}  // namespace
}  // namespace kestrova::openapi::quote_proto
