#pragma once
// A monotonic clock that coroutines sleep on. Code that waits for long times (minutes) takes a
// `Clock&` so that tests can move time by hand with `ManualClock` instead of waiting.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/oneshot.h"

namespace kestrova::async {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Suspends until `now()` has reached `when`; cancellable.
  virtual boost::asio::awaitable<void> sleep_until(time_point when) = 0;

  boost::asio::awaitable<void> sleep_for(duration d) { return sleep_until(now() + d); }
};

// The process's steady clock.
Clock& steady_clock();

// Time that moves only when a test calls `advance`. Sleepers whose time has come wake up (in the
// order of their wake-up times) on their own executors.
class ManualClock final : public Clock {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point when) override;

  void advance(duration d);
  // Sleepers that are still waiting.
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    time_point when;
    OneShotSender<bool> wake;
  };
  mutable std::mutex mutex_;
  time_point now_{};
  std::vector<Sleeper> sleepers_;
};

}  // namespace kestrova::async
