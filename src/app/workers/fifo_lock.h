#pragma once
// A mutual-exclusion lock that serves waiters in the order in which they asked.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrova::app {

class FifoLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  // How many callers have asked for the lock so far (holders and waiters included).
  std::uint64_t requests() {
    std::lock_guard guard(mutex_);
    return next_;
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    ++serving_;
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace kestrova::app
