#pragma once
// An io_context with worker threads for one test; coroutines run on it and the test thread waits for
// their results (with a generous deadline, so that a hang fails the test instead of the run).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrova::openapi::testing {

class AsyncRunner {
 public:
  explicit AsyncRunner(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        ++returned_;
        returned_changed_.notify_all();
      });
    }
  }
  ~AsyncRunner() { stop(); }

  // Lets the context run out of work and joins its threads; the context itself lives on until the
  // runner goes, so that what still holds a wait on it (a sleeper of a hand-moved clock) can end that
  // wait first. An operation completed on another thread (the quote runtime's) posts its handler and
  // only then lets go of the context: the handler may already have run, and the test moved on, while
  // that thread still holds on. Only once the context has run out of work has every such thread let
  // go. A context that still has a wait pending (one that nothing ends) is stopped after a bound.
  void stop() {
    if (threads_.empty()) return;
    work_.reset();
    {
      std::unique_lock lock(mutex_);
      returned_changed_.wait_for(lock, std::chrono::seconds(2), [&] { return returned_ == threads_.size(); });
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  boost::asio::io_context& io() { return io_; }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> coroutine) {
    return boost::asio::co_spawn(io_, std::move(coroutine), boost::asio::use_future);
  }

  template <class T>
  T run(boost::asio::awaitable<T> coroutine, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return wait(start(std::move(coroutine)), deadline);
  }

  template <class T>
  static T wait(std::future<T> future, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    if (future.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::condition_variable returned_changed_;
  std::size_t returned_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kestrova::openapi::testing
