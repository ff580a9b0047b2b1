/*
 * Tests the channels made by bounded and unbounded, each a sender and receiver pair. A failed send
 * hands its value back with the kind Full, Closed or Timeout, and a failed receive reports Empty,
 * Closed or Timeout. A channel counts as closed for senders once its receiver is gone, and for the
 * receiver once every copy of the sender is gone and the queued values are drained. Values from
 * one producer arrive in the order they were sent, even with several producers blocking on a small
 * capacity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/queue.hpp"

namespace zyr::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedQueue, FullIsToldFromClosedAndTheValueComesBack) {
  auto [tx, rx] = bounded<std::string>(2);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  // The third send finds both places taken and returns "c" inside the Full error.
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendError<std::string>::Full);
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.capacity(), 2u);

  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, SendError<std::string>::Closed);
  EXPECT_EQ(closed.error().value, "d");
  EXPECT_EQ(tx.send_for("e", 1s).error().kind, SendError<std::string>::Closed);
  EXPECT_EQ(tx.send("f").error().kind, SendError<std::string>::Closed);
}

TEST(BoundedQueue, ReceiverDrainsThenSeesClosedWhenEverySenderLeft) {
  auto [tx, rx] = bounded<int>(4);
  // A copy of the sender keeps the channel open after the original is dropped.
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.try_recv(), 1);
  // Empty, not Closed, because tx2 is still alive.
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx2); }
  EXPECT_EQ(*rx.recv_for(1s), 2);
  // Only now is the queue drained with no sender left, so every receive reports Closed.
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Closed);
  EXPECT_EQ(rx.recv().error().kind, RecvError::Closed);
  EXPECT_EQ(rx.recv_for(1s).error().kind, RecvError::Closed);  // at once, not after the time-out
}

TEST(BoundedQueue, TimedSendAndReceiveReturnWithinTheirBounds) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));

  auto start = Clock::now();
  // The only place is taken and nothing receives, so the send waits the full 50ms, then returns 2
  // inside the Timeout error.
  auto sent = tx.send_for(2, 50ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SendError<int>::Timeout);
  EXPECT_EQ(sent.error().value, 2);
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);

  EXPECT_EQ(*rx.try_recv(), 1);
  start = Clock::now();
  auto got = rx.recv_for(50ms);
  took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RecvError::Timeout);
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);
}

TEST(BoundedQueue, WaitingSendGetsInWhenRoomAppears) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The reader sleeps before its first receive, so send_for(2) must wait until room appears.
  std::thread reader([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_EQ(*rx.recv_for(5s), 2);
    EXPECT_EQ(*rx.recv_for(5s), 3);
  });
  EXPECT_TRUE(tx.send_for(2, 5s));
  EXPECT_TRUE(tx.send(3));
  reader.join();
}

TEST(BoundedQueue, BlockedSenderLearnsTheReceiverLeft) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The receiver is dropped after 20ms while tx.send(2) is blocked on the full queue; the blocked
  // sender has to wake and report Closed.
  std::thread leaver([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(rx);
  });
  auto r = tx.send(2);
  leaver.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError<int>::Closed);
}

TEST(BoundedQueue, DroppingTheReceiverReleasesWhatItHeld) {
  auto [tx, rx] = bounded<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  ASSERT_TRUE(tx.try_send(std::move(item)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

TEST(BoundedQueue, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  // A capacity of 16 against 20000 values forces the producers to block and interleave.
  auto [tx, rx] = bounded<std::pair<int, int>>(16);
  {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx] {
        for (int n = 0; n < kEach; ++n) ASSERT_TRUE(tx.send({p, n}));
      });
    }
    // Moving the original sender into a scoped local leaves the producers' copies as the only
    // senders by the end of the block, so the channel reads Closed after it.
    auto mine = std::move(tx);
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (total < kProducers * kEach) {
      auto r = rx.recv_for(5s);
      ASSERT_TRUE(r);
      // next tracks the sequence number each producer should send next; any reordering within one
      // producer fails here.
      ASSERT_EQ(r->second, next[std::size_t(r->first)]++);
      ++total;
    }
    for (auto& t : producers) t.join();
  }
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Closed);
}

TEST(UnboundedChannel, NeverFullAndClosedOnlyWithoutReceiver) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 10000u);
  // An unbounded channel reports a capacity of 0.
  EXPECT_EQ(rx.capacity(), 0u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(*rx.try_recv(), i);
  { auto gone = std::move(rx); }
  auto r = tx.send(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError<int>::Closed);
  EXPECT_EQ(r.error().value, 7);
}

TEST(UnboundedChannel, CommandsFromAnotherThreadAndTheEnd) {
  auto [tx, rx] = unbounded<std::string>();
  // The commander thread owns the only sender, so after join it is gone and the receiver sees
  // Closed.
  std::thread commander([tx = std::move(tx)] {
    tx.send("SetGain");
    tx.send("Stop");
  });
  EXPECT_EQ(*rx.recv_for(5s), "SetGain");
  EXPECT_EQ(*rx.recv(), "Stop");
  commander.join();
  EXPECT_EQ(rx.recv().error().kind, RecvError::Closed);
}

}  // namespace
}  // namespace zyr::runtime
