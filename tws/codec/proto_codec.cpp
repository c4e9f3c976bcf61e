/*
 * Generates the field merge, the length count and the writer of each protobuf message from its
 * field list, and defines the few helpers that are not inline. The three functions of a message
 * expand the same list, so a field added there is decoded, counted and written together. They call
 * the merge_member, member_len and write_member overloads chosen by the member's type, which call
 * back here for nested messages. The counted length must equal the bytes written, because it is
 * sent ahead of them as the length prefix.
 */
#include "tws/codec/proto_codec.h"

namespace kestrova::tws::proto {

// Accepts both wire forms of a repeated int32: a single varint per occurrence, or a packed run of
// varints behind one length. Both append to v, so a sender may mix them and the order of arrival
// is kept.
DecodeStatus merge_member(PackedI32& v, WireType wt, ProtoCursor& cur, std::uint32_t depth) {
  if (wt == WireType::Varint) {
    OptI32 one;
    if (auto st = merge_proto_int32(wt, one, cur); !st) return st;
    v.push_back(*one);
    return {};
  }
  if (auto st = check_length_delimited(wt, depth); !st) return st;
  auto len = base::proto::read_length(cur);
  if (!len) return std::unexpected(len.error());
  // The end of the run is expressed as the bytes that remain after it: with 10 bytes left and a
  // length of 3, the loop stops when 7 remain.
  const std::size_t limit = cur.remaining() - *len;
  // Collected apart from v, so a run that fails halfway adds nothing to it.
  PackedI32 values;
  while (cur.remaining() > limit) {
    OptI32 one;
    if (auto st = merge_proto_int32(WireType::Varint, one, cur); !st) return st;
    values.push_back(*one);
  }
  // The last varint may have run past the announced end, leaving fewer bytes than the limit; such
  // a run is refused.
  if (cur.remaining() != limit) return std::unexpected(ProtoDecodeError::delimited_length_exceeded());
  v.insert(v.end(), values.begin(), values.end());
  return {};
}

// Counts the values alone, without key or length. It must use the same int32_wire conversion as
// write_member below: {1, 300} takes 1 + 2 = 3 bytes.
std::size_t packed_int32_payload_len(const PackedI32& v) {
  std::size_t total = 0;
  for (auto x : v) total += varint_len(int32_wire(x));
  return total;
}

void write_member(std::uint32_t n, const PackedI32& v, Bytes& out) {
  // Writes nothing for an empty list, just as member_len counts 0 for it. For {1, 300} the output
  // is the key, then 03, 01, AC 02.
  if (v.empty()) return;
  put_key(out, n, WireType::LengthDelimited);
  put_varint(out, packed_int32_payload_len(v));
  for (auto x : v) put_varint(out, int32_wire(x));
}

// Leaves out the keys, unlike member_len, which adds one per element. Legs with bodies of 5 and
// 200 bytes give (1 + 5) + (2 + 200) = 208.
std::size_t combo_legs_encoded_len(const Rep<ComboLeg>& legs) {
  std::size_t total = 0;
  for (const auto& leg : legs) {
    const std::size_t len = encoded_body_len(leg);
    total += varint_len(len) + len;
  }
  return total;
}

// Follows the same rule as combo_legs_encoded_len: each condition's length prefix and body,
// without its key.
std::size_t order_conditions_encoded_len(const Rep<OrderCondition>& conditions) {
  std::size_t total = 0;
  for (const auto& condition : conditions) {
    const std::size_t len = encoded_body_len(condition);
    total += varint_len(len) + len;
  }
  return total;
}

// On failure the message and member names are pushed onto the error as it travels outwards, so a
// bad field in a nested message records the inner pair first and the enclosing field's pair next.
// The case uses the names m, wire_type, cur, depth and kMessageName of the function it expands in,
// so renaming one there breaks it.
#define KTWS_MERGE_CASE(n_, f_, t_)                                \
  case n_: {                                                       \
    auto st = merge_member(m.f_, wire_type, cur, depth);           \
    if (!st) st.error().push(kMessageName, std::string_view(#f_)); \
    return st;                                                     \
  }
// Takes the same number and member as KTWS_WRITE; if the two differed, the length prefixes would
// no longer match the bytes.
#define KTWS_LEN_ADD(n_, f_, t_) total += member_len(n_, m.f_);
// Fields go out in the order of the list, so a list must be kept in ascending field number to give
// the order the header promises.
#define KTWS_WRITE(n_, f_, t_) write_member(n_, m.f_, out);

// LIST is itself a macro that applies its argument to each field as number, member and type; the
// type is not used by the three expansions here. A number listed twice does not compile, because
// it becomes a duplicate case label. Fields not in the list are skipped rather than refused, so
// messages from a newer peer still decode.
#define KTWS_DEFINE_CODEC(Type, LIST)                                                                   \
  DecodeStatus merge_message_field(Type& m, std::uint32_t field, WireType wire_type, ProtoCursor& cur, \
                                   std::uint32_t depth) {                                              \
    constexpr std::string_view kMessageName = Type::kMessageName;                                      \
    switch (field) {                                                                                   \
      LIST(KTWS_MERGE_CASE)                                                                            \
      default: return skip_proto_field(wire_type, field, cur, depth);                                  \
    }                                                                                                  \
  }                                                                                                    \
  std::size_t encoded_body_len(const Type& m) {                                                        \
    std::size_t total = 0;                                                                             \
    LIST(KTWS_LEN_ADD)                                                                                 \
    return total;                                                                                      \
  }                                                                                                    \
  void write_message_fields(const Type& m, Bytes& out) { LIST(KTWS_WRITE) }

// Each message needs one line here and one KTWS_DECLARE_CODEC line in the header. The order of
// these lines is free, even for messages nested in one another, since the header has already
// declared every function.
KTWS_DEFINE_CODEC(ComboLeg, KTWS_COMBO_LEG_FIELDS)
KTWS_DEFINE_CODEC(DeltaNeutralContract, KTWS_DELTA_NEUTRAL_CONTRACT_FIELDS)
KTWS_DEFINE_CODEC(Contract, KTWS_CONTRACT_FIELDS)
KTWS_DEFINE_CODEC(IneligibilityReason, KTWS_INELIGIBILITY_REASON_FIELDS)
KTWS_DEFINE_CODEC(ContractDetails, KTWS_CONTRACT_DETAILS_FIELDS)
KTWS_DEFINE_CODEC(OrderCondition, KTWS_ORDER_CONDITION_FIELDS)
KTWS_DEFINE_CODEC(SoftDollarTier, KTWS_SOFT_DOLLAR_TIER_FIELDS)
KTWS_DEFINE_CODEC(Order, KTWS_ORDER_FIELDS)
KTWS_DEFINE_CODEC(OrderAllocation, KTWS_ORDER_ALLOCATION_FIELDS)
KTWS_DEFINE_CODEC(OrderState, KTWS_ORDER_STATE_FIELDS)
KTWS_DEFINE_CODEC(Execution, KTWS_EXECUTION_FIELDS)
KTWS_DEFINE_CODEC(OrderStatus, KTWS_ORDER_STATUS_FIELDS)
KTWS_DEFINE_CODEC(OpenOrder, KTWS_OPEN_ORDER_FIELDS)
KTWS_DEFINE_CODEC(CompletedOrder, KTWS_COMPLETED_ORDER_FIELDS)
KTWS_DEFINE_CODEC(ExecutionDetails, KTWS_EXECUTION_DETAILS_FIELDS)
KTWS_DEFINE_CODEC(ProtoIdEnvelope, KTWS_PROTO_ID_ENVELOPE_FIELDS)
KTWS_DEFINE_CODEC(ExecutionMinimal, KTWS_EXECUTION_MINIMAL_FIELDS)
KTWS_DEFINE_CODEC(ExecutionDetailsMinimal, KTWS_EXECUTION_DETAILS_MINIMAL_FIELDS)
KTWS_DEFINE_CODEC(CurrentTime, KTWS_CURRENT_TIME_FIELDS)
KTWS_DEFINE_CODEC(NextValidId, KTWS_NEXT_VALID_ID_FIELDS)
KTWS_DEFINE_CODEC(ErrorMessage, KTWS_ERROR_MESSAGE_FIELDS)
KTWS_DEFINE_CODEC(ManagedAccounts, KTWS_MANAGED_ACCOUNTS_FIELDS)
KTWS_DEFINE_CODEC(CommissionAndFeesReport, KTWS_COMMISSION_AND_FEES_REPORT_FIELDS)
KTWS_DEFINE_CODEC(TickPrice, KTWS_TICK_PRICE_FIELDS)
KTWS_DEFINE_CODEC(TickSize, KTWS_TICK_SIZE_FIELDS)
KTWS_DEFINE_CODEC(TickString, KTWS_TICK_STRING_FIELDS)
KTWS_DEFINE_CODEC(TickGeneric, KTWS_TICK_GENERIC_FIELDS)
KTWS_DEFINE_CODEC(TickOptionComputation, KTWS_TICK_OPTION_COMPUTATION_FIELDS)
KTWS_DEFINE_CODEC(TickReqParams, KTWS_TICK_REQ_PARAMS_FIELDS)
KTWS_DEFINE_CODEC(MarketDataType, KTWS_MARKET_DATA_TYPE_FIELDS)
KTWS_DEFINE_CODEC(AccountValue, KTWS_ACCOUNT_VALUE_FIELDS)
KTWS_DEFINE_CODEC(PortfolioValue, KTWS_PORTFOLIO_VALUE_FIELDS)
KTWS_DEFINE_CODEC(AccountUpdateTime, KTWS_ACCOUNT_UPDATE_TIME_FIELDS)
KTWS_DEFINE_CODEC(AccountUpdateMulti, KTWS_ACCOUNT_UPDATE_MULTI_FIELDS)
KTWS_DEFINE_CODEC(PositionMulti, KTWS_POSITION_MULTI_FIELDS)
KTWS_DEFINE_CODEC(ContractData, KTWS_CONTRACT_DATA_FIELDS)
KTWS_DEFINE_CODEC(IdOnlyRequest, KTWS_ID_ONLY_FIELDS)
KTWS_DEFINE_CODEC(StartApiRequest, KTWS_START_API_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(PositionsMultiRequest, KTWS_POSITIONS_MULTI_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(AccountDataRequest, KTWS_ACCOUNT_DATA_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(AccountUpdatesMultiRequest, KTWS_ACCOUNT_UPDATES_MULTI_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(CompletedOrdersRequest, KTWS_COMPLETED_ORDERS_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(ContractDataRequest, KTWS_CONTRACT_DATA_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(MarketDataRequest, KTWS_MARKET_DATA_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(ExecutionFilter, KTWS_EXECUTION_FILTER_FIELDS)
KTWS_DEFINE_CODEC(ExecutionsRequest, KTWS_EXECUTIONS_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(PlaceOrderExtra, KTWS_PLACE_ORDER_EXTRA_FIELDS)
KTWS_DEFINE_CODEC(PlaceOrderRequest, KTWS_PLACE_ORDER_REQUEST_FIELDS)
KTWS_DEFINE_CODEC(OrderCancel, KTWS_ORDER_CANCEL_FIELDS)
KTWS_DEFINE_CODEC(CancelOrderRequest, KTWS_CANCEL_ORDER_REQUEST_FIELDS)

}  // namespace kestrova::tws::proto
