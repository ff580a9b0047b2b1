#include "zyr-core/dsp/sincos.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "zyr-core/dsp/lanes.hpp"

namespace zyr::dsp {
namespace sincos_detail {
namespace {

// A value as an unevaluated sum hi + lo, |lo| at most half a unit in the last place of hi.
struct Dd {
  double hi = 0.0;
  double lo = 0.0;
};

Dd two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

Dd quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

Dd two_prod(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

Dd add(Dd a, Dd b) {
  const Dd s = two_sum(a.hi, b.hi);
  return quick_two_sum(s.hi, s.lo + a.lo + b.lo);
}

Dd mul(Dd a, Dd b) {
  const Dd p = two_prod(a.hi, b.hi);
  return quick_two_sum(p.hi, p.lo + a.hi * b.lo + a.lo * b.hi);
}

Dd div(Dd a, double d) {
  const double q1 = a.hi / d;
  const Dd p = two_prod(q1, d);
  const Dd r = two_sum(a.hi, -p.hi);
  const double q2 = (r.hi + (r.lo - p.lo + a.lo)) / d;
  return quick_two_sum(q1, q2);
}

// π as two doubles (for the table), and π/128 as three: for the n nearest 128·|x|/π,
// |x| − n·kStep1 in one fused rounding is exact.
constexpr double kPi1 = 0x1.921fb54442d18p+1;
constexpr double kPi2 = 0x1.1a62633145c07p-53;
constexpr double kStep1 = 0x1.921fb54442d18p-6;
constexpr double kStep2 = 0x1.1a62633145c07p-60;
constexpr double kStep3 = -0x1.f1976b7ed8fbcp-116;
constexpr double kInvStep = 40.74366543152521;  // 128/π
constexpr int kSteps = 128;                      // table points from 0 to π
// Values whose exact sine or cosine lies farther than this from the nearest double (in its units
// in the last place) are those the library rounds to it.
constexpr double kSure = 0.47;

// The sine and cosine of n·π/128, n = 0 .. 128, to about 104 bits.
struct alignas(32) Entry {
  double s_hi, s_lo, c_hi, c_lo;
};

// Both by their series, for angles up to π/4.
void series(Dd a, Dd& s, Dd& c) {
  const Dd a2 = mul(a, a);
  Dd term = a;
  s = a;
  for (int k = 1; std::fabs(term.hi) > 0x1p-120; ++k) {
    term = div(mul(term, a2), -static_cast<double>((2 * k) * (2 * k + 1)));
    s = add(s, term);
  }
  term = {1.0, 0.0};
  c = term;
  for (int k = 1; std::fabs(term.hi) > 0x1p-120; ++k) {
    term = div(mul(term, a2), -static_cast<double>((2 * k - 1) * (2 * k)));
    c = add(c, term);
  }
}

const std::array<Entry, kSteps + 1>& table() {
  static const std::array<Entry, kSteps + 1> t = [] {
    std::array<Entry, kSteps + 1> out{};
    constexpr int kEighth = kSteps / 4;  // π/4
    for (int n = 0; n <= kEighth; ++n) {
      const Dd a = div(add(two_prod(n, kPi1), {n * kPi2, 0.0}), kSteps);
      Dd s, c;
      series(a, s, c);
      out[n] = {s.hi, s.lo, c.hi, c.lo};
    }
    // The rest by symmetry, so that the points at π/2 and π hold exact ones and zeros.
    for (int n = kEighth + 1; n <= 2 * kEighth; ++n) {
      const Entry& m = out[2 * kEighth - n];
      out[n] = {m.c_hi, m.c_lo, m.s_hi, m.s_lo};
    }
    for (int n = 2 * kEighth + 1; n <= kSteps; ++n) {
      const Entry& m = out[kSteps - n];
      out[n] = {m.s_hi, m.s_lo, -m.c_hi, -m.c_lo};
    }
    return out;
  }();
  return t;
}

#define ZYR_SINCOS_TARGET __attribute__((target("avx2,fma")))

struct V2 {
  __m256d hi, lo;
};

ZYR_SINCOS_TARGET inline V2 v_two_sum(__m256d a, __m256d b) {
  const __m256d s = _mm256_add_pd(a, b);
  const __m256d bb = _mm256_sub_pd(s, a);
  return {s, _mm256_add_pd(_mm256_sub_pd(a, _mm256_sub_pd(s, bb)), _mm256_sub_pd(b, bb))};
}

ZYR_SINCOS_TARGET inline V2 v_two_prod(__m256d a, __m256d b) {
  const __m256d p = _mm256_mul_pd(a, b);
  return {p, _mm256_fmsub_pd(a, b, p)};
}

// The double nearest hi + lo, and whether it is surely the library's: not a power of two or
// zero (whose units differ on the two sides), and the exact value well inside its half unit.
ZYR_SINCOS_TARGET inline __m256d v_round(__m256d hi, __m256d lo, __m256d& doubt) {
  const V2 r = v_two_sum(hi, lo);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d mag = _mm256_andnot_pd(sign, r.hi);
  const __m256d unit =
      _mm256_mul_pd(_mm256_and_pd(mag, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FF0000000000000))), _mm256_set1_pd(0x1p-52));
  const __m256i mantissa = _mm256_and_si256(_mm256_castpd_si256(mag), _mm256_set1_epi64x(0x000FFFFFFFFFFFFF));
  const __m256d even = _mm256_castsi256_pd(_mm256_cmpeq_epi64(mantissa, _mm256_setzero_si256()));
  const __m256d far = _mm256_cmp_pd(_mm256_andnot_pd(sign, r.lo), _mm256_mul_pd(unit, _mm256_set1_pd(kSure)), _CMP_GT_OQ);
  doubt = _mm256_or_pd(doubt, _mm256_or_pd(even, far));
  return r.hi;
}

// Four angles; returns the values to take from the library: bit i the cosine of angle i, bit
// 4 + i its sine.
ZYR_SINCOS_TARGET [[gnu::always_inline]] inline int sincos4(const Entry* tab, const double* xp, double* cp, double* sp) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d x = _mm256_loadu_pd(xp);
  const __m256d ax = _mm256_andnot_pd(sign, x);
  // Angles past π, and NaNs, go to the library.
  const __m256d outside = _mm256_cmp_pd(ax, _mm256_set1_pd(3.15), _CMP_NLE_UQ);
  const __m256d nd = _mm256_round_pd(_mm256_mul_pd(_mm256_min_pd(ax, _mm256_set1_pd(3.15)), _mm256_set1_pd(kInvStep)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // r = ax − n·π/128 as rh + rl: the first product and difference are exact.
  const __m256d t1 = _mm256_fnmadd_pd(nd, _mm256_set1_pd(kStep1), ax);
  const V2 q = v_two_prod(nd, _mm256_set1_pd(kStep2));
  const V2 d = v_two_sum(t1, _mm256_sub_pd(_mm256_setzero_pd(), q.hi));
  const __m256d rh = d.hi;
  const __m256d rl = _mm256_fnmadd_pd(nd, _mm256_set1_pd(kStep3), _mm256_sub_pd(d.lo, q.lo));

  // sin r = rh + sm_lo and cos r = 1 + cm_hi + cm_lo, |r| ≤ π/256.
  const V2 z = v_two_prod(rh, rh);
  __m256d ps = _mm256_fmadd_pd(z.hi, _mm256_set1_pd(1.0 / 362880.0), _mm256_set1_pd(-1.0 / 5040.0));
  ps = _mm256_fmadd_pd(z.hi, ps, _mm256_set1_pd(1.0 / 120.0));
  ps = _mm256_fmadd_pd(z.hi, ps, _mm256_set1_pd(-1.0 / 6.0));
  const __m256d sm_lo = _mm256_fmadd_pd(_mm256_mul_pd(rh, z.hi), ps, rl);
  __m256d pc = _mm256_fmadd_pd(z.hi, _mm256_set1_pd(-1.0 / 3628800.0), _mm256_set1_pd(1.0 / 40320.0));
  pc = _mm256_fmadd_pd(z.hi, pc, _mm256_set1_pd(-1.0 / 720.0));
  pc = _mm256_fmadd_pd(z.hi, pc, _mm256_set1_pd(1.0 / 24.0));
  const __m256d half = _mm256_set1_pd(-0.5);
  const __m256d cm_hi = _mm256_mul_pd(z.hi, half);
  const __m256d cm_lo =
      _mm256_fmadd_pd(_mm256_mul_pd(z.hi, z.hi), pc, _mm256_fnmadd_pd(rh, rl, _mm256_mul_pd(z.lo, half)));

  // The table points, one entry a lane, transposed.
  const __m128i n = _mm256_cvtpd_epi32(nd);
  const __m256d e0 = _mm256_load_pd(&tab[_mm_extract_epi32(n, 0)].s_hi);
  const __m256d e1 = _mm256_load_pd(&tab[_mm_extract_epi32(n, 1)].s_hi);
  const __m256d e2 = _mm256_load_pd(&tab[_mm_extract_epi32(n, 2)].s_hi);
  const __m256d e3 = _mm256_load_pd(&tab[_mm_extract_epi32(n, 3)].s_hi);
  const __m256d u0 = _mm256_unpacklo_pd(e0, e1);
  const __m256d u1 = _mm256_unpackhi_pd(e0, e1);
  const __m256d u2 = _mm256_unpacklo_pd(e2, e3);
  const __m256d u3 = _mm256_unpackhi_pd(e2, e3);
  const __m256d s_hi = _mm256_permute2f128_pd(u0, u2, 0x20);
  const __m256d c_hi = _mm256_permute2f128_pd(u0, u2, 0x31);
  const __m256d s_lo = _mm256_permute2f128_pd(u1, u3, 0x20);
  const __m256d c_lo = _mm256_permute2f128_pd(u1, u3, 0x31);

  __m256d cos_doubt = outside;
  __m256d sin_doubt = outside;
  // sin(a + r) = S + S·(cos r − 1) + C·sin r.
  __m256d sin_v;
  {
    const V2 p2 = v_two_prod(c_hi, rh);
    const V2 p1 = v_two_prod(s_hi, cm_hi);
    const __m256d small = _mm256_fmadd_pd(
        c_hi, sm_lo, _mm256_fmadd_pd(c_lo, rh, _mm256_fmadd_pd(s_hi, cm_lo, _mm256_mul_pd(s_lo, cm_hi))));
    const V2 a = v_two_sum(s_hi, p2.hi);
    const V2 b = v_two_sum(a.hi, p1.hi);
    const __m256d lo = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(s_lo, a.lo), _mm256_add_pd(b.lo, p1.lo)), _mm256_add_pd(p2.lo, small));
    sin_v = v_round(b.hi, lo, sin_doubt);
  }
  // cos(a + r) = C + C·(cos r − 1) − S·sin r.
  __m256d cos_v;
  {
    const V2 p4 = v_two_prod(s_hi, rh);
    const V2 p3 = v_two_prod(c_hi, cm_hi);
    const __m256d small = _mm256_fmadd_pd(
        c_hi, cm_lo,
        _mm256_fmadd_pd(c_lo, cm_hi, _mm256_fnmadd_pd(s_hi, sm_lo, _mm256_fnmadd_pd(s_lo, rh, _mm256_setzero_pd()))));
    const V2 a = v_two_sum(c_hi, _mm256_sub_pd(_mm256_setzero_pd(), p4.hi));
    const V2 b = v_two_sum(a.hi, p3.hi);
    const __m256d lo = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(c_lo, a.lo), _mm256_add_pd(b.lo, p3.lo)),
                                     _mm256_sub_pd(small, p4.lo));
    cos_v = v_round(b.hi, lo, cos_doubt);
  }
  _mm256_storeu_pd(cp, cos_v);
  _mm256_storeu_pd(sp, _mm256_xor_pd(sin_v, _mm256_and_pd(x, sign)));
  return _mm256_movemask_pd(cos_doubt) | _mm256_movemask_pd(sin_doubt) << 4;
}

// The whole groups of four; returns how many angles it took.
ZYR_SINCOS_TARGET std::size_t library_sincos4(const double* x, double* c, double* s, std::size_t n) {
  std::size_t i = 0;
  const Entry* tab = table().data();
  // The groups' doubts are gathered first and settled after, so that one group's work
  // overlaps the next one's.
  constexpr std::size_t kGroups = 8;
  while (i + 4 <= n) {
    std::uint64_t doubts = 0;
    const std::size_t groups = std::min(kGroups, (n - i) / 4);
    for (std::size_t g = 0; g < groups; ++g) {
      doubts |= static_cast<std::uint64_t>(sincos4(tab, x + i + 4 * g, c + i + 4 * g, s + i + 4 * g)) << (8 * g);
    }
    for (; doubts != 0; doubts &= doubts - 1) {
      const auto bit = static_cast<std::size_t>(std::countr_zero(doubts));
      const std::size_t j = i + 4 * (bit / 8) + bit % 4;
      if (bit % 8 < 4) {
        c[j] = std::cos(x[j]);
      } else {
        s[j] = std::sin(x[j]);
      }
    }
    i += 4 * groups;
  }
  return i;
}

#undef ZYR_SINCOS_TARGET

bool has_vector_form() {
  static const bool yes = has_avx2() && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace
}  // namespace sincos_detail

void library_sincos(const double* x, double* c, double* s, std::size_t n) {
  std::size_t i = sincos_detail::has_vector_form() ? sincos_detail::library_sincos4(x, c, s, n) : 0;
  for (; i < n; ++i) {
    c[i] = std::cos(x[i]);
    s[i] = std::sin(x[i]);
  }
}

}  // namespace zyr::dsp
