/*
 * Backs one clock with Asio's steady timer and another with a hand-set time. A manual sleep files
 * a one-shot sender in `sleepers_` and waits on its receiver; `advance` takes out the due senders
 * and fires them after unlocking.
 */
#include "async/clock.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrova::async {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point when) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point when) {
  auto [wake, woken] = make_oneshot<bool>();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insertion, so an `advance` cannot slip in between and
    // leave this sleeper unwoken.
    if (when <= now_) co_return;
    // A cancelled sleep leaves its entry behind with the receiver gone; such entries are cleared
    // here.
    std::erase_if(sleepers_, [](const Sleeper& s) { return s.wake.is_closed(); });
    sleepers_.push_back(Sleeper{when, std::move(wake)});
  }
  co_await woken.async_receive();
}

void ManualClock::advance(duration d) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    // With `now_` at 10 and sleepers at 15, 5 and 10, 15 stays and 5 and 10 are due.
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [&](const Sleeper& s) { return s.when > now_; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(sleepers_.end()));
    sleepers_.erase(split, sleepers_.end());
  }
  // Equal times keep the order in which their sleeps began.
  std::stable_sort(due.begin(), due.end(), [](const Sleeper& a, const Sleeper& b) { return a.when < b.when; });
  for (auto& s : due) s.wake.send(true);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return !s.wake.is_closed(); }));
}

}  // namespace kestrova::async
