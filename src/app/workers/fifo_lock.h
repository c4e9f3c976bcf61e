#pragma once
// A mutual-exclusion lock that serves waiters in the order in which they asked. A waiter may give up
// its turn while it waits (a read whose page is gone); the turn then passes to the next one in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace kestrova::app {

class FifoLock {
 public:
  // How often a waiter that may give up looks at whether it should.
  static constexpr std::chrono::milliseconds kGiveUpPoll{100};

  void lock() { (void)lock_unless({}); }
  // Waits for the lock, as `lock`, unless `give_up` comes to hold first: then false, and the turn
  // passes on without this caller ever holding the lock. What ends the wait: this caller's turn, or
  // `give_up` holding (looked at every 100 ms, outside the lock's own mutex). Without `give_up` it
  // waits as long as needed.
  bool lock_unless(const std::function<bool()>& give_up) {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    if (!give_up) {
      turn_.wait(guard, [&] { return serving_ == ticket; });
      return true;
    }
    while (serving_ != ticket) {
      guard.unlock();
      const bool giving_up = give_up();
      guard.lock();
      if (giving_up) {
        if (serving_ == ticket) {
          advance();  // the turn came meanwhile: it passes on at once
        } else {
          given_up_.insert(ticket);
        }
        return false;
      }
      turn_.wait_for(guard, kGiveUpPoll, [&] { return serving_ == ticket; });
    }
    return true;
  }
  // How many callers have asked for the lock so far (holders, waiters and those who gave up included).
  std::uint64_t requests() {
    std::lock_guard guard(mutex_);
    return next_;
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    advance();
  }

 private:
  // The next turn that someone still waits for. With the mutex held.
  void advance() {
    ++serving_;
    while (given_up_.erase(serving_) > 0) ++serving_;
    turn_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> given_up_;  // turns whose waiters left before they came
};

}  // namespace kestrova::app
