/*
 * Tests an unbounded channel through its sender and receiver ends: order of delivery, when the
 * stream ends, what happens to values once the receiver is gone, and receives that are cancelled
 * or overlap. Coroutine bodies are driven to their end by `run`, and their results are checked
 * outside it. A receive yields an optional, so the draining loops stop only when the senders are
 * dropped; a sender kept alive by mistake would hang the test rather than fail it.
 */
#include "async/channel.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include "async/oneshot.h"
#include "async/race.h"
#include "async/tests/test_support.h"

namespace kestrova::async {
namespace {

using namespace kestrova::async::testing;

TEST(Channel, SendersNeverWaitAndTheReceiverGetsEverythingInOrder) {
  auto [tx, rx] = make_channel<int>();
  // No receive is pending: every send still returns at once.
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  // The receiver is passed as a parameter, not captured, so it lives in the coroutine's frame and
  // not in the temporary lambda.
  auto received = run([](ChannelReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.async_receive()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  ASSERT_EQ(received.size(), 100'000u);
  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(received[i], i);
}

TEST(Channel, EndsOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto received = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = make_channel<int>();
    auto copy = tx;
    tx.send(1);
    copy.send(2);
    auto ex = co_await asio::this_coro::executor;
    // The receive loop starts while this coroutine sleeps. Value 4 comes after `tx` is gone, so it
    // arrives only if one remaining sender keeps the channel open.
    asio::co_spawn(
        ex,
        [tx = std::move(tx), copy = std::move(copy)]() mutable -> asio::awaitable<void> {
          co_await sleep_ms(2);
          tx.send(3);
          { auto gone = std::move(tx); }
          co_await sleep_ms(2);
          copy.send(4);
        },  // `copy` is dropped when this coroutine ends
        asio::detached);
    std::vector<int> out;
    while (auto v = co_await rx.async_receive()) out.push_back(*v);
    auto after = co_await rx.async_receive();
    // -1 stands for none: a receive after the end must complete again instead of waiting.
    out.push_back(after ? *after : -1);
    co_return out;
  }());
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, -1}));
}

TEST(Channel, SendToAGoneReceiverFails) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  // Once `queued` is moved away the channel is the sole owner, so `watch` shows whether the value
  // is still held.
  std::weak_ptr<int> watch = queued;
  EXPECT_TRUE(tx.send(std::move(queued)));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());  // the unread value went with the receiver
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_shared<int>(2)));
}

TEST(Channel, CancelledReceiveTakesNothing) {
  auto received = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = make_channel<int>();
    std::vector<int> out;
    auto raced = co_await race(rx.async_receive(), sleep_ms(2));
    // Only the outer optional is tested; it is empty when the deadline won, which is certain here
    // as nothing has been sent yet.
    out.push_back(raced ? 99 : 0);
    tx.send(7);
    tx.send(8);
    out.push_back(*co_await rx.async_receive());
    out.push_back(*rx.try_receive());
    out.push_back(rx.try_receive() ? 99 : 0);
    co_return out;
  }());
  EXPECT_EQ(received, (std::vector<int>{0, 7, 8, 0}));
}

// One-shot slot and channel alike: a second receive while one waits is refused at once.
template <class Pair>
asio::awaitable<boost::system::error_code> second_receive_while_one_waits(Pair pair) {
  auto& [tx, rx] = pair;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex, [&]() -> asio::awaitable<void> { co_await rx.async_receive(); }, asio::detached);
  // Gives the spawned coroutine its turn, so that its receive is the one already waiting.
  co_await yield();
  auto [ec, value] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
  tx.send(1);
  // The spawned coroutine refers to `rx` in this frame, so it gets a value and a turn to finish
  // before the frame goes.
  co_await yield();
  co_return ec;
}

TEST(Channel, SecondConcurrentReceiveIsRefusedHereAndInTheOneShotSlot) {
  EXPECT_EQ(run(second_receive_while_one_waits(make_channel<int>())), asio::error::already_started);
  EXPECT_EQ(run(second_receive_while_one_waits(make_oneshot<int>())), asio::error::already_started);
}

// Eight producer threads (none of them an executor thread) and one receiving coroutine that keeps
// giving up and starting again: nothing is lost or duplicated and each producer's order holds.
TEST(Channel, ManyProducerThreadsKeepTheirOrder) {
  constexpr int kProducers = 8;
  constexpr int kEach = 5'000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx, p] {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  auto ok = run(
      [](ChannelReceiver<std::pair<int, int>> rx) -> asio::awaitable<bool> {
        std::map<int, int> next;
        int total = 0, round = 0;
        for (;;) {
          // Rounds 3, 6, 9 and so on have a deadline of 0 ms, so cancellation often competes with
          // a delivery.
          const int pause_ms = ++round % 3 == 0 ? 0 : 5;
          auto raced = co_await race(rx.async_receive(), sleep_ms(pause_ms));
          if (!raced) continue;  // gave up: nothing was taken
          if (!*raced) break;    // every producer is done and the queue is empty
          auto [p, i] = **raced;
          // Catches both gaps and repeats: after {3, 0} the entry for producer 3 is 1, so {3, 2}
          // or a second {3, 0} fails.
          if (next[p] != i) co_return false;
          next[p] = i + 1;
          ++total;
        }
        // The order check cannot notice values missing from a producer's tail; the total of 8 *
        // 5,000 = 40,000 does.
        co_return total == kProducers * kEach;
      }(std::move(rx)),
      4);
  for (auto& t : producers) t.join();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace kestrova::async
