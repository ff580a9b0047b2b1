/*
 * Checks the broadcast channel, whose receivers share a fixed ring in which each item keeps one
 * position number. A receiver that falls behind gets one Lagged error counting the lost items,
 * then the oldest items still kept. The tests cover ring overflow, positions, closing after the
 * last sender, release of held values, timed and blocking receives, and concurrent use. They also
 * cover async readiness waits that complete at once, on close, or lose a race without consuming
 * anything.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/broadcast.hpp"

namespace zyr::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The expected Lagged error carrying count `n`, compared as a whole.
RecvError lagged(std::uint64_t n) { return {RecvError::Lagged, n}; }

TEST(Broadcast, SlowReceiverLearnsHowManyItLostThenGetsTheNewestInOrder) {
  auto [tx, rx] = broadcast<int>(4);
  // `send` returns how many receivers exist, which is one here.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  // A ring of 4 keeps items 7 to 10, so the receiver still at position 0 has lost items 1 to 6.
  EXPECT_EQ(first.error(), lagged(6));
  for (int want = 7; want <= 10; ++want) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
}

TEST(Broadcast, PositionsNameTheSameItemForEveryReceiver) {
  // Each item keeps its number whoever takes it, after a loss too: 10 sent into a ring of 4,
  // the receiver that lagged goes on at number 6 with the item 7.
  auto [tx, early] = broadcast<int>(4);
  tx.send(1);
  auto late = tx.subscribe();
  EXPECT_EQ(early.position(), 0u);
  // Subscribing after one send starts the late receiver at position 1.
  EXPECT_EQ(late.position(), 1u);
  for (int i = 2; i <= 10; ++i) tx.send(i);
  // Early lost positions 0 to 5 (six items) and late lost positions 1 to 5 (five items). Both
  // resume at position 6.
  EXPECT_EQ(early.try_recv().error(), lagged(6));
  EXPECT_EQ(early.position(), 6u);
  EXPECT_EQ(late.try_recv().error(), lagged(5));
  for (int want = 7; want <= 10; ++want) {
    EXPECT_EQ(*early.try_recv(), want);
    // Item `want` sits at position `want - 1`, and taking it moves the position one past it.
    EXPECT_EQ(early.position() - 1, std::uint64_t(want - 1));
    EXPECT_EQ(*late.try_recv(), want);
    EXPECT_EQ(late.position(), early.position());
  }
}

TEST(Broadcast, RingSizesOfTheTwoBuses) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t lost;
  };
  // The loss is `sent - capacity` when positive; for example, 20000 into 16384 loses 3616. An
  // exactly full ring loses nothing.
  for (const Case c : {Case{64, 65, 1}, Case{64, 70, 6}, Case{16384, 20000, 3616}, Case{64, 64, 0}}) {
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    int next = 0;
    if (c.lost) {
      auto r = rx.try_recv();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), lagged(c.lost)) << c.capacity << "/" << c.sent;
      // Values equal their send index, so the first value kept equals the loss count.
      next = int(c.lost);
    }
    std::size_t got = 0;
    for (auto r = rx.try_recv(); r; r = rx.try_recv(), ++next) {
      ASSERT_EQ(*r, next);
      ++got;
    }
    // After any loss, exactly one ring's worth of items remains readable.
    EXPECT_EQ(got, c.capacity);
  }
}

TEST(Broadcast, SendWithoutReceiverKeepsNothing) {
  auto [tx, rx0] = broadcast<std::shared_ptr<int>>(4);
  { auto drop = std::move(rx0); }
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  // With no receiver, the send reaches nobody and the ring drops the value.
  EXPECT_EQ(tx.send(std::move(payload)), 0u);
  EXPECT_TRUE(watch.expired());  // not held in the ring
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind, RecvError::Empty);
  EXPECT_EQ(late.pending(), 0u);
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterItems) {
  auto [tx, early] = broadcast<std::string>(8);
  tx.send("before");
  auto late = tx.subscribe();
  tx.send("after");
  EXPECT_EQ(*early.try_recv(), "before");
  EXPECT_EQ(*early.try_recv(), "after");
  EXPECT_EQ(*late.try_recv(), "after");
  EXPECT_EQ(late.try_recv().error().kind, RecvError::Empty);
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceEverythingIsRead) {
  auto [tx, rx] = broadcast<int>(4);
  // The copy keeps the channel open after the original leaves.
  auto tx2 = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);  // a copy still sends
  tx2.send(2);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Closed);
  EXPECT_EQ(rx.recv().error().kind, RecvError::Closed);
  // Once everything is read, blocking and timed receives report Closed at once rather than
  // waiting.
  EXPECT_EQ(rx.recv_for(10ms).error().kind, RecvError::Closed);
}

TEST(Broadcast, LagIsReportedBeforeTheEnd) {
  auto [tx, rx] = broadcast<int>(2);
  for (int i = 0; i < 5; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  // A ring of 2 after 5 sends keeps items 3 and 4. The lag report comes before those items, and
  // Closed comes last.
  EXPECT_EQ(rx.recv().error(), lagged(3));
  EXPECT_EQ(*rx.recv(), 3);
  EXPECT_EQ(*rx.recv(), 4);
  EXPECT_EQ(rx.recv().error().kind, RecvError::Closed);
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverHasThem) {
  auto [tx, a] = broadcast<std::shared_ptr<int>>(8);
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  tx.send(std::move(item));
  auto from_a = a.try_recv();
  ASSERT_TRUE(from_a);
  // Resetting drops `a`'s copy, while the ring still holds one for `b`.
  from_a->reset();
  EXPECT_FALSE(watch.expired());  // b has not read it yet
  { auto gone = std::move(b); }   // leaving counts as having read it
  EXPECT_TRUE(watch.expired());

  auto c = tx.subscribe();
  auto second = std::make_shared<int>(8);
  std::weak_ptr<int> watch2 = second;
  tx.send(std::move(second));
  auto x = a.try_recv();
  auto y = c.try_recv();
  ASSERT_TRUE(x && y);
  // Both receivers got the same pointer, which shows the two values are copies of one item.
  EXPECT_EQ(x->get(), y->get());  // both got the same item
  x->reset();
  y->reset();
  EXPECT_TRUE(watch2.expired());
}

TEST(Broadcast, TimedReceiveReturnsWithinItsBound) {
  auto [tx, rx] = broadcast<int>(4);
  const auto start = std::chrono::steady_clock::now();
  auto r = rx.recv_for(50ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecvError::Timeout);
  // The wait lasts at least its bound, and the upper limit is left loose for slow machines.
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);
}

TEST(Broadcast, BlockingReceiveWakesOnSend) {
  auto [tx, rx] = broadcast<int>(4);
  std::thread sender([&, tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  auto r = rx.recv_for(5s);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

// Many senders and receivers at once: each receiver sees every item of each sender in that
// sender's order, or a lag report covering what it missed.
TEST(Broadcast, ConcurrentSendersAndReceivers) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 3000;
  auto [tx, rx0] = broadcast<std::pair<int, int>>(256);
  std::vector<BroadcastReceiver<std::pair<int, int>>> receivers;
  receivers.push_back(std::move(rx0));
  for (int i = 0; i < 2; ++i) receivers.push_back(tx.subscribe());

  std::vector<std::thread> readers;
  std::vector<std::uint64_t> seen(receivers.size());
  std::atomic<bool> order_ok{true};
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    readers.emplace_back([&, r] {
      std::vector<int> last(kSenders, -1);
      for (;;) {
        auto item = receivers[r].recv();
        if (!item) {
          if (item.error().kind == RecvError::Closed) return;
          // Lost items are added to the count so each receiver's total still covers every send.
          seen[r] += item.error().lagged;
          continue;
        }
        auto [who, n] = *item;
        // Items from one sender must arrive with strictly rising numbers.
        if (n <= last[std::size_t(who)]) order_ok = false;
        last[std::size_t(who)] = n;
        ++seen[r];
      }
    });
  }
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([s, tx = tx] {
        for (int n = 0; n < kPerSender; ++n) tx.send({s, n});
      });
    }
    for (auto& t : senders) t.join();
    // Dropping the last outside copy after the sender threads end leaves no sender, so each
    // reader's `recv` ends with Closed.
    auto gone = std::move(tx);
  }
  for (auto& t : readers) t.join();
  EXPECT_TRUE(order_ok);
  // Each receiver accounts for 4 × 3000 = 12000 items, counting both received and lost.
  for (auto n : seen) EXPECT_EQ(n, std::uint64_t(kSenders * kPerSender));  // items plus counted losses
}

asio::awaitable<void> take_three(BroadcastReceiver<int>& rx, std::vector<int>& out) {
  while (out.size() < 3) {
    // Readiness consumes nothing, so the inner loop drains every item that arrived.
    co_await rx.async_wait_ready(asio::use_awaitable);
    for (auto r = rx.try_recv(); r; r = rx.try_recv()) out.push_back(*r);
  }
}

TEST(BroadcastAsync, TaskWaitsForItemsFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = broadcast<int>(16);
  std::vector<int> got;
  asio::co_spawn(io, take_three(rx, got), asio::detached);
  std::thread sender([tx = tx] {
    for (int i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(5ms);
      tx.send(i);
    }
  });
  io.run();
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(BroadcastAsync, WaitCompletesAtOnceWhenSomethingIsThereAndOnClose) {
  asio::io_context io;
  auto [tx, rx] = broadcast<int>(4);
  tx.send(5);
  int completions = 0;
  // An item is already waiting, so the first wait completes without an error on `io`.
  rx.async_wait_ready(asio::bind_executor(io, [&](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    ++completions;
  }));
  io.run();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(*rx.try_recv(), 5);
  io.restart();
  // This wait completes without an error when the only sender leaves, and the following `try_recv`
  // sees Closed.
  rx.async_wait_ready(asio::bind_executor(io, [&](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    ++completions;
    EXPECT_EQ(rx.try_recv().error().kind, RecvError::Closed);
  }));
  std::thread closer([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto gone = std::move(t);
  });
  io.run();
  closer.join();
  EXPECT_EQ(completions, 2);
}

// A wait that loses a race to another arm is cancelled and loses nothing: the next wait
// yields the same next item.
asio::awaitable<void> race(BroadcastReceiver<int>& rx, int& timeouts, std::vector<int>& got) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  while (got.size() < 2) {
    asio::steady_timer timer(ex, 1ms);
    // The `||` operator cancels the arm that loses. Index 1 means the 1ms timer won.
    auto winner = co_await (rx.async_wait_ready(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 1) {
      ++timeouts;
      continue;
    }
    if (auto r = rx.try_recv()) got.push_back(*r);
  }
}

TEST(BroadcastAsync, CancelledWaitLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = broadcast<int>(16);
  int timeouts = 0;
  std::vector<int> got;
  asio::co_spawn(io, race(rx, timeouts, got), asio::detached);
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(30ms);
    tx.send(1);
    std::this_thread::sleep_for(30ms);
    tx.send(2);
  });
  io.run();
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // The sender sleeps 30ms before each item, so the 1ms timer must win at least once.
  EXPECT_GT(timeouts, 0);
}

}  // namespace
}  // namespace zyr::runtime
