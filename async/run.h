#pragma once
// Runs one coroutine to its end on a fresh io_context, for callers that are not asynchronous
// themselves (a command's worker thread, a tool, a test): on this thread and `threads - 1` more.
// Returns its result, or rethrows its exception, once every handler has run and the context has run
// out of work. The result type need not be default-constructible.
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrova::async {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}
}  // namespace detail

template <class T>
T run_to_end(boost::asio::awaitable<T> operation, int threads = 1) {
  boost::asio::io_context io;
  auto run = [&](auto future) {
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& thread : pool) thread.join();
    return future;
  };
  if constexpr (std::is_void_v<T>) {
    run(boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future)).get();
  } else {
    return std::move(*run(boost::asio::co_spawn(io, detail::as_optional(std::move(operation)), boost::asio::use_future)).get());
  }
}

}  // namespace kestrova::async
