// Name lookups under the stalling resolver (stall-<ms>.invalid sleeps, then fails): a deadline ends
// the wait whatever the resolver does, a stalled lookup delays no other, an abandoned lookup's thread
// ends on its own and frees what it held, a context may go away while a lookup is pending, and
// program exit does not wait for a stalled lookup.
#include "async/lookup.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/oneshot.h"
#include "async/race.h"
#include "async/tests/stalling_resolver.h"
#include "async/tests/test_support.h"

extern char** environ;

namespace kestrova::async {
namespace {

using namespace kestrova::async::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (generously) until `done` holds; false when it never did.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class NameLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stalling_resolver_loaded()) << "the stalling resolver is not preloaded";
    // Threads of lookups that earlier tests abandoned may still be stalled.
    before = lookup_threads_running();
  }
  std::size_t before = 0;
};

TEST_F(NameLookup, NamesAddressesAndServices) {
  struct Case {
    const char* host;
    const char* service;
    bool found;
    std::uint16_t port;
  };
  for (const auto& c : {Case{"localhost", "8443", true, 8443}, Case{"127.0.0.1", "443", true, 443},
                        Case{"::1", "80", true, 80}, Case{"127.0.0.1", "no-such-service-kestrova", false, 0},
                        Case{"stall-0.invalid", "443", false, 0}}) {
    auto [ec, endpoints] = run(resolve_tcp(c.host, c.service));
    EXPECT_EQ(!ec, c.found) << c.host << " " << c.service << ": " << ec.message();
    if (c.found) {
      ASSERT_FALSE(endpoints.empty()) << c.host;
      for (const auto& entry : endpoints) EXPECT_EQ(entry.endpoint().port(), c.port) << c.host;
    }
  }
}

TEST_F(NameLookup, ADeadlineEndsAStalledLookupAndItsThreadEndsLater) {
  const auto started = Clock::now();
  auto result = run(race(resolve_tcp(stalling_host(6'000), "443"), sleep_for(50ms)));
  const auto waited = Clock::now() - started;
  // The wait ended as cancelled (or the race gave up on it).
  EXPECT_TRUE(!result || std::get<0>(*result) == asio::error::operation_aborted);
  // The bound is 50 ms; the stall would have been 6 s. The limit tells the two apart, whatever else the
  // machine is doing.
  EXPECT_LT(waited, 3'000ms);
  // The abandoned thread finishes its lookup by itself (nothing is left of it for the leak check).
  EXPECT_TRUE(eventually([&] { return lookup_threads_running() == before; }));
}

TEST_F(NameLookup, AStalledLookupDelaysNoOther) {
  auto order = run([]() -> asio::awaitable<std::string> {
    const int stalling = stalled_lookups();
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal stop;
    auto over = std::make_shared<bool>(false);
    auto [stalled_tx, stalled_rx] = make_oneshot<std::string>();
    asio::co_spawn(executor,
                   [](OneShotSender<std::string> tx, std::shared_ptr<bool> over) -> asio::awaitable<void> {
                     auto [ec, unused] = co_await resolve_tcp(stalling_host(600'000), "443");
                     *over = true;
                     tx.send(ec == asio::error::operation_aborted ? "stalled lookup cancelled" : ec.message());
                   }(std::move(stalled_tx), over),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    while (stalled_lookups() == stalling) co_await sleep_ms(1);
    // The stalled lookup is running on its thread; another lookup is answered meanwhile.
    auto [ec, endpoints] = co_await resolve_tcp("localhost", "443");
    std::string log = ec ? ec.message() : "localhost found";
    log += *over ? ", stalled lookup already over" : ", stalled lookup still waiting";
    stop.emit(asio::cancellation_type::terminal);
    log += ", " + (co_await stalled_rx.async_receive()).value_or("none");
    co_return log;
  }());
  EXPECT_EQ(order, "localhost found, stalled lookup still waiting, stalled lookup cancelled");
}

TEST_F(NameLookup, AContextMayEndWhileALookupIsPending) {
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context io;
    struct Gone {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Gone() { *flag = true; }
    };
    asio::co_spawn(io,
                   [](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
                     Gone gone{std::move(flag)};
                     co_await resolve_tcp(stalling_host(300), "443");
                     ADD_FAILURE() << "the wait of a context that went away was resumed";
                   }(frame_gone),
                   asio::detached);
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(eventually([&] { return lookup_threads_running() == before + 1; }));
    io.stop();
    runner.join();
  }
  // The context's end dropped the waiting coroutine; its thread ends later and touches nothing freed.
  EXPECT_TRUE(frame_gone->load());
  EXPECT_TRUE(eventually([&] { return lookup_threads_running() == before; }));
}

TEST_F(NameLookup, StalledThreadsAreCappedAndALookupBeyondTheCapFailsAtOnce) {
  auto outcome = run([]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    // Up to the cap, with the threads that earlier tests left stalled. The signals outlive the waits.
    // A lookup of ours that ended (its stall ran out on a slow machine, or it found the cap reached
    // by threads of earlier tests) is replaced, so the cap is reached however long the
    // spawning takes; the stall is long enough that none of ours ends between reaching the cap and
    // the lookups below.
    std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
    auto ended = std::make_shared<std::size_t>(0);
    while (lookup_threads_running() < kMaxLookupThreads) {
      if (stops.size() - *ended < kMaxLookupThreads) {
        stops.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(executor,
                       [](std::shared_ptr<std::size_t> ended) -> asio::awaitable<void> {
                         co_await resolve_tcp(stalling_host(10'000), "443");
                         ++*ended;
                       }(ended),
                       asio::bind_cancellation_slot(stops.back()->slot(), asio::detached));
      }
      co_await sleep_ms(1);
    }
    auto [ec, unused] = co_await resolve_tcp("localhost", "443");
    auto [numeric_ec, numeric] = co_await resolve_tcp("127.0.0.1", "443");
    for (auto& stop : stops) stop->emit(asio::cancellation_type::terminal);
    while (*ended < stops.size()) co_await sleep_ms(1);
    co_return ec.message() + "; " + (numeric_ec ? numeric_ec.message() : "address converted");
  }());
  EXPECT_EQ(outcome, asio::error::make_error_code(asio::error::host_not_found_try_again).message() +
                         "; address converted");
  // Threads that earlier tests left may have ended meanwhile; none of ours is left.
  EXPECT_TRUE(eventually([&] { return lookup_threads_running() <= before; }));
}

// The child's part of the next test: a lookup abandoned at its deadline, then the end of main.
int exit_with_stalled_lookup() {
  auto result = run_to_end(race(resolve_tcp(stalling_host(600'000), "443"), sleep_for(10ms)));
  const bool abandoned = !result || std::get<0>(*result) == asio::error::operation_aborted;
  return abandoned && lookup_threads_running() == 1 ? 0 : 3;
}

TEST_F(NameLookup, ProgramExitDoesNotWaitForAStalledLookup) {
  char self[] = "/proc/self/exe";
  char mode[] = "--exit-with-stalled-lookup";
  char* argv[] = {self, mode, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // The lookup would stall for ten minutes; the child ends at once.
  const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the program did not end while a lookup stalled";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace kestrova::async

int main(int argc, char** argv) {
  kestrova::async::testing::preload_stalling_resolver(KESTROVA_STALLING_RESOLVER, argv);
  if (argc == 2 && std::strcmp(argv[1], "--exit-with-stalled-lookup") == 0) {
    return kestrova::async::exit_with_stalled_lookup();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
