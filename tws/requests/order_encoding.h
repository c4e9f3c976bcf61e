#pragma once
// The order record and the executions filter as the protobuf messages of PlaceOrder and
// RequestExecutions. Nothing here fails: every record value has a representation.
#include <cstdint>
#include <vector>

#include "tws/codec/proto_messages.h"
#include "tws/codec/wire.h"
#include "tws/requests/contract.h"
#include "tws/requests/order.h"

namespace kestrova::tws {

proto::OrderCondition order_condition_to_proto(const TwsOrderCondition& condition);
std::vector<proto::OrderCondition> order_conditions_to_proto(const std::vector<TwsOrderCondition>& conditions);
// The Order message (field 3 of PlaceOrder); the order id is not part of it.
proto::Order order_message_from_record(const TwsOrder& order);
// The complete PlaceOrder request (id 203): order id, the contract with the legs' prices, the order.
Bytes order_to_proto(std::int32_t order_id, const TwsContract& contract, const TwsOrder& order);

// The ExecutionFilter message.
proto::ExecutionFilter execution_filter_message(const TwsExecutionFilter& filter);
// The complete RequestExecutions request (id 207): request id and the filter.
Bytes execution_filter_to_proto(std::int32_t request_id, const TwsExecutionFilter& filter);

}  // namespace kestrova::tws
