/*
 * Drives the decode functions with handwritten protobuf bodies, given as hex, and compares the
 * resulting records or error texts. Malformed bodies run through one table and must yield exact
 * messages; later tests pin how scalars are narrowed, how repeated records merge, which bytes are
 * skipped and how deep nesting may go. A decoder returns either a record or an error, so the tests
 * check which one they hold before reading further where a failure would hide the cause. The
 * groups helper builds nested input for both the table and the depth tests.
 */
#include <gtest/gtest.h>

#include "tws/codec/errors.h"
#include "tws/codec/proto_decode.h"
#include "tws/tests/test_util.h"

namespace kestrova::tws {
namespace {
using testing::concat;
using testing::hex;

// Decode failures: the exact display text (context pairs and description).
struct FailureCase {
  // Printed with a failed assertion, since the table loop has no other way to say which row broke.
  const char* name;
  // Deferred so that decoding happens inside the loop. The decoders return different record types,
  // and error_of reduces them to this one signature so they can share a table.
  std::function<std::optional<ProtoDecodeError>()> decode;
  // Holds only what follows the common prefix: the context pairs, innermost first, then the
  // description.
  const char* text;
};

// Drops the decoded record and keeps only the error. An unexpected success becomes nullopt, which
// the table loop reports as a failure.
template <class R>
std::optional<ProtoDecodeError> error_of(const R& result) {
  if (result) return std::nullopt;
  return result.error();
}

// `depth` start-groups of an unknown field nested in each other, then their end-groups.
Bytes groups(int depth, std::uint8_t field = 9) {
  // Each key is one byte, so field has to stay within 1 to 15: field 9 gives 4B to start and 4C to
  // end, field 14 gives 73 and 74, but field 16 would set the continuation bit and change the
  // meaning of the following bytes. All the groups share a number, so the end keys match in
  // whatever order they close.
  Bytes out;
  for (int i = 0; i < depth; ++i) out.push_back(static_cast<std::uint8_t>(field << 3 | 3));
  for (int i = 0; i < depth; ++i) out.push_back(static_cast<std::uint8_t>(field << 3 | 4));
  return out;
}

// Texts are compared in full, so a change to the wording, to a field name or to the order of the
// context pairs breaks a row here.
TEST(ProtoDecode, FailureTexts) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // A key is the field number shifted left by 3, plus the wire type: 0E is 14, field 1 with type
  // 6. In 80 80 80 80 80 01 the sixth byte adds 1 shifted by 35, giving 34359738368, too large for
  // a 32-bit key. The two length rows differ in which limit is hit: 12 05 08 01 promises five
  // bytes and has two, while 12 01 08 01 has the bytes but its inner field reads past the promised
  // one. An unterminated group fails as a varint because the next key is read at the end of input.
  const std::vector<FailureCase> cases = {
      {"field number 0", [] { return error_of(decode_next_valid_id_message(hex("00 01"))); }, "invalid tag value: 0"},
      {"wire type 6", [] { return error_of(decode_next_valid_id_message(hex("0E"))); }, "invalid wire type value: 6"},
      {"wire type 7", [] { return error_of(decode_next_valid_id_message(hex("0F"))); }, "invalid wire type value: 7"},
      {"key above 32 bits",
       [] { return error_of(decode_next_valid_id_message(hex("80 80 80 80 80 01"))); },
       "invalid key value: 34359738368"},
      {"NextValidId as text",
       [] { return error_of(decode_next_valid_id_message(hex("0A 00"))); },
       "NextValidId.order_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"error_msg not UTF-8",
       [] { return error_of(decode_error_message(hex("22 01 FF"))); },
       "ErrorMessage.error_msg: invalid string value: data is not UTF-8 encoded"},
      {"commission as varint",
       [] { return error_of(decode_commission_and_fees_report_message(hex("10 01"))); },
       "CommissionAndFeesReport.commission_and_fees: invalid wire type: Varint (expected SixtyFourBit)"},
      {"exec_id not UTF-8 in the envelope",
       [] { return error_of(decode_execution_details_minimal(hex("1A 03 12 01 C0"))); },
       "ExecutionMinimal.exec_id: ExecutionDetailsMinimal.execution: invalid string value: data is not UTF-8 encoded"},
      {"nested length beyond the bytes",
       [] { return error_of(decode_open_order_message(hex("12 05 08 01"))); },
       "OpenOrder.contract: buffer underflow"},
      {"nested field overruns its length",
       [] { return error_of(decode_open_order_message(hex("12 01 08 01"))); },
       "OpenOrder.contract: delimited length exceeded"},
      {"lone end group", [] { return error_of(decode_tick_size_message(hex("4C"))); }, "unexpected end group tag"},
      {"mismatched end group",
       [] { return error_of(decode_tick_size_message(hex("4B 54"))); },
       "unexpected end group tag"},
      {"unterminated group", [] { return error_of(decode_tick_size_message(hex("4B"))); }, "invalid varint"},
      {"ten-byte varint ending in 2",
       [] { return error_of(decode_next_valid_id_message(hex("08 FF FF FF FF FF FF FF FF FF 02"))); },
       "NextValidId.order_id: invalid varint"},
      {"eleven-byte varint",
       [] { return error_of(decode_next_valid_id_message(hex("08 FF FF FF FF FF FF FF FF FF 81 01"))); },
       "NextValidId.order_id: invalid varint"},
      {"truncated varint", [] { return error_of(decode_next_valid_id_message(hex("08 80"))); },
       "NextValidId.order_id: invalid varint"},
      {"groups 101 deep", [] { return error_of(decode_tick_size_message(groups(101))); }, "recursion limit reached"},
      {"lmt_price as varint",
       [] { return error_of(decode_open_order_message(hex("1A 02 48 01"))); },
       "Order.lmt_price: OpenOrder.order: invalid wire type: Varint (expected SixtyFourBit)"},
      {"exec_id in Execution",
       [] { return error_of(decode_execution_details_message(hex("1A 03 12 01 FF"))); },
       "Execution.exec_id: ExecutionDetails.execution: invalid string value: data is not UTF-8 encoded"},
      {"coupon as varint",
       [] { return error_of(decode_contract_data_message(hex("1A 03 80 03 01"))); },
       "ContractDetails.coupon: ContractData.contract_details: invalid wire type: Varint (expected SixtyFourBit)"},
      {"short per_leg_price",
       [] { return error_of(decode_portfolio_value_message(hex("0A 05 A2 01 02 49 00"))); },
       "ComboLeg.per_leg_price: Contract.combo_legs: PortfolioValue.contract: buffer underflow"},
      {"bad ratio in second leg",
       [] { return error_of(decode_portfolio_value_message(hex("0A 09 A2 01 02 10 01 A2 01 01 11"))); },
       "ComboLeg.ratio: Contract.combo_legs: PortfolioValue.contract: invalid wire type: SixtyFourBit (expected Varint)"},
      {"strike in a portfolio contract",
       [] { return error_of(decode_portfolio_value_message(hex("0A 02 28 00"))); },
       "Contract.strike: PortfolioValue.contract: invalid wire type: Varint (expected SixtyFourBit)"},
      {"malformed key in a portfolio contract",
       [] { return error_of(decode_portfolio_value_message(hex("0A 01 00"))); },
       "PortfolioValue.contract: invalid tag value: 0"},
      {"delta-neutral price",
       [] { return error_of(decode_position_multi_message(hex("1A 05 8A 01 02 18 00"))); },
       "DeltaNeutralContract.price: Contract.delta_neutral_contract: PositionMulti.contract: invalid wire type: Varint "
       "(expected SixtyFourBit)"},
      {"tick price as varint", [] { return error_of(decode_tick_price_message(hex("18 01"))); },
       "TickPrice.price: invalid wire type: Varint (expected SixtyFourBit)"},
      {"tick generic short double", [] { return error_of(decode_tick_generic_message(hex("19 00 00 00 00 00"))); },
       "TickGeneric.value: buffer underflow"},
      {"tick string not UTF-8", [] { return error_of(decode_tick_string_message(hex("1A 02 C3 28"))); },
       "TickString.value: invalid string value: data is not UTF-8 encoded"},
      {"int64 as text", [] { return error_of(decode_current_time_message(hex("0A 00"))); },
       "CurrentTime.current_time: invalid wire type: LengthDelimited (expected Varint)"},
      {"condition inside order",
       [] { return error_of(decode_open_order_message(hex("1A 05 A2 06 02 48 00"))); },
       "OrderCondition.change_percent: Order.conditions: OpenOrder.order: invalid wire type: Varint (expected "
       "SixtyFourBit)"},
      {"soft-dollar tier name",
       [] { return error_of(decode_completed_order_message(hex("12 06 CA 06 03 0A 01 FF"))); },
       "SoftDollarTier.name: Order.soft_dollar_tier: CompletedOrder.order: invalid string value: data is not UTF-8 "
       "encoded"},
      {"map entry value",
       [] { return error_of(decode_open_order_message(hex("1A 06 F2 03 03 12 01 FF"))); },
       "Order.algo_params: OpenOrder.order: invalid string value: data is not UTF-8 encoded"},
      {"map entry as varint",
       [] { return error_of(decode_open_order_message(hex("1A 03 F0 03 00"))); },
       "Order.algo_params: OpenOrder.order: invalid wire type: Varint (expected LengthDelimited)"},
      {"order allocation",
       [] { return error_of(decode_open_order_message(hex("22 05 DA 01 02 38 80"))); },
       "OrderAllocation.is_monetary: OrderState.order_allocations: OpenOrder.order_state: invalid varint"},
      {"ineligibility reason",
       [] { return error_of(decode_contract_data_message(hex("1A 05 D2 03 02 12 01"))); },
       "IneligibilityReason.description: ContractDetails.ineligibility_reason_list: ContractData.contract_details: "
       "buffer underflow"},
  };
  for (const auto& c : cases) {
    const auto error = c.decode();
    // Stops the test before the next line dereferences an empty optional; the remaining rows then
    // do not run.
    ASSERT_TRUE(error) << c.name;
    // A mismatch here is not fatal, so one run shows all the rows whose text differs, as long as
    // each row does fail to decode.
    EXPECT_EQ(error->display(), prefix + c.text) << c.name;
  }
}

// Checks the context as data rather than as text, because the joined string alone would not show
// where one pair ends and the next begins.
TEST(ProtoDecode, ContextPairsInnermostFirst) {
  auto r = decode_execution_details_message(hex("1A 03 12 01 FF"));
  // Reading error() from a result that holds a value is undefined, so success has to end the test
  // here.
  ASSERT_FALSE(r);
  const std::vector<ProtoDecodeError::ContextPair> expected = {{"Execution", "exec_id"},
                                                               {"ExecutionDetails", "execution"}};
  // The inner message adds its pair first and the enclosing one appends its own as the error
  // travels outwards.
  EXPECT_EQ(r.error().context(), expected);
  // Wrapping in TwsError puts one more prefix in front and leaves the decode text unchanged.
  EXPECT_EQ(TwsError(r.error()).display(),
            "protobuf decode error: failed to decode Protobuf message: Execution.exec_id: ExecutionDetails.execution: "
            "invalid string value: data is not UTF-8 encoded");
  // Key errors carry no pair.
  EXPECT_TRUE(decode_next_valid_id_message(hex("00")).error().context().empty());
}

TEST(ProtoDecode, EmptyBodiesAndUnknownFields) {
  // An empty body is a valid message whose fields are all absent, so it has to equal a
  // default-constructed record.
  EXPECT_EQ(decode_next_valid_id_message({}).value(), proto::NextValidId{});
  EXPECT_EQ(decode_tick_price_message({}).value(), proto::TickPrice{});
  EXPECT_EQ(decode_open_order_message({}).value(), proto::OpenOrder{});
  EXPECT_EQ(decode_contract_data_message({}).value(), proto::ContractData{});
  // Unknown fields of every wire type, including a group with nested fields, are skipped.
  const Bytes unknown = hex("48 05 51 01 02 03 04 05 06 07 08 5A 02 61 62 63 08 01 12 00 4B 4C 64 6D 01 02 03 04");
  // Key 63 opens group 12 and 64 closes it. Between them lies 08 01, which at top level would set
  // req_id to 1; comparing with an empty TickSize proves that fields inside a skipped group do not
  // leak out.
  EXPECT_EQ(decode_tick_size_message(unknown).value(), proto::TickSize{});
  // The deepest nesting accepted at top level; the failure table holds the other side of the
  // boundary at 101.
  EXPECT_TRUE(decode_tick_size_message(groups(100)));
  // Field 145 and 1000 inside an Order are skipped.
  auto order = decode_open_order_message(hex("1A 08 88 09 01 C0 3E 05 10 07"));
  ASSERT_TRUE(order) << order.error().display();
  // Keys 88 09 and C0 3E decode to 1160 and 8000, fields 145 and 1000 as varints. Reading order_id
  // after them shows that the skip consumed exactly the right number of bytes.
  EXPECT_EQ(order->order->order_id, 7);
  // Field 22 of a Contract is skipped.
  auto pos = decode_position_multi_message(hex("1A 07 B2 01 01 41 12 01 58"));
  ASSERT_TRUE(pos) << pos.error().display();
  // B2 01 is 178, field 22 with a length, so its single byte 41 is passed over and the symbol
  // after it is still found.
  EXPECT_EQ(pos->contract->symbol, "X");
}

TEST(ProtoDecode, ScalarRules) {
  // Last occurrence wins; a 10-byte negative varint is the negative int32; an id of 2^32+1 reads 1.
  EXPECT_EQ(decode_next_valid_id_message(hex("08 01 08 02")).value().order_id, 2);
  // Nine FF bytes carry 63 bits and the final 01 supplies bit 63, so all 64 bits are set and the
  // low 32 read as -1. A final 02 would need a 65th bit and is rejected in the failure table.
  EXPECT_EQ(decode_next_valid_id_message(hex("08 FF FF FF FF FF FF FF FF FF 01")).value().order_id, -1);
  // The last byte, 10, lands at bit 32 and the first gives 1; keeping the low 32 bits leaves 1
  // instead of reporting overflow.
  EXPECT_EQ(decode_proto_id_envelope(hex("08 81 80 80 80 10")).value().id, 1);
  // The 08 05 lies inside field 2 and looks like an id, so it has to be skipped as a block.
  EXPECT_EQ(decode_proto_id_envelope(hex("12 02 08 05 08 03")).value().id, 3);  // other fields skipped
  // With no id field the body still decodes, and the id is absent rather than 0.
  EXPECT_FALSE(decode_proto_id_envelope(hex("12 00")).value().id);
  // int64 keeps all 64 bits.
  EXPECT_EQ(decode_current_time_message(hex("08 FF FF FF FF FF FF FF FF FF 01")).value().current_time, -1);
  // This value has its only set bit at position 32, so narrowing to 32 bits anywhere on the way
  // would turn it into 0.
  EXPECT_EQ(decode_current_time_message(hex("08 80 80 80 80 10")).value().current_time, 1LL << 32);
  // Order: 2^32+5 in order_id is 5, 2 in hidden is true.
  auto o = decode_open_order_message(hex("1A 09 10 85 80 80 80 10 90 01 02"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->order->order_id, 5);
  // Any nonzero varint counts as true, not just 1.
  EXPECT_EQ(o->order->hidden, true);
  // Text quantities stay texts.
  EXPECT_EQ(decode_order_status_message(hex("1A 03 31 30 30")).value().filled, "100");
  EXPECT_EQ(decode_portfolio_value_message(hex("12 05 31 30 30 2E 35")).value().position, "100.5");
  // Last one wins for texts too: the second value replaces "a" and is not appended to it.
  EXPECT_EQ(decode_account_value_message(hex("12 01 61 12 01 62")).value().value, "b");
  EXPECT_EQ(decode_tick_size_message(hex("08 FE FF FF FF FF FF FF FF FF 01")).value().req_id, -2);
}

TEST(ProtoDecode, NestedMessagesMerge) {
  // execution given twice: order_id from the first survives.
  auto env = decode_execution_details_minimal(hex("1A 02 08 07 1A 03 12 01 61"));
  ASSERT_TRUE(env);
  // The second execution record has no order_id, and its absence must not clear the 7 already
  // read.
  EXPECT_EQ(env->execution->order_id, 7);
  EXPECT_EQ(env->execution->exec_id, "a");
  // order in two records.
  auto open = decode_open_order_message(hex("1A 02 10 01 1A 05 2A 03 42 55 59 1A 02 10 02"));
  ASSERT_TRUE(open);
  // The records are applied in sequence: the first sets order_id to 1, the middle one sets only
  // the action, and the last changes order_id to 2 while BUY stays.
  EXPECT_EQ(open->order->order_id, 2);
  EXPECT_EQ(open->order->action, "BUY");
  // contract in two records.
  auto pos = decode_position_multi_message(hex("1A 03 12 01 41 1A 03 42 01 42"));
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->contract->symbol, "A");
  EXPECT_EQ(pos->contract->exchange, "B");
  // Delta-neutral twice: price replaced, delta kept.
  auto dn = decode_position_multi_message(
      hex("1A 21 8A 01 12 11 00 00 00 00 00 00 E0 3F 19 00 00 00 00 00 00 F0 3F 8A 01 09 19 00 00 00 00 00 00 00 40"));
  ASSERT_TRUE(dn) << dn.error().display();
  // Doubles are little-endian, so E0 3F at the end is 0.5, F0 3F is 1.0 and 00 40 is 2.0. The
  // second record carries only a price, so 1.0 becomes 2.0 and delta is untouched, which shows
  // that merging also works one level further down.
  EXPECT_EQ(dn->contract->delta_neutral_contract->delta, 0.5);
  EXPECT_EQ(dn->contract->delta_neutral_contract->price, 2.0);
  // Two conditions, two legs, two allocations, in order.
  auto conds = decode_open_order_message(hex("1A 0A A2 06 02 08 01 A2 06 02 08 02"));
  // Repeated messages append one element per record, unlike the singular ones above, which merge
  // into the same object.
  ASSERT_EQ(conds->order->conditions.size(), 2u);
  EXPECT_EQ(conds->order->conditions[1].type, 2);
  auto legs = decode_position_multi_message(hex("1A 0A A2 01 02 08 01 A2 01 02 08 02"));
  ASSERT_EQ(legs->contract->combo_legs.size(), 2u);
  EXPECT_EQ(legs->contract->combo_legs[0].con_id, 1);
  auto allocs = decode_open_order_message(hex("22 0C DA 01 03 0A 01 61 DA 01 03 0A 01 62"));
  ASSERT_EQ(allocs->order_state->order_allocations.size(), 2u);
  EXPECT_EQ(allocs->order_state->order_allocations[1].account, "b");
  // Soft-dollar tier twice: name from the first, value from the second.
  auto tier = decode_open_order_message(hex("1A 0F CA 06 06 0A 01 6E 12 01 76 CA 06 03 12 01 77"));
  ASSERT_TRUE(tier) << tier.error().display();
  // The second tier record has only field 2, so it replaces "v" with "w" and leaves the name
  // alone.
  EXPECT_EQ(tier->order->soft_dollar_tier->name, "n");
  EXPECT_EQ(tier->order->soft_dollar_tier->value, "w");
  // Maps: an entry with only a key maps to ""; a repeated key keeps the later value.
  auto maps = decode_open_order_message(hex("1A 12 F2 03 03 0A 01 6B F2 03 06 0A 01 6A 12 01 31 F2 03 00"));
  ASSERT_TRUE(maps) << maps.error().display();
  // The third entry, F2 03 00, has neither key nor value, yet it still adds a pair of two empty
  // strings.
  EXPECT_EQ(maps->order->algo_params, (StringMap{{"", ""}, {"j", "1"}, {"k", ""}}));
  auto sec = decode_contract_data_message(hex("1A 12 8A 01 06 0A 01 61 12 01 31 8A 01 06 0A 01 61 12 01 32"));
  ASSERT_TRUE(sec) << sec.error().display();
  // Both entries use key "a", so the map ends with one element holding the later "2".
  EXPECT_EQ(sec->contract_details->sec_id_list, (StringMap{{"a", "2"}}));
}

// Pins that one budget is shared by nested messages and skipped groups, so neither can be used to
// nest deeper than the other allows.
TEST(ProtoDecode, DepthBudget) {
  // The Order in an OpenOrder is merged with 99, its conditions with 98; a skipped group inside a
  // condition is skipped with 98 levels left.
  Bytes inner = groups(98, 14);
  // Built from the inside out, because each length prefix needs the finished size of what it
  // wraps. A2 06 is 802, field 100 with a length, the conditions field of an Order.
  Bytes condition = hex("A2 06");
  // 98 groups take 196 bytes, more than a one-byte length can hold, so the length goes through
  // put_varint.
  put_varint(condition, inner.size());
  condition.insert(condition.end(), inner.begin(), inner.end());
  Bytes body = hex("1A");
  put_varint(body, condition.size());
  body.insert(body.end(), condition.begin(), condition.end());
  // Two message levels plus 98 groups use exactly the 100 levels allowed.
  EXPECT_TRUE(decode_open_order_message(body));

  // One more group than above, with the same wrapping, so only the depth can explain the different
  // outcome.
  Bytes deeper = groups(99, 14);
  Bytes condition2 = hex("A2 06");
  put_varint(condition2, deeper.size());
  condition2.insert(condition2.end(), deeper.begin(), deeper.end());
  Bytes body2 = hex("1A");
  put_varint(body2, condition2.size());
  body2.insert(body2.end(), condition2.begin(), condition2.end());
  auto r = decode_open_order_message(body2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "recursion limit reached");
  // The pairs name the fields being merged when the limit was hit. The skipped group is an unknown
  // field and adds no pair of its own.
  EXPECT_EQ(r.error().display(),
            "failed to decode Protobuf message: Order.conditions: OpenOrder.order: recursion limit reached");
}

TEST(ProtoDecode, Helpers) {
  std::vector<std::pair<std::string, std::string>> out;
  proto::IneligibilityReason only_description;
  only_description.description = "d";
  // The reason has a description but no id; the pair is still added, with "" in place of the
  // missing id.
  contract_details_extra({only_description}, out);
  EXPECT_EQ(out, (std::vector<std::pair<std::string, std::string>>{{"", "d"}}));

  std::vector<proto::ComboLeg> legs(2);
  legs[0].action = "BUY";
  legs[1].action = "HOLD";
  auto convert = [](const proto::ComboLeg& leg) -> std::expected<std::string, TwsError> {
    // Comparing an empty optional with a text gives false, so the dereference is reached only when
    // an action is present.
    if (leg.action == "BUY" || leg.action == "SELL") return *leg.action;
    return std::unexpected(TwsError(TwsError::Parse{0, leg.action.value_or(""), "unknown LegAction"}));
  };
  // The first leg converts and the second does not; the error of the second replaces the whole
  // result, and no partial list is returned.
  auto converted = contract_legs_from_proto(legs, convert);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().display(), "parse error: 0 - HOLD - unknown LegAction");
  // Removing the unknown action leaves one valid leg, showing that the same converter succeeds on
  // good input.
  legs.pop_back();
  EXPECT_EQ(contract_legs_from_proto(legs, convert).value(), std::vector<std::string>{"BUY"});
}

}  // namespace
}  // namespace kestrova::tws
