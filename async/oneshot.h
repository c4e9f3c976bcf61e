#pragma once
// A one-shot slot: one value handed from a sender to one waiting receiver. Sending never blocks.
// The receiver gets the value, or none when the sender was dropped without sending; a cancelled
// receive leaves the slot as it was (a value sent later is still there for the next receive).
// Safe to use from any thread.
//
//   auto [tx, rx] = make_oneshot<int>();
//   tx.send(7);                               // false when the receiver is gone
//   std::optional<int> v = co_await rx.async_receive();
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
struct OneShotState : ReceiveState<T> {
  std::optional<T> value;
  bool sender_gone = false;
  std::optional<T> pop() { return std::exchange(value, std::nullopt); }
  bool ended() const { return sender_gone; }
  void sent() { sender_gone = true; }  // the sender is spent
  bool sender_left() { return sender_gone = true; }
  void queue(T v) { value.emplace(std::move(v)); }
  std::optional<T> take_unread() { return std::exchange(value, std::nullopt); }
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Hands the value over and spends the sender. False (and the value dropped) when the receiver is
  // gone or the sender was already spent.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    return detail::deliver<T>(*state, std::move(value));
  }

  // True when a send can no longer reach anyone: the receiver is gone or this sender is spent.
  bool is_closed() const { return detail::receiver_gone(state_); }

 private:
  void drop() { detail::leave<T>(std::move(state_)); }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Completes a receive with the value, or with none once the sender is gone without sending (also
// on every later receive after the value was taken).
template <class T>
using OneShotReceiver = detail::Receiver<T, detail::OneShotState<T>>;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kestrova::async
