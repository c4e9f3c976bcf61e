/*
 * Decodes and encodes protobuf messages through overloads chosen by member type. Decoding loops
 * over keys and gives each field to merge_message_field, whose generated switch calls a
 * merge_member overload; for a nested message that overload re-enters the loop with a smaller
 * depth budget. Encoding runs twice over the fields: member_len counts the bytes and write_member
 * writes them, and the two must agree for every type, since the count becomes the length prefix.
 * An absent optional member takes no bytes, while a present one is written even when it holds
 * zero, false or an empty text.
 */
#pragma once
// Generic decode and encode of the messages of proto_messages.h, plus the named entry points
// (field merges, field writers, nested-message encoders) that the request and response code uses.
#include <cstdint>
#include <expected>
#include <utility>

#include "tws/codec/proto_messages.h"
#include "tws/codec/proto_wire.h"

namespace kestrova::tws::proto {

// Per message: merge one field occurrence (key already read), the exact byte count of the present
// fields, and the writer of those fields in ascending field number.
#define KTWS_DECLARE_CODEC(Type)                                                                       \
  DecodeStatus merge_message_field(Type& m, std::uint32_t field, WireType wire_type, ProtoCursor& cur, \
                                   std::uint32_t depth);                                               \
  std::size_t encoded_body_len(const Type& m);                                                         \
  void write_message_fields(const Type& m, Bytes& out);

// Declared ahead of the templates below, which call these functions for their nested type, while
// the generated definitions in turn call the templates.
KTWS_DECLARE_CODEC(ComboLeg)
KTWS_DECLARE_CODEC(DeltaNeutralContract)
KTWS_DECLARE_CODEC(Contract)
KTWS_DECLARE_CODEC(IneligibilityReason)
KTWS_DECLARE_CODEC(ContractDetails)
KTWS_DECLARE_CODEC(OrderCondition)
KTWS_DECLARE_CODEC(SoftDollarTier)
KTWS_DECLARE_CODEC(Order)
KTWS_DECLARE_CODEC(OrderAllocation)
KTWS_DECLARE_CODEC(OrderState)
KTWS_DECLARE_CODEC(Execution)
KTWS_DECLARE_CODEC(OrderStatus)
KTWS_DECLARE_CODEC(OpenOrder)
KTWS_DECLARE_CODEC(CompletedOrder)
KTWS_DECLARE_CODEC(ExecutionDetails)
KTWS_DECLARE_CODEC(ProtoIdEnvelope)
KTWS_DECLARE_CODEC(ExecutionMinimal)
KTWS_DECLARE_CODEC(ExecutionDetailsMinimal)
KTWS_DECLARE_CODEC(CurrentTime)
KTWS_DECLARE_CODEC(NextValidId)
KTWS_DECLARE_CODEC(ErrorMessage)
KTWS_DECLARE_CODEC(ManagedAccounts)
KTWS_DECLARE_CODEC(CommissionAndFeesReport)
KTWS_DECLARE_CODEC(TickPrice)
KTWS_DECLARE_CODEC(TickSize)
KTWS_DECLARE_CODEC(TickString)
KTWS_DECLARE_CODEC(TickGeneric)
KTWS_DECLARE_CODEC(TickOptionComputation)
KTWS_DECLARE_CODEC(TickReqParams)
KTWS_DECLARE_CODEC(MarketDataType)
KTWS_DECLARE_CODEC(AccountValue)
KTWS_DECLARE_CODEC(PortfolioValue)
KTWS_DECLARE_CODEC(AccountUpdateTime)
KTWS_DECLARE_CODEC(AccountUpdateMulti)
KTWS_DECLARE_CODEC(PositionMulti)
KTWS_DECLARE_CODEC(ContractData)
KTWS_DECLARE_CODEC(IdOnlyRequest)
KTWS_DECLARE_CODEC(StartApiRequest)
KTWS_DECLARE_CODEC(PositionsMultiRequest)
KTWS_DECLARE_CODEC(AccountDataRequest)
KTWS_DECLARE_CODEC(AccountUpdatesMultiRequest)
KTWS_DECLARE_CODEC(CompletedOrdersRequest)
KTWS_DECLARE_CODEC(ContractDataRequest)
KTWS_DECLARE_CODEC(MarketDataRequest)
KTWS_DECLARE_CODEC(ExecutionFilter)
KTWS_DECLARE_CODEC(ExecutionsRequest)
KTWS_DECLARE_CODEC(PlaceOrderExtra)
KTWS_DECLARE_CODEC(PlaceOrderRequest)
KTWS_DECLARE_CODEC(OrderCancel)
KTWS_DECLARE_CODEC(CancelOrderRequest)

// The length-delimited merge loop of every nested message: reads the length, then keys and fields
// until exactly that many bytes are consumed. `depth` is the budget of the nested message's fields.
template <class M>
DecodeStatus merge_nested_message(M& message, ProtoCursor& cur, std::uint32_t depth) {
  auto len = base::proto::read_length(cur);
  if (!len) return std::unexpected(len.error());
  // The subtraction relies on read_length refusing a length beyond the bytes left; otherwise it
  // would wrap around. With 10 bytes left and a length of 3, the message ends when 7 remain. A
  // length of 0 skips the loop and leaves the message unchanged.
  const std::size_t limit = cur.remaining() - *len;
  while (cur.remaining() > limit) {
    auto key = base::proto::read_key(cur);
    if (!key) return std::unexpected(key.error());
    // The depth is passed on as it is, because the caller has already taken off one level.
    auto st = merge_message_field(message, key->field, key->wire_type, cur, depth);
    if (!st) return st;
  }
  // The inner reads are bounded by the whole input, not by this message, so a field can run over
  // its end. With a limit of 7, a last field that leaves 6 bytes is caught here.
  if (cur.remaining() != limit) return std::unexpected(ProtoDecodeError::delimited_length_exceeded());
  return {};
}

// Top-level decode of one body: every field absent at first, depth budget 100.
template <class M>
std::expected<M, ProtoDecodeError> decode_message(ByteView body) {
  M message{};
  ProtoCursor cur(body);
  // A body has no length of its own and ends where the bytes end. An empty body is therefore valid
  // and gives a message with nothing set.
  while (cur.remaining() > 0) {
    auto key = base::proto::read_key(cur);
    if (!key) return std::unexpected(key.error());
    auto st = merge_message_field(message, key->field, key->wire_type, cur, kTopLevelDepth);
    // The partly filled message is discarded; the caller gets the error alone.
    if (!st) return std::unexpected(std::move(st.error()));
  }
  return message;
}

// ---- member merges (by member type) ----

inline DecodeStatus check_length_delimited(WireType wire_type, std::uint32_t depth) {
  // The wire type is tested first, so a field of the wrong type is reported as such even when the
  // depth budget is spent.
  if (auto st = base::proto::expect_wire_type(wire_type, WireType::LengthDelimited); !st) {
    return std::unexpected(st.error());
  }
  // Callers subtract 1 from the depth after this check; without it, 0 would wrap to a huge budget
  // and the recursion would have no limit. From a budget of 100, the hundredth nested level is
  // entered with 1 and its fields get 0, so a further level is refused.
  if (depth == 0) return std::unexpected(ProtoDecodeError::recursion_limit());
  return {};
}

// The overloads for single values swap the argument order to that of the merge_proto functions.
// Their depth is unnamed because a single value nests nothing, but it stays in the signature so
// that the generated switch can call every overload alike.
inline DecodeStatus merge_member(OptI32& v, WireType wt, ProtoCursor& cur, std::uint32_t) {
  return merge_proto_int32(wt, v, cur);
}
inline DecodeStatus merge_member(OptI64& v, WireType wt, ProtoCursor& cur, std::uint32_t) {
  return merge_proto_int64(wt, v, cur);
}
inline DecodeStatus merge_member(OptBool& v, WireType wt, ProtoCursor& cur, std::uint32_t) {
  return merge_proto_bool(wt, v, cur);
}
inline DecodeStatus merge_member(OptF64& v, WireType wt, ProtoCursor& cur, std::uint32_t) {
  return merge_proto_double(wt, v, cur);
}
inline DecodeStatus merge_member(OptStr& v, WireType wt, ProtoCursor& cur, std::uint32_t) {
  return merge_proto_string(wt, v, cur);
}
// A map entry travels as a small nested message, so this overload passes the depth on, without
// reducing it here.
inline DecodeStatus merge_member(StringMap& v, WireType wt, ProtoCursor& cur, std::uint32_t depth) {
  return merge_string_map_entry(wt, v, cur, depth);
}
// Handles packed and unpacked input, though write_member for this type produces the packed form
// alone.
DecodeStatus merge_member(PackedI32& v, WireType wt, ProtoCursor& cur, std::uint32_t depth);

// A singular nested message: created empty when first seen, later occurrences merge into it.
template <class M>
DecodeStatus merge_member(Opt<M>& v, WireType wt, ProtoCursor& cur, std::uint32_t depth) {
  if (auto st = check_length_delimited(wt, depth); !st) return st;
  // Created after the check, so a wrong wire type leaves the member absent. A second occurrence
  // keeps what the first one set: if one carries field 1 and the next field 2, the result holds
  // both. When the nested merge fails, the partly merged value stays in v.
  if (!v) v.emplace();
  return merge_nested_message(*v, cur, depth - 1);
}

// A repeated nested message: each occurrence is one fresh element, appended only when it decodes.
template <class M>
DecodeStatus merge_member(Rep<M>& v, WireType wt, ProtoCursor& cur, std::uint32_t depth) {
  if (auto st = check_length_delimited(wt, depth); !st) return st;
  // Decoding into a local element keeps a half-read one out of the list. Elements stand in their
  // order of arrival, and equal ones are kept.
  M element{};
  auto st = merge_nested_message(element, cur, depth - 1);
  if (!st) return st;
  v.push_back(std::move(element));
  return {};
}

// ---- member lengths and writers (by member type) ----

inline std::size_t member_len(std::uint32_t n, const OptI32& v) {
  // Must convert with int32_wire just as the writer does. A present 0 in field 1 counts 2 bytes:
  // one for the key and one for the value.
  return v ? key_len(n) + varint_len(int32_wire(*v)) : 0;
}
inline std::size_t member_len(std::uint32_t n, const OptI64& v) {
  // The cast keeps the bits, so a negative number becomes a large unsigned one and takes the full
  // ten varint bytes.
  return v ? key_len(n) + varint_len(static_cast<std::uint64_t>(*v)) : 0;
}
// True and false both fit in one varint byte.
inline std::size_t member_len(std::uint32_t n, const OptBool& v) { return v ? key_len(n) + 1 : 0; }
// A double is fixed-width, 8 bytes whatever its value.
inline std::size_t member_len(std::uint32_t n, const OptF64& v) { return v ? key_len(n) + 8 : 0; }
inline std::size_t member_len(std::uint32_t n, const OptStr& v) {
  // An empty but present text still costs its key and a length byte of 0, which lets the reader
  // tell it from an absent one.
  return v ? key_len(n) + varint_len(v->size()) + v->size() : 0;
}
inline std::size_t member_len(std::uint32_t n, const StringMap& v) { return string_map_encoded_len(n, v); }
std::size_t packed_int32_payload_len(const PackedI32& v);
inline std::size_t member_len(std::uint32_t n, const PackedI32& v) {
  // Without this test an empty list would count a key and a zero length that the writer does not
  // produce.
  if (v.empty()) return 0;
  const std::size_t payload = packed_int32_payload_len(v);
  return key_len(n) + varint_len(payload) + payload;
}
template <class M>
std::size_t member_len(std::uint32_t n, const Opt<M>& v) {
  if (!v) return 0;
  // A nested body of 200 bytes needs a two-byte length, so in field 1 it takes 1 + 2 + 200 = 203
  // bytes. A present message with no fields set still counts its key and a length of 0.
  const std::size_t len = encoded_body_len(*v);
  return key_len(n) + varint_len(len) + len;
}
template <class M>
std::size_t member_len(std::uint32_t n, const Rep<M>& v) {
  std::size_t total = 0;
  for (const auto& element : v) {
    const std::size_t len = encoded_body_len(element);
    // The key is repeated for each element: bodies of 5 and 200 bytes in field 1 give 7 + 203 =
    // 210. An empty list gives 0.
    total += key_len(n) + varint_len(len) + len;
  }
  return total;
}

inline void write_member(std::uint32_t n, const OptI32& v, Bytes& out) {
  // This and the writers below skip exactly the members that member_len counts as 0.
  if (!v) return;
  put_key(out, n, WireType::Varint);
  put_varint(out, int32_wire(*v));
}
inline void write_member(std::uint32_t n, const OptI64& v, Bytes& out) {
  if (!v) return;
  put_key(out, n, WireType::Varint);
  // The same cast as in member_len, so a negative value fills the ten bytes counted for it.
  put_varint(out, static_cast<std::uint64_t>(*v));
}
inline void write_member(std::uint32_t n, const OptBool& v, Bytes& out) {
  if (!v) return;
  put_key(out, n, WireType::Varint);
  // One byte is a complete varint here, since both values are below 128. A present false is
  // written as 0, not left out.
  out.push_back(*v ? 1 : 0);
}
inline void write_member(std::uint32_t n, const OptF64& v, Bytes& out) {
  if (!v) return;
  // The key must announce the 64-bit wire type, because the reader chooses how many bytes to take
  // from it.
  put_key(out, n, WireType::SixtyFourBit);
  put_double(out, *v);
}
inline void write_member(std::uint32_t n, const OptStr& v, Bytes& out) {
  if (!v) return;
  put_key(out, n, WireType::LengthDelimited);
  put_string_bytes(out, *v);
}
inline void write_member(std::uint32_t n, const StringMap& v, Bytes& out) { encode_string_map(n, v, out); }
void write_member(std::uint32_t n, const PackedI32& v, Bytes& out);

// Key, exact length, then the message's fields.
template <class M>
void encode_message_field(std::uint32_t n, const M& message, Bytes& out) {
  put_key(out, n, WireType::LengthDelimited);
  // The length goes out before the body exists, so it is counted from the message rather than
  // measured. Each enclosing level counts its nested messages again, so deep nesting costs
  // repeated passes. If the count and the written bytes differed, a reader would look for the next
  // key in the wrong place.
  put_varint(out, encoded_body_len(message));
  write_message_fields(message, out);
}
template <class M>
void write_member(std::uint32_t n, const Opt<M>& v, Bytes& out) {
  // A present message with no fields set is written as its key and a zero length, so its presence
  // survives a round trip.
  if (v) encode_message_field(n, *v, out);
}
template <class M>
void write_member(std::uint32_t n, const Rep<M>& v, Bytes& out) {
  // One keyed field per element in list order, the form that the Rep overload of merge_member
  // reads back.
  for (const auto& element : v) encode_message_field(n, element, out);
}

// A whole message as a body, in one allocation of its exact size.
template <class M>
Bytes encode_message_body(const M& message) {
  Bytes out;
  // The exact reservation keeps the buffer from growing while it is filled. The result has no
  // outer key or length, which is the form decode_message expects.
  out.reserve(encoded_body_len(message));
  write_message_fields(message, out);
  return out;
}

// ---- named entry points ----

inline Order new_default_order() { return Order{}; }
// Value-initialised, the same starting state that decode_message gives a message before the first
// field is merged.
inline ContractDetails contract_details_defaults() { return ContractDetails{}; }

// This and the similar writers below append the fields alone. A caller that nests them must first
// write the key and the length from encoded_body_len.
inline void write_contract_fields(const Contract& m, Bytes& out) { write_message_fields(m, out); }
inline void write_order_fields(const Order& m, Bytes& out) { write_message_fields(m, out); }
inline void write_order_condition_fields(const OrderCondition& m, Bytes& out) { write_message_fields(m, out); }
inline void write_soft_dollar_tier_fields(const SoftDollarTier& m, Bytes& out) { write_message_fields(m, out); }
inline void write_execution_filter_fields(const ExecutionFilter& m, Bytes& out) { write_message_fields(m, out); }
inline void write_order_cancel_fields(const OrderCancel& m, Bytes& out) { write_message_fields(m, out); }

// Unlike write_contract_fields, this and the encoders below write a complete nested field, with
// key and length, under the number n.
inline void encode_contract_message(std::uint32_t n, const Contract& m, Bytes& out) { encode_message_field(n, m, out); }
inline void encode_order_fields(std::uint32_t n, const Order& m, Bytes& out) { encode_message_field(n, m, out); }
inline void encode_combo_leg_message(std::uint32_t n, const ComboLeg& m, Bytes& out) { encode_message_field(n, m, out); }
inline void encode_order_condition_message(std::uint32_t n, const OrderCondition& m, Bytes& out) {
  encode_message_field(n, m, out);
}
inline void encode_soft_dollar_tier_message(std::uint32_t n, const SoftDollarTier& m, Bytes& out) {
  encode_message_field(n, m, out);
}

// Bytes of a contract as a field with a one-byte key: 1 + length varint + length.
inline std::size_t contract_encoded_len(const Contract& m) {
  // The 1 holds for field numbers up to 15; from 16 on a key takes two bytes and the result would
  // be too small. A body of 200 bytes gives 1 + 2 + 200 = 203.
  const std::size_t len = encoded_body_len(m);
  return 1 + varint_len(len) + len;
}
// Sum over the elements of (length varint + length); the per-element keys are the caller's.
std::size_t combo_legs_encoded_len(const Rep<ComboLeg>& legs);
// To get the full size of the field, the caller adds one key per element: three conditions in a
// field with a one-byte key need 3 more bytes.
std::size_t order_conditions_encoded_len(const Rep<OrderCondition>& conditions);

// This and the forwarders below merge one field whose key the caller has already read. d is the
// budget for that field itself, so a message nested in it is read with d - 1, and a d of 0 still
// allows single values.
inline DecodeStatus merge_contract_field(Contract& m, std::uint32_t f, WireType wt, ProtoCursor& c, std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_combo_leg_field(ComboLeg& m, std::uint32_t f, WireType wt, ProtoCursor& c, std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_delta_neutral_contract_field(DeltaNeutralContract& m, std::uint32_t f, WireType wt,
                                                       ProtoCursor& c, std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_contract_details_field(ContractDetails& m, std::uint32_t f, WireType wt, ProtoCursor& c,
                                                 std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_ineligibility_reason_field(IneligibilityReason& m, std::uint32_t f, WireType wt,
                                                     ProtoCursor& c, std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_order_field(Order& m, std::uint32_t f, WireType wt, ProtoCursor& c, std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_order_condition_field(OrderCondition& m, std::uint32_t f, WireType wt, ProtoCursor& c,
                                                std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_soft_dollar_tier_field(SoftDollarTier& m, std::uint32_t f, WireType wt, ProtoCursor& c,
                                                 std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_order_state_field(OrderState& m, std::uint32_t f, WireType wt, ProtoCursor& c,
                                            std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_order_allocation_field(OrderAllocation& m, std::uint32_t f, WireType wt, ProtoCursor& c,
                                                 std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}
inline DecodeStatus merge_execution_field(Execution& m, std::uint32_t f, WireType wt, ProtoCursor& c,
                                          std::uint32_t d) {
  return merge_message_field(m, f, wt, c, d);
}

// This and the list merges below take one occurrence and append at most one element, so the
// caller's loop calls them again for each repeated key. The wire type comes first here, unlike in
// merge_member.
inline DecodeStatus merge_order_condition_list(WireType wt, Rep<OrderCondition>& list, ProtoCursor& c,
                                               std::uint32_t d) {
  return merge_member(list, wt, c, d);
}
inline DecodeStatus merge_order_allocation_list(WireType wt, Rep<OrderAllocation>& list, ProtoCursor& c,
                                                std::uint32_t d) {
  return merge_member(list, wt, c, d);
}
inline DecodeStatus merge_combo_leg_list(WireType wt, Rep<ComboLeg>& list, ProtoCursor& c, std::uint32_t d) {
  return merge_member(list, wt, c, d);
}
inline DecodeStatus merge_ineligibility_reason_list(WireType wt, Rep<IneligibilityReason>& list, ProtoCursor& c,
                                                    std::uint32_t d) {
  return merge_member(list, wt, c, d);
}
// For a singular member: the first occurrence creates the tier, and later ones merge into it
// instead of replacing it.
inline DecodeStatus merge_soft_dollar_tier_message(WireType wt, Opt<SoftDollarTier>& tier, ProtoCursor& c,
                                                   std::uint32_t d) {
  return merge_member(tier, wt, c, d);
}

}  // namespace kestrova::tws::proto
