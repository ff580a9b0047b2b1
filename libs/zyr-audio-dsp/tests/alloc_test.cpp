// Once built, the chain allocates nothing per block but the output it returns, and the
// denoiser nothing at all, with every stage switched on.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "zyr-audio-dsp/chain.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line, so that the compiler does not pair an inlined free() with a new-expression.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zyr::audio_dsp {
namespace {

Params everything_on() {
  Params p;
  p.noise_reduction = 80;
  p.compression = 40;
  p.presence_db = 4;
  p.high_cut_hz = 3400;
  p.fixed_gain_db = 6;
  return p;
}

TEST(AllocationTest, ChainAllocatesOnlyItsOutput) {
  VoiceChain ch(everything_on());
  std::vector<std::int16_t> in(333);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
  for (int round = 0; round < 100; ++round) {
    const std::size_t before = g_allocations.load();
    const auto out = ch.process(in);
    ASSERT_EQ(g_allocations.load() - before, 1u) << round;
    ASSERT_EQ(out.size(), in.size());
  }
  const std::size_t before = g_allocations.load();
  ch.set_caller_gain(3.0f);
  ch.apply_params(Params{}, false);
  EXPECT_EQ(g_allocations.load(), before);
}

TEST(AllocationTest, DenoiserAllocatesNothing) {
  Denoiser dn;
  dn.set_strength(100);
  const std::size_t before = g_allocations.load();
  float acc = 0.0f;
  for (int i = 0; i < 8000 * 3; ++i)
    acc += dn.process_sample(static_cast<float>((i * 37) % 101) / 200.0f - 0.25f);
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_TRUE(std::isfinite(acc));
}

}  // namespace
}  // namespace zyr::audio_dsp
