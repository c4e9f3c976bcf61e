#include "app/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kestrova::app {

struct AsyncRuntime::Pools {
  boost::asio::thread_pool tasks{std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 8)};
  // Broker sessions block for minutes at a time; the pool is large so that they never starve.
  boost::asio::thread_pool blocking{64};
};

AsyncRuntime& AsyncRuntime::shared() {
  // Never destroyed: detached tasks may still run while the process ends.
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}

AsyncRuntime::AsyncRuntime() : pools_(std::make_unique<Pools>()) {}
AsyncRuntime::~AsyncRuntime() = default;

void AsyncRuntime::spawn(std::function<void()> task) { boost::asio::post(pools_->tasks, std::move(task)); }

void AsyncRuntime::post_blocking(std::function<void()> work) { boost::asio::post(pools_->blocking, std::move(work)); }

}  // namespace kestrova::app
