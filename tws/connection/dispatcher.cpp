// The dispatcher: the only reader of the socket after the handshake. It routes each message to the
// request, order, execution or shared channel that waits for it, reconnects after a lost connection
// and shuts the bus down on any other read failure.
#include <algorithm>

#include "tws/codec/proto_decode.h"
#include "tws/connection/bus.h"
#include "tws/connection/log.h"

namespace kestrova::tws {
namespace {

using IM = IncomingMessageId;

// A type number belongs in at most one of these two tables. response_request_id reads text field 2
// for this one and field 1 for the next, and field 2 would win if a number stood in both. A type
// in neither table counts as having no request id, even when it arrives as protobuf.
constexpr std::int32_t kRequestIdInField2[] = {1, 2, 12, 13, 20, 45, 46, 50, 52, 55, 57, 58, 63, 64, 67, 68, 71, 72, 73, 74};
constexpr std::int32_t kRequestIdInField1[] = {5,  10, 11, 17, 21, 75, 76, 77, 79, 81, 82, 83, 84, 86, 87,
                                               88, 89, 90, 94, 95, 96, 97, 98, 99, 103, 104, 105, 106, 107, 108,
                                               110, 111};

template <std::size_t N>
bool contains(const std::int32_t (&table)[N], std::int32_t id) {
  return std::find(std::begin(table), std::end(table), id) != std::end(table);
}

// What run_dispatcher does next: NoMessageYet reads again, ConnectionLost starts a reconnect,
// Quiet ends the loop without asking for a bus shutdown, and Fatal shuts the bus down and returns
// the error.
enum class ReadOutcome { NoMessageYet, ConnectionLost, Quiet, Fatal };

// What a failed read means. A receive time-out is "no message yet"; a dead peer (reset, aborted,
// broken pipe, end of file, and a kernel time-out of the connection) is a lost connection.
ReadOutcome classify_read_error(const TwsError& error) {
  if (const auto* io = error.get_if<TwsError::Io>()) {
    // Must stay apart from IoErrorKind::TimedOut, which is_connection_loss counts as a dead peer.
    // The receive time-out set on the socket ends in EAGAIN, which maps to WouldBlock, so an idle
    // connection is not taken for a lost one.
    if (io->error.kind == IoErrorKind::WouldBlock) return ReadOutcome::NoMessageYet;
    if (is_connection_loss(io->error.kind)) return ReadOutcome::ConnectionLost;
    return ReadOutcome::Fatal;
  }
  if (error.is<TwsError::ConnectionReset>()) return ReadOutcome::ConnectionLost;
  if (error.is<TwsError::Shutdown>()) return ReadOutcome::Quiet;
  return ReadOutcome::Fatal;
}

// Used when neither map has a reader for an addressed notice or error. An item that is neither of
// the two is passed over without a log line.
void log_unrouted_message(std::int32_t id, const RoutedItem& item) {
  if (const auto* notice = item.as_notice()) {
    connection_log().info("no recipient for notice (id={}): {}", id, notice->display());
  } else if (const auto* error = item.as_error()) {
    connection_log().info("no recipient for error (id={}): {}", id, error->display());
  }
}

}  // namespace

std::expected<std::int32_t, TwsError> response_int_field(const ResponseMessage& message, std::size_t index) {
  // A protobuf message is refused before its fields are looked at, so callers have to branch on
  // is_protobuf() first, as response_request_id does.
  if (message.is_protobuf()) {
    return std::unexpected(TwsError(TwsError::Parse{index, "", "protobuf message has no text fields"}));
  }
  if (index >= message.fields.size()) {
    return std::unexpected(TwsError(TwsError::Parse{index, "", "expected int and found end of message"}));
  }
  // parse_i32 fills this in on failure, and it becomes the returned error. A field that is present
  // but not a number therefore gives a different error from an index past the end.
  IntParseError parse_error;
  const auto value = parse_i32(message.fields[index], &parse_error);
  if (!value) return std::unexpected(TwsError(parse_error));
  return *value;
}

// The id is found in two steps: the type must be listed in one of the tables, then the id comes
// from the protobuf envelope or from the listed text field. Empty means either that the type has
// no request id or that the id could not be read; callers cannot tell these apart.
std::optional<std::int32_t> response_request_id(const ResponseMessage& message) {
  const auto kind = static_cast<std::int32_t>(response_message_type(message));
  const bool field2 = contains(kRequestIdInField2, kind);
  const bool field1 = contains(kRequestIdInField1, kind);
  if (!field1 && !field2) return std::nullopt;
  if (message.is_protobuf()) {
    auto envelope = decode_proto_id_envelope(message.body());
    if (!envelope) return std::nullopt;
    return envelope->id;
  }
  // With field2 set the index is 2, otherwise 1, since the early return has already ruled out a
  // type that is in neither table. A short message or a non-numeric field ends as an empty result,
  // not as an error.
  auto value = response_int_field(message, field2 ? 2 : 1);
  if (!value) return std::nullopt;
  return *value;
}

// Only protobuf messages yield an order id here; a text message gives an empty result whatever its
// type. Executions keep the id inside the nested execution record, so they need a different
// decoder from the plain envelope used for the other types.
std::optional<std::int32_t> response_order_id(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::nullopt;
  switch (response_message_type(message)) {
    case IM::OrderStatus:
    case IM::OpenOrder:
    case IM::ExecutionDataEnd: {
      auto envelope = decode_proto_id_envelope(message.body());
      if (!envelope) return std::nullopt;
      return envelope->id;
    }
    case IM::ExecutionData: {
      auto details = decode_execution_details_minimal(message.body());
      if (!details || !details->execution) return std::nullopt;
      return details->execution->order_id;
    }
    default:
      return std::nullopt;
  }
}

// The execution id links two messages: route_order_message stores the receiver of an ExecutionData
// message under it, and a later CommissionsReport, which is routed by this id alone, finds that
// receiver again.
std::optional<std::string> response_execution_id(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::nullopt;
  switch (response_message_type(message)) {
    case IM::ExecutionData: {
      auto details = decode_execution_details_minimal(message.body());
      if (!details || !details->execution) return std::nullopt;
      return details->execution->exec_id;
    }
    case IM::CommissionsReport: {
      auto report = decode_commission_and_fees_report_message(message.body());
      if (!report) return std::nullopt;
      return report->exec_id;
    }
    default:
      return std::nullopt;
  }
}

// Decides by type first and looks for a request id last. The order types, the shared types, errors
// and shutdown return from the switch, so a request id in one of them has no influence on the
// decision.
RoutingDecision classify_response(const ResponseMessage& message) {
  RoutingDecision decision;
  const auto kind = response_message_type(message);
  switch (kind) {
    case IM::OrderStatus:
    case IM::OpenOrder:
    case IM::ExecutionData:
    case IM::OpenOrderEnd:
    case IM::ExecutionDataEnd:
    case IM::CommissionsReport:
    case IM::CompletedOrder:
    case IM::CompletedOrdersEnd:
      decision.kind = RoutingDecision::Kind::ByOrderId;
      // -1 marks a message without a readable order id, such as any text message. It still counts
      // as ByOrderId, because route_order_message has shared channels and the update stream to
      // fall back on.
      decision.id = response_order_id(message).value_or(-1);
      decision.message_id = kind;
      return decision;
    case IM::NextValidId:
    case IM::ManagedAccounts:
    case IM::CurrentTime:
      decision.kind = RoutingDecision::Kind::SharedByType;
      decision.message_id = kind;
      return decision;
    case IM::Error:
      decision.kind = RoutingDecision::Kind::Error;
      decision.error = error_message_fields(message);
      decision.message_id = kind;
      return decision;
    case IM::Shutdown:
      decision.kind = RoutingDecision::Kind::Shutdown;
      decision.message_id = kind;
      return decision;
    default:
      break;
  }
  decision.message_id = kind;
  if (auto id = response_request_id(message)) {
    decision.kind = RoutingDecision::Kind::ByRequestId;
    decision.id = *id;
  } else {
    decision.kind = RoutingDecision::Kind::NoId;
  }
  return decision;
}

// Sends a copy to each sender registered for the type. A receiver that has gone away is logged and
// the remaining ones are still served; a type without an entry is dropped silently.
void TwsMessageBus::route_to_shared_channel(IncomingMessageId id, const ResponseMessage& message) {
  auto it = shared_channels_.senders.find(id);
  if (it == shared_channels_.senders.end()) return;
  for (const auto& sender : it->second) {
    if (sender.send(RoutedItem::response(message)) != SendResult::Sent) {
      connection_log().warn("error sending message: {}", kDisconnectedChannel);
    }
  }
}

// A message that carries a request id goes to that request only. It is never handed to an order
// stream that happens to have the same number: request ids and order ids are separate spaces.
void TwsMessageBus::route_by_request_id(std::int32_t id, ResponseMessage message) {
  // has_reader, not mere registration, is the test: once the reader is gone, the message may still
  // go to a shared channel of its type, and is logged only if there is none.
  if (requests_.has_reader(id)) {
    requests_.send_to_routed_channel(id, RoutedItem::response(std::move(message)));
    return;
  }
  const auto kind = response_message_type(message);
  if (shared_channels_.senders.contains(kind)) {
    route_to_shared_channel(kind, message);
    return;
  }
  connection_log().info("no recipient found for: {}", message.bounded_debug(kLoggedMessageLimit));
}

// Offers a copy to the order update stream, in addition to the normal routing. The result is true
// only when the stream took the message, and callers use it to keep quiet about a message that
// found no other recipient.
bool TwsMessageBus::forward_order_update(const ResponseMessage& message) {
  // Held over both the test and the send, so the stream cannot be replaced or removed between the
  // two by code that takes the same mutex.
  std::lock_guard lock(order_update_stream_mutex_);
  if (!order_update_stream_) return false;
  if (order_update_stream_->send(RoutedItem::response(message)) != SendResult::Sent) {
    connection_log().warn("error sending to order update stream: {}", kDisconnectedChannel);
    return false;
  }
  return true;
}

// A repeated execution id replaces the stored sender, so later commission reports follow the
// receiver that got the execution most recently. Takes the lock exclusively, while the commission
// lookup shares it.
void TwsMessageBus::insert_execution(const std::string& execution_id, const Sender<RoutedItem>& sender) {
  std::unique_lock lock(executions_mutex_);
  executions_.insert_or_assign(execution_id, sender);
}

void TwsMessageBus::route_order_message(IncomingMessageId kind, std::int32_t order_id, ResponseMessage message) {
  switch (kind) {
    case IM::OrderStatus:
    case IM::OpenOrder: {
      // The update stream gets its copy first, because the message may be moved into the order's
      // own channel below. For the same reason the id is read before the send.
      const bool forwarded = forward_order_update(message);
      const auto id = response_order_id(message);
      // An order whose stream was dropped no longer claims its messages: an open-order listing
      // asked for after the drop must list the order.
      if (id && orders_.has_reader(*id)) {
        orders_.send_to_routed_channel(*id, RoutedItem::response(std::move(message)));
      } else if (shared_channels_.senders.contains(IM::OpenOrder)) {
        route_to_shared_channel(kind, message);
      } else if (!forwarded) {
        connection_log().warn("could not route message {}", message.bounded_debug(kLoggedMessageLimit));
      }
      return;
    }
    case IM::ExecutionData: {
      const bool forwarded = forward_order_update(message);
      const auto execution_id = response_execution_id(message);
      // Tries one map and reports whether it took the message. The message is moved only on the
      // path that returns true, so after a failed try with the order id it is still intact for the
      // try with the request id.
      auto deliver = [&](IdSenderMap& map, std::int32_t id) {
        auto sender = map.get_sender(id);
        if (!sender || !sender->has_receiver()) return false;
        // Remembers who received this execution, so that the commission report, which is looked up
        // by execution id only, reaches the same receiver.
        if (execution_id) insert_execution(*execution_id, *sender);
        map.send_to_routed_channel(id, RoutedItem::response(std::move(message)));
        return true;
      };
      // The order stream has precedence: if it has a reader, the request map is not consulted and
      // the execution is delivered to one of them only, apart from the copy for the update stream.
      if (const auto id = response_order_id(message); id && deliver(orders_, *id)) return;
      if (const auto id = response_request_id(message); id && deliver(requests_, *id)) return;
      if (!forwarded) connection_log().warn("could not route message {}", message.bounded_debug(kLoggedMessageLimit));
      return;
    }
    case IM::ExecutionDataEnd: {
      // Same precedence as for the executions themselves, so the end marker follows them to the
      // order stream or to the request. It is not offered to the update stream.
      if (const auto id = response_order_id(message); id && orders_.has_reader(*id)) {
        orders_.send_to_routed_channel(*id, RoutedItem::response(std::move(message)));
      } else if (const auto rid = response_request_id(message); rid && requests_.has_reader(*rid)) {
        requests_.send_to_routed_channel(*rid, RoutedItem::response(std::move(message)));
      } else {
        connection_log().warn("could not route message {}", message.bounded_debug(kLoggedMessageLimit));
      }
      return;
    }
    case IM::CommissionsReport: {
      const bool forwarded = forward_order_update(message);
      const auto execution_id = response_execution_id(message);
      // Without an execution id there is nothing to look up. The warning is left out if the update
      // stream already took the report.
      if (!execution_id) {
        if (!forwarded)
          connection_log().warn("could not route commission report {}", message.bounded_debug(kLoggedMessageLimit));
        return;
      }
      // Held until the send is done, because the iterator found below points into the map and an
      // insert or a reset must not run meanwhile.
      std::shared_lock lock(executions_mutex_);
      // The key list walks the whole map, so it is built only when a debug line would be logged.
      if (connection_log().should_log(spdlog::level::debug)) {
        std::string keys;
        for (const auto& [key, sender] : executions_) {
          keys += (keys.empty() ? "" : ", ") + debug_quote(bounded_quote(key));
        }
        connection_log().debug("senders: {{{}}}", keys);
      }
      auto it = executions_.find(*execution_id);
      if (it == executions_.end()) {
        connection_log().warn("no recipient found for: {}, Response({})", bounded_quote(*execution_id),
                              message.bounded_debug(kLoggedMessageLimit));
        return;
      }
      // The entry stays in the map after the send, so another report for the same execution still
      // finds its receiver. reset_after_reconnect empties the map.
      if (it->second.send(RoutedItem::response(std::move(message))) != SendResult::Sent) {
        connection_log().warn("error sending: {}, {}", bounded_quote(*execution_id), kDisconnectedChannel);
      }
      return;
    }
    case IM::OpenOrderEnd:
    case IM::CompletedOrder:
    case IM::CompletedOrdersEnd:
      route_to_shared_channel(kind, message);
      return;
    default:
      connection_log().warn("unhandled order message type: {}", message.bounded_debug(kLoggedMessageLimit));
      (void)order_id;
      return;
  }
}

// classify_notice picks one of three paths: a global warning is logged and broadcast to the
// listeners, a global error also fails the shared channels, and an addressed notice goes to one
// request or order. `forwarded` affects only the logging of an addressed notice without a reader.
void TwsMessageBus::route_error_message(const ErrorMessageFields& fields, bool forwarded) {
  const NoticeRouting routing = classify_notice(fields);
  switch (routing.kind) {
    case NoticeRouting::Kind::GlobalWarning:
      log_notice_by_code(routing.notice);
      connection_->notice_listeners()->broadcast_notice(routing.notice);
      return;
    case NoticeRouting::Kind::GlobalError:
      log_notice_by_code(routing.notice);
      connection_->notice_listeners()->broadcast_notice(routing.notice);
      // Callers waiting on these shared channels receive the error as their answer, so they do not
      // go on waiting for a reply after a global failure. Types without a registered channel are
      // skipped.
      for (const auto id : notice_broadcast_message_ids()) {
        auto it = shared_channels_.senders.find(id);
        if (it == shared_channels_.senders.end()) continue;
        for (const auto& sender : it->second) {
          if (sender.send(RoutedItem::error(TwsError(routing.notice))) != SendResult::Sent) {
            connection_log().warn("error failing one-shot channel: {}", kDisconnectedChannel);
          }
        }
      }
      return;
    case NoticeRouting::Kind::Addressed: {
      // A warning travels as a notice and anything else as an error, so the receiver can tell a
      // remark about its request from a failure of it.
      RoutedItem item = routing.notice_kind == NoticeKind::Warning ? RoutedItem::notice(routing.notice)
                                                                    : RoutedItem::error(TwsError(routing.notice));
      // One id lives in at most one of the two maps (the bus refuses to register it in both).
      if (requests_.has_reader(routing.id)) {
        requests_.send_to_routed_channel(routing.id, std::move(item));
      } else if (orders_.has_reader(routing.id)) {
        orders_.send_to_routed_channel(routing.id, std::move(item));
      } else if (!forwarded) {
        log_unrouted_message(routing.id, item);
      }
      return;
    }
  }
}

// Turns the decision of classify_response into a delivery. The decision is complete before the
// message is moved, as the routing methods take the message over.
void TwsMessageBus::dispatch_message(ResponseMessage message) {
  RoutingDecision decision = classify_response(message);
  switch (decision.kind) {
    case RoutingDecision::Kind::ByRequestId:
      route_by_request_id(decision.id, std::move(message));
      return;
    case RoutingDecision::Kind::ByOrderId:
      route_order_message(decision.message_id, decision.id, std::move(message));
      return;
    case RoutingDecision::Kind::NoId:
    case RoutingDecision::Kind::SharedByType:
      route_by_request_id(response_request_id(message).value_or(-1), std::move(message));
      return;
    case RoutingDecision::Kind::Error: {
      // Errors are offered to the update stream as whole messages, whether or not they concern an
      // order. The decision already holds the extracted fields, so the message itself is not
      // needed further.
      const bool forwarded = forward_order_update(message);
      route_error_message(decision.error, forwarded);
      return;
    }
    // Nothing to route: run_dispatcher handles the shutdown message before it would dispatch it.
    case RoutingDecision::Kind::Shutdown:
      return;
  }
}

// Tells every open request, order and shared channel that the session is gone, then forgets the
// requests, orders and executions. Shared channels get the error but remain registered, so they
// can serve the new session.
void TwsMessageBus::reset_after_reconnect() {
  connection_log().debug("reset message bus");
  requests_.send_error_to_all(TwsError::ConnectionReset{});
  orders_.send_error_to_all(TwsError::ConnectionReset{});
  for (const auto& [id, senders] : shared_channels_.senders) {
    for (const auto& sender : senders) {
      if (sender.send(RoutedItem::error(TwsError::ConnectionReset{})) != SendResult::Sent) {
        connection_log().warn("error sending notification: {}", kDisconnectedChannel);
      }
    }
  }
  // Has to come after the errors above: once the senders are cleared, the waiting readers can no
  // longer be reached through these maps.
  requests_.clear_senders();
  orders_.clear_senders();
  // Declared before the lock and therefore destroyed after it is released. The old senders are
  // swapped out under the mutex, but their destructors run without it.
  std::unordered_map<std::string, Sender<RoutedItem>> dropped;
  std::unique_lock lock(executions_mutex_);
  dropped.swap(executions_);
}

// Reads and dispatches until something ends the loop, and returns the reason. Time-outs and
// successful reconnects continue the loop; a shutdown, a failed reconnect or any other read error
// leaves it.
TwsError TwsMessageBus::run_dispatcher() {
  for (;;) {
    auto message = connection_->read_message();
    if (!message) {
      const auto outcome = classify_read_error(message.error());
      if (outcome == ReadOutcome::Quiet) return TwsError::Shutdown{};
      if (outcome == ReadOutcome::NoMessageYet || outcome == ReadOutcome::ConnectionLost) {
        // Checked on time-outs as well as on lost connections. On an idle socket the receive
        // time-out is what brings the loop here, so without this test a requested shutdown would
        // wait for the next message.
        if (shutdown_requested_) {
          connection_log().debug("dispatcher thread exiting");
          return TwsError::Shutdown{};
        }
        if (outcome == ReadOutcome::NoMessageYet) continue;
        connection_log().error("error reading next message (will attempt reconnect): {}", message.error().debug());
        connected_ = false;
        // The reset and the reopening of writes happen under the registration lock, which every
        // request holds from its registration to its write: a request is either refused before
        // the reset or registered and written on the new session, never cleared by the reset.
        auto reconnected = connection_->reconnect_with_backoff([this](const std::function<void()>& open_writes) {
          std::lock_guard lock(registration_mutex_);
          connection_log().info("successfully reconnected to TWS/Gateway");
          connected_ = true;
          reset_after_reconnect();
          open_writes();
        });
        if (!reconnected) {
          // A reconnect that ended because of a shutdown is a normal exit. Only a reconnect that
          // really failed is logged as an error, shuts the bus down and returns ConnectionFailed.
          if (shutdown_requested_ || reconnected.error().is<TwsError::Shutdown>()) {
            connection_log().debug("dispatcher thread exiting");
            return TwsError::Shutdown{};
          }
          connection_log().error("failed to reconnect to TWS/Gateway: {}", reconnected.error().debug());
          request_bus_shutdown();
          return TwsError::ConnectionFailed{};
        }
        continue;
      }
      connection_log().error("error reading next message (shutting down): {}", message.error().debug());
      request_bus_shutdown();
      return message.error();
    }
    if (response_message_type(*message) == IM::Shutdown) {
      request_bus_shutdown();
      return TwsError::Shutdown{};
    }
    dispatch_message(std::move(*message));
  }
}

}  // namespace kestrova::tws
