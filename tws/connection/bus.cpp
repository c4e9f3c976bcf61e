/*
 * Ties the requests written to one connection to the channels on which their subscribers read the
 * answers. Requests and orders register a sender under their id before the message is written,
 * while kinds whose answers carry no such registration use channels built once from a fixed table.
 * A subscription that is cancelled or destroyed posts a CleanupSignal, and the cleanup thread then
 * removes its map entry, unless a newer stream has taken the id. The registration mutex covers
 * both registration and writing. Shutdown first tells the readers, then drops the senders, and
 * finally wakes and joins the threads.
 */
#include "tws/connection/bus.h"

#include <cstdlib>

#include "tws/connection/log.h"

namespace kestrova::tws {
namespace {

using IM = IncomingMessageId;
using OM = OutgoingMessageId;

std::string send_error_text() { return std::string(kDisconnectedChannel); }

// A kind without a row gives false here; send_shared_request still aborts on it, because
// shared_channel_for finds no receiver for it.
bool is_drained(OutgoingMessageId kind) {
  for (const auto& row : shared_channel_configuration()) {
    if (row.request == kind) return row.drain_first;
  }
  return false;
}

}  // namespace

// ---- RoutedItem ----

std::string RoutedItem::debug() const {
  // A response is printed in bounded form because its body may be a whole large frame. The last
  // line relies on an item that is neither response nor notice being an error.
  if (const auto* m = as_response()) return "Response(" + m->bounded_debug(kLoggedMessageLimit) + ")";
  if (const auto* n = as_notice()) return "Notice(" + n->debug() + ")";
  return "Error(" + as_error()->debug() + ")";
}

// ---- subscriptions ----

TwsSubscription::TwsSubscription(SubscriptionParts parts) {
  request_id_ = parts.request_id;
  order_id_ = parts.order_id;
  message_type_ = parts.message_type;
  // There are two valid shapes: an own channel with a cleanup sender, for requests, orders and the
  // order update stream, or a receiver shared by all subscriptions of one kind. The notify sender
  // may be absent, as it is for the order update stream. Parts that fit neither shape are a
  // programming error and end the process.
  if (parts.receiver && parts.cleanup_sender) {
    receiver_ = std::move(parts.receiver);
    cleanup_sender_ = std::move(parts.cleanup_sender);
    notify_sender_ = std::move(parts.notify_sender);
  } else if (parts.shared_receiver) {
    shared_receiver_ = std::move(parts.shared_receiver);
  } else {
    connection_log().critical("bad configuration");
    std::abort();
  }
}

TwsSubscription& TwsSubscription::operator=(TwsSubscription&& other) noexcept {
  if (this != &other) {
    // Must run before the ids are overwritten, since the signal that releases the old registration
    // is built from them.
    cancel_subscription();
    request_id_ = other.request_id_;
    order_id_ = other.order_id_;
    message_type_ = other.message_type_;
    receiver_ = std::move(other.receiver_);
    notify_sender_ = std::move(other.notify_sender_);
    cleanup_sender_ = std::move(other.cleanup_sender_);
    shared_receiver_ = std::move(other.shared_receiver_);
    // Moving out of an optional leaves it engaged. Without these resets the source would still
    // appear to own a registration when its destructor calls cancel_subscription.
    other.receiver_.reset();
    other.notify_sender_.reset();
    other.cleanup_sender_.reset();
  }
  return *this;
}

// Dropping a subscription only releases its local registration; no cancel message is written to
// the server. After an explicit cancel this does nothing.
TwsSubscription::~TwsSubscription() { cancel_subscription(); }

// Subscriptions to the same shared kind read from one receiver object. A subscription whose
// receivers were moved away returns std::nullopt at once, without waiting for the limit.
std::optional<RoutedItem> TwsSubscription::subscription_next(std::chrono::steady_clock::duration limit) {
  if (receiver_) return receiver_->recv_for(limit);
  if (shared_receiver_) return shared_receiver_->recv_for(limit);
  return std::nullopt;
}

// Puts Cancelled into the subscription's own channel, where its reader finds it. The registration
// stays until cancel_subscription. Shared subscriptions and the order update stream have no notify
// sender, so for them this does nothing.
void TwsSubscription::send_cancel_notification() {
  if (!notify_sender_ || !*notify_sender_) return;
  if (notify_sender_->send(RoutedItem::error(TwsError::Cancelled{})) != SendResult::Sent) {
    connection_log().warn("error sending cancel notification: {}", send_error_text());
  }
}

void TwsSubscription::cancel_subscription() {
  if (!cleanup_sender_ || !*cleanup_sender_) return;
  CleanupSignal signal;
  // The id that is set selects the map to clean. A subscription with its own channel and no id is
  // the order update stream, which has a single slot instead of a map entry.
  if (request_id_) {
    signal = {CleanupSignal::Kind::Request, *request_id_, {}};
  } else if (order_id_) {
    signal = {CleanupSignal::Kind::Order, *order_id_, {}};
  } else {
    signal = {CleanupSignal::Kind::OrderUpdateStream, 0, {}};
  }
  // The channel identifies this particular stream, so that run_cleanup can leave a newer
  // registration of the same id alone.
  if (notify_sender_) signal.channel = *notify_sender_;
  if (cleanup_sender_->send(signal) != SendResult::Sent) {
    connection_log().warn("error sending drop signal: {}", send_error_text());
  }
  // Makes the release happen once: a second cancel, or the destructor after a cancel, finds no
  // sender and returns.
  cleanup_sender_.reset();
}

// ---- shared channels ----

const std::vector<SharedChannelRow>& shared_channel_configuration() {
  // Each row lists a request, the responses that go to its channel, and whether leftovers are
  // discarded before sending. The draining rows have one response kind each. A response may appear
  // in several rows: OpenOrder is in three and so gets three senders.
  static const std::vector<SharedChannelRow> rows = {
      {OM::RequestIds, {IM::NextValidId}, true},
      {OM::RequestFamilyCodes, {IM::FamilyCodes}, true},
      {OM::RequestMarketRule, {IM::MarketRule}, true},
      {OM::RequestPositions, {IM::Position, IM::PositionEnd}, false},
      {OM::RequestPositionsMulti, {IM::PositionMulti, IM::PositionMultiEnd}, false},
      {OM::RequestOpenOrders, {IM::OpenOrder, IM::OrderStatus, IM::OpenOrderEnd}, false},
      {OM::RequestAllOpenOrders, {IM::OpenOrder, IM::OrderStatus, IM::OpenOrderEnd}, false},
      {OM::RequestAutoOpenOrders, {IM::OpenOrder, IM::OrderStatus, IM::OpenOrderEnd}, false},
      {OM::RequestCompletedOrders, {IM::CompletedOrder, IM::CompletedOrdersEnd}, false},
      {OM::RequestManagedAccounts, {IM::ManagedAccounts}, true},
      {OM::RequestAccountData,
       {IM::AccountValue, IM::PortfolioValue, IM::AccountDownloadEnd, IM::AccountUpdateTime},
       false},
      {OM::RequestMktDepthExchanges, {IM::MktDepthExchanges}, true},
      {OM::RequestCurrentTime, {IM::CurrentTime}, true},
      {OM::RequestCurrentTimeInMillis, {IM::CurrentTimeInMillis}, true},
      {OM::RequestNewsProviders, {IM::NewsProviders}, true},
      {OM::RequestNewsBulletins, {IM::NewsBulletins}, false},
      {OM::RequestScannerParameters, {IM::ScannerParameters}, true},
      {OM::RequestWshMetaData, {IM::WshMetaData}, true},
      {OM::RequestFA, {IM::ReceiveFA}, true},
      {OM::VerifyRequest, {IM::VerifyMessageApi}, true},
      {OM::VerifyMessage, {IM::VerifyCompleted}, true},
  };
  return rows;
}

const std::set<IncomingMessageId>& notice_broadcast_message_ids() {
  static const std::set<IncomingMessageId> ids = [] {
    std::set<IncomingMessageId> drained, other;
    for (const auto& row : shared_channel_configuration()) {
      for (const auto id : row.responses) (row.drain_first ? drained : other).insert(id);
    }
    std::set<IncomingMessageId> out;
    for (const auto id : drained) {
      // An id is kept only if no row without draining uses it. NextValidId qualifies and OpenOrder
      // does not. The table currently has no id in both groups, so this check matters when a new
      // row reuses a response kind.
      if (!other.contains(id)) out.insert(id);
    }
    return out;
  }();
  return ids;
}

SharedChannels SharedChannels::build() {
  SharedChannels channels;
  for (const auto& row : shared_channel_configuration()) {
    // One channel per row, with a copy of its sender under each response id. For RequestPositions,
    // Position and PositionEnd therefore feed the same channel, and its reader sees the end marker
    // in the stream it is already reading.
    auto [sender, receiver] = make_channel<RoutedItem>();
    channels.receivers[row.request] = std::make_shared<Receiver<RoutedItem>>(std::move(receiver));
    for (const auto id : row.responses) channels.senders[id].push_back(sender);
  }
  return channels;
}

// ---- id maps ----

std::optional<Sender<RoutedItem>> IdSenderMap::insert_sender(std::int32_t id, Sender<RoutedItem> sender) {
  std::unique_lock lock(mutex_);
  std::optional<Sender<RoutedItem>> previous;
  if (auto it = map_.find(id); it != map_.end()) {
    // An existing registration is replaced, and the old sender goes back to the caller instead of
    // being destroyed under the lock.
    previous = std::move(it->second);
    it->second = std::move(sender);
  } else {
    map_.emplace(id, std::move(sender));
  }
  return previous;
}

std::optional<Sender<RoutedItem>> IdSenderMap::remove_sender(std::int32_t id) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  auto removed = std::move(it->second);
  map_.erase(it);
  return removed;
}

std::optional<Sender<RoutedItem>> IdSenderMap::remove_sender_of(std::int32_t id, const Sender<RoutedItem>& channel) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(id);
  // The comparison and the removal share one lock, so no replacement can slip in between. If
  // stream A held id 7 and B has since replaced it, a late release by A finds B's channel and
  // removes nothing.
  if (it == map_.end() || !it->second.same_channel(channel)) return std::nullopt;
  auto removed = std::move(it->second);
  map_.erase(it);
  return removed;
}

bool IdSenderMap::has_sender(std::int32_t id) const {
  std::shared_lock lock(mutex_);
  return map_.contains(id);
}

// Stricter than has_sender: an entry can outlive its subscription until the cleanup thread gets to
// it, and during that time there is a sender but no receiver.
bool IdSenderMap::has_reader(std::int32_t id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(id);
  return it != map_.end() && it->second.has_receiver();
}

std::optional<Sender<RoutedItem>> IdSenderMap::get_sender(std::int32_t id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can use it even if the entry is removed
  // right afterwards.
  return it->second;
}

std::size_t IdSenderMap::sender_count() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

void IdSenderMap::clear_senders() {
  // Declared before the lock so that it is destroyed after it: the senders are released once the
  // mutex is free again.
  std::unordered_map<std::int32_t, Sender<RoutedItem>> dropped;
  std::unique_lock lock(mutex_);
  dropped.swap(map_);
}

// Takes no lock itself, because send_to_routed_channel calls it while already holding the mutex.
// Any other caller must hold it too. The entries come in no particular order.
std::string IdSenderMap::debug() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, sender] : map_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(id) + ": Sender { .. }";
  }
  return out + "}";
}

// The lock is held while sending, so the entry cannot be removed or replaced halfway. An item for
// an unknown id is logged and dropped; the caller gets no error.
void IdSenderMap::send_to_routed_channel(std::int32_t id, RoutedItem item) const {
  std::shared_lock lock(mutex_);
  if (connection_log().should_log(spdlog::level::debug)) connection_log().debug("senders: {}", debug());
  auto it = map_.find(id);
  if (it == map_.end()) {
    connection_log().warn("no recipient found for: {}, {}", id, item.debug());
    return;
  }
  if (it->second.send(std::move(item)) != SendResult::Sent) {
    connection_log().warn("error sending: {}, {}", id, send_error_text());
  }
}

void IdSenderMap::send_error_to_all(const TwsError& error) const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, sender] : map_) {
    // Each channel gets its own clone of the error, and a failed send is logged without keeping
    // the remaining readers from being told.
    if (sender.send(RoutedItem::error(clone_tws_error(error))) != SendResult::Sent) {
      connection_log().warn("error sending notification: {}", send_error_text());
    }
  }
}

// ---- the bus ----

TwsMessageBus::TwsMessageBus(std::unique_ptr<MessageConnection> connection)
    : connection_(std::move(connection)), shared_channels_(SharedChannels::build()) {
  // Created at construction and not in start_threads, because every registered subscription
  // receives a copy of the cleanup sender.
  auto [sender, receiver] = make_channel<CleanupSignal>();
  cleanup_sender_ = std::move(sender);
  cleanup_receiver_ = std::move(receiver);
}

TwsMessageBus::~TwsMessageBus() {
  std::lock_guard lock(thread_handles_mutex_);
  for (auto& thread : thread_handles_) {
    if (!thread.joinable()) continue;
    // The threads hold shared ownership of the bus, so the last reference may be dropped on one of
    // them and this destructor then runs there. A thread cannot join itself, and destroying a
    // joinable thread object would terminate the process, so it is detached.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::expected<void, TwsError> TwsMessageBus::start_threads() {
  // The bus must already be owned by a shared_ptr, or this throws. The captured copies keep it
  // alive while the threads run, so they have to be stopped by a shutdown and not by dropping the
  // bus.
  auto self = shared_from_this();
  try {
    std::lock_guard lock(thread_handles_mutex_);
    thread_handles_.emplace_back([self] {
      const TwsError result = self->run_dispatcher();
      if (!result.is<TwsError::ConnectionFailed>() && !result.is<TwsError::Shutdown>()) {
        connection_log().error("Dispatcher encountered an error: {}", result.debug());
      }
      connection_log().debug("Dispatcher thread finished.");
    });
    thread_handles_.emplace_back([self] { self->run_cleanup(); });
  } catch (const std::system_error& e) {
    // If only the second thread fails to start, the first is already running. Leaving the try
    // block has released the handle mutex, so the shutdown can take it and join that thread.
    shutdown_message_bus();
    return std::unexpected(TwsError(IoError{IoErrorKind::Other, std::string("could not start a thread: ") + e.what()}));
  }
  return {};
}

// Common path of requests and orders, with the two maps swapped between them. Checking,
// registering and writing happen under one lock. Registration comes before the write because an
// answer may arrive as soon as the bytes are out, and would find no recipient otherwise.
std::expected<TwsSubscription, TwsError> TwsMessageBus::register_and_send(IdSenderMap& map, const IdSenderMap& other,
                                                                         std::int32_t id, bool order,
                                                                         ByteView message) {
  auto [sender, receiver] = make_channel<RoutedItem>();
  {
    std::lock_guard lock(registration_mutex_);
    // An id may be open in only one of the two maps: request 5 is refused while order 5 is
    // registered. Using 5 again within the same map is allowed and replaces the earlier stream.
    if (other.has_sender(id)) {
      return std::unexpected(TwsError(TwsError::InvalidArgument{
          std::string(order ? "order id " : "request id ") + std::to_string(id) + " is in use by an open " +
          (order ? "request" : "order") + "; responses could not be told apart"}));
    }
    map.insert_sender(id, sender);
    if (order) {
      // Neither a cancel nor the cleanup thread takes the id out again, so holds_order_id stays
      // true after the stream is gone.
      order_ids_used_.insert(id);
      connection_log().debug("Registered order subscription for order_id={}", id);
    }
    if (auto written = connection_->write_message(message); !written) {
      // Drop the registration again unless a later request replaced it meanwhile.
      if (auto current = map.get_sender(id); current && current->same_channel(sender)) map.remove_sender(id);
      return std::unexpected(written.error());
    }
  }
  SubscriptionParts parts;
  (order ? parts.order_id : parts.request_id) = id;
  parts.receiver = std::move(receiver);
  // The subscription keeps a copy of its own sender, both for the cancel notification and to
  // identify its channel at cleanup. Removing the map entry therefore does not drop the channel's
  // last sender.
  parts.notify_sender = sender;
  parts.cleanup_sender = cleanup_sender_;
  return TwsSubscription(std::move(parts));
}

std::expected<TwsSubscription, TwsError> TwsMessageBus::send_request(std::int32_t request_id, ByteView message) {
  return register_and_send(requests_, orders_, request_id, false, message);
}

std::expected<TwsSubscription, TwsError> TwsMessageBus::send_order_request(std::int32_t order_id, ByteView message) {
  return register_and_send(orders_, requests_, order_id, true, message);
}

// Shares the mutex with register_and_send, so messages sent through the bus are written one at a
// time. That method already holds it and calls the connection directly instead of locking twice.
std::expected<void, TwsError> TwsMessageBus::write(ByteView message) {
  std::lock_guard lock(registration_mutex_);
  return connection_->write_message(message);
}

std::expected<void, TwsError> TwsMessageBus::cancel_registered(IdSenderMap& map, std::int32_t id, ByteView message) {
  // If the write fails, the stream stays registered and keeps receiving. After a successful write,
  // Cancelled must be sent before the removal, since the channel is found through the entry. An id
  // without an entry is still cancelled at the server and only logs a warning here.
  if (auto written = write(message); !written) return written;
  map.send_to_routed_channel(id, RoutedItem::error(TwsError::Cancelled{}));
  map.remove_sender(id);
  return {};
}

std::expected<void, TwsError> TwsMessageBus::cancel_request_subscription(std::int32_t request_id, ByteView message) {
  return cancel_registered(requests_, request_id, message);
}

std::expected<void, TwsError> TwsMessageBus::cancel_order_subscription(std::int32_t order_id, ByteView message) {
  return cancel_registered(orders_, order_id, message);
}

std::shared_ptr<Receiver<RoutedItem>> TwsMessageBus::shared_channel_for(OutgoingMessageId kind) const {
  auto it = shared_channels_.receivers.find(kind);
  if (it == shared_channels_.receivers.end()) {
    connection_log().critical("unsupported request message {}. check mapping in messages::shared_channel_configuration",
                              outgoing_message_name(kind));
    std::abort();
  }
  return it->second;
}

std::expected<TwsSubscription, TwsError> TwsMessageBus::send_shared_request(OutgoingMessageId kind, ByteView message) {
  return send_shared(kind, message, is_drained(kind));
}

// Drains whatever the table says. RequestOpenOrders, for example, has a row without draining, so
// send_shared_request would leave older orders in the queue, while this call starts from an empty
// one.
std::expected<TwsSubscription, TwsError> TwsMessageBus::send_listing_request(OutgoingMessageId kind, ByteView message) {
  return send_shared(kind, message, true);
}

std::expected<TwsSubscription, TwsError> TwsMessageBus::send_shared(OutgoingMessageId kind, ByteView message,
                                                                   bool drain) {
  auto receiver = shared_channel_for(kind);
  if (drain) {
    // Has to happen before the write; afterwards it could throw away the answer itself. The
    // receiver is shared, so unread items of another subscription of the same kind are discarded
    // as well.
    while (receiver->try_recv()) {
    }
  }
  if (auto written = write(message); !written) return std::unexpected(written.error());
  SubscriptionParts parts;
  parts.message_type = kind;
  parts.shared_receiver = std::move(receiver);
  return TwsSubscription(std::move(parts));
}

std::expected<void, TwsError> TwsMessageBus::send_unregistered_message(OutgoingMessageId, ByteView message) {
  return write(message);
}

std::expected<void, TwsError> TwsMessageBus::bus_send_message(ByteView message) { return write(message); }

std::expected<TwsSubscription, TwsError> TwsMessageBus::create_order_update_stream() {
  std::lock_guard lock(order_update_stream_mutex_);
  // Only one stream can exist at a time. The slot is freed by the cleanup thread, so a new stream
  // requested immediately after dropping the old one may still be refused.
  if (order_update_stream_) return std::unexpected(TwsError(TwsError::AlreadySubscribed{}));
  auto [sender, receiver] = make_channel<RoutedItem>();
  order_update_stream_ = std::move(sender);
  SubscriptionParts parts;
  parts.receiver = std::move(receiver);
  parts.cleanup_sender = cleanup_sender_;
  return TwsSubscription(std::move(parts));
}

NoticeReceiver TwsMessageBus::add_bus_listener() { return connection_->notice_listeners()->add_notice_listener(); }

bool TwsMessageBus::is_bus_connected() const { return connected_ && !shutdown_requested_; }

bool TwsMessageBus::holds_order_id(std::int32_t id) const {
  std::lock_guard lock(registration_mutex_);
  return order_ids_used_.contains(id);
}

std::size_t TwsMessageBus::execution_count() const {
  std::shared_lock lock(executions_mutex_);
  return executions_.size();
}

void TwsMessageBus::request_bus_shutdown() {
  connection_log().debug("shutdown requested");
  // The readers are told before the maps are cleared, since the senders are needed for it. This
  // method joins nothing and may be called more than once.
  requests_.send_error_to_all(TwsError::Shutdown{});
  orders_.send_error_to_all(TwsError::Shutdown{});
  for (const auto& [id, senders] : shared_channels_.senders) {
    for (const auto& sender : senders) {
      // A receiver gets one Shutdown for each of its response kinds, so the RequestPositions
      // channel receives two.
      if (sender.send(RoutedItem::error(TwsError::Shutdown{})) != SendResult::Sent) {
        connection_log().warn("error sending notification: {}", send_error_text());
      }
    }
  }
  requests_.clear_senders();
  orders_.clear_senders();
  {
    std::unordered_map<std::string, Sender<RoutedItem>> dropped;
    std::unique_lock lock(executions_mutex_);
    dropped.swap(executions_);
  }
  connection_->notice_listeners()->drop_notice_listeners();
  connected_ = false;
  shutdown_requested_ = true;
  // The exchange lets a single Stop through, however often shutdown is requested. The maps are
  // already empty at this point, so signals queued behind it have no entries left to release.
  if (!stop_signal_sent_.exchange(true)) cleanup_sender_.send(CleanupSignal{CleanupSignal::Kind::Stop, 0, {}});
  // Wakes a reconnection that is sleeping or connecting; it gives up instead of retrying.
  connection_->interrupt();
  // Ends a socket read in which a thread may be blocked, so that a later join can finish. A
  // failure is only logged.
  if (auto r = connection_->shutdown_socket_read(); !r) {
    connection_log().debug("shutdown_read returned: {}", r.error().debug());
  }
}

void TwsMessageBus::shutdown_message_bus() {
  request_bus_shutdown();
  std::lock_guard lock(thread_handles_mutex_);
  // The handles are taken out of the member, so a repeated call or the destructor finds nothing
  // left to join.
  auto handles = std::move(thread_handles_);
  thread_handles_.clear();
  for (auto& thread : handles) {
    if (!thread.joinable()) continue;
    // A caller running on one of the bus's own threads cannot wait for itself, so that thread is
    // detached and ends by itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      continue;
    }
    thread.join();
  }
}

void TwsMessageBus::run_cleanup() {
  // A cancel or a second order request may have re-registered the id to a newer stream since the
  // dropped one was registered: that stream keeps its registration.
  auto release = [](IdSenderMap& map, const CleanupSignal& signal) {
    if (signal.channel) {
      map.remove_sender_of(signal.id, signal.channel);
    } else {
      map.remove_sender(signal.id);
    }
  };
  for (;;) {
    // Waits for the next signal. The bus itself keeps a cleanup sender and this thread keeps the
    // bus alive, so the loop normally ends through Stop.
    auto signal = cleanup_receiver_.recv();
    if (!signal) {
      connection_log().debug("cleanup signal channel closed");
      return;
    }
    switch (signal->kind) {
      case CleanupSignal::Kind::Request:
        release(requests_, *signal);
        connection_log().debug("released request_id {}, requests.len()={}", signal->id, requests_.sender_count());
        break;
      case CleanupSignal::Kind::Order:
        release(orders_, *signal);
        connection_log().debug("released order_id {}, orders.len()={}", signal->id, orders_.sender_count());
        break;
      case CleanupSignal::Kind::OrderUpdateStream: {
        // Declared before the lock, so the old sender is destroyed only after the mutex is
        // released. The emptied slot lets create_order_update_stream succeed again.
        std::optional<Sender<RoutedItem>> dropped;
        std::lock_guard lock(order_update_stream_mutex_);
        dropped.swap(order_update_stream_);
        connection_log().debug("released order_update_stream");
        break;
      }
      case CleanupSignal::Kind::Stop:
        connection_log().debug("cleanup thread exiting");
        return;
    }
  }
}

}  // namespace kestrova::tws
