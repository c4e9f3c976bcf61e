#pragma once
// Request encoding: the protobuf body builders of every request this client sends and the
// complete request messages (4-byte big-endian id 200 + request number, then the body). The frame
// length is added by the writer (encode_frame). None of these can fail; each body is allocated
// once at its exact size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/codec/proto_codec.h"
#include "tws/codec/wire.h"

namespace kestrova::tws {

// 4-byte big-endian (200 + id) followed by the body.
Bytes encode_request(OutgoingMessageId id, ByteView body);
// A request that is the four id bytes alone (RequestAllOpenOrders, RequestManagedAccounts,
// RequestCurrentTime).
Bytes encode_request_without_body(OutgoingMessageId id);
// A request whose body is the single number {1: value} (e.g. RequestMarketDataType).
Bytes encode_single_number_request(OutgoingMessageId id, std::int32_t value);

// ---- body builders ----
Bytes encode_id_only(std::optional<std::int32_t> value);
Bytes encode_start_api_body(const proto::StartApiRequest& body);
Bytes encode_positions_multi_body(const proto::PositionsMultiRequest& body);
Bytes encode_account_data_body(const proto::AccountDataRequest& body);
Bytes encode_account_updates_multi_body(const proto::AccountUpdatesMultiRequest& body);
Bytes encode_completed_orders_body(std::optional<bool> api_only);
Bytes encode_contract_data_body(const proto::ContractDataRequest& body);
Bytes encode_market_data_body(const proto::MarketDataRequest& body);
Bytes encode_execution_request_body(const proto::ExecutionsRequest& body);
Bytes encode_place_order_body(const proto::PlaceOrderRequest& body);
Bytes encode_cancel_order_body(const proto::CancelOrderRequest& body);

// ---- complete requests ----
// 201: request id and contract always; the tick names joined with "," when not empty; each flag
// as true when set, absent otherwise; the options map empty.
Bytes encode_request_market_data(std::int32_t req_id, const proto::Contract& contract,
                                 const std::vector<std::string>& generic_ticks, bool snapshot,
                                 bool regulatory_snapshot);
// 202
Bytes encode_cancel_market_data(std::int32_t req_id);
// 203: order id, contract and order always; field 4 never.
Bytes encode_place_order(std::int32_t order_id, const proto::Contract& contract, const proto::Order& order);
// 204: order id; the cancel details always, holding the cancel time only when it is not empty.
Bytes encode_cancel_order(std::int32_t order_id, std::string_view manual_order_cancel_time);
// 206, subscribe form: field 1 true when subscribing; field 2 when the account is not empty.
Bytes encode_request_account_data(bool subscribe, std::string_view account_code);
// 206, cancel form: {1: false}.
Bytes encode_account_updates_cancel();
// 207: request id and the filter message always.
Bytes encode_request_executions(std::int32_t req_id, const proto::ExecutionFilter& filter);
// 208: {1: 0}.
Bytes encode_request_ids();
// 209: request id and contract always.
Bytes encode_request_contract_data(std::int32_t req_id, const proto::Contract& contract);
// 274: request id; account and model code whenever given (also when empty).
Bytes encode_positions_multi(std::int32_t req_id, const std::optional<std::string>& account,
                             const std::optional<std::string>& model_code);
// 275
Bytes encode_cancel_positions_multi_body(std::int32_t req_id);
// 276: as 274, plus field 4 always true.
Bytes encode_account_updates_multi(std::int32_t req_id, const std::optional<std::string>& account,
                                   const std::optional<std::string>& model_code);
// 277
Bytes encode_cancel_account_updates_multi_body(std::int32_t req_id);
// 299: {1: true} when only API orders are wanted, an empty body otherwise.
Bytes encode_completed_orders(bool api_only);

}  // namespace kestrova::tws
