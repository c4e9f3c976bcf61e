#pragma once
// `race(operation, deadline)`: runs both coroutines side by side (on a strand of the caller's
// executor); the first to finish decides, the other is cancelled and awaited, so nothing of it is still
// running (or holds a lock, a socket or a reference) when `race` returns.
//
//   std::optional<Reply> r = co_await race(fetch(), clock.sleep_for(30s));   // none: the deadline won
//
// The operation's result counts whenever the operation produces it, even when the deadline finished
// a moment earlier, so a result is never thrown away. An exception of the operation that finished
// first is rethrown; the exception of an operation cancelled by the deadline is not. When the caller
// itself is cancelled, both sides are cancelled and awaited, then `race` throws `operation_aborted`.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/oneshot.h"

namespace kestrova::async {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}

inline boost::asio::awaitable<std::optional<bool>> wrap_void(boost::asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

// The two sides of one race. Touched only on the race's strand, except for the result and the errors,
// which the caller reads after `done` has been sent.
template <class T>
struct RaceState {
  explicit RaceState(OneShotSender<bool> d) : done(std::move(d)) {}

  std::optional<T> result;
  std::exception_ptr error[2];
  int first = -1;  // 0: the operation, 1: the deadline
  bool started[2] = {false, false};
  bool finished[2] = {false, false};
  bool cancel_requested[2] = {false, false};
  boost::asio::cancellation_signal signals[2];
  OneShotSender<bool> done;

  // A side that has not started yet is told at its start; one that has started gets the signal.
  void cancel(int side) {
    if (finished[side]) return;
    if (started[side]) {
      signals[side].emit(boost::asio::cancellation_type::terminal);
    } else {
      cancel_requested[side] = true;
    }
  }

  void finish(int side) {
    finished[side] = true;
    if (first < 0) {
      first = side;
      cancel(1 - side);
    }
    if (finished[0] && finished[1]) done.send(true);
  }
};

template <class T, class Body>
boost::asio::awaitable<void> race_side(std::shared_ptr<RaceState<T>> state, int side, Body body) {
  state->started[side] = true;
  if (!state->cancel_requested[side]) {
    try {
      if constexpr (std::is_same_v<Body, boost::asio::awaitable<void>>) {
        co_await std::move(body);
      } else {
        state->result = co_await std::move(body);
      }
    } catch (...) {
      state->error[side] = std::current_exception();
    }
  }
  state->finish(side);
}

// Both sides run on one strand of their own, so that a side's cancellation (sent when the other side
// finishes) never runs at the same time as the cancelled side on another thread. A side is cancelled
// only once it has started: a coroutine must not be cancelled before its first step.
template <class T>
boost::asio::awaitable<std::optional<T>> race_optional(boost::asio::awaitable<std::optional<T>> operation,
                                                       boost::asio::awaitable<void> deadline) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [done_tx, done_rx] = make_oneshot<bool>();
  auto state = std::make_shared<RaceState<T>>(std::move(done_tx));
  asio::co_spawn(strand, race_side<T>(state, 0, std::move(operation)),
                 asio::bind_cancellation_slot(state->signals[0].slot(), asio::consign(asio::detached, state)));
  asio::co_spawn(strand, race_side<T>(state, 1, std::move(deadline)),
                 asio::bind_cancellation_slot(state->signals[1].slot(), asio::consign(asio::detached, state)));

  auto [ec, unused] = co_await done_rx.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The caller itself is being cancelled: cancel both sides and wait until they are gone.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::dispatch(strand, [state] {
      state->cancel(0);
      state->cancel(1);
    });
    for (;;) {
      auto [again, ignored] = co_await done_rx.async_receive(asio::as_tuple(asio::use_awaitable));
      if (!again) break;
    }
    co_await asio::this_coro::throw_if_cancelled(true);
    throw boost::system::system_error(asio::error::operation_aborted, "race");
  }
  // An operation that completes with its result although the deadline came first (its last step had
  // already finished when the cancellation reached it) keeps that result: what it took (a message,
  // a lock) is handed to the caller instead of being lost.
  if (state->result) co_return std::move(state->result);
  if (state->first == 0 && state->error[0]) std::rethrow_exception(state->error[0]);
  if (state->first == 1 && state->error[1]) std::rethrow_exception(state->error[1]);
  co_return std::nullopt;
}

}  // namespace detail

// The operation's result, or none when the deadline finished first.
template <class T>
boost::asio::awaitable<std::optional<T>> race(boost::asio::awaitable<T> operation, boost::asio::awaitable<void> deadline) {
  return detail::race_optional<T>(detail::wrap_optional<T>(std::move(operation)), std::move(deadline));
}

// True when the operation finished first, false when the deadline did.
inline boost::asio::awaitable<bool> race(boost::asio::awaitable<void> operation, boost::asio::awaitable<void> deadline) {
  auto result = co_await detail::race_optional<bool>(detail::wrap_void(std::move(operation)), std::move(deadline));
  co_return result.has_value();
}

// Suspends the calling coroutine for the given time on the steady clock.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace kestrova::async
