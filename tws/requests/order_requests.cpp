/*
 * Sends the order requests and turns their responses into typed items. The streaming requests
 * share one path: check the server version where a feature needs it, encode, send over the client,
 * and wrap the raw subscription with the decoder for its item type. The decoder picks a conversion
 * by message type and reports an end message as an EndOfStream error. Fetching the next order id
 * differs, as it waits for a single answer and updates the client's id counter.
 */
#include "tws/requests/order_requests.h"

#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/connection/client.h"
#include "tws/requests/conversions.h"
#include "tws/requests/order_encoding.h"

namespace kestrova::tws {
namespace {

using IM = IncomingMessageId;
using OM = OutgoingMessageId;

// Lifts a concrete record into the item type of a stream and passes an error on unchanged. Item
// must be named by the caller; Record is deduced from the argument.
template <class Item, class Record>
std::expected<Item, TwsError> wrap(std::expected<Record, TwsError> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return Item{std::move(*record)};
}

// One row of a version table: whether the request uses the feature, the lowest server version that
// has it, and the message for the error.
struct FeatureCheck {
  bool set;
  std::int32_t required;
  const char* text;
};

// Rows are tried in table order and the first failing one decides the error. At version 50, an
// order with both an exempt code (52) and a hedge type (54) is reported for the exempt code.
std::expected<void, TwsError> run_checks(std::int32_t version, std::initializer_list<FeatureCheck> checks) {
  for (const auto& check : checks) {
    // A server at exactly the required version passes, and an unused feature is never held against
    // an old server.
    if (check.set && version < check.required) {
      return std::unexpected(TwsError(TwsError::ServerVersion{check.required, version, check.text}));
    }
  }
  return {};
}

}  // namespace

// Looks at what the order sets, not at whether the values make sense together. A new order field
// that needs a minimum server version needs a row here, or it would be sent to servers that do not
// know it.
std::expected<void, TwsError> check_order_features(std::int32_t v, const TwsOrder& o) {
  // These extras count only with a positive price increment. An increment of 0.05 with
  // scale_auto_reset needs version 60; scale_auto_reset without an increment does not trigger this
  // row.
  const bool scale_parameters =
      o.scale_price_increment && *o.scale_price_increment > 0 &&
      (o.scale_price_adjust_value || o.scale_price_adjust_interval || o.scale_profit_offset || o.scale_auto_reset ||
       o.scale_init_position || o.scale_init_fill_qty || o.scale_random_percent);
  // Optionals are tested for presence, not value, so a cash_qty of 0 still needs version 111. The
  // rows are not sorted by version: at 59, an order with delta_neutral_open_close and the scale
  // extras is reported for 66, because that row comes before the one for 60.
  return run_checks(
      v,
      {
          {o.scale_init_level_size || o.scale_price_increment, 35, "It does not support Scale orders."},
          {o.what_if, 36, "It does not support what-if orders."},
          {o.scale_subs_level_size.has_value(), 40, "It does not support Subsequent Level Size for Scale orders."},
          {!o.algo_strategy.empty(), 41, "It does not support algo orders."},
          {o.not_held, 44, "It does not support not_held parameter."},
          {o.exempt_code != -1, 52, "It does not support exempt_code parameter."},
          {!o.hedge_type.empty(), 54, "It does not support hedge orders."},
          {o.opt_out_smart_routing, 56, "It does not support opt_out_smart_routing parameter."},
          {o.delta_neutral_con_id > 0 || !o.delta_neutral_settling_firm.empty() ||
               !o.delta_neutral_clearing_account.empty() || !o.delta_neutral_clearing_intent.empty(),
           58,
           "It does not support delta_neutral parameters: con_id, settling_firm, clearing_account, clearing_intent."},
          {!o.delta_neutral_open_close.empty() || o.delta_neutral_short_sale || o.delta_neutral_short_sale_slot > 0 ||
               !o.delta_neutral_designated_location.empty(),
           66,
           "It does not support delta_neutral parameters: open_close, short_sale, short_saleSlot, designated_location"},
          {scale_parameters, 60,
           "It does not support Scale order parameters: PriceAdjustValue, PriceAdjustInterval, ProfitOffset, "
           "AutoReset, InitPosition, InitFillQty and RandomPercent"},
          {o.trailing_percent.has_value(), 62, "It does not support trailing percent parameter."},
          {!o.algo_id.empty(), 71, "It does not support algo_id parameter"},
          {!o.scale_table.empty() || !o.active_start_time.empty() || !o.active_stop_time.empty(), 69,
           "It does not support scale_table, active_start_time nor active_stop_time parameters."},
          {!o.ext_operator.empty(), 105, "It does not support ext_operator parameter"},
          {o.cash_qty.has_value(), 111, "It does not support cash_qty parameter"},
          {!o.mifid2_execution_trader.empty() || !o.mifid2_execution_algo.empty(), 138,
           "It does not support MIFID II execution parameters"},
          {o.dont_use_auto_price_for_hedge, 141, "It does not support don't use auto price for hedge parameter"},
          {o.is_oms_container, 145, "It does not support oms container parameter"},
          {o.discretionary_up_to_limit_price, 148, "It does not support D-Peg orders"},
          {o.use_price_mgmt_algo, 151, "It does not support Use Price Management Algo requests"},
          {o.duration.has_value(), 158, "It does not support duration attribute"},
          {o.post_to_ats.has_value(), 160, "It does not support post_to_ats attribute"},
          {o.auto_cancel_parent, 162, "It does not support auto_cancel_parent attribute"},
          {!o.advanced_error_override.empty(), 166, "It does not support advanced error override attribute"},
          {!o.manual_order_time.empty(), 169, "It does not support manual order time attribute"},
          {o.min_trade_qty || o.min_compete_size || o.compete_against_best_offset || o.mid_offset_at_whole ||
               o.mid_offset_at_half,
           170,
           "It does not support PEG BEST / PEG MID order parameters: minTradeQty, minCompeteSize, "
           "competeAgainstBestOffset, midOffsetAtWhole and midOffsetAtHalf"},
          {o.hedge_max_size.has_value(), 223, "It does not support hedge_max_size parameter"},
      });
}

// The counterpart of check_order_features for the contract; tws_place_order needs both to pass.
std::expected<void, TwsError> check_order_contract_features(std::int32_t v, const TwsContract& c) {
  bool sshort_legs = false;
  bool exempt_legs = false;
  for (const auto& leg : c.combo_legs) {
    // One leg is enough to set a flag for the whole contract. For the exempt code, -1 means "not
    // set", so a leg with 0 counts as using it.
    if (leg.short_sales_slot != 0 || !leg.designated_location.empty()) sshort_legs = true;
    if (leg.exempt_code != -1) exempt_legs = true;
  }
  return run_checks(v, {
                           {sshort_legs, 35, "It does not support SSHORT flag for combo legs"},
                           {c.delta_neutral_contract.has_value(), 40, "It does not support delta-neutral orders"},
                           {c.con_id > 0, 46, "It does not support contract_id parameter"},
                           {c.sec_id_type.has_value() || !c.sec_id.empty(), 45,
                            "It does not support sec_id_type and sec_id parameters"},
                           {exempt_legs, 52, "It does not support exempt_code parameter"},
                           {!c.trading_class.empty(), 68, "It does not support trading_class parameters in place_order"},
                       });
}

// ---- next order id ----

std::expected<std::optional<std::int32_t>, TwsError> next_valid_id_from_message(const ResponseMessage& message) {
  // The result has two levels: an error means the message could not be read, while an empty
  // optional means it was read but held no id. The caller decides what the second case means.
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_next_valid_id_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  return decoded->order_id;
}

std::expected<std::int32_t, TwsError> tws_next_order_id(TwsApiClient& client, std::chrono::milliseconds time_limit) {
  // One wait object serves all passes of the loop below, so skipped notices do not start a new
  // one.
  const OneShotWait wait(time_limit, "the next valid order id");
  auto subscription = client.message_bus().send_shared_request(OM::RequestIds, encode_request_ids());
  if (!subscription) return std::unexpected(subscription.error());
  for (;;) {
    auto next = wait.next(*subscription);
    if (!next) return std::unexpected(next.error());
    // An empty result without an error means the stream ended before an id came.
    if (!*next) return std::unexpected(TwsError(TwsError::UnexpectedEndOfStream{}));
    const RoutedItem& item = **next;
    // A notice is not the answer, so the loop goes on to the next item.
    if (item.as_notice()) continue;
    if (const auto* error = item.as_error()) return std::unexpected(*error);
    // Notices and errors must be sorted out above, because the response pointer is dereferenced
    // here without a test.
    auto id = next_valid_id_from_message(*item.as_response());
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(TwsError(TwsError::Parse{0, "", "missing NextValidId.order_id"}));
    // The server's id replaces the client's counter whatever it held before. The same id is
    // returned, so the counter is not moved past it here.
    client.next_order_id().store(**id);
    return **id;
  }
}

// ---- orders ----

std::expected<TypedSubscription<PlaceOrderUpdate>, TwsError> tws_place_order(TwsApiClient& client,
                                                                             std::int32_t order_id,
                                                                             const TwsContract& contract,
                                                                             const TwsOrder& order) {
  // Both checks run before anything is sent, so an order the server is too old for fails locally
  // and opens no subscription.
  if (auto checked = check_order_features(client.server_version(), order); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_order_contract_features(client.server_version(), contract); !checked) {
    return std::unexpected(checked.error());
  }
  // The id is given twice, once to the client for the subscription and once inside the message,
  // and the two must agree.
  auto subscription = client.send_order(order_id, order_to_proto(order_id, contract, order));
  if (!subscription) return std::unexpected(subscription.error());
  return TypedSubscription<PlaceOrderUpdate>(std::move(*subscription), client.bus_handle(), decode_place_order_update);
}

std::expected<TypedSubscription<CancelOrderUpdate>, TwsError> tws_cancel_order(
    TwsApiClient& client, std::int32_t order_id, std::string_view manual_order_cancel_time) {
  // The version matters only when a time is given; a plain cancel skips the check.
  if (!manual_order_cancel_time.empty()) {
    if (auto checked = client.check_server_version(169, "It does not support manual order cancel time attribute");
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  auto subscription = client.send_order(order_id, encode_cancel_order(order_id, manual_order_cancel_time));
  if (!subscription) return std::unexpected(subscription.error());
  return TypedSubscription<CancelOrderUpdate>(std::move(*subscription), client.bus_handle(),
                                              decode_cancel_order_update);
}

std::expected<TypedSubscription<OrdersItem>, TwsError> tws_all_open_orders(TwsApiClient& client) {
  // The request carries no id of its own, and the decoder ends the listing when the end message
  // arrives.
  auto subscription = client.message_bus().send_listing_request(
      OM::RequestAllOpenOrders, encode_request_without_body(OM::RequestAllOpenOrders));
  if (!subscription) return std::unexpected(subscription.error());
  return TypedSubscription<OrdersItem>(std::move(*subscription), client.bus_handle(), decode_open_orders_item);
}

std::expected<TypedSubscription<OrdersItem>, TwsError> tws_completed_orders(TwsApiClient& client, bool api_only) {
  if (auto checked = client.check_server_version(150, "It does not support completed orders requests."); !checked) {
    return std::unexpected(checked.error());
  }
  auto subscription =
      client.message_bus().send_listing_request(OM::RequestCompletedOrders, encode_completed_orders(api_only));
  if (!subscription) return std::unexpected(subscription.error());
  // Shares the decoder of the open orders listing, which accepts completed orders and both end
  // messages.
  return TypedSubscription<OrdersItem>(std::move(*subscription), client.bus_handle(), decode_open_orders_item);
}

std::expected<TypedSubscription<ExecutionsItem>, TwsError> tws_executions(TwsApiClient& client,
                                                                          const TwsExecutionFilter& filter) {
  // The id is taken once and used for both sending and encoding, so that the answers can be
  // matched to this request.
  const std::int32_t request_id = client.take_request_id();
  auto subscription = client.client_send_request(request_id, execution_filter_to_proto(request_id, filter));
  if (!subscription) return std::unexpected(subscription.error());
  return TypedSubscription<ExecutionsItem>(std::move(*subscription), client.bus_handle(), decode_executions_item);
}

// ---- item decoders ----

std::expected<PlaceOrderUpdate, TwsError> decode_place_order_update(const ResponseMessage& message) {
  // No end message is handled here: updates for a placed order can keep coming, and any type
  // outside these four is an error.
  switch (response_message_type(message)) {
    case IM::OrderStatus:
      return wrap<PlaceOrderUpdate>(order_status_from_proto(message));
    case IM::OpenOrder:
      return wrap<PlaceOrderUpdate>(open_order_from_proto(message));
    case IM::ExecutionData:
      return wrap<PlaceOrderUpdate>(execution_from_proto(message));
    case IM::CommissionsReport:
      return wrap<PlaceOrderUpdate>(commission_report_from_proto(message));
    default:
      return std::unexpected(unexpected_response(message));
  }
}

std::expected<CancelOrderUpdate, TwsError> decode_cancel_order_update(const ResponseMessage& message) {
  // Of the order messages, a cancel stream accepts only status updates; even an open order message
  // is an error here.
  if (response_message_type(message) == IM::OrderStatus) return wrap<CancelOrderUpdate>(order_status_from_proto(message));
  return std::unexpected(unexpected_response(message));
}

std::expected<OrdersItem, TwsError> decode_open_orders_item(const ResponseMessage& message) {
  switch (response_message_type(message)) {
    case IM::OrderStatus:
      return wrap<OrdersItem>(order_status_from_proto(message));
    case IM::OpenOrder:
      return wrap<OrdersItem>(open_order_from_proto(message));
    case IM::CompletedOrder:
      return wrap<OrdersItem>(completed_order_from_proto(message));
    // Either end message closes the listing, as this decoder serves both the open and the
    // completed orders request. The end travels as an error value because a decoder can return
    // just an item or an error.
    case IM::OpenOrderEnd:
    case IM::CompletedOrdersEnd:
      return std::unexpected(TwsError(TwsError::EndOfStream{}));
    default:
      return std::unexpected(unexpected_response(message));
  }
}

// Commission reports come in the same stream as the executions and name theirs by exec_id, so the
// consumer has to pair them.
std::expected<ExecutionsItem, TwsError> decode_executions_item(const ResponseMessage& message) {
  switch (response_message_type(message)) {
    case IM::ExecutionData:
      return wrap<ExecutionsItem>(execution_from_proto(message));
    case IM::CommissionsReport:
      return wrap<ExecutionsItem>(commission_report_from_proto(message));
    case IM::ExecutionDataEnd:
      return std::unexpected(TwsError(TwsError::EndOfStream{}));
    default:
      return std::unexpected(unexpected_response(message));
  }
}

}  // namespace kestrova::tws
