/*
 * Checks the channel that make_channel returns as a sender and receiver pair: order, closing from
 * either end, the wait limit, capacity, and receivers shared between threads. Closing is done by
 * resetting every copy of one end.
 */
#include "tws/connection/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ItemsArriveInOrderAndClosedChannelEndsOnceDrained) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(tx.send(1), SendResult::Sent);
  EXPECT_EQ(tx.send(2), SendResult::Sent);
  tx.reset();
  // Items sent before the close are still delivered; the one-hour limits would make a missed
  // wake-up obvious.
  EXPECT_EQ(rx.recv_for(1h), 1);
  EXPECT_EQ(rx.recv_for(1h), 2);
  EXPECT_EQ(rx.recv_for(1h), std::nullopt);  // closed and empty: no wait
}

TEST(ChannelTest, SendFailsWhenEveryReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  Receiver<int> copy = rx;
  EXPECT_TRUE(tx.has_receiver());
  rx.reset();
  EXPECT_TRUE(tx.has_receiver());
  copy.reset();
  EXPECT_FALSE(tx.has_receiver());
  EXPECT_EQ(tx.send(1), SendResult::Disconnected);
  EXPECT_FALSE(Sender<int>().has_receiver());
}

TEST(ChannelTest, OpenEmptyChannelGivesNothingAfterTheLimit) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
}

TEST(ChannelTest, CapacityOneRefusesASecondItem) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(tx.send(1), SendResult::Sent);
  EXPECT_EQ(tx.send(2), SendResult::Full);
}

TEST(ChannelTest, SharedReceiverDeliversEachItemOnce) {
  auto [tx, rx] = make_channel<int>();
  std::atomic<int> sum{0}, count{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    // Each thread holds its own copy of the receiver.
    readers.emplace_back([&, rx = rx] {
      while (auto item = rx.recv()) {
        sum += *item;
        ++count;
      }
    });
  }
  for (int i = 1; i <= 1000; ++i) tx.send(i);
  // Ends the readers' loops once the queue is drained; without it join would block.
  tx.reset();
  for (auto& t : readers) t.join();
  EXPECT_EQ(count.load(), 1000);
  // 1000 * 1001 / 2, so no item was lost or duplicated.
  EXPECT_EQ(sum.load(), 500500);
}

}  // namespace
}  // namespace kestrova::tws
