#pragma once
// The 8×8 transpose of 64-bit pairs that the AVX-512 kernels use to turn eight side-by-side
// accumulators or phasor chains into sample order.

#include <immintrin.h>

namespace zyr::dsp {

// The 64-bit elements j of r[0..7] gathered into t[j] (an 8×8 transpose of complex pairs).
__attribute__((target("avx512f"), always_inline)) inline void transpose8_pairs(const __m512* r, __m512d* t) {
  // (g++ 12 warns wrongly about the unpack intrinsics, so the first step is a permutation too.)
  const __m512i even = _mm512_set_epi64(14, 6, 12, 4, 10, 2, 8, 0);
  const __m512i odd = _mm512_set_epi64(15, 7, 13, 5, 11, 3, 9, 1);
  __m512d u[8];
#pragma GCC unroll 4
  for (int w = 0; w < 8; w += 2) {
    u[w] = _mm512_permutex2var_pd(_mm512_castps_pd(r[w]), even, _mm512_castps_pd(r[w + 1]));
    u[w + 1] = _mm512_permutex2var_pd(_mm512_castps_pd(r[w]), odd, _mm512_castps_pd(r[w + 1]));
  }
  const __m512i mid_lo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i mid_hi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  // v[0]: element 0 of r0..r3, then 4; v[1]: 1 and 5; v[2]: 2 and 6; v[3]: 3 and 7; v[4..7] the same of r4..r7.
  __m512d v[8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    v[4 * h] = _mm512_permutex2var_pd(u[4 * h], mid_lo, u[4 * h + 2]);
    v[4 * h + 1] = _mm512_permutex2var_pd(u[4 * h + 1], mid_lo, u[4 * h + 3]);
    v[4 * h + 2] = _mm512_permutex2var_pd(u[4 * h], mid_hi, u[4 * h + 2]);
    v[4 * h + 3] = _mm512_permutex2var_pd(u[4 * h + 1], mid_hi, u[4 * h + 3]);
  }
  const __m512i low_halves = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
  const __m512i high_halves = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_permutex2var_pd(v[j], low_halves, v[4 + j]);
    t[j + 4] = _mm512_permutex2var_pd(v[j], high_halves, v[4 + j]);
  }
}

}  // namespace zyr::dsp
