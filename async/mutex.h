#pragma once
// A first-come-first-served asynchronous mutual-exclusion lock for coroutines. Waiting suspends the
// coroutine, never a thread; the lock passes to waiters in the order in which they asked for it.
// Safe to use from any thread. A waiter that is cancelled (for example by `race`) leaves the queue
// and never receives the lock.
//
//   auto guard = co_await mutex.async_lock();   // released when `guard` is destroyed
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/detail/suspended.h"

namespace kestrova::async {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock; empty when default-constructed, moved from or released.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    explicit operator bool() const { return state_ != nullptr; }
    // Gives the lock to the next waiter (or leaves it free). Releasing an empty guard does nothing.
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with the guard once the lock is this caller's; with `operation_aborted` and an empty
  // guard when cancelled first.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        [state = state_](auto handler) {
          using Op = detail::SuspendedOp<decltype(handler), boost::system::error_code, Guard>;
          auto op = std::make_shared<Op>(std::move(handler));
          std::shared_ptr<Waiter> waiter = op;
          {
            std::lock_guard lock(state->mutex);
            if (!state->locked) {
              state->locked = true;
              waiter->done = true;
            } else {
              detail::install_canceller(op->slot(), state, waiter);
              state->waiters.push_back(waiter);
              return;
            }
          }
          waiter->complete({}, Guard(state));
        },
        token);
  }

  // The lock at once when it is free.
  std::optional<Guard> try_lock();

  // True while someone holds the lock (a snapshot, for tests and diagnostics).
  bool is_locked() const;

 private:
  using Waiter = detail::Suspended<boost::system::error_code, Guard>;
  struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
    void cancel(const std::shared_ptr<Waiter>& waiter);
    void unlock();
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestrova::async
