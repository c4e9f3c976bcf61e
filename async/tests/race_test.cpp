/*
 * Checks what race(operation, deadline) gives back: the operation's result when it ends first, an
 * empty or false result when the deadline does, and the operation's exception. Several tests also
 * check that the loser is unwound once race returns, seen through a Finished flag, a mutex or the
 * clock's sleeper count. Real-timer tests pair a short side with a far longer one, while
 * ManualClock tests decide themselves when time passes.
 */
#include "async/race.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/detached.hpp>

#include "async/clock.h"
#include "async/mutex.h"
#include "async/oneshot.h"
#include "async/tests/test_support.h"

namespace kestrova::async {
namespace {

using namespace kestrova::async::testing;

// Sets a flag when the coroutine frame that owns it is destroyed.
struct Finished {
  bool* flag;
  // Also runs when a cancelled coroutine unwinds, so it covers both ways out. The bool must
  // outlive the frame.
  ~Finished() { *flag = true; }
};

TEST(Race, TheFasterSideDecidesAndTheSlowerIsGoneBeforeRaceReturns) {
  struct Case {
    int operation_ms, deadline_ms;
    bool operation_wins;
  };
  for (const auto& c : {Case{1, 2'000, true}, Case{2'000, 1, false}}) {
    auto log = run([](Case c) -> asio::awaitable<std::string> {
      bool operation_done = false, deadline_done = false;
      auto operation = [](int ms, bool* done) -> asio::awaitable<std::string> {
        Finished f{done};
        co_await sleep_ms(ms);
        co_return "value";
      };
      auto deadline = [](int ms, bool* done) -> asio::awaitable<void> {
        Finished f{done};
        co_await sleep_ms(ms);
      };
      auto result = co_await race(operation(c.operation_ms, &operation_done), deadline(c.deadline_ms, &deadline_done));
      std::string log = result.value_or("deadline");
      // Read with no suspension after race returns, so a loser still unwinding would show as
      // still-running.
      log += operation_done && deadline_done ? " both-finished" : " still-running";
      co_return log;
    }(c));
    EXPECT_EQ(log, c.operation_wins ? "value both-finished" : "deadline both-finished");
  }
}

TEST(Race, VoidOperationTellsWhichSideWon) {
  EXPECT_TRUE(run(race(sleep_ms(1), sleep_ms(2'000))));
  EXPECT_FALSE(run(race(sleep_ms(2'000), sleep_ms(1))));
}

TEST(Race, ExceptionOfTheOperationPropagates) {
  auto failing = []() -> asio::awaitable<int> {
    // Suspends first, so the throw comes on a later resumption and not in the coroutine's first
    // step.
    co_await yield();
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(run(race(failing(), sleep_ms(2'000))), std::runtime_error);
}

TEST(Race, AbandonedOperationReleasesTheLockItHeld) {
  auto free = run([]() -> asio::awaitable<bool> {
    AsyncMutex mutex;
    auto [tx, rx] = make_oneshot<int>();  // never sent: the operation waits for ever
    auto operation = [&]() -> asio::awaitable<int> {
      // The guard lives in this frame across a receive that never completes, so only unwinding the
      // frame frees the lock.
      auto guard = co_await mutex.async_lock();
      auto v = co_await rx.async_receive();
      co_return v.value_or(0);
    };
    auto result = co_await race(operation(), sleep_ms(2));
    co_return !result && !mutex.is_locked();
  }());
  EXPECT_TRUE(free);
}

// A race inside an operation that itself loses an outer race: the inner operation and the inner
// deadline are both cancelled, and the caller sees the outer deadline's result.
TEST(Race, OuterDeadlineCancelsAnInnerRace) {
  auto log = run([]() -> asio::awaitable<std::string> {
    bool inner_done = false;
    auto inner_operation = [&]() -> asio::awaitable<int> {
      Finished f{&inner_done};
      co_await sleep_ms(5'000);
      co_return 1;
    };
    auto outer_operation = [&]() -> asio::awaitable<int> {
      // Both inner waits last far beyond the outer 2 ms, so inner_done can be true by then only
      // through cancellation.
      auto inner = co_await race(inner_operation(), sleep_ms(5'000));
      co_return inner.value_or(2);
    };
    auto outer = co_await race(outer_operation(), sleep_ms(2));
    co_return std::string(outer ? "operation" : "deadline") + (inner_done ? " inner-finished" : " inner-running");
  }());
  EXPECT_EQ(log, "deadline inner-finished");
}

TEST(Race, ManualClockDeadlineFiresOnlyWhenTimeIsMoved) {
  ManualClock clock;
  asio::io_context io;
  // The outer optional tells whether race has returned, the inner one is its result: set but empty
  // means the deadline won.
  std::optional<std::optional<int>> outcome;
  auto [tx, rx] = make_oneshot<int>();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto operation = [&]() -> asio::awaitable<int> { co_return (co_await rx.async_receive()).value_or(0); };
        outcome = co_await race(operation(), clock.sleep_for(std::chrono::seconds(300)));
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(std::chrono::seconds(299));
  io.poll();
  EXPECT_FALSE(outcome.has_value());
  // 299 s + 1 s reaches exactly 300 s, which must be enough to fire the deadline.
  clock.advance(std::chrono::seconds(1));
  io.run();  // ends: nothing is left waiting
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Race, ManualClockSleeperThatLosesLeavesNoSleeper) {
  ManualClock clock;
  auto won = run([&]() -> asio::awaitable<bool> { co_return co_await race(yield(), clock.sleep_for(std::chrono::seconds(5))); }());
  EXPECT_TRUE(won);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.now().time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace kestrova::async
