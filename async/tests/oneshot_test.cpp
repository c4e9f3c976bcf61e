#include "async/oneshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/race.h"
#include "async/tests/test_support.h"

namespace kestrova::async {
namespace {

using namespace kestrova::async::testing;

TEST(OneShot, ValueSentBeforeOrAfterTheReceiveStarts) {
  EXPECT_EQ(run([]() -> asio::awaitable<std::optional<std::string>> {
              auto [tx, rx] = make_oneshot<std::string>();
              EXPECT_TRUE(tx.send("early"));
              co_return co_await rx.async_receive();
            }()),
            "early");
  EXPECT_EQ(run([]() -> asio::awaitable<std::optional<std::string>> {
              auto [tx, rx] = make_oneshot<std::string>();
              auto ex = co_await asio::this_coro::executor;
              asio::co_spawn(
                  ex,
                  [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                    co_await sleep_ms(2);
                    tx.send("late");
                  },
                  asio::detached);
              co_return co_await rx.async_receive();
            }()),
            "late");
}

TEST(OneShot, SenderDroppedWithoutSendingGivesNone) {
  auto result = run([]() -> asio::awaitable<std::pair<bool, bool>> {
    auto [tx, rx] = make_oneshot<int>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          co_await sleep_ms(2);
          auto gone = std::move(tx);  // dropped here
        },
        asio::detached);
    auto first = co_await rx.async_receive();
    auto again = co_await rx.async_receive();
    co_return std::pair{first.has_value(), again.has_value()};
  }());
  EXPECT_EQ(result, (std::pair{false, false}));
}

TEST(OneShot, SendToAGoneReceiverFailsAndDropsTheValue) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::move(value)));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx.send(std::make_shared<int>(2)));  // spent
}

TEST(OneShot, UnreadValueIsReleasedWithTheReceiver) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  EXPECT_TRUE(tx.send(std::move(value)));
  EXPECT_FALSE(watch.expired());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

TEST(OneShot, CancelledReceiveTakesNothingAndTheNextReceiveGetsTheValue) {
  auto result = run([]() -> asio::awaitable<std::string> {
    auto [tx, rx] = make_oneshot<std::string>();
    std::string log;
    auto first = co_await race(rx.async_receive(), sleep_ms(2));
    log += first ? "got " : "gave-up ";
    log += tx.is_closed() ? "closed " : "open ";
    tx.send("value");
    auto second = co_await rx.async_receive();
    log += second.value_or("none");
    co_return log;
  }());
  EXPECT_EQ(result, "gave-up open value");
}

// Sender and receiver on different threads, the receive racing a deadline: every value arrives at
// most once, and the value of a receive that gave up is still there for the next receive.
TEST(OneShot, HandOverAcrossThreads) {
  constexpr int kRounds = 500;
  int delivered = run(
      []() -> asio::awaitable<int> {
        int delivered = 0;
        for (int i = 0; i < kRounds; ++i) {
          auto [tx, rx] = make_oneshot<int>();
          std::thread sender([tx = std::move(tx), i]() mutable { tx.send(i); });
          auto raced = co_await race(rx.async_receive(), sleep_ms(i % 2));
          std::optional<int> v = raced ? *raced : co_await rx.async_receive();
          sender.join();
          if (v && *v == i) ++delivered;
        }
        co_return delivered;
      }(),
      4);
  EXPECT_EQ(delivered, kRounds);
}

// A receive is often completed on another thread than its context's, and dropped there later, while its
// context may end as soon as the handler has run (a caller that runs one coroutine to its end). Nothing
// of the context may stay in the completed operation: a strand's state left in it would be released
// after its context is gone, into freed memory (which the address sanitizer reports here).
TEST(SuspendedOperation, KeepsNothingOfItsContextOnceCompleted) {
  using Callback = std::function<void(boost::system::error_code, int)>;
  using Handler = asio::executor_binder<Callback, asio::any_io_executor>;
  using Op = detail::SuspendedOp<Handler, boost::system::error_code, int>;
  std::shared_ptr<Op> op;
  int got = 0;
  {
    asio::io_context io;
    asio::any_io_executor strand = asio::make_strand(io.get_executor());
    op = std::make_shared<Op>(asio::bind_executor(strand, Callback([&](boost::system::error_code, int v) { got = v; })));
    strand = asio::any_io_executor();  // the operation holds the strand alone
    std::thread([op] { op->complete({}, 7); }).join();
    io.run();  // ends once the handler has run: the operation's work went with it
  }
  EXPECT_EQ(got, 7);
  op.reset();  // after the context
}

}  // namespace
}  // namespace kestrova::async
