#include "zyr-core/dsp/kernel.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/runtime/panic.hpp"
#include "zyr-core/dsp/lanes.hpp"

namespace zyr::dsp::kernel {
namespace {

// Keeps the compiler from turning the portable kernel into vector code of its own.
#if defined(__clang__)
#define ZYR_SCALAR_ONLY
#else
#define ZYR_SCALAR_ONLY __attribute__((optimize("no-tree-vectorize")))
#endif

// Eight complex accumulators: floats 2j and 2j+1 are accumulator j.
constexpr std::size_t kBlockFloats = 16;

// Where the results of strided windows go: window j's real part at at[j · step], its
// imaginary part after it.
struct Results {
  float* at;
  std::size_t step;
  void put(std::size_t j, float re, float im) const {
    at[j * step] = re;
    at[j * step + 1] = im;
  }
  void put(std::size_t j, std::pair<float, float> r) const { put(j, r.first, r.second); }
  Results from(std::size_t j) const { return {at + j * step, step}; }
};

// Folds the accumulators in order, then adds the leftover pairs one by one. Shared by all
// variants so that the final rounding sequence is the same everywhere; inlined so that it is
// compiled with each variant's instruction set (mixing legacy SSE into AVX code stalls).
__attribute__((always_inline)) inline std::pair<float, float> finish(const float* acc, const float* a,
                                                                     const float* b, std::size_t from,
                                                                     std::size_t pairs) {
  float re = 0.0f;
  float im = 0.0f;
  for (std::size_t j = 0; j < kBlockFloats; j += 2) {
    re += acc[j];
    im += acc[j + 1];
  }
  for (std::size_t i = from; i < pairs; ++i) {
    const float pr = a[2 * i] * b[2 * i];
    const float pi = a[2 * i + 1] * b[2 * i + 1];
    re += pr;
    im += pi;
  }
  return {re, im};
}

// One complex accumulator at a time. Kept scalar on purpose: it is the reference the vector
// variants are measured against and the fallback for any processor.
ZYR_SCALAR_ONLY std::pair<float, float> dot_portable(const float* a, const float* b, std::size_t n) {
  const std::size_t pairs = n / 2;
  const std::size_t blocks = n / kBlockFloats;
  float acc[kBlockFloats] = {};
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const float* x = a + blk * kBlockFloats;
    const float* y = b + blk * kBlockFloats;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kBlockFloats; j += 2) {
      const float pr = x[j] * y[j];
      const float pi = x[j + 1] * y[j + 1];
      acc[j] += pr;
      acc[j + 1] += pi;
    }
  }
  return finish(acc, a, b, blocks * 8, pairs);
}

// One block of sixteen floats into accumulators 0-1, 2-3, 4-5 and 6-7.
__attribute__((target("sse2"), always_inline)) inline void block_sse2(__m128& s0, __m128& s1, __m128& s2,
                                                                      __m128& s3, const float* x,
                                                                      const float* y) {
  s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(x), _mm_loadu_ps(y)));
  s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(x + 4), _mm_loadu_ps(y + 4)));
  s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(x + 8), _mm_loadu_ps(y + 8)));
  s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(x + 12), _mm_loadu_ps(y + 12)));
}

// Two complex accumulators per 128-bit register, two blocks per round.
__attribute__((target("sse2"))) std::pair<float, float> dot_sse2(const float* a, const float* b,
                                                                 std::size_t n) {
  const std::size_t pairs = n / 2;
  const std::size_t blocks = n / kBlockFloats;
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  __m128 s3 = _mm_setzero_ps();
  std::size_t blk = 0;
  for (; blk + 2 <= blocks; blk += 2) {
    block_sse2(s0, s1, s2, s3, a + blk * kBlockFloats, b + blk * kBlockFloats);
    block_sse2(s0, s1, s2, s3, a + (blk + 1) * kBlockFloats, b + (blk + 1) * kBlockFloats);
  }
  for (; blk < blocks; ++blk) block_sse2(s0, s1, s2, s3, a + blk * kBlockFloats, b + blk * kBlockFloats);
  alignas(16) float acc[kBlockFloats];
  _mm_store_ps(acc, s0);
  _mm_store_ps(acc + 4, s1);
  _mm_store_ps(acc + 8, s2);
  _mm_store_ps(acc + 12, s3);
  return finish(acc, a, b, blocks * 8, pairs);
}

// One block of sixteen floats into accumulators 0-3 and 4-7.
__attribute__((target("avx"), always_inline)) inline void block_avx(__m256& s0, __m256& s1, const float* x,
                                                                    const float* y) {
  s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y)));
  s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(y + 8)));
}

// Four complex accumulators per 256-bit register, four blocks per round on long inputs.
__attribute__((target("avx"))) std::pair<float, float> dot_avx(const float* a, const float* b,
                                                               std::size_t n) {
  const std::size_t pairs = n / 2;
  const std::size_t blocks = n / kBlockFloats;
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  std::size_t blk = 0;
  if (n >= 4 * kBlockFloats) {
    for (; blk + 4 <= blocks; blk += 4) {
      block_avx(s0, s1, a + blk * kBlockFloats, b + blk * kBlockFloats);
      block_avx(s0, s1, a + (blk + 1) * kBlockFloats, b + (blk + 1) * kBlockFloats);
      block_avx(s0, s1, a + (blk + 2) * kBlockFloats, b + (blk + 2) * kBlockFloats);
      block_avx(s0, s1, a + (blk + 3) * kBlockFloats, b + (blk + 3) * kBlockFloats);
    }
  }
  for (; blk < blocks; ++blk) block_avx(s0, s1, a + blk * kBlockFloats, b + blk * kBlockFloats);
  alignas(32) float acc[kBlockFloats];
  _mm256_store_ps(acc, s0);
  _mm256_store_ps(acc + 8, s1);
  return finish(acc, a, b, blocks * 8, pairs);
}

// Two windows side by side, each with the accumulators and block order of dot_sse2.
__attribute__((target("sse2"))) void dot2_sse2(const float* a, std::size_t stride, const float* b, std::size_t n,
                                               Results out) {
  const std::size_t pairs = n / 2;
  const std::size_t blocks = n / kBlockFloats;
  const float* a1 = a + stride;
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
  __m128 t0 = _mm_setzero_ps(), t1 = _mm_setzero_ps(), t2 = _mm_setzero_ps(), t3 = _mm_setzero_ps();
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const float* y = b + blk * kBlockFloats;
    const float* x0 = a + blk * kBlockFloats;
    const float* x1 = a1 + blk * kBlockFloats;
    const __m128 y0 = _mm_loadu_ps(y), y1 = _mm_loadu_ps(y + 4), y2 = _mm_loadu_ps(y + 8), y3 = _mm_loadu_ps(y + 12);
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(x0), y0));
    t0 = _mm_add_ps(t0, _mm_mul_ps(_mm_loadu_ps(x1), y0));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(x0 + 4), y1));
    t1 = _mm_add_ps(t1, _mm_mul_ps(_mm_loadu_ps(x1 + 4), y1));
    s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(x0 + 8), y2));
    t2 = _mm_add_ps(t2, _mm_mul_ps(_mm_loadu_ps(x1 + 8), y2));
    s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(x0 + 12), y3));
    t3 = _mm_add_ps(t3, _mm_mul_ps(_mm_loadu_ps(x1 + 12), y3));
  }
  alignas(16) float acc[2][kBlockFloats];
  _mm_store_ps(acc[0], s0);
  _mm_store_ps(acc[0] + 4, s1);
  _mm_store_ps(acc[0] + 8, s2);
  _mm_store_ps(acc[0] + 12, s3);
  _mm_store_ps(acc[1], t0);
  _mm_store_ps(acc[1] + 4, t1);
  _mm_store_ps(acc[1] + 8, t2);
  _mm_store_ps(acc[1] + 12, t3);
  out.put(0, finish(acc[0], a, b, blocks * 8, pairs));
  out.put(1, finish(acc[1], a1, b, blocks * 8, pairs));
}

// The 64-bit elements j of r[0..3] gathered into t[j] (a 4×4 transpose of complex pairs).
__attribute__((target("avx"), always_inline)) inline void transpose4_pairs(const __m256* r, __m256* t) {
  const __m256d r0 = _mm256_castps_pd(r[0]), r1 = _mm256_castps_pd(r[1]);
  const __m256d r2 = _mm256_castps_pd(r[2]), r3 = _mm256_castps_pd(r[3]);
  // Pairs 0 and 2 of r0, r1 (and of r2, r3), then pairs 1 and 3.
  const __m256d e01 = _mm256_unpacklo_pd(r0, r1), o01 = _mm256_unpackhi_pd(r0, r1);
  const __m256d e23 = _mm256_unpacklo_pd(r2, r3), o23 = _mm256_unpackhi_pd(r2, r3);
  t[0] = _mm256_castpd_ps(_mm256_permute2f128_pd(e01, e23, 0x20));
  t[1] = _mm256_castpd_ps(_mm256_permute2f128_pd(o01, o23, 0x20));
  t[2] = _mm256_castpd_ps(_mm256_permute2f128_pd(e01, e23, 0x31));
  t[3] = _mm256_castpd_ps(_mm256_permute2f128_pd(o01, o23, 0x31));
}

// Masks for the leftover floats (at most fourteen) of a window: 16 − 2·left into the table
// selects the first 2·left floats of sixteen.
alignas(64) constexpr std::int32_t kLeftMask[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// `sum` plus accumulators 0-3 (or 4-7) of four windows, one register per window, added in
// order: the fold of `finish` for four windows at once, one window per pair of lanes.
__attribute__((target("avx"), always_inline)) inline __m256 fold4(__m256 sum, const __m256* acc) {
  __m256 t[4];
  transpose4_pairs(acc, t);
#pragma GCC unroll 4
  for (const __m256& v : t) sum = _mm256_add_ps(sum, v);
  return sum;
}

// `sum` plus the leftover pairs of four windows (at x[w] + at), one by one as in `finish`:
// masked loads read nothing past them, and their products are transposed into pair order.
__attribute__((target("avx"), always_inline)) inline __m256 leftover4(__m256 sum, const float* const* x, const float* b,
                                                                      std::size_t at, std::size_t left) {
  if (left == 0) return sum;
  const __m256i mlo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLeftMask + 16 - 2 * left));
  const __m256 ylo = _mm256_maskload_ps(b + at, mlo);
  __m256 p[4], t[4];
#pragma GCC unroll 4
  for (std::size_t w = 0; w < 4; ++w) p[w] = _mm256_mul_ps(_mm256_maskload_ps(x[w] + at, mlo), ylo);
  transpose4_pairs(p, t);
  sum = _mm256_add_ps(sum, t[0]);
  if (left > 1) sum = _mm256_add_ps(sum, t[1]);
  if (left > 2) sum = _mm256_add_ps(sum, t[2]);
  if (left > 3) sum = _mm256_add_ps(sum, t[3]);
  if (left > 4) {
    const __m256i mhi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLeftMask + 24 - 2 * left));
    const __m256 yhi = _mm256_maskload_ps(b + at + 8, mhi);
#pragma GCC unroll 4
    for (std::size_t w = 0; w < 4; ++w) p[w] = _mm256_mul_ps(_mm256_maskload_ps(x[w] + at + 8, mhi), yhi);
    transpose4_pairs(p, t);
    sum = _mm256_add_ps(sum, t[0]);
    if (left > 5) sum = _mm256_add_ps(sum, t[1]);
    if (left > 6) sum = _mm256_add_ps(sum, t[2]);
  }
  return sum;
}

// The results of four windows, one per pair of lanes of `sum`.
__attribute__((target("avx"), always_inline)) inline void store4(__m256 sum, Results out) {
  if (out.step == 2) {
    _mm256_storeu_ps(out.at, sum);
    return;
  }
  alignas(32) float res[8];
  _mm256_store_ps(res, sum);
  for (std::size_t w = 0; w < 4; ++w) out.put(w, res[2 * w], res[2 * w + 1]);
}

// Four windows side by side, each with the accumulators and block order of dot_avx: the taps
// are loaded once per block for all four, and eight independent sums keep the adder busy.
// The fold and the leftover pairs of `finish` then run for the four windows at once, in the
// same order of additions, so every window keeps its bits.
__attribute__((target("avx"), always_inline)) inline void dot4_avx(const float* a, std::size_t stride, const float* b,
                                                                   std::size_t n, Results out) {
  const std::size_t pairs = n / 2;
  const std::size_t blocks = n / kBlockFloats;
  const float* x[4] = {a, a + stride, a + 2 * stride, a + 3 * stride};
  __m256 lo[4], hi[4];
#pragma GCC unroll 4
  for (std::size_t w = 0; w < 4; ++w) lo[w] = hi[w] = _mm256_setzero_ps();
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const std::size_t at = blk * kBlockFloats;
    const __m256 y0 = _mm256_loadu_ps(b + at);
    const __m256 y1 = _mm256_loadu_ps(b + at + 8);
#pragma GCC unroll 4
    for (std::size_t w = 0; w < 4; ++w) lo[w] = _mm256_add_ps(lo[w], _mm256_mul_ps(_mm256_loadu_ps(x[w] + at), y0));
#pragma GCC unroll 4
    for (std::size_t w = 0; w < 4; ++w) hi[w] = _mm256_add_ps(hi[w], _mm256_mul_ps(_mm256_loadu_ps(x[w] + at + 8), y1));
  }
  const __m256 sum = fold4(fold4(_mm256_setzero_ps(), lo), hi);
  store4(leftover4(sum, x, b, blocks * kBlockFloats, pairs - blocks * 8), out);
}

// Accumulators 0-3 (half 0) or 4-7 (half 1) of eight windows over all blocks: one register
// per window and one tap register, so that eight windows fit the sixteen registers and a tap
// load serves eight products.
__attribute__((target("avx"), always_inline)) inline void half_sweep8(__m256* s, const float* a, std::size_t stride,
                                                                      const float* b, std::size_t blocks,
                                                                      std::size_t half) {
#pragma GCC unroll 8
  for (std::size_t w = 0; w < 8; ++w) s[w] = _mm256_setzero_ps();
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const std::size_t at = blk * kBlockFloats + 8 * half;
    const __m256 y = _mm256_loadu_ps(b + at);
#pragma GCC unroll 8
    for (std::size_t w = 0; w < 8; ++w) s[w] = _mm256_add_ps(s[w], _mm256_mul_ps(_mm256_loadu_ps(a + w * stride + at), y));
  }
}

// Eight windows: the first halves of their blocks, then the second halves. Each accumulator
// still sums its blocks in order; the fold takes accumulators 0-3 after the first sweep and
// 4-7 after the second, so every window folds 0 to 7 in order, then its leftover pairs.
__attribute__((target("avx"), always_inline)) inline void dot8_avx(const float* a, std::size_t stride, const float* b,
                                                                   std::size_t n, Results out) {
  const std::size_t pairs = n / 2;
  const std::size_t blocks = n / kBlockFloats;
  const float* x[8];
#pragma GCC unroll 8
  for (std::size_t w = 0; w < 8; ++w) x[w] = a + w * stride;
  __m256 s[8];
  half_sweep8(s, a, stride, b, blocks, 0);
  __m256 sum0 = fold4(_mm256_setzero_ps(), s);
  __m256 sum1 = fold4(_mm256_setzero_ps(), s + 4);
  half_sweep8(s, a, stride, b, blocks, 1);
  sum0 = fold4(sum0, s);
  sum1 = fold4(sum1, s + 4);
  const std::size_t at = blocks * kBlockFloats;
  const std::size_t left = pairs - blocks * 8;
  store4(leftover4(sum0, x, b, at, left), out);
  store4(leftover4(sum1, x + 4, b, at, left), out.from(4));
}

// The 64-bit elements j of r[0..7] gathered into t[j] (an 8×8 transpose of complex pairs),
// built from in-lane unpacks and 128-bit lane shuffles, none of which overwrites a source: no
// register copies, and a third of the steps on the cheaper in-lane shuffles. (The masked forms
// with a full mask are the same instructions; the plain intrinsics trip g++ 12's
// uninitialised-value warning.)
__attribute__((target("avx512f"), always_inline)) inline void transpose8_pairs_by_lanes(const __m512* r, __m512d* t) {
  __m512d u[8], v[8];
#pragma GCC unroll 4
  for (int w = 0; w < 8; w += 2) {
    u[w] = _mm512_maskz_unpacklo_pd(0xFF, _mm512_castps_pd(r[w]), _mm512_castps_pd(r[w + 1]));
    u[w + 1] = _mm512_maskz_unpackhi_pd(0xFF, _mm512_castps_pd(r[w]), _mm512_castps_pd(r[w + 1]));
  }
  // v[0]: elements 0 and 4 of r0..r3; v[1]: 2 and 6; v[2]: 1 and 5; v[3]: 3 and 7; v[4..7] the same of r4..r7.
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    v[4 * h] = _mm512_maskz_shuffle_f64x2(0xFF, u[4 * h], u[4 * h + 2], 0x88);
    v[4 * h + 1] = _mm512_maskz_shuffle_f64x2(0xFF, u[4 * h], u[4 * h + 2], 0xDD);
    v[4 * h + 2] = _mm512_maskz_shuffle_f64x2(0xFF, u[4 * h + 1], u[4 * h + 3], 0x88);
    v[4 * h + 3] = _mm512_maskz_shuffle_f64x2(0xFF, u[4 * h + 1], u[4 * h + 3], 0xDD);
  }
  t[0] = _mm512_maskz_shuffle_f64x2(0xFF, v[0], v[4], 0x88);
  t[4] = _mm512_maskz_shuffle_f64x2(0xFF, v[0], v[4], 0xDD);
  t[2] = _mm512_maskz_shuffle_f64x2(0xFF, v[1], v[5], 0x88);
  t[6] = _mm512_maskz_shuffle_f64x2(0xFF, v[1], v[5], 0xDD);
  t[1] = _mm512_maskz_shuffle_f64x2(0xFF, v[2], v[6], 0x88);
  t[5] = _mm512_maskz_shuffle_f64x2(0xFF, v[2], v[6], 0xDD);
  t[3] = _mm512_maskz_shuffle_f64x2(0xFF, v[3], v[7], 0x88);
  t[7] = _mm512_maskz_shuffle_f64x2(0xFF, v[3], v[7], 0xDD);
}

// Eight windows side by side, a block of sixteen floats (all eight accumulators) per 512-bit
// register: the lanes, products and block order of dot_avx. The fold and the leftover pairs
// of `finish` then run for all eight windows at once, one window per pair of lanes, in the
// same order of additions, so every window keeps its bits.
__attribute__((target("avx512f"), always_inline)) inline void dot8_avx512(const float* a, std::size_t stride,
                                                                         const float* b, std::size_t n,
                                                                         const __m512i& windows,
                                                                         Results out) {
  const std::size_t pairs = n / 2;
  const std::size_t blocks = n / kBlockFloats;
  __m512 s[8];
#pragma GCC unroll 8
  for (auto& v : s) v = _mm512_setzero_ps();
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const std::size_t at = blk * kBlockFloats;
    const __m512 y = _mm512_loadu_ps(b + at);
#pragma GCC unroll 8
    for (std::size_t w = 0; w < 8; ++w) s[w] = _mm512_add_ps(s[w], _mm512_mul_ps(_mm512_loadu_ps(a + w * stride + at), y));
  }
  __m512d t[8];
  transpose8_pairs_by_lanes(s, t);
  __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 8
  for (const __m512d& v : t) sum = _mm512_add_ps(sum, _mm512_castpd_ps(v));
  const std::size_t left = pairs - blocks * 8;
  const std::size_t at = blocks * kBlockFloats;
  if (left > 2) {
    // The leftover floats only: a masked load reads nothing past them.
    const auto mask = static_cast<__mmask16>((1u << (2 * left)) - 1u);
    const __m512 y = _mm512_maskz_loadu_ps(mask, b + at);
    __m512 p[8];
#pragma GCC unroll 8
    for (std::size_t w = 0; w < 8; ++w) p[w] = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, a + w * stride + at), y);
    transpose8_pairs_by_lanes(p, t);
    // Unrolled, so that the transposed products stay in registers.
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
      if (i < left) sum = _mm512_add_ps(sum, _mm512_castpd_ps(t[i]));
    }
  } else if (left > 0) {
    // A pair or two (stage 2's branches): gathered straight into one pair of lanes per window,
    // cheaper than transposing eight products for them. `windows`: the windows' offsets.
    for (std::size_t i = 0; i < left; ++i) {
      const __m512d x = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, windows, a + at + 2 * i, 4);
      double tap;
      std::memcpy(&tap, b + at + 2 * i, sizeof tap);
      sum = _mm512_add_ps(sum, _mm512_mul_ps(_mm512_castpd_ps(x), _mm512_castpd_ps(_mm512_set1_pd(tap))));
    }
  }
  if (out.step == 2) {
    _mm512_storeu_ps(out.at, sum);
    return;
  }
  alignas(64) float res[16];
  _mm512_store_ps(res, sum);
  for (std::size_t w = 0; w < 8; ++w) out.put(w, res[2 * w], res[2 * w + 1]);
}

// The passes of eight, then of four windows while as many remain; returns how many windows
// they took. One call for all of them, so that the compiler keeps a pass's setup out of the loop.
__attribute__((target("avx"))) std::size_t dot_passes_avx(const float* a, std::size_t stride, const float* b,
                                                          std::size_t n, Results out,
                                                          std::size_t count) {
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) dot8_avx(a + j * stride, stride, b, n, out.from(j));
  for (; j + 4 <= count; j += 4) dot4_avx(a + j * stride, stride, b, n, out.from(j));
  return j;
}

// The passes of eight windows while eight remain, as dot_passes_avx.
__attribute__((target("avx512f"))) std::size_t dot8_passes_avx512(const float* a, std::size_t stride, const float* b,
                                                                  std::size_t n, Results out,
                                                                  std::size_t count) {
  const auto s8 = static_cast<long long>(stride);
  const __m512i windows = _mm512_set_epi64(7 * s8, 6 * s8, 5 * s8, 4 * s8, 3 * s8, 2 * s8, s8, 0);
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) dot8_avx512(a + j * stride, stride, b, n, windows, out.from(j));
  return j;
}

}  // namespace

std::string_view name(KernelKind kind) {
  switch (kind) {
    case KernelKind::Portable:
      return "portable";
    case KernelKind::Sse2:
      return "sse2";
    case KernelKind::Avx:
      return "avx";
  }
  return "portable";
}

std::vector<KernelKind> available() {
  std::vector<KernelKind> kinds{KernelKind::Portable};
  // The compiler's run-time check also requires the operating system to save the AVX state.
  if (__builtin_cpu_supports("sse2")) kinds.push_back(KernelKind::Sse2);
  if (__builtin_cpu_supports("sse2") && __builtin_cpu_supports("avx")) kinds.push_back(KernelKind::Avx);
  return kinds;
}

KernelKind best() {
  const auto kinds = available();
  if (kinds.empty()) zyr::fatal("移植用の実装は必ずある");
  return kinds.back();
}

std::pair<float, float> dot_complex(KernelKind kind, std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  switch (kind) {
    case KernelKind::Portable:
      return dot_portable(a.data(), b.data(), n);
    case KernelKind::Sse2:
      return dot_sse2(a.data(), b.data(), n);
    case KernelKind::Avx:
      return dot_avx(a.data(), b.data(), n);
  }
  zyr::fatal("内積の実装の種別が不正");
}

void dot_complex_strided(KernelKind kind, std::span<const float> a, std::size_t stride, std::span<const float> b,
                         std::span<std::pair<float, float>> out) {
  using Pair = std::pair<float, float>;
  static_assert(sizeof(Pair) == 2 * sizeof(float) && std::is_standard_layout_v<Pair>);
  dot_complex_strided(kind, a, stride, b, std::span<float>(reinterpret_cast<float*>(out.data()), 2 * out.size()),
                      out.size(), 2);
}

void dot_complex_strided(KernelKind kind, std::span<const float> a, std::size_t stride, std::span<const float> b,
                         std::span<float> out, std::size_t count, std::size_t out_stride) {
  if (count == 0) return;
  const std::size_t n = b.size();
  if (a.size() < (count - 1) * stride + n) zyr::fatal("内積の窓が入力の外にある");
  if (out_stride < 2 || out.size() < (count - 1) * out_stride + 2) zyr::fatal("内積の結果が出力の外にある");
  const float* x = a.data();
  const Results res{out.data(), out_stride};
  std::size_t j = 0;
  if (kind == KernelKind::Avx) {
    // Where the processor has 512-bit vectors, eight windows go through one pass.
    if (has_avx512()) j = dot8_passes_avx512(x, stride, b.data(), n, res, count);
    j += dot_passes_avx(x + j * stride, stride, b.data(), n, res.from(j), count - j);
  } else if (kind == KernelKind::Sse2) {
    for (; j + 2 <= count; j += 2) dot2_sse2(x + j * stride, stride, b.data(), n, res.from(j));
  }
  for (; j < count; ++j) res.put(j, dot_complex(kind, std::span<const float>(x + j * stride, n), b));
}

}  // namespace zyr::dsp::kernel
