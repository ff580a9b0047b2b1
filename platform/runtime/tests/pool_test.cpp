/*
 * Exercises the runtime's worker threads and its blocking pool. spawn_blocking runs a job on a
 * blocking thread and delivers a std::expected through an asio completion token, with a Panic
 * thrown by the job or a cancellation at shutdown turned into a JoinError. BlockingPool::submit
 * calls each job with a bool that is false when the job is cancelled instead of run. The pool
 * grows a thread for each job that waits, keeps max_threads, and lets idle threads end after
 * keep_alive. A handler that throws on a worker is logged, and the worker keeps serving.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/panic.hpp"
#include "platform/runtime/pool.hpp"

namespace zyr::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Runtime::Options small_runtime() {
  Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

TEST(Runtime, BlockingJobRunsOnTheBlockingPoolAndAnswersOnAWorker) {
  Runtime rt(small_runtime());
  EXPECT_EQ(rt.worker_count(), 2u);
  // The job reports the name of the thread it runs on, and the coroutine reports the name of its
  // own thread after the co_await.
  auto job = [] { return current_thread_name(); };
  auto fut = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto r = co_await rt.spawn_blocking(job, asio::use_awaitable);
        co_return std::pair{r.value_or("?"), current_thread_name()};
      },
      asio::use_future);
  // Bounded waits keep a broken runtime from hanging the test.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const auto [job_thread, task_thread] = fut.get();
  EXPECT_EQ(job_thread, "zyr-rt-blocking");
  EXPECT_EQ(task_thread, "zyr-rt-worker");
}

TEST(Runtime, PanicOfABlockingJobIsItsResult) {
  Runtime rt(small_runtime());
  // The thrown Panic becomes a JoinError of kind Panicked whose description ends with the panic's
  // message.
  auto panicked = rt.spawn_blocking([]() -> int { throw Panic("ファイルが壊れている"); }, asio::use_future).get();
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, JoinError::Panicked);
  EXPECT_EQ(panicked.error().describe(), "タスクが panic した: ファイルが壊れている");
  // A job returning void still yields an expected that tests true.
  auto fine = rt.spawn_blocking([] {}, asio::use_future).get();
  EXPECT_TRUE(fine);
  auto value = rt.spawn_blocking([] { return std::string("ok"); }, asio::use_future).get();
  EXPECT_EQ(value.value_or(""), "ok");
}

TEST(Runtime, ShutdownCancelsJobsThatHaveNotStarted) {
  Runtime::Options o = small_runtime();
  // With a single blocking thread, the second job can only queue behind the first, which blocks
  // until release is set.
  o.blocking.max_threads = 1;
  Runtime rt(o);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  auto first = rt.spawn_blocking(
      [&] {
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return 1;
      },
      asio::use_future);
  {
    std::unique_lock lock(mu);
    // Waiting until the first job has started guarantees the only thread is busy when the second
    // is submitted.
    cv.wait(lock, [&] { return started; });
  }
  std::promise<std::expected<int, JoinError>> second_result;
  // The completion goes through the system executor rather than the runtime's, so it can still be
  // delivered while the runtime shuts down.
  rt.spawn_blocking([] { return 2; }, asio::bind_executor(asio::system_executor(), [&](auto r) {
                      second_result.set_value(std::move(r));
                    }));
  // shutdown blocks until the running job ends, so it runs on its own thread while this one
  // releases that job.
  std::thread stopper([&] { rt.shutdown(); });
  // This returns before release is set, which shows the queued job is cancelled without waiting
  // for the running one.
  auto second = second_result.get_future().get();  // cancelled while the first still runs
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, JoinError::Cancelled);
  EXPECT_EQ(second.error().describe(), "タスクが取り消された");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();  // shutdown waited for the running job
  EXPECT_EQ(rt.blocking_pool().thread_count(), 0u);
  (void)first;
}

// Jobs that wait for each other all get a thread of their own: the pool grows on demand.
TEST(BlockingPool, GrowsSoWaitingJobsDoNotStarveEachOther) {
  BlockingPool pool;
  constexpr int kJobs = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> done{0};
  std::set<std::thread::id> threads;
  for (int i = 0; i < kJobs; ++i) {
    // Each job holds its thread until all 16 have arrived; a pool that did not grow to 16 threads
    // would leave arrived short, and the waits would time out.
    pool.submit([&](bool run) {
      ASSERT_TRUE(run);
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return arrived == kJobs; });
      ++done;
    });
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == kJobs; }));
  lock.unlock();
  pool.shutdown();
  EXPECT_EQ(done, kJobs);
  // Sixteen distinct thread ids show that each job had a thread of its own.
  EXPECT_EQ(threads.size(), std::size_t(kJobs));
}

TEST(BlockingPool, IdleThreadsEndAndTheLimitHolds) {
  BlockingPool::Options o;
  o.max_threads = 2;
  o.keep_alive = 20ms;
  BlockingPool pool(o);
  std::atomic<int> ran{0};
  std::atomic<int> concurrent{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 20; ++i) {
    // A job told not to run returns without counting.
    pool.submit([&](bool run) {
      if (!run) return;
      const int now = ++concurrent;
      int seen = most.load();
      // Raises most to the highest concurrency seen; on failure compare_exchange_weak reloads
      // seen, and the loop stops once seen is already as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --concurrent;
      ++ran;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10s for all 20 jobs to run and for the idle threads to leave after the 20ms
  // keep-alive.
  while ((ran < 20 || pool.thread_count() != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ran, 20);
  EXPECT_LE(most, 2);
  EXPECT_EQ(pool.thread_count(), 0u);  // idle threads left after the keep-alive
  std::promise<bool> again;
  pool.submit([&](bool run) { again.set_value(run); });  // a new thread starts for new work
  EXPECT_TRUE(again.get_future().get());
}

TEST(BlockingPool, SubmitAfterShutdownIsCancelled) {
  BlockingPool pool;
  pool.shutdown();
  bool ran = true;
  // The job is checked right after submit, so a cancelled submit calls it with false before
  // returning.
  pool.submit([&](bool run) { ran = run; });
  EXPECT_FALSE(ran);
}

TEST(Runtime, WorkerSurvivesAThrowingHandler) {
  log::CaptureScope capture;
  Runtime rt(small_runtime());
  // The first handler throws on a worker; the second must still be run by a worker.
  asio::post(rt.executor(), [] { throw std::runtime_error("boom"); });
  std::promise<std::string> p;
  asio::post(rt.executor(), [&] { p.set_value(current_thread_name()); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "zyr-rt-worker");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The log entry may land after the second handler has run, so the sink is polled for up to 5s.
  while (capture.sink().count_containing("boom") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(capture.sink().count_at(log::Level::Error, "非同期タスクが panic で終わった: boom", "zyr_runtime"), 1u);
}

}  // namespace
}  // namespace zyr::runtime
