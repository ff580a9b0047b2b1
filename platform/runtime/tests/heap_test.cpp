#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/heap.hpp"
#include "testing/memory/memory.hpp"

namespace zyr::runtime {
namespace {

using zyr::testing::resident_bytes;
using zyr::testing::sanitizer_allocator;

// Many threads, all alive at once, each fill memory of their own and free it, then end. Runs in
// a fresh process of its own (the allocator's state is the whole process's): 0 when the memory
// went back to the system, else 1 with what stayed on stderr.
int threads_fill_free_and_end(bool limited) {
  if (limited) limit_heap_arenas();
  // The sizes the allocator leaves in an arena's heap grow with the largest block it has mapped
  // and given back, as a running receiver's do.
  void* volatile big = std::malloc(std::size_t{4} << 20);  // volatile: not optimised away
  std::free(big);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned count = 4 * cores;
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  constexpr std::size_t kChunks = 48;  // 3 MiB a thread
  const std::size_t before = resident_bytes();
  std::latch filled(count);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < count; ++t) {
    threads.emplace_back([&] {
      std::vector<void*> chunks;
      for (std::size_t i = 0; i < kChunks; ++i) {
        chunks.push_back(std::malloc(kChunk));
        std::memset(chunks.back(), 1, kChunk);
      }
      filled.arrive_and_wait();
      for (void* p : chunks) std::free(p);
    });
  }
  for (auto& t : threads) t.join();
  return_free_heap();
  const std::size_t total = count * kChunk * kChunks;
  const std::size_t after = resident_bytes();
  const std::size_t kept = after > before ? after - before : 0;
  if (kept <= total / 3) return 0;
  std::fprintf(stderr, "kept %zu KiB of %zu KiB\n", kept / 1024, total / 1024);
  return 1;
}

// What threads that have ended freed goes back to the system, however many there were.
TEST(HeapDeathTest, MemoryOfEndedThreadsGoesBackWithTheArenasLimited) {
  if (sanitizer_allocator()) GTEST_SKIP() << "the sanitizers' allocators keep freed memory by rules of their own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(threads_fill_free_and_end(true)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zyr::runtime
