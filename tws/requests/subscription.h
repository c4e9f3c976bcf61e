#pragma once
// The typed stream of one request: a response subscription of the bus together with its item
// decoder, its cancel message (when its kind has one) and a handle to the bus, with the two flags
// the IBKR session reads: ended (the stream delivered its end marker, the end-of-stream error or
// any other error; every later read returns the end at once) and cancelled (the stream was
// cancelled or dropped; its cancel message went out once).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "tws/codec/errors.h"
#include "tws/codec/wire.h"
#include "tws/connection/bus.h"
#include "tws/connection/log.h"

namespace kestrova::tws {

// No further item: the stream ended, its channel closed, or the time given to one read ran out.
struct StreamEnd {
  bool operator==(const StreamEnd&) const = default;
};

// One read of a typed stream: an item, a warning-class notice addressed to the request, an error,
// or the end.
template <class Item>
using StreamRead = std::variant<Item, Notice, TwsError, StreamEnd>;

// How a read treats an error-class notice addressed to the request: as the end of the stream (the
// default), or as one more item after which the stream stays usable, for a caller that judges the
// notice's code itself (an order's follow-up goes on after an order message that is no rejection).
enum class AddressedErrors { EndStream, KeepStream };

// True for an item that closes its stream: the end marker of a kind whose end arrives as an item of
// its own (positions, account updates and values) and the end of a market-data snapshot.
template <class Item>
bool is_end_marker(const Item& item) {
  if constexpr (requires { typename Item::End; }) {
    return std::holds_alternative<typename Item::End>(item.value);
  } else if constexpr (requires { typename Item::SnapshotEnd; }) {
    return std::holds_alternative<typename Item::SnapshotEnd>(item.value);
  } else {
    return false;
  }
}

template <class Item>
class TypedSubscription {
 public:
  using Decoder = std::expected<Item, TwsError> (*)(const ResponseMessage&);
  // Encodes the kind's cancel message from the stream's request id.
  using CancelEncoder = std::expected<Bytes, TwsError> (*)(std::optional<std::int32_t>);

  TypedSubscription(TwsSubscription subscription, std::shared_ptr<MessageBus> bus, Decoder decoder,
                    CancelEncoder cancel_encoder = nullptr)
      : subscription_(std::move(subscription)),
        bus_(std::move(bus)),
        decoder_(decoder),
        cancel_encoder_(cancel_encoder) {}
  TypedSubscription(TypedSubscription&& other) noexcept
      : subscription_(std::move(other.subscription_)),
        bus_(std::move(other.bus_)),
        decoder_(other.decoder_),
        cancel_encoder_(other.cancel_encoder_),
        ended_(other.ended_),
        cancelled_(other.cancelled_) {
    other.subscription_.reset();
    other.cancelled_ = true;
  }
  TypedSubscription& operator=(TypedSubscription&&) = delete;
  TypedSubscription(const TypedSubscription&) = delete;
  TypedSubscription& operator=(const TypedSubscription&) = delete;
  // Dropping the stream cancels it.
  ~TypedSubscription() { cancel_subscription(); }

  // The next delivery within `limit`, as the bus hands it over: a response to decode, a notice or
  // an error. An error, an end marker and a response that decodes as the end of the stream end the
  // stream. Nothing after the end, when the time ran out or when the channel closed.
  std::optional<RoutedItem> subscription_next(std::chrono::steady_clock::duration limit) {
    if (ended_ || !subscription_) return std::nullopt;
    auto item = subscription_->subscription_next(limit);
    if (!item) return item;
    if (item->as_error()) {
      ended_ = true;
    } else if (const auto* response = item->as_response()) {
      const auto decoded = decoder_(*response);
      ended_ = decoded ? is_end_marker(*decoded) : decoded.error().template is<TwsError::EndOfStream>();
    }
    return item;
  }

  // The next decoded read within `budget`. A message of another request or kind is skipped and
  // the wait goes on under the same budget; the end marker (handed out as an item when its kind has
  // one) and every error end the stream (with KeepStream, an addressed error notice is returned
  // without ending it); a read whose budget ran out returns the end without ending the stream.
  StreamRead<Item> next(std::chrono::steady_clock::duration budget,
                        AddressedErrors addressed = AddressedErrors::EndStream) {
    if (ended_ || !subscription_) return StreamEnd{};
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return StreamEnd{};
      auto item = subscription_->subscription_next(left);
      if (!item) return StreamEnd{};
      if (const auto* notice = item->as_notice()) return *notice;
      if (const auto* error = item->as_error()) {
        if (addressed == AddressedErrors::KeepStream && error->is<TwsError::ServerNotice>()) return *error;
        ended_ = true;
        if (error->is<TwsError::EndOfStream>()) return StreamEnd{};
        return *error;
      }
      auto decoded = decoder_(*item->as_response());
      if (decoded) {
        if (is_end_marker(*decoded)) ended_ = true;
        return std::move(*decoded);
      }
      const TwsError& error = decoded.error();
      if (error.is<TwsError::UnexpectedResponse>()) {
        connection_log().trace("skipping unexpected message on shared channel");
        continue;
      }
      ended_ = true;
      if (error.is<TwsError::EndOfStream>()) return StreamEnd{};
      if (const auto* notice = error.get_if<TwsError::ServerNotice>()) {
        connection_log().warn("subscription terminated by TWS error {}", notice->notice.display());
      } else {
        connection_log().error("error decoding message: {}", error.display());
      }
      return decoded.error();
    }
  }

  // Decodes one delivered response with the stream's decoder.
  std::expected<Item, TwsError> decode(const ResponseMessage& message) const { return decoder_(message); }

  // Unless cancelled before: sends the kind's cancel message (when it has one) through the bus
  // operation that matches how the stream is bound, tells the stream's own channel, and releases
  // the registration. A cancel that cannot be sent is only logged.
  void cancel_subscription() {
    if (cancelled_) return;
    cancelled_ = true;
    if (!subscription_) return;
    if (cancel_encoder_ && bus_) {
      auto message = cancel_encoder_(subscription_->request_id());
      std::expected<void, TwsError> sent;
      if (!message) {
        sent = std::unexpected(message.error());
      } else if (const auto request_id = subscription_->request_id()) {
        sent = bus_->cancel_request_subscription(*request_id, *message);
      } else if (const auto order_id = subscription_->order_id()) {
        sent = bus_->cancel_order_subscription(*order_id, *message);
      } else if (const auto kind = subscription_->message_type()) {
        sent = bus_->send_unregistered_message(*kind, *message);
      } else {
        connection_log().debug("Could not determine cancel method");
      }
      if (!sent) connection_log().warn("error cancelling subscription: {}", sent.error().display());
      subscription_->send_cancel_notification();
    }
    subscription_.reset();  // releases the id through the cleanup thread
  }

  bool ended() const { return ended_; }
  bool cancelled() const { return cancelled_; }
  std::optional<std::int32_t> request_id() const {
    return subscription_ ? subscription_->request_id() : std::nullopt;
  }
  std::optional<std::int32_t> order_id() const { return subscription_ ? subscription_->order_id() : std::nullopt; }
  std::optional<OutgoingMessageId> message_type() const {
    return subscription_ ? subscription_->message_type() : std::nullopt;
  }

 private:
  std::optional<TwsSubscription> subscription_;
  std::shared_ptr<MessageBus> bus_;
  Decoder decoder_;
  CancelEncoder cancel_encoder_;
  bool ended_ = false;
  bool cancelled_ = false;
};

}  // namespace kestrova::tws
