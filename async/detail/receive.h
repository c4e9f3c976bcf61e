#pragma once
// The receiving side shared by the one-shot slot and the channel: at most one receive waits; values
// are handed to it by the senders, or it is told that nothing more will come.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/detail/suspended.h"

namespace kestrova::async::detail {

template <class T>
struct ReceiveState {
  using Waiter = Suspended<boost::system::error_code, std::optional<T>>;

  std::mutex mutex;
  bool receiver_gone = false;
  std::shared_ptr<Waiter> waiter;

  // Under the lock: the waiting receive, now decided (none when nobody waits).
  std::shared_ptr<Waiter> take_waiter() {
    auto w = std::move(waiter);
    if (w) w->done = true;
    return w;
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lock(mutex);
      if (w->done) return;
      w->done = true;
      if (waiter == w) waiter.reset();
    }
    w->complete(boost::asio::error::operation_aborted, std::nullopt);
  }
};

// Starts a receive on `state`, which derives from ReceiveState<T> and offers, under its lock,
// `std::optional<T> pop()` (the next value, if any) and `bool ended()` (no value can come any more).
template <class T, class State, class Token>
auto initiate_receive(std::shared_ptr<State> state, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
      [state = std::move(state)](auto handler) {
        using Waiter = typename ReceiveState<T>::Waiter;
        using Op = SuspendedOp<decltype(handler), boost::system::error_code, std::optional<T>>;
        auto op = std::make_shared<Op>(std::move(handler));
        std::shared_ptr<Waiter> waiter = op;
        boost::system::error_code ec;
        std::optional<T> value;
        if (state) {
          std::lock_guard lock(state->mutex);
          value = state->pop();
          if (!value) {
            if (state->waiter) {
              ec = boost::asio::error::already_started;
            } else if (!state->ended()) {
              install_canceller(op->slot(), std::shared_ptr<ReceiveState<T>>(state), waiter);
              state->waiter = waiter;
              return;
            }
          }
          waiter->done = true;
        }
        waiter->complete(ec, std::move(value));
      },
      token);
}

// Hands `value` to the waiting receive, or queues it with `state.queue(value)`; false when the receiver
// is gone (the value is dropped). `state.sent()` runs first, under the lock, in every case.
template <class T, class State>
bool deliver(State& state, T value) {
  std::shared_ptr<typename ReceiveState<T>::Waiter> waiter;
  {
    std::lock_guard lock(state.mutex);
    state.sent();
    if (state.receiver_gone) return false;
    waiter = state.take_waiter();
    if (!waiter) {
      state.queue(std::move(value));
      return true;
    }
  }
  waiter->complete({}, std::optional<T>(std::move(value)));
  return true;
}

// The receiving end of a one-shot slot or a channel; `State` derives from ReceiveState<T> and offers
// `pop`, `ended` and `take_unread` (all under its lock).
template <class T, class State>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // Completes with the next value, or with none once no value can come any more (every sender gone,
  // nothing left). Cancelled: `operation_aborted`, nothing taken. Only one receive may wait at a time;
  // a second one completes at once with `already_started`.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return initiate_receive<T>(state_, std::forward<Token>(token));
  }

  // The next value without waiting, or none when there is none yet.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return state_->pop();
  }

 private:
  // Values not received go with the receiver; a receive still waiting (only possible when the
  // receiver is destroyed from another coroutine) is aborted.
  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    decltype(state->take_unread()) unread;
    std::shared_ptr<typename ReceiveState<T>::Waiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      unread = state->take_unread();
      waiter = state->take_waiter();
    }
    if (waiter) waiter->complete(boost::asio::error::operation_aborted, std::nullopt);
  }

  std::shared_ptr<State> state_;
};

// A sender goes away: when `state.sender_left()` (under the lock) says no sender is left, a waiting
// receive learns that no value will come.
template <class T, class State>
void leave(std::shared_ptr<State> state) {
  if (!state) return;
  std::shared_ptr<typename ReceiveState<T>::Waiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (!state->sender_left()) return;
    waiter = state->take_waiter();
  }
  if (waiter) waiter->complete({}, std::nullopt);
}

// True when nothing sent can be received any more (no state, or the receiver is gone).
template <class State>
bool receiver_gone(const std::shared_ptr<State>& state) {
  if (!state) return true;
  std::lock_guard lock(state->mutex);
  return state->receiver_gone;
}

}  // namespace kestrova::async::detail
