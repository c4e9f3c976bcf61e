#include "async/mutex.h"

#include <algorithm>

namespace kestrova::async {

void AsyncMutex::Guard::release() {
  if (auto state = std::move(state_)) state->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

void AsyncMutex::State::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex);
    if (waiter->done) return;
    waiter->done = true;
    waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
  }
  waiter->complete(boost::asio::error::operation_aborted, Guard());
}

// Called only through a guard, which owns the state.
void AsyncMutex::State::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    next = std::move(waiters.front());
    waiters.pop_front();
    next->done = true;
    // The lock passes straight to the next waiter: it stays locked in between, so nobody can
    // overtake the queue.
  }
  next->complete({}, Guard(shared_from_this()));
}

}  // namespace kestrova::async
