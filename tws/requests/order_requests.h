#pragma once
// The order side of the requests: next valid order id, placing and cancelling orders, listing open
// and completed orders and executions, the typed items of their streams and the server-version
// checks of an order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "tws/codec/errors.h"
#include "tws/codec/wire.h"
#include "tws/requests/contract.h"
#include "tws/requests/one_shot.h"
#include "tws/requests/order.h"
#include "tws/requests/order_records.h"
#include "tws/requests/subscription.h"

namespace kestrova::tws {

class TwsApiClient;

struct PlaceOrderUpdate {
  std::variant<TwsOrderStatus, TwsOrderData, TwsExecutionData, TwsCommissionReport> value;
  bool operator==(const PlaceOrderUpdate&) const = default;
};
struct CancelOrderUpdate {
  TwsOrderStatus status;
  bool operator==(const CancelOrderUpdate&) const = default;
};
// Open and completed orders (a completed order has order_id -1).
struct OrdersItem {
  std::variant<TwsOrderStatus, TwsOrderData> value;
  bool operator==(const OrdersItem&) const = default;
};
struct ExecutionsItem {
  std::variant<TwsExecutionData, TwsCommissionReport> value;
  bool operator==(const ExecutionsItem&) const = default;
};

// The order id of a NextValidId message; absent when the message carries none.
std::expected<std::optional<std::int32_t>, TwsError> next_valid_id_from_message(const ResponseMessage& message);
// The next valid order id (also stored as the client's next order id). A NextValidId without an
// id is an error, never order id 0; no answer within `time_limit` is a time-out error.
std::expected<std::int32_t, TwsError> tws_next_order_id(TwsApiClient& client,
                                                        std::chrono::milliseconds time_limit = kOneShotTimeLimit);

// The server-version checks of an order and of its contract, each list in its order.
std::expected<void, TwsError> check_order_features(std::int32_t server_version, const TwsOrder& order);
std::expected<void, TwsError> check_order_contract_features(std::int32_t server_version, const TwsContract& contract);

std::expected<TypedSubscription<PlaceOrderUpdate>, TwsError> tws_place_order(TwsApiClient& client,
                                                                             std::int32_t order_id,
                                                                             const TwsContract& contract,
                                                                             const TwsOrder& order);
std::expected<TypedSubscription<CancelOrderUpdate>, TwsError> tws_cancel_order(
    TwsApiClient& client, std::int32_t order_id, std::string_view manual_order_cancel_time);
std::expected<TypedSubscription<OrdersItem>, TwsError> tws_all_open_orders(TwsApiClient& client);
std::expected<TypedSubscription<OrdersItem>, TwsError> tws_completed_orders(TwsApiClient& client, bool api_only);
std::expected<TypedSubscription<ExecutionsItem>, TwsError> tws_executions(TwsApiClient& client,
                                                                          const TwsExecutionFilter& filter);

std::expected<PlaceOrderUpdate, TwsError> decode_place_order_update(const ResponseMessage& message);
std::expected<CancelOrderUpdate, TwsError> decode_cancel_order_update(const ResponseMessage& message);
std::expected<OrdersItem, TwsError> decode_open_orders_item(const ResponseMessage& message);
std::expected<ExecutionsItem, TwsError> decode_executions_item(const ResponseMessage& message);

}  // namespace kestrova::tws
