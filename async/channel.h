#pragma once
// An unbounded channel from any number of senders to one receiver. Sending never blocks and never
// waits: the value is queued (or handed to the waiting receiver) at once. The receiver gets the values
// in the order in which the sends happened, then none once every sender is gone and the queue is
// empty. A cancelled receive takes nothing. Safe to use from any thread.
//
//   auto [tx, rx] = make_channel<Event>();
//   tx.send(event);                                  // false when the receiver is gone
//   while (auto e = co_await rx.async_receive()) …   // none: all senders dropped
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/detail/receive.h"

namespace kestrova::async {

namespace detail {

template <class T>
struct ChannelState : ReceiveState<T> {
  std::deque<T> queue_;
  std::size_t senders = 0;
  std::optional<T> pop() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    return v;
  }
  bool ended() const { return senders == 0; }
  void sent() {}
  bool sender_left() { return --senders == 0; }
  void queue(T v) { queue_.push_back(std::move(v)); }
  std::deque<T> take_unread() { return std::exchange(queue_, {}); }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) *this = ChannelSender(other);
    return *this;
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { drop(); }

  // Queues the value. False (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    return detail::deliver<T>(*state_, std::move(value));
  }

  // True once the receiver is gone: nothing sent from now on is received.
  bool is_closed() const { return detail::receiver_gone(state_); }

 private:
  void drop() { detail::leave<T>(std::move(state_)); }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receives the oldest queued value, or none when every sender is gone and nothing is queued.
template <class T>
using ChannelReceiver = detail::Receiver<T, detail::ChannelState<T>>;

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace kestrova::async
