#include "async/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "async/race.h"
#include "async/tests/test_support.h"

namespace kestrova::async {
namespace {

using namespace kestrova::async::testing;

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  auto order = run([]() -> asio::awaitable<std::vector<int>> {
    AsyncMutex mutex;
    std::vector<int> order;
    auto first = co_await mutex.async_lock();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.async_lock();
            order.push_back(i);
            co_await yield();  // held across a suspension: later waiters must still wait
          },
          asio::detached);
      co_await yield();  // each waiter is queued before the next one starts
    }
    first.release();
    while (order.size() < 5 || mutex.is_locked()) co_await yield();
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  guard.reset();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, MovedGuardReleasesOnce) {
  AsyncMutex mutex;
  auto guard = *mutex.try_lock();
  AsyncMutex::Guard other = std::move(guard);
  EXPECT_FALSE(guard);
  guard.release();  // empty: must not unlock
  EXPECT_TRUE(mutex.is_locked());
  other.release();
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndNeverOwnsTheLock) {
  auto result = run([]() -> asio::awaitable<std::string> {
    AsyncMutex mutex;
    std::string log;
    auto held = co_await mutex.async_lock();
    // B gives up waiting: its deadline wins.
    auto b = co_await race(mutex.async_lock(), sleep_ms(5));
    log += b ? "B-locked " : "B-gave-up ";
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.async_lock();
          log += "C-locked ";
        },
        asio::detached);
    co_await yield();
    held.release();
    while (log.find("C-locked") == std::string::npos) co_await yield();
    co_await yield();
    log += mutex.is_locked() ? "still-locked" : "free";
    co_return log;
  }());
  EXPECT_EQ(result, "B-gave-up C-locked free");
}

TEST(AsyncMutex, LockReturnsWhenTheHolderIsCancelledWhileHoldingIt) {
  auto result = run([]() -> asio::awaitable<bool> {
    AsyncMutex mutex;
    // The operation takes the lock and is then abandoned mid-way by its deadline.
    auto holder = [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.async_lock();
      co_await sleep_ms(10'000);
    };
    co_await race(holder(), sleep_ms(5));
    // By the time race returns the abandoned side has let go of the lock.
    co_return !mutex.is_locked();
  }());
  EXPECT_TRUE(result);
}

// Many coroutines on many threads, some of them giving up at random moments: the critical section is
// never entered twice at once and the lock is never leaked. Run under ThreadSanitizer as well.
TEST(AsyncMutex, ExclusiveAndNeverLeakedUnderThreadsAndCancellation) {
  struct Outcome {
    long counter;
    int entered;
    int max_inside;
    bool free_at_end;
  };
  auto outcome = run(
      []() -> asio::awaitable<Outcome> {
        AsyncMutex mutex;
        long counter = 0;  // plain: only the lock protects it
        int inside = 0, max_inside = 0, entered = 0;
        std::atomic<int> finished = 0;
        auto ex = co_await asio::this_coro::executor;
        constexpr int kTasks = 200;
        for (int i = 0; i < kTasks; ++i) {
          asio::co_spawn(
              asio::make_strand(ex),
              [&, i]() -> asio::awaitable<void> {
                auto body = [&]() -> asio::awaitable<void> {
                  auto guard = co_await mutex.async_lock();
                  struct Inside {
                    int& n;
                    ~Inside() { --n; }
                  } in{inside};
                  max_inside = std::max(max_inside, ++inside);
                  const long before = counter;
                  co_await yield();  // a cancelled holder leaves here by an exception
                  counter = before + 1;
                  ++entered;
                };
                if (i % 3 == 0) {
                  co_await race(body(), sleep_ms(i % 7));
                } else {
                  co_await body();
                }
                ++finished;
              },
              asio::detached);
        }
        while (finished.load() < kTasks) co_await sleep_ms(1);
        co_return Outcome{counter, entered, max_inside, !mutex.is_locked()};
      }(),
      8);
  EXPECT_EQ(outcome.max_inside, 1);
  EXPECT_EQ(outcome.counter, outcome.entered);
  EXPECT_GE(outcome.entered, 133);  // every task that did not give up
  EXPECT_TRUE(outcome.free_at_end);
}

}  // namespace
}  // namespace kestrova::async
