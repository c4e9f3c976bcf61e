#pragma once
// Name lookups that a deadline can end. The system's resolver (getaddrinfo) blocks and cannot be
// interrupted, and Asio's own `async_resolve` runs it on one background thread per io_context whose
// operations ignore cancellation: a stalled lookup held every later lookup of that context and every
// race around it. Here each lookup runs on a detached thread of its own; a cancelled wait completes at
// once with `operation_aborted`, and the thread's late result is dropped (with the thread) when the
// system's call finally returns. So one stalled lookup delays no other, and `race(…, deadline)` ends
// at its deadline. A host written as an IP address (and a numeric port) is converted on the spot,
// without a thread.
//
// (glibc's getaddrinfo_a was the other candidate: its gai_cancel cannot stop a request already in
// progress, and its requests share a small pool of threads, so a stalled lookup would still delay
// others. A thread per lookup is plain, and a lookup costs far more than a thread start.)
//
// Abandoned lookups whose system call never returns keep their threads; at most `kMaxLookupThreads`
// run at once, beyond that a lookup fails at once with `host_not_found_try_again`. A detached
// thread touches only what it shares with the waiting side by reference count, never the io_context:
// when the context shuts down first, pending waits are dropped (like Asio's own operations) and the
// threads' results go nowhere. Program exit never waits for a lookup thread.
//
//   auto [ec, endpoints] = co_await async::resolve_tcp(host, "443");
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrova::async {

using TcpEndpoints = boost::asio::ip::tcp::resolver::results_type;
using LookupSignature = void(boost::system::error_code, TcpEndpoints);

inline constexpr std::size_t kMaxLookupThreads = 64;

namespace detail {
void start_tcp_lookup(boost::asio::any_io_executor executor, std::string host, std::string service,
                      boost::asio::any_completion_handler<LookupSignature> handler);
}  // namespace detail

// The TCP endpoints of `host` and `service` (a port number or a service name), as Asio's resolver
// gives them; completes through `executor` (and the handler's own executor). Any cancellation
// completes the wait at once with `operation_aborted`.
template <class CompletionToken>
auto async_resolve_tcp(boost::asio::any_io_executor executor, std::string host, std::string service,
                       CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, LookupSignature>(
      [](auto handler, boost::asio::any_io_executor ex, std::string h, std::string s) {
        detail::start_tcp_lookup(std::move(ex), std::move(h), std::move(s), std::move(handler));
      },
      token, std::move(executor), std::move(host), std::move(service));
}

// The same on the calling coroutine's executor; the error (none on success) and the endpoints.
inline boost::asio::awaitable<std::tuple<boost::system::error_code, TcpEndpoints>> resolve_tcp(std::string host,
                                                                                               std::string service) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await async_resolve_tcp(executor, std::move(host), std::move(service),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Lookup threads still running (abandoned ones included).
std::size_t lookup_threads_running();

}  // namespace kestrova::async
