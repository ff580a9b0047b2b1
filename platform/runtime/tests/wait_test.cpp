/*
 * Drives detail::async_wait directly on a minimal channel made of a mutex, a Waiters list and a
 * ready flag. Completions are posted to the io_context, so results appear only when io.run()
 * executes them. The fixture starts waits tied to one cancellation signal and wakes them the way a
 * channel's send does. It also counts parked waits to show what stays in the list.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/wait.hpp"

namespace zyr::runtime {
namespace {

namespace asio = boost::asio;

struct FakeChannel {
  std::mutex mu;
  detail::Waiters waiters;
  bool ready = false;
};

struct WaitFixture : ::testing::Test {
  void start() {
    // The ready lambda holds a raw pointer, which is enough because ch itself is passed as the
    // owning shared_ptr.
    detail::async_wait(
        ch, [c = ch.get()] { return c->ready; },
        asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [this](boost::system::error_code ec) {
                                       results.push_back(ec);
                                     })));
  }
  void wake() {
    // Following a channel's send, the list is taken under the lock and the wakes are called only
    // after the lock is released.
    std::vector<std::pair<std::uint64_t, detail::Waiters::Wake>> woken;
    {
      std::lock_guard lock(ch->mu);
      woken = ch->waiters.take();
    }
    detail::Waiters::wake(std::move(woken));
  }
  std::size_t parked() {
    std::lock_guard lock(ch->mu);
    return ch->waiters.size();
  }

  asio::io_context io;
  asio::cancellation_signal signal;
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>();
  std::vector<boost::system::error_code> results;
};

TEST_F(WaitFixture, ReadyChannelCompletesAtOnceWithoutParking) {
  ch->ready = true;
  start();
  EXPECT_EQ(parked(), 0u);
  io.run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
}

TEST_F(WaitFixture, WakeCompletesOnTheHandlersExecutor) {
  start();
  EXPECT_EQ(parked(), 1u);
  EXPECT_TRUE(results.empty());
  wake();
  // complete posts the handler to io instead of calling it, so nothing has run yet.
  EXPECT_TRUE(results.empty());  // not inline on the waking thread
  io.run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
}

TEST_F(WaitFixture, CancelledWaitLeavesTheListAndCompletesOnce) {
  // Each start reassigns the same slot. Emitting terminal removes that wait from the list at once,
  // so after 100 rounds nothing is parked and every result is operation_aborted.
  for (int i = 0; i < 100; ++i) {
    start();
    signal.emit(asio::cancellation_type::terminal);
  }
  EXPECT_EQ(parked(), 0u);  // cancelled waits do not pile up on a quiet channel
  wake();
  io.run();
  ASSERT_EQ(results.size(), 100u);
  for (auto ec : results) EXPECT_EQ(ec, asio::error::operation_aborted);
}

TEST_F(WaitFixture, CancellationAfterTheWakeChangesNothing) {
  start();
  wake();
  // The wake already set done, so the cancellation's remove finds nothing and its complete returns
  // early. The single result stays a success.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
}

}  // namespace
}  // namespace zyr::runtime
