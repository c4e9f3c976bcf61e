#pragma once
// `gateway_manager_lock`: one process-wide lock held by the save and start commands, by
// `stop_gateway` and by each supervisor tick. A holder that leaves by an exception breaks it for the
// rest of the process: the commands then answer "gateway_manager_busy" and the supervisor ends.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrova::managed_gateway {

class GatewayManagerLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    // Releases early; a second release does nothing.
    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class GatewayManagerLock;
    explicit Guard(GatewayManagerLock& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    GatewayManagerLock* owner_;
    int exceptions_;
  };

  // Waits for the lock; none when it is broken (before or after the wait).
  std::optional<Guard> acquire() {
    if (broken_) return std::nullopt;
    mutex_.lock();
    if (broken_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(*this);
  }
  bool broken() const { return broken_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

// The lock of this process.
GatewayManagerLock& gateway_manager_lock();

}  // namespace kestrova::managed_gateway
