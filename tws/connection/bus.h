#pragma once
// The routing core of a client: a channel per open request, order and shared request kind; the
// dispatcher thread that reads every message and hands it to the channel that waits for it; the
// cleanup thread that forgets channels whose subscriptions were dropped; and the subscriptions that
// callers read answers from.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tws/codec/errors.h"
#include "tws/codec/notices.h"
#include "tws/codec/wire.h"
#include "tws/connection/channel.h"
#include "tws/connection/connection.h"

namespace kestrova::tws {

// One item of a response channel.
struct RoutedItem {
  std::variant<ResponseMessage, Notice, TwsError> value;

  static RoutedItem response(ResponseMessage message) { return RoutedItem{std::move(message)}; }
  static RoutedItem notice(Notice notice) { return RoutedItem{std::move(notice)}; }
  static RoutedItem error(TwsError error) { return RoutedItem{std::move(error)}; }

  const ResponseMessage* as_response() const { return std::get_if<ResponseMessage>(&value); }
  const Notice* as_notice() const { return std::get_if<Notice>(&value); }
  const TwsError* as_error() const { return std::get_if<TwsError>(&value); }
  // Response(ResponseMessage { … }), Notice(Notice { … }) or Error(…), for log lines: a response's
  // debug form is bounded to kLoggedMessageLimit bytes.
  std::string debug() const;
};

struct CleanupSignal {
  enum class Kind { Request, Order, OrderUpdateStream, Stop };
  Kind kind = Kind::Request;
  std::int32_t id = 0;
  // The dropped stream's own channel (requests and orders): the id is released only while it is
  // still registered to this channel, never when a later stream took the id over meanwhile.
  Sender<RoutedItem> channel;
};

// What a bus operation hands to new_subscription.
struct SubscriptionParts {
  std::optional<std::int32_t> request_id;
  std::optional<std::int32_t> order_id;
  std::optional<OutgoingMessageId> message_type;
  std::optional<Receiver<RoutedItem>> receiver;
  std::optional<Sender<RoutedItem>> notify_sender;
  std::optional<Sender<CleanupSignal>> cleanup_sender;
  std::shared_ptr<Receiver<RoutedItem>> shared_receiver;
};

// The stream of answers to one request, order, shared request kind or the order update stream.
class TwsSubscription {
 public:
  explicit TwsSubscription(SubscriptionParts parts);  // new_subscription
  TwsSubscription(TwsSubscription&&) noexcept = default;
  TwsSubscription& operator=(TwsSubscription&&) noexcept;
  TwsSubscription(const TwsSubscription&) = delete;
  TwsSubscription& operator=(const TwsSubscription&) = delete;
  ~TwsSubscription();  // cancel_subscription

  // The next item, or nothing when `limit` passed or nothing more can arrive.
  std::optional<RoutedItem> subscription_next(std::chrono::steady_clock::duration limit);
  // Puts a Cancelled error into this subscription's own channel (request and order streams only).
  void send_cancel_notification();

  std::optional<std::int32_t> request_id() const { return request_id_; }
  std::optional<std::int32_t> order_id() const { return order_id_; }
  std::optional<OutgoingMessageId> message_type() const { return message_type_; }

 private:
  void cancel_subscription();
  std::optional<std::int32_t> request_id_;
  std::optional<std::int32_t> order_id_;
  std::optional<OutgoingMessageId> message_type_;
  std::optional<Receiver<RoutedItem>> receiver_;
  std::optional<Sender<RoutedItem>> notify_sender_;
  std::optional<Sender<CleanupSignal>> cleanup_sender_;
  std::shared_ptr<Receiver<RoutedItem>> shared_receiver_;
};

// One row of the shared channel table.
struct SharedChannelRow {
  OutgoingMessageId request;
  std::vector<IncomingMessageId> responses;
  bool drain_first;
};
const std::vector<SharedChannelRow>& shared_channel_configuration();
// Response kinds of the drained rows that no other row carries: where global errors are sent.
const std::set<IncomingMessageId>& notice_broadcast_message_ids();

struct SharedChannels {
  std::map<IncomingMessageId, std::vector<Sender<RoutedItem>>> senders;
  std::map<OutgoingMessageId, std::shared_ptr<Receiver<RoutedItem>>> receivers;
  static SharedChannels build();
};

// The bus operations the client and the request layer use.
class MessageBus {
 public:
  virtual ~MessageBus() = default;
  virtual std::expected<TwsSubscription, TwsError> send_request(std::int32_t request_id, ByteView message) = 0;
  virtual std::expected<void, TwsError> cancel_request_subscription(std::int32_t request_id, ByteView message) = 0;
  virtual std::expected<TwsSubscription, TwsError> send_shared_request(OutgoingMessageId kind, ByteView message) = 0;
  // A shared request whose answers form a list ending in an end marker (open orders, completed
  // orders, account data): leftover items of an earlier listing are discarded before it is sent,
  // so that the new listing never starts with a stale end marker or reset.
  virtual std::expected<TwsSubscription, TwsError> send_listing_request(OutgoingMessageId kind, ByteView message) = 0;
  virtual std::expected<void, TwsError> send_unregistered_message(OutgoingMessageId kind, ByteView message) = 0;
  virtual std::expected<TwsSubscription, TwsError> send_order_request(std::int32_t order_id, ByteView message) = 0;
  virtual std::expected<void, TwsError> bus_send_message(ByteView message) = 0;
  virtual std::expected<TwsSubscription, TwsError> create_order_update_stream() = 0;
  virtual std::expected<void, TwsError> cancel_order_subscription(std::int32_t order_id, ByteView message) = 0;
  virtual NoticeReceiver add_bus_listener() = 0;
  virtual void shutdown_message_bus() = 0;
  virtual bool is_bus_connected() const = 0;
  // Whether this id is, or has been, the id of an order stream of this bus (request ids skip such
  // ids, so that a late notice of an order never lands on a request of the same number).
  virtual bool holds_order_id(std::int32_t id) const = 0;
};

// Request id or order id to the sending end of its channel, behind a reader-writer lock.
class IdSenderMap {
 public:
  std::optional<Sender<RoutedItem>> insert_sender(std::int32_t id, Sender<RoutedItem> sender);
  std::optional<Sender<RoutedItem>> remove_sender(std::int32_t id);
  // Removes the registration of `id` only when it still belongs to `channel`.
  std::optional<Sender<RoutedItem>> remove_sender_of(std::int32_t id, const Sender<RoutedItem>& channel);
  bool has_sender(std::int32_t id) const;
  // Whether `id` is registered and its stream is still being read. A dropped stream keeps its
  // registration until the cleanup thread releases it, but routing must already pass it by:
  // whatever arrives for it belongs to whoever else waits (an open-order listing, for one).
  bool has_reader(std::int32_t id) const;
  std::optional<Sender<RoutedItem>> get_sender(std::int32_t id) const;
  std::size_t sender_count() const;
  void clear_senders();
  // send_to_routed_channel: logs its own failures and never reports them.
  void send_to_routed_channel(std::int32_t id, RoutedItem item) const;
  // Sends a copy of the error to every registered channel (under the read lock).
  void send_error_to_all(const TwsError& error) const;
  std::string debug() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::int32_t, Sender<RoutedItem>> map_;
};

class TwsMessageBus final : public MessageBus, public std::enable_shared_from_this<TwsMessageBus> {
 public:
  explicit TwsMessageBus(std::unique_ptr<MessageConnection> connection);
  ~TwsMessageBus() override;

  // Starts the dispatcher thread and then the cleanup thread.
  std::expected<void, TwsError> start_threads();

  std::expected<TwsSubscription, TwsError> send_request(std::int32_t request_id, ByteView message) override;
  std::expected<void, TwsError> cancel_request_subscription(std::int32_t request_id, ByteView message) override;
  std::expected<TwsSubscription, TwsError> send_shared_request(OutgoingMessageId kind, ByteView message) override;
  std::expected<TwsSubscription, TwsError> send_listing_request(OutgoingMessageId kind, ByteView message) override;
  std::expected<void, TwsError> send_unregistered_message(OutgoingMessageId kind, ByteView message) override;
  std::expected<TwsSubscription, TwsError> send_order_request(std::int32_t order_id, ByteView message) override;
  std::expected<void, TwsError> bus_send_message(ByteView message) override;
  std::expected<TwsSubscription, TwsError> create_order_update_stream() override;
  std::expected<void, TwsError> cancel_order_subscription(std::int32_t order_id, ByteView message) override;
  NoticeReceiver add_bus_listener() override;
  void shutdown_message_bus() override;
  bool is_bus_connected() const override;
  bool holds_order_id(std::int32_t id) const override;

  void request_bus_shutdown();

  // The dispatcher's work on one received message (the body of one pass of its loop).
  void dispatch_message(ResponseMessage message);
  // The dispatcher loop; its result is what the thread ended with.
  TwsError run_dispatcher();
  // The cleanup loop.
  void run_cleanup();

  // Inspection for tests and diagnostics.
  const IdSenderMap& requests() const { return requests_; }
  const IdSenderMap& orders() const { return orders_; }
  std::size_t execution_count() const;
  MessageConnection& connection() { return *connection_; }

 private:
  std::expected<TwsSubscription, TwsError> register_and_send(IdSenderMap& map, const IdSenderMap& other,
                                                            std::int32_t id, bool order, ByteView message);
  std::expected<void, TwsError> cancel_registered(IdSenderMap& map, std::int32_t id, ByteView message);
  std::shared_ptr<Receiver<RoutedItem>> shared_channel_for(OutgoingMessageId kind) const;
  std::expected<TwsSubscription, TwsError> send_shared(OutgoingMessageId kind, ByteView message, bool drain);
  std::expected<void, TwsError> write(ByteView message);
  void reset_after_reconnect();
  void route_by_request_id(std::int32_t id, ResponseMessage message);
  void route_to_shared_channel(IncomingMessageId id, const ResponseMessage& message);
  void route_order_message(IncomingMessageId kind, std::int32_t order_id, ResponseMessage message);
  bool forward_order_update(const ResponseMessage& message);
  void route_error_message(const ErrorMessageFields& fields, bool forwarded);
  void insert_execution(const std::string& execution_id, const Sender<RoutedItem>& sender);

  Sender<CleanupSignal> cleanup_sender_;
  Receiver<CleanupSignal> cleanup_receiver_;
  std::atomic<bool> stop_signal_sent_{false};
  std::unique_ptr<MessageConnection> connection_;
  SharedChannels shared_channels_;
  std::mutex thread_handles_mutex_;
  std::vector<std::thread> thread_handles_;
  // Held by every write of the bus (with the registration before it) and by the reset after a
  // reconnection: one id never lives in both id maps, and no request falls between a reset and
  // the reopening of writes.
  mutable std::mutex registration_mutex_;
  std::set<std::int32_t> order_ids_used_;  // under registration_mutex_
  IdSenderMap requests_;
  IdSenderMap orders_;
  mutable std::shared_mutex executions_mutex_;
  std::unordered_map<std::string, Sender<RoutedItem>> executions_;
  std::mutex order_update_stream_mutex_;
  std::optional<Sender<RoutedItem>> order_update_stream_;
  std::atomic<bool> shutdown_requested_{false};
  std::atomic<bool> connected_{true};
};

// How the dispatcher routes a message.
struct RoutingDecision {
  enum class Kind { ByRequestId, ByOrderId, NoId, SharedByType, Error, Shutdown };
  Kind kind = Kind::NoId;
  std::int32_t id = -1;                            // request id or order id
  IncomingMessageId message_id = IncomingMessageId::NotValid;  // NoId and SharedByType
  ErrorMessageFields error;                        // Error
};
RoutingDecision classify_response(const ResponseMessage& message);
std::optional<std::int32_t> response_request_id(const ResponseMessage& message);
std::optional<std::int32_t> response_order_id(const ResponseMessage& message);
std::optional<std::string> response_execution_id(const ResponseMessage& message);
std::expected<std::int32_t, TwsError> response_int_field(const ResponseMessage& message, std::size_t index);

}  // namespace kestrova::tws
