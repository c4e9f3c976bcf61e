#pragma once
// Multi-producer, multi-consumer channels: unbounded (or with a capacity), a send that never waits,
// and receives that wait with a time limit. A send fails only when every receiving end is gone; a
// receive gives nothing when the time limit passes or when every sending end is gone and the queue
// is empty. Several threads may wait on one receiving end; each item goes to exactly one of them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrova::tws {

inline constexpr std::string_view kDisconnectedChannel = "sending on a disconnected channel";

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::size_t capacity = 0;  // 0: unbounded
};
}  // namespace detail

enum class SendResult { Sent, Disconnected, Full };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }
  bool same_channel(const Sender& other) const { return core_ == other.core_; }
  // Whether a receiving end is still open: once the last one is gone, every send fails.
  bool has_receiver() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receivers != 0;
  }

  // Never waits. Disconnected when no receiving end is left; Full only for a bounded channel.
  SendResult send(T item) const {
    if (!core_) return SendResult::Disconnected;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receivers == 0) return SendResult::Disconnected;
      if (core_->capacity != 0 && core_->queue.size() >= core_->capacity) return SendResult::Full;
      core_->queue.push_back(std::move(item));
    }
    core_->ready.notify_one();
    return SendResult::Sent;
  }

  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Receiver(const Receiver& other) : core_(other.core_) { attach(); }
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // The next item, or nothing when `limit` passed or the channel is closed and empty. A limit too
  // large to add to the current instant waits without limit.
  std::optional<T> recv_for(std::chrono::steady_clock::duration limit) const {
    if (!core_) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const bool unlimited = limit > std::chrono::steady_clock::time_point::max() - now;
    std::unique_lock lock(core_->mutex);
    auto ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
    if (unlimited) {
      core_->ready.wait(lock, ready);
    } else if (!core_->ready.wait_until(lock, now + limit, ready)) {
      return std::nullopt;
    }
    return pop(lock);
  }

  // Waits without limit; nothing only when the channel is closed and empty.
  std::optional<T> recv() const {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop(lock);
  }

  std::optional<T> try_recv() const {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    return pop(lock);
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->receivers == 0) core_->queue.clear();
    }
    core_.reset();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) const {
    if (core_->queue.empty()) return std::nullopt;
    T item = std::move(core_->queue.front());
    core_->queue.pop_front();
    return item;
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kestrova::tws
