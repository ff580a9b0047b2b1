/*
 * Tests watch channels in both waiting styles: blocking waits on threads and async_wait_ready
 * inside Asio coroutines. Each receiver compares its own seen version with the channel's version.
 * The tests therefore check when that mark moves (get_and_mark, changed, subscribe) and when it
 * does not (get, async_wait_ready). Closing is triggered by moving the sender somewhere it is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include "platform/runtime/watch.hpp"

namespace zyr::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Wait = WatchReceiver<bool>::Wait;

TEST(Watch, LatestValueChangesAndClose) {
  auto [tx, rx] = watch<int>(1);
  EXPECT_EQ(rx.get(), 1);  // the first look sees the current value
  // The receiver's seen mark starts equal to the channel version, 0.
  EXPECT_FALSE(rx.has_changed());
  tx.send(2);
  // The two sends raise the version to 2, but only the latest value, 3, is readable.
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get(), 3);
  EXPECT_TRUE(rx.has_changed());  // get() marks nothing
  EXPECT_EQ(rx.get_and_mark(), 3);
  EXPECT_FALSE(rx.has_changed());
  // Nothing is new since the mark, so the 10 ms wait ends in Timeout.
  EXPECT_EQ(rx.changed_for(10ms), WatchReceiver<int>::Wait::Timeout);
  tx.send(4);
  EXPECT_EQ(rx.changed(), WatchReceiver<int>::Wait::Changed);
  EXPECT_FALSE(rx.has_changed());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  // The result is Closed because seen equals version and no sender is left.
  EXPECT_EQ(rx.changed(), WatchReceiver<int>::Wait::Closed);
  EXPECT_EQ(rx.get(), 4);  // the last value stays readable
}

TEST(Watch, ValueSentWithoutReceiversIsKept) {
  auto [tx, rx0] = watch<bool>(false);
  { auto gone = std::move(rx0); }
  tx.send(true);
  auto late = tx.subscribe();
  EXPECT_TRUE(late.get());
  EXPECT_FALSE(late.has_changed());  // subscribing counts the current value as seen
  EXPECT_TRUE(tx.get());
}

TEST(Watch, CopiesKeepTheirOwnSeenMark) {
  auto [tx, a] = watch<int>(0);
  // b starts as a copy of a's mark at version 0. a.changed() moves only a's mark, to 1.
  auto b = a;
  tx.send(1);
  EXPECT_EQ(a.changed(), WatchReceiver<int>::Wait::Changed);
  EXPECT_TRUE(b.has_changed());
}

TEST(Watch, BlockedWaitWakesOnSend) {
  auto [tx, rx] = watch<bool>(false);
  // tx lives in the thread and dies when the thread ends, so the second changed_for sees Closed
  // instead of timing out.
  std::thread stopper([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    tx.send(true);
  });
  EXPECT_EQ(rx.changed_for(5s), Wait::Changed);
  EXPECT_TRUE(rx.get());
  stopper.join();
  EXPECT_EQ(rx.changed_for(5s), Wait::Closed);
}

// The stop-signal wait of a task: done once the value is true (at once if it already is) or
// the sender is gone.
asio::awaitable<bool> wait_stop(WatchReceiver<bool> rx) {
  for (;;) {
    if (rx.get_and_mark()) co_return true;
    if (rx.is_closed()) co_return false;
    // The wait captures the mark just set, so it parks until the next send or close rather than
    // completing at once on a value already read.
    co_await rx.async_wait_ready(asio::use_awaitable);
  }
}

TEST(WatchAsync, StopSignalReachesATask) {
  asio::io_context io;
  auto [tx, rx] = watch<bool>(false);
  std::optional<bool> result;
  asio::co_spawn(io, wait_stop(rx), [&](std::exception_ptr, bool v) { result = v; });
  std::thread stopper([&, tx = std::move(tx)] {
    std::this_thread::sleep_for(10ms);
    // This send wakes the parked wait; the loop reads false, marks it and parks again.
    tx.send(false);  // a change that is not a stop
    std::this_thread::sleep_for(10ms);
    tx.send(true);
  });
  // The parked wait's work guard keeps run() going until the coroutine finishes.
  io.run();
  stopper.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);

  // run() stopped when it ran out of work, so the context must be restarted before reuse.
  io.restart();
  result.reset();
  auto [tx2, rx2] = watch<bool>(true);
  asio::co_spawn(io, wait_stop(rx2), [&](std::exception_ptr, bool v) { result = v; });
  io.run();
  EXPECT_TRUE(result.value_or(false));  // already stopping: done at once

  io.restart();
  result.reset();
  auto [tx3, rx3] = watch<bool>(false);
  asio::co_spawn(io, wait_stop(rx3), [&](std::exception_ptr, bool v) { result = v; });
  // The lambda is mutable so the sender can be moved out. Its destruction closes the channel while
  // the coroutine is parked, so the coroutine returns false.
  std::thread dropper([t = std::move(tx3)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(t);
  });
  io.run();
  dropper.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);  // the sender went away
}

asio::awaitable<int> count_timeouts(WatchReceiver<int> rx, int want) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  int timeouts = 0;
  while (rx.get_and_mark() != want) {
    asio::steady_timer timer(ex, 1ms);
    // The || operator races the channel wait against a 1 ms timer. When the timer wins, index 1,
    // the channel wait is cancelled through its slot and leaves the list.
    auto r = co_await (rx.async_wait_ready(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) ++timeouts;
  }
  co_return timeouts;
}

// Sends come every 15 ms, so many 1 ms timers win first. The loop reaching 3 shows that those
// cancellations leave later waits working.
TEST(WatchAsync, CancelledWaitsLeaveTheChannelUsable) {
  asio::io_context io;
  auto [tx, rx] = watch<int>(0);
  std::optional<int> timeouts;
  asio::co_spawn(io, count_timeouts(rx, 3), [&](std::exception_ptr, int n) { timeouts = n; });
  std::thread sender([tx = std::move(tx)] {
    for (int v = 1; v <= 3; ++v) {
      std::this_thread::sleep_for(15ms);
      tx.send(v);
    }
  });
  io.run();
  sender.join();
  ASSERT_TRUE(timeouts);
  EXPECT_GT(*timeouts, 0);
}

}  // namespace
}  // namespace zyr::runtime
