// The lanes of the wide atan2: the classic single-precision algorithm (the ratio reduced into
// one of five ranges, an odd polynomial of eleven coefficients, the quadrant from the two signs)
// with the C library's constants and the very operations in the same order, so every lane has
// the library's bits. The lanes outside its plain range (a zero, an infinity or a NaN, x exactly
// 1, a ratio beyond 2^±60) are handed to the library one by one.

#include "zyr-core/dsp/atan2.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "platform/runtime/panic.hpp"
#include "zyr-core/dsp/lanes.hpp"

namespace zyr::dsp {
namespace atan2_detail {

// Bit patterns of the constants.
inline constexpr std::uint32_t kHi[4] = {0x3eed6338, 0x3f490fda, 0x3f7b985e, 0x3fc90fda};  // atan(0.5, 1, 1.5, inf)
inline constexpr std::uint32_t kLo[4] = {0x31ac3769, 0x33222168, 0x33140fb4, 0x33a22168};  // their tails
inline constexpr std::uint32_t kOdd[6] = {0x3c8569d7, 0x3d4bda59, 0x3d886b35, 0x3dba2e6e, 0x3e124925, 0x3eaaaaab};
inline constexpr std::uint32_t kEven[5] = {0xbd15a221, 0x3d6ef16b, 0x3d9d8795, 0x3de38e38, 0x3e4ccccd};
inline constexpr std::uint32_t kPi = 0x40490fdb;
inline constexpr std::uint32_t kPiLo = 0x33bbbd2e;  // π − float(π), negated

constexpr float f(std::uint32_t bits) { return __builtin_bit_cast(float, bits); }

// W lanes of floats and of their bit patterns. (A vector type handed to a template as its
// argument loses its vector attribute, so the lanes are made here from their count.)
template <std::size_t W>
struct Lanes {
  typedef float V __attribute__((vector_size(4 * W)));
  typedef std::int32_t I __attribute__((vector_size(4 * W)));

  // atan(q) lane by lane for finite q ≥ 0. (Wide vectors pass by reference: by value they
  // would take a calling convention of their instruction set.)
  [[gnu::always_inline]] static void atan(const V& q, V& out) {
    const V zero{};
    const I iq = (I)q;
    const I low = iq < 0x3ee00000;  // below 0.4375: no reduction
    const I r0 = (iq >= 0x3ee00000) & (iq < 0x3f300000);
    const I r1 = (iq >= 0x3f300000) & (iq < 0x3f980000);
    const I r2 = (iq >= 0x3f980000) & (iq < 0x401c0000);
    const I r3 = iq >= 0x401c0000;
    // The reduced argument; below 0.4375 the ratio itself (q / 1 is q).
    const V num = r0 ? (q + q) - 1.0f : r1 ? q - 1.0f : r2 ? q - 1.5f : r3 ? zero - 1.0f : q;
    const V den = r0 ? q + 2.0f : r1 ? q + 1.0f : r2 ? q * 1.5f + 1.0f : r3 ? q : zero + 1.0f;
    const V t = num / den;
    const V z = t * t;
    const V w = z * z;
    const V s1 =
        (((((f(kOdd[0]) * w + f(kOdd[1])) * w + f(kOdd[2])) * w + f(kOdd[3])) * w + f(kOdd[4])) * w + f(kOdd[5])) * z;
    const V s2 = ((((f(kEven[0]) * w - f(kEven[1])) * w - f(kEven[2])) * w - f(kEven[3])) * w - f(kEven[4])) * w;
    const V u = (s1 + s2) * t;
    const V hi = r0 ? zero + f(kHi[0]) : r1 ? zero + f(kHi[1]) : r2 ? zero + f(kHi[2]) : zero + f(kHi[3]);
    const V lo = r0 ? zero + f(kLo[0]) : r1 ? zero + f(kLo[1]) : r2 ? zero + f(kLo[2]) : zero + f(kLo[3]);
    V r = low ? t - u : hi - ((u - lo) - t);
    r = iq < 0x31000000 ? q : r;                                  // below 2^-29: q itself
    r = iq >= 0x4c000000 ? zero + (f(kLo[3]) + f(kHi[3])) : r;  // from 2^25 on: π/2
    out = r;
  }

  // atan2(y[j], x[j]) for j < W into out, bit for bit the C library's atan2f.
  [[gnu::always_inline]] static void atan2(const float* y_at, const float* x_at, float* out) {
    V y, x;
    std::memcpy(&y, y_at, sizeof y);
    std::memcpy(&x, x_at, sizeof x);
    const I hx = (I)x, hy = (I)y;
    const I ix = hx & 0x7fffffff, iy = hy & 0x7fffffff;
    const I diff = iy - ix;
    const I plain = (ix != 0) & (iy != 0) & (ix < 0x7f800000) & (iy < 0x7f800000) & (hx != 0x3f800000) &
                    (diff <= 0x1e7fffff) & ((hx >= 0) | ((diff >> 23) >= -60));
    const V q = (V)((I)(y / x) & 0x7fffffff);
    V z;
    atan(plain ? q : V{}, z);
    const I m = ((hx >> 30) & 2) | ((hy >> 31) & 1);
    const V pi = V{} + f(kPi);
    const V r = m == 0 ? z : m == 1 ? -z : m == 2 ? pi - (z + f(kPiLo)) : (z + f(kPiLo)) - pi;
    std::memcpy(out, &r, sizeof r);
    std::uint64_t words[W / 2];
    const I odd = ~plain;
    std::memcpy(words, &odd, sizeof words);
    std::uint64_t any = 0;
    for (std::uint64_t word : words) any |= word;
    if (any == 0) return;
    // From the copies of the inputs: out may be one of them.
    float ys[W], xs[W];
    std::int32_t ok[W];
    std::memcpy(ys, &y, sizeof ys);
    std::memcpy(xs, &x, sizeof xs);
    std::memcpy(ok, &plain, sizeof ok);
    for (std::size_t j = 0; j < W; ++j) {
      if (ok[j] == 0) out[j] = std::atan2(ys[j], xs[j]);
    }
  }
};

template <std::size_t W>
[[gnu::always_inline]] inline void atan2_body(const float* y, const float* x, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + W <= n; i += W) Lanes<W>::atan2(y + i, x + i, out + i);
  for (; i < n; ++i) out[i] = std::atan2(y[i], x[i]);
}

void atan2_sse2(const float* y, const float* x, float* out, std::size_t n) { atan2_body<4>(y, x, out, n); }
// (Its lanes compare integers: 256-bit integer vectors are AVX2's.)
__attribute__((target("avx2"))) void atan2_avx2(const float* y, const float* x, float* out, std::size_t n) {
  atan2_body<8>(y, x, out, n);
}

__attribute__((target("avx512f"), always_inline)) inline __m512i at(std::uint32_t bits) {
  return _mm512_set1_epi32(static_cast<std::int32_t>(bits));
}
__attribute__((target("avx512f"), always_inline)) inline __m512 c(std::uint32_t bits) { return _mm512_set1_ps(f(bits)); }

// The same operations on sixteen lanes, written with AVX-512's masks (the generic vectors'
// comparisons come out one lane at a time there).
__attribute__((target("avx512f"))) void atan2_avx512(const float* y, const float* x, float* out, std::size_t n) {
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512 one = _mm512_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 vy = _mm512_loadu_ps(y + i);
    const __m512 vx = _mm512_loadu_ps(x + i);
    const __m512i hx = _mm512_castps_si512(vx);
    const __m512i hy = _mm512_castps_si512(vy);
    const __m512i ix = _mm512_and_si512(hx, magnitude);
    const __m512i iy = _mm512_and_si512(hy, magnitude);
    const __m512i diff = _mm512_sub_epi32(iy, ix);
    const __mmask16 plain =
        _mm512_test_epi32_mask(ix, ix) & _mm512_test_epi32_mask(iy, iy) & _mm512_cmplt_epi32_mask(ix, at(0x7f800000)) &
        _mm512_cmplt_epi32_mask(iy, at(0x7f800000)) & _mm512_cmpneq_epi32_mask(hx, at(0x3f800000)) &
        _mm512_cmple_epi32_mask(diff, at(0x1e7fffff)) &
        // (The unmasked shift draws a wrong warning from g++ 12.)
        (_mm512_cmpge_epi32_mask(hx, _mm512_setzero_si512()) |
         _mm512_cmpge_epi32_mask(_mm512_maskz_srai_epi32(0xFFFF, diff, 23), _mm512_set1_epi32(-60)));
    const __m512 q =
        _mm512_maskz_mov_ps(plain, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(_mm512_div_ps(vy, vx)), magnitude)));
    // atan(q), as Lanes::atan.
    const __m512i iq = _mm512_castps_si512(q);
    const __mmask16 ge0 = _mm512_cmpge_epi32_mask(iq, at(0x3ee00000));
    const __mmask16 ge1 = _mm512_cmpge_epi32_mask(iq, at(0x3f300000));
    const __mmask16 ge2 = _mm512_cmpge_epi32_mask(iq, at(0x3f980000));
    const __mmask16 ge3 = _mm512_cmpge_epi32_mask(iq, at(0x401c0000));
    const __mmask16 r0 = ge0 & ~ge1, r1 = ge1 & ~ge2, r2 = ge2 & ~ge3;
    __m512 num = q, den = one;
    num = _mm512_mask_mov_ps(num, r0, _mm512_sub_ps(_mm512_add_ps(q, q), one));
    den = _mm512_mask_mov_ps(den, r0, _mm512_add_ps(q, _mm512_set1_ps(2.0f)));
    num = _mm512_mask_mov_ps(num, r1, _mm512_sub_ps(q, one));
    den = _mm512_mask_mov_ps(den, r1, _mm512_add_ps(q, one));
    num = _mm512_mask_mov_ps(num, r2, _mm512_sub_ps(q, _mm512_set1_ps(1.5f)));
    den = _mm512_mask_mov_ps(den, r2, _mm512_add_ps(_mm512_mul_ps(q, _mm512_set1_ps(1.5f)), one));
    num = _mm512_mask_mov_ps(num, ge3, _mm512_set1_ps(-1.0f));
    den = _mm512_mask_mov_ps(den, ge3, q);
    const __m512 t = _mm512_div_ps(num, den);
    const __m512 z = _mm512_mul_ps(t, t);
    const __m512 w = _mm512_mul_ps(z, z);
    __m512 s1 = _mm512_mul_ps(c(kOdd[0]), w);
    for (std::size_t k = 1; k < 5; ++k) s1 = _mm512_mul_ps(_mm512_add_ps(s1, c(kOdd[k])), w);
    s1 = _mm512_mul_ps(_mm512_add_ps(s1, c(kOdd[5])), z);
    __m512 s2 = _mm512_mul_ps(c(kEven[0]), w);
    for (std::size_t k = 1; k < 5; ++k) s2 = _mm512_mul_ps(_mm512_sub_ps(s2, c(kEven[k])), w);
    const __m512 u = _mm512_mul_ps(_mm512_add_ps(s1, s2), t);
    __m512 hi = c(kHi[3]), lo = c(kLo[3]);
    hi = _mm512_mask_mov_ps(_mm512_mask_mov_ps(_mm512_mask_mov_ps(hi, r2, c(kHi[2])), r1, c(kHi[1])), r0, c(kHi[0]));
    lo = _mm512_mask_mov_ps(_mm512_mask_mov_ps(_mm512_mask_mov_ps(lo, r2, c(kLo[2])), r1, c(kLo[1])), r0, c(kLo[0]));
    __m512 a = _mm512_sub_ps(hi, _mm512_sub_ps(_mm512_sub_ps(u, lo), t));
    a = _mm512_mask_mov_ps(a, static_cast<__mmask16>(~ge0), _mm512_sub_ps(t, u));
    a = _mm512_mask_mov_ps(a, _mm512_cmplt_epi32_mask(iq, at(0x31000000)), q);
    a = _mm512_mask_mov_ps(a, _mm512_cmpge_epi32_mask(iq, at(0x4c000000)), _mm512_set1_ps(f(kLo[3]) + f(kHi[3])));
    // The quadrant.
    const __mmask16 x_neg = _mm512_cmplt_epi32_mask(hx, _mm512_setzero_si512());
    const __mmask16 y_neg = _mm512_cmplt_epi32_mask(hy, _mm512_setzero_si512());
    const __m512 pi = c(kPi);
    const __m512 tail = _mm512_add_ps(a, c(kPiLo));
    __m512 r = a;
    r = _mm512_mask_mov_ps(r, static_cast<__mmask16>(~x_neg & y_neg),
                           _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), at(0x80000000))));
    r = _mm512_mask_mov_ps(r, static_cast<__mmask16>(x_neg & ~y_neg), _mm512_sub_ps(pi, tail));
    r = _mm512_mask_mov_ps(r, static_cast<__mmask16>(x_neg & y_neg), _mm512_sub_ps(tail, pi));
    if (plain == 0xFFFF) {
      _mm512_storeu_ps(out + i, r);
      continue;
    }
    // From copies of the inputs: out may be one of them.
    alignas(64) float ys[16], xs[16], rs[16];
    _mm512_store_ps(ys, vy);
    _mm512_store_ps(xs, vx);
    _mm512_store_ps(rs, r);
    for (std::size_t j = 0; j < 16; ++j) out[i + j] = (plain >> j) & 1u ? rs[j] : std::atan2(ys[j], xs[j]);
  }
  for (; i < n; ++i) out[i] = std::atan2(y[i], x[i]);
}

}  // namespace atan2_detail

void atan2_array(KernelKind kind, const float* y, const float* x, float* out, std::size_t n) {
  switch (kind) {
    case KernelKind::Portable:
      for (std::size_t i = 0; i < n; ++i) out[i] = std::atan2(y[i], x[i]);
      return;
    case KernelKind::Sse2:
      atan2_detail::atan2_sse2(y, x, out, n);
      return;
    case KernelKind::Avx:
      invariant(has_avx(), "この処理装置では AVX の atan2 を使えない");
      if (has_avx512()) {
        atan2_detail::atan2_avx512(y, x, out, n);
      } else if (has_avx2()) {
        atan2_detail::atan2_avx2(y, x, out, n);
      } else {
        atan2_detail::atan2_sse2(y, x, out, n);
      }
      return;
  }
  zyr::fatal("atan2 の実装の種別が不正");
}

}  // namespace zyr::dsp
