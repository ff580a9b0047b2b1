/*
 * Exercises Thread and the thread-name helpers against real pthreads. Each test spawns a thread
 * whose body records something from inside it, such as its name, its stack size or a flag. The
 * test then joins or detaches the thread and checks the record. Names are compared both as the
 * thread reads them and through thread_name_for_system, and thrown exceptions are checked through
 * join's error and a captured log.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/runtime/panic.hpp"
#include "platform/runtime/thread.hpp"

namespace zyr::runtime {
namespace {

using namespace std::chrono_literals;

// Reads the calling thread's stack size from its live attributes. pthread_getattr_np fills attr,
// and pthread_attr_destroy releases it afterwards.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(Threads, NamesReadBack) {
  struct Case {
    const char* given;
    const char* seen;
  };
  // 'zyr-read-' is 9 bytes and each kanji is 3, so byte 15 begins the third kanji. The cut lands
  // there, keeping two whole characters in 15 bytes.
  const Case cases[] = {
      {"zyr-read-r1", "zyr-read-r1"},
      {"zyr-tcp-sink", "zyr-tcp-sink"},
      {"zyr-decode-radio-long-id", "zyr-decode-radi"},  // the system keeps 15 bytes
      {"zyr-read-無線機", "zyr-read-無線"},               // never half a character
  };
  for (const auto& c : cases) {
    std::string seen;
    // The body reads the name the system holds, while t->name() keeps the full string that was
    // given.
    auto t = Thread::spawn(c.given, kDefaultStackSize, [&] { seen = current_thread_name(); });
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->name(), c.given);
    ASSERT_TRUE(t->join());
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(thread_name_for_system(c.given), c.seen);
  }
}

TEST(Threads, StackSizeIsApplied) {
  // The sizes are 2 MiB and 8 MiB. The check is EXPECT_GE because spawn rounds up to whole pages
  // and the system may report more.
  for (std::size_t want : {std::size_t(2) << 20, std::size_t(8) << 20}) {
    std::size_t got = 0;
    auto t = Thread::spawn("zyr-stack", want, [&] { got = current_stack_size(); });
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->join());
    EXPECT_GE(got, want);
  }
  std::size_t tiny = 0;
  // A 1-byte request is raised to PTHREAD_STACK_MIN and rounded to a page, so the thread still
  // starts.
  auto t = Thread::spawn("zyr-stack", 1, [&] { tiny = current_stack_size(); });  // raised to the minimum
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->join());
  EXPECT_GE(tiny, std::size_t(PTHREAD_STACK_MIN));
}

TEST(Threads, PanicIsCaughtLoggedAndHandedToJoin) {
  log::CaptureScope capture;
  // The exception's what() text becomes the join error's message, and entry logs it once at Error
  // level with the thread's name.
  auto t = Thread::spawn("zyr-panics", kDefaultStackSize, [] { throw Panic("壊れた"); });
  ASSERT_TRUE(t);
  auto r = t->join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "壊れた");
  EXPECT_EQ(capture.sink().count_at(log::Level::Error, "スレッド zyr-panics が panic で終わった: 壊れた"), 1u);

  // An int has no what(), so the catch-all branch supplies the fixed fallback text.
  auto odd = Thread::spawn("zyr-panics", kDefaultStackSize, [] { throw 42; });
  ASSERT_TRUE(odd);
  auto r2 = odd->join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "不明な panic");
}

TEST(Threads, FinishedFlagAndJoin) {
  std::atomic<bool> release{false};
  // The body spins until released, so is_finished is seen false first. Polling for up to 5 s then
  // waits for entry to store the flag. join is still needed because the flag can be set before the
  // thread has exited.
  auto t = Thread::spawn("zyr-wait", kDefaultStackSize, [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->joinable());
  EXPECT_FALSE(t->is_finished());
  release = true;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!t->is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(t->is_finished());
  EXPECT_TRUE(t->join());
  EXPECT_FALSE(t->joinable());
}

TEST(Threads, DetachedThreadRunsOn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    // The body captures the shared_ptr by value, because the Thread goes out of scope and detaches
    // while the body is still sleeping.
    auto t = Thread::spawn("zyr-detached", kDefaultStackSize, [done] {
      std::this_thread::sleep_for(10ms);
      *done = true;
    });
    ASSERT_TRUE(t);
    t->detach();
    EXPECT_FALSE(t->joinable());
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*done);
}

TEST(Threads, NamesTheCallingThread) {
  std::string seen;
  // A thread not made by spawn can still name itself. 'main' fits in 15 bytes, so it reads back
  // whole.
  std::thread plain([&] {
    set_current_thread_name("main");
    seen = current_thread_name();
  });
  plain.join();
  EXPECT_EQ(seen, "main");
}

}  // namespace
}  // namespace zyr::runtime
