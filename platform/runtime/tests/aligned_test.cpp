// Cache-line-aligned vectors: every allocation, small or large, starts at a line, also after
// the vector grows.

#include "platform/runtime/aligned.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>

namespace zyr::runtime {
namespace {

bool on_line(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kCacheLine == 0; }

TEST(CacheAligned, EveryAllocationStartsAtALine) {
  // Small ones come from the heap, large ones (a sample block) from their own mapping.
  for (std::size_t n : {1u, 3u, 1000u, 262144u, 300001u}) {
    CacheAlignedVector<std::complex<float>> v(n);
    EXPECT_TRUE(on_line(v.data())) << n;
    v.resize(2 * n + 1);
    EXPECT_TRUE(on_line(v.data())) << n;
  }
  CacheAlignedVector<char> bytes;
  for (int i = 0; i < 100; ++i) {
    bytes.push_back(static_cast<char>(i));
    ASSERT_TRUE(on_line(bytes.data())) << i;
  }
  EXPECT_EQ(bytes[99], 99);
}

}  // namespace
}  // namespace zyr::runtime
