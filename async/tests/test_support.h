#pragma once
// Runs coroutines to completion on an io_context served by a given number of threads.
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/run.h"

namespace kestrova::async::testing {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> coroutine, int threads = 1) {
  return run_to_end(std::move(coroutine), threads);
}

// Lets every other ready handler of the executor run once.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kestrova::async::testing
