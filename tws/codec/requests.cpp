/*
 * Builds outgoing request messages, each a four-byte big-endian id followed by a Protobuf body.
 * The typed functions fill a request struct, have it encoded to body bytes, and pass those to
 * encode_request, which puts the id in front. The body functions return only the encoded struct,
 * so their result still needs that framing step. No state is kept between calls; each one returns
 * a fresh buffer.
 */
#include "tws/codec/requests.h"

namespace kestrova::tws {

Bytes encode_request(OutgoingMessageId id, ByteView body) {
  Bytes out;
  out.reserve(body.size() + 4);
  // The id is shifted by the offset before it is written, so the receiver sees the sum and not the
  // bare enum value. The four bytes reserved above are for this prefix.
  put_be32(out, static_cast<std::uint32_t>(kProtobufIdOffset + static_cast<std::int32_t>(id)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An empty body is valid here: the message is then just the four id bytes.
Bytes encode_request_without_body(OutgoingMessageId id) { return encode_request(id, {}); }

Bytes encode_single_number_request(OutgoingMessageId id, std::int32_t value) {
  return encode_request(id, encode_id_only(value));
}

// Returns a bare body without the id. Passing nullopt leaves the number unset, while a plain
// integer, zero included, arrives as a present value.
Bytes encode_id_only(std::optional<std::int32_t> value) {
  return proto::encode_message_body(proto::IdOnlyRequest{value});
}
Bytes encode_start_api_body(const proto::StartApiRequest& body) { return proto::encode_message_body(body); }
Bytes encode_positions_multi_body(const proto::PositionsMultiRequest& body) { return proto::encode_message_body(body); }
Bytes encode_account_data_body(const proto::AccountDataRequest& body) { return proto::encode_message_body(body); }
Bytes encode_account_updates_multi_body(const proto::AccountUpdatesMultiRequest& body) {
  return proto::encode_message_body(body);
}
// Accepts three states: true, an explicit false, or unset. encode_completed_orders uses just true
// and unset.
Bytes encode_completed_orders_body(std::optional<bool> api_only) {
  return proto::encode_message_body(proto::CompletedOrdersRequest{api_only});
}
Bytes encode_contract_data_body(const proto::ContractDataRequest& body) { return proto::encode_message_body(body); }
Bytes encode_market_data_body(const proto::MarketDataRequest& body) { return proto::encode_message_body(body); }
Bytes encode_execution_request_body(const proto::ExecutionsRequest& body) { return proto::encode_message_body(body); }
Bytes encode_place_order_body(const proto::PlaceOrderRequest& body) { return proto::encode_message_body(body); }
Bytes encode_cancel_order_body(const proto::CancelOrderRequest& body) { return proto::encode_message_body(body); }

Bytes encode_request_market_data(std::int32_t req_id, const proto::Contract& contract,
                                 const std::vector<std::string>& generic_ticks, bool snapshot,
                                 bool regulatory_snapshot) {
  proto::MarketDataRequest body;
  body.req_id = req_id;
  body.contract = contract;
  std::string joined;
  for (std::size_t k = 0; k < generic_ticks.size(); ++k) {
    // The comma goes before every element but the first, so {"a", "b"} gives "a,b" with no
    // trailing separator.
    if (k) joined += ",";
    joined += generic_ticks[k];
  }
  // An empty list leaves the field unset instead of present but empty; a list holding one empty
  // string does the same.
  if (!joined.empty()) body.generic_tick_list = std::move(joined);
  // Both flags are set only when true; false is expressed by leaving the member unset.
  if (snapshot) body.snapshot = true;
  if (regulatory_snapshot) body.regulatory_snapshot = true;
  return encode_request(OutgoingMessageId::RequestMarketData, encode_market_data_body(body));
}

Bytes encode_cancel_market_data(std::int32_t req_id) {
  return encode_single_number_request(OutgoingMessageId::CancelMarketData, req_id);
}

// Contract and order are copied into the body, so the caller's objects stay unchanged.
Bytes encode_place_order(std::int32_t order_id, const proto::Contract& contract, const proto::Order& order) {
  proto::PlaceOrderRequest body;
  body.order_id = order_id;
  body.contract = contract;
  body.order = order;
  return encode_request(OutgoingMessageId::PlaceOrder, encode_place_order_body(body));
}

Bytes encode_cancel_order(std::int32_t order_id, std::string_view manual_order_cancel_time) {
  proto::CancelOrderRequest body;
  body.order_id = order_id;
  // Makes the nested message present even when no time is given, and it must come before the
  // member access below, which needs an engaged optional.
  body.order_cancel.emplace();
  if (!manual_order_cancel_time.empty()) {
    body.order_cancel->manual_order_cancel_time = std::string(manual_order_cancel_time);
  }
  return encode_request(OutgoingMessageId::CancelOrder, encode_cancel_order_body(body));
}

Bytes encode_request_account_data(bool subscribe, std::string_view account_code) {
  proto::AccountDataRequest body;
  // False leaves subscribe unset here. To send an explicit false, use
  // encode_account_updates_cancel. An empty account code is likewise treated as not given.
  if (subscribe) body.subscribe = true;
  if (!account_code.empty()) body.account = std::string(account_code);
  return encode_request(OutgoingMessageId::RequestAccountData, encode_account_data_body(body));
}

// Uses the same message id as the subscription; what marks it as a cancel is subscribe being
// present and false. No account is named.
Bytes encode_account_updates_cancel() {
  return encode_request(OutgoingMessageId::RequestAccountData,
                        encode_account_data_body(proto::AccountDataRequest{false, std::nullopt}));
}

Bytes encode_request_executions(std::int32_t req_id, const proto::ExecutionFilter& filter) {
  proto::ExecutionsRequest body;
  body.req_id = req_id;
  body.filter = filter;
  return encode_request(OutgoingMessageId::RequestExecutions, encode_execution_request_body(body));
}

// The request carries a number, passed as a present 0 and not as an unset value.
Bytes encode_request_ids() { return encode_single_number_request(OutgoingMessageId::RequestIds, 0); }

Bytes encode_request_contract_data(std::int32_t req_id, const proto::Contract& contract) {
  proto::ContractDataRequest body;
  body.req_id = req_id;
  body.contract = contract;
  return encode_request(OutgoingMessageId::RequestContractData, encode_contract_data_body(body));
}

// The optionals pass through unchanged, so an empty string stays a present value, unlike in
// encode_request_account_data, where empty means unset.
Bytes encode_positions_multi(std::int32_t req_id, const std::optional<std::string>& account,
                             const std::optional<std::string>& model_code) {
  return encode_request(OutgoingMessageId::RequestPositionsMulti,
                        encode_positions_multi_body(proto::PositionsMultiRequest{req_id, account, model_code}));
}

// Despite the suffix, this returns a complete message with its id, so it must not be passed
// through encode_request again.
Bytes encode_cancel_positions_multi_body(std::int32_t req_id) {
  return encode_single_number_request(OutgoingMessageId::CancelPositionsMulti, req_id);
}

Bytes encode_account_updates_multi(std::int32_t req_id, const std::optional<std::string>& account,
                                   const std::optional<std::string>& model_code) {
  return encode_request(
      OutgoingMessageId::RequestAccountUpdatesMulti,
      encode_account_updates_multi_body(proto::AccountUpdatesMultiRequest{req_id, account, model_code, true}));
}

// Also a complete framed message and not a bare body; it carries just the request id.
Bytes encode_cancel_account_updates_multi_body(std::int32_t req_id) {
  return encode_single_number_request(OutgoingMessageId::CancelAccountUpdatesMulti, req_id);
}

Bytes encode_completed_orders(bool api_only) {
  // False maps to nullopt, so the member is left unset and an explicit false is never passed on
  // from here.
  return encode_request(OutgoingMessageId::RequestCompletedOrders,
                        encode_completed_orders_body(api_only ? std::optional<bool>(true) : std::nullopt));
}

}  // namespace kestrova::tws
