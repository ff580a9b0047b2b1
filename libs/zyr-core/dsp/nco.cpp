#include "zyr-core/dsp/nco.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "platform/text/cast.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/dsp/sincos.hpp"

namespace zyr::dsp {
namespace {

// One full turn of the 64-bit phase accumulator, in radians per unit.
constexpr double kPhaseToRadians = 3.4061215800865545e-19;
constexpr std::size_t kRun = Nco::kAnchorEvery;
// Anchor tables are kept for periods up to 2^8 anchors (4 KiB each).
constexpr unsigned kAnchorTableBits = 8;
// Steps of a run whose products the vector forms take at a time: two per 128-bit lane of a
// 512-bit vector of two runs' real (or imaginary) parts.
constexpr std::size_t kGroup = 8;

double angle_of(std::uint64_t phase) {
  return static_cast<double>(static_cast<std::int64_t>(phase)) * kPhaseToRadians;
}

// The phasor at phase p from the library's cosine and sine of its angle.
inline void computed_phasor(std::uint64_t p, double& c, double& s) {
  const double angle = angle_of(p);
  c = std::cos(angle);
  s = std::sin(angle);
}

// The anchor phasors of the `count` (up to 64) runs that start at `phase`, as anchor_phasor
// gives them, with the table lookups and the computation spelled out here, where they
// overlap.
inline void anchor_phasors(const Nco& nco, std::uint64_t phase, int count, double* c, double* s) {
  const std::uint64_t run_step = nco.step * std::uint64_t{kRun};
  if (!nco.anchors) {
    // Every one computed, straight into place.
    double angle[64];
    std::uint64_t p = phase;
    for (int r = 0; r < count; ++r, p += run_step) angle[r] = angle_of(p);
    library_sincos(angle, c, s, static_cast<std::size_t>(count));
    return;
  }
  const NcoAnchor* table = nco.anchors->data();
  // A table of one entry (shift 64) takes index 0 whatever the shift.
  const std::uint64_t mask = nco.anchors->size() - 1;
  const unsigned shift = nco.anchor_shift & 63;
  std::uint64_t missed = 0;
  std::uint64_t p = phase;
  for (int r = 0; r < count; ++r, p += run_step) {
    const NcoAnchor& a = table[(p >> shift) & mask];
    c[r] = a.cos;
    s[r] = a.sin;
    missed |= static_cast<std::uint64_t>(a.phase != p) << r;
  }
  if (missed == 0) return;
  // Those the table did not hold, side by side.
  double angle[64];
  double mc[64];
  double ms[64];
  int which[64];
  int m = 0;
  for (; missed != 0; missed &= missed - 1) {
    const int r = std::countr_zero(missed);
    which[m] = r;
    angle[m++] = angle_of(phase + run_step * static_cast<std::uint64_t>(r));
  }
  library_sincos(angle, mc, ms, static_cast<std::size_t>(m));
  for (int k = 0; k < m; ++k) {
    c[which[k]] = mc[k];
    s[which[k]] = ms[k];
  }
}

// The anchor phasors of one batch of N runs.
template <int N>
struct BatchAnchors {
  alignas(64) double c[N];
  alignas(64) double s[N];
};

// The next batch's anchor phasors, found while the batch before it is mixed: `look(r)` takes
// run r's from the table (spread over the batch, the lookups' latency hides behind its
// work), and `finish` computes those the table did not hold, or all where there is none.
template <int N>
class NextAnchors {
 public:
  NextAnchors(const Nco& nco, std::uint64_t phase, BatchAnchors<N>& out)
      : nco_(nco), out_(out), phase_(phase), run_step_(nco.step * std::uint64_t{kRun}) {
    if (!nco.anchors) return;
    table_ = nco.anchors->data();
    mask_ = nco.anchors->size() - 1;
    // The phases of one table differ in none of the low anchor_shift bits, so their indices
    // step evenly; a shift of 64 is a table of one entry. A wrong index only fails the check
    // of the stored phase in look().
    if (nco.anchor_shift < 64) {
      first_ = phase >> nco.anchor_shift;
      stride_ = run_step_ >> nco.anchor_shift;
    }
  }

  [[gnu::always_inline]] void look(int r) {
    if (table_ == nullptr) return;
    const NcoAnchor& a = table_[(first_ + stride_ * static_cast<std::uint64_t>(r)) & mask_];
    out_.c[r] = a.cos;
    out_.s[r] = a.sin;
    found_ &= a.phase == phase_ + run_step_ * static_cast<std::uint64_t>(r);
  }

  void finish() {
    if (table_ == nullptr || !found_) anchor_phasors(nco_, phase_, N, out_.c, out_.s);
  }

 private:
  const Nco& nco_;
  BatchAnchors<N>& out_;
  std::uint64_t phase_;
  std::uint64_t run_step_;
  const NcoAnchor* table_ = nullptr;
  std::uint64_t mask_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t stride_ = 0;
  bool found_ = true;
};

// a + b with `a` as the first source: where both are NaN, its payload is the one kept, as in
// the optimised build of the scalar loop. The compiler may swap the operands of a plain add.
__attribute__((target("avx"), always_inline)) inline __m256 add_in_order(__m256 a, __m256 b) {
  __m256 sum;
  asm("vaddps %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
  return sum;
}

// The narrowed phasors of one group of 8 steps of a chain, as mix_runs keeps them:
// [cos, sin][2q + t0: steps 4q + t0, then 4q + t0 + 2][lane j: run 4k + j].
using Kept256 = float[2][4][2][4];

// The products of the 4 runs of chain k over group g, from its kept phasors. They are taken on
// planar vectors, each holding 4 steps of two neighbouring runs in the order in which one
// in-lane shuffle gathers the real (or imaginary) parts of their interleaved samples: within
// 128-bit lane L, steps 2L and 2L + 1 of the first run, then of the second. Steps t and t + 2
// are loaded side by side, and an in-lane unpack gives that order.
__attribute__((target("avx"), always_inline)) inline void products256(const Kept256& kept, int k, std::size_t g,
                                                                      const float* x, float* y) {
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    const __m256 c_even = _mm256_load_ps(kept[0][2 * q][0]);
    const __m256 c_odd = _mm256_load_ps(kept[0][2 * q + 1][0]);
    const __m256 s_even = _mm256_load_ps(kept[1][2 * q][0]);
    const __m256 s_odd = _mm256_load_ps(kept[1][2 * q + 1][0]);
#pragma GCC unroll 2
    for (int j1 = 0; j1 < 2; ++j1) {
      // Runs 2j1 and 2j1 + 1 of the chain, steps 4q..4q + 3 of the group.
      const __m256 pr = j1 == 0 ? _mm256_unpacklo_ps(c_even, c_odd) : _mm256_unpackhi_ps(c_even, c_odd);
      const __m256 pi = j1 == 0 ? _mm256_unpacklo_ps(s_even, s_odd) : _mm256_unpackhi_ps(s_even, s_odd);
      const std::size_t at = 2 * ((static_cast<std::size_t>(4 * k + 2 * j1)) * kRun + g * kGroup + 4 * q);
      __m256 xa = _mm256_loadu_ps(x + at);
      __m256 xb = _mm256_loadu_ps(x + at + 2 * kRun);
      // Each loaded once: the compiler would fold them into both shuffles.
      asm("" : "+x"(xa), "+x"(xb));
      const __m256 xr = _mm256_shuffle_ps(xa, xb, 0x88);
      const __m256 xi = _mm256_shuffle_ps(xa, xb, 0xDD);
      // The operand order is that of the optimised scalar loop (the phasor is never NaN), so
      // that even the payload of a NaN meeting another NaN comes out the same there.
      const __m256 re = _mm256_sub_ps(_mm256_mul_ps(xr, pr), _mm256_mul_ps(xi, pi));
      const __m256 im = add_in_order(_mm256_mul_ps(xi, pr), _mm256_mul_ps(xr, pi));
      _mm256_storeu_ps(y + at, _mm256_unpacklo_ps(re, im));
      _mm256_storeu_ps(y + at + 2 * kRun, _mm256_unpackhi_ps(re, im));
    }
  }
}

// 4·K whole runs starting at an anchor point. Lane j of chain k carries run 4k + j through
// exactly the scalar recurrence (same products, same order); the chains are independent, so
// their latencies overlap. The narrowed phasors go to memory, stored so that a later load
// finds steps t and t + 2 side by side, and each group's products are taken two groups later
// (products256), by when the stores have long reached the cache: a load that spans two
// stores still in flight would wait for them. Leaves the last run's final phasor in
// cur_cos/sin.
template <int K>
__attribute__((target("avx"))) void mix_runs(Nco& nco, const float* x, float* y, BatchAnchors<4 * K>& anchors,
                                             bool more) {
  constexpr std::size_t kGroups = kRun / kGroup;
  __m256d cs[K];
  __m256d sn[K];
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    cs[k] = _mm256_load_pd(anchors.c + 4 * k);
    sn[k] = _mm256_load_pd(anchors.s + 4 * k);
  }
  NextAnchors<4 * K> next(nco, nco.phase + nco.step * std::uint64_t{4 * K * kRun}, anchors);
  const __m256d sc = _mm256_set1_pd(nco.step_cos);
  const __m256d ss = _mm256_set1_pd(nco.step_sin);
  // Group g's phasors in ring[g % 3].
  alignas(32) Kept256 ring[3][K];
  for (std::size_t g = 0; g < kGroups + 2; ++g) {
#pragma GCC unroll 8
    for (int t = 0; t < static_cast<int>(kGroup); ++t) {
      if (g < kGroups) {
        if (t == 0) {
          if (more) {
            for (int r = static_cast<int>(g); r < 4 * K; r += static_cast<int>(kGroups)) next.look(r);
          }
          // The samples of the group, which its products read two groups from now: one line
          // from each run, which the hardware's prefetcher does not foresee.
#pragma GCC unroll 16
          for (int r = 0; r < 4 * K; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(x + 2 * (r * kRun + g * kGroup)), _MM_HINT_T0);
          }
        }
#pragma GCC unroll 4
        for (int k = 0; k < K; ++k) {
          const int at = 2 * (t / 4) + t % 2;
          _mm_store_ps(ring[g % 3][k][0][at][(t / 2) % 2], _mm256_cvtpd_ps(cs[k]));
          _mm_store_ps(ring[g % 3][k][1][at][(t / 2) % 2], _mm256_cvtpd_ps(sn[k]));
          const __m256d nc = _mm256_sub_pd(_mm256_mul_pd(sc, cs[k]), _mm256_mul_pd(ss, sn[k]));
          const __m256d ns = _mm256_add_pd(_mm256_mul_pd(ss, cs[k]), _mm256_mul_pd(sc, sn[k]));
          cs[k] = nc;
          sn[k] = ns;
        }
      }
      // The chains' products spread over the steps, so that the two kinds of work mix.
      constexpr int kEvery = static_cast<int>(kGroup) / K;
      if (g >= 2 && t % kEvery == kEvery - 1) products256(ring[(g - 2) % 3][t / kEvery], t / kEvery, g - 2, x, y);
    }
  }
  alignas(32) double last[4];
  _mm256_store_pd(last, cs[K - 1]);
  nco.cur_cos = last[3];
  _mm256_store_pd(last, sn[K - 1]);
  nco.cur_sin = last[3];
  if (more) next.finish();
}

// Runs `mix_runs<K>` while at least 4·K whole runs are left.
template <int K>
void mix_batches(Nco& nco, const float*& x, float*& y, std::size_t& n) {
  constexpr std::size_t kSamples = 4 * K * kRun;
  if (n < kSamples) return;
  BatchAnchors<4 * K> anchors;
  anchor_phasors(nco, nco.phase, 4 * K, anchors.c, anchors.s);
  while (n >= kSamples) {
    mix_runs<K>(nco, x, y, anchors, n >= 2 * kSamples);
    nco.phase += nco.step * std::uint64_t{kSamples};
    x += 2 * kSamples;
    y += 2 * kSamples;
    n -= kSamples;
  }
}

// a + b with `a` as the first source, as add_in_order.
__attribute__((target("avx512f"), always_inline)) inline __m512 add_in_order512(__m512 a, __m512 b) {
  __m512 sum;
  asm("vaddps %2, %1, %0" : "=v"(sum) : "v"(a), "v"(b));
  return sum;
}

// The narrowed phasors of one group of 8 steps of a chain, as mix_runs512 keeps them:
// [cos, sin][2h + t0: steps 4h + t0, then 4h + t0 + 2][lane j: run 8k + j].
using Kept512 = float[2][4][2][8];

// The products of the 8 runs of chain k over group g, from its kept phasors. They are taken
// on planar vectors, each holding the 8 steps of two neighbouring runs in the order in which
// one in-lane shuffle gathers the real (or imaginary) parts of their interleaved samples:
// within 128-bit lane L, steps 2L and 2L + 1 of the first run, then of the second. Steps t and
// t + 2 are loaded side by side; an in-lane unpack and a 128-bit lane shuffle give that order.
// The operands and order of the products are those of mix_runs, so the bits are the same.
__attribute__((target("avx512f"), always_inline)) inline void products512(const Kept512& kept, int k, std::size_t g,
                                                                           const float* x, float* y) {
  // (The unmasked forms of some intrinsics below draw a wrong warning from g++ 12.)
  constexpr __mmask16 kAll = 0xFFFF;
  // [cos, sin][h][j1]: steps 4h + 0..3 of runs 2j1 + (0, 1) in lanes 0 and 2, of runs
  // 2j1 + (4, 5) in lanes 1 and 3.
  __m512 u[2][2][2];
#pragma GCC unroll 2
  for (int part = 0; part < 2; ++part) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m512 even = _mm512_load_ps(kept[part][2 * h][0]);
      const __m512 odd = _mm512_load_ps(kept[part][2 * h + 1][0]);
      u[part][h][0] = _mm512_maskz_unpacklo_ps(kAll, even, odd);
      u[part][h][1] = _mm512_maskz_unpackhi_ps(kAll, even, odd);
    }
  }
#pragma GCC unroll 2
  for (int j1 = 0; j1 < 2; ++j1) {
#pragma GCC unroll 2
    for (int j2 = 0; j2 < 2; ++j2) {
      // Runs r and r + 1 of the chain.
      const int r = 4 * j2 + 2 * j1;
      const __m512 pr = j2 == 0 ? _mm512_maskz_shuffle_f32x4(kAll, u[0][0][j1], u[0][1][j1], 0x88)
                                : _mm512_maskz_shuffle_f32x4(kAll, u[0][0][j1], u[0][1][j1], 0xDD);
      const __m512 pi = j2 == 0 ? _mm512_maskz_shuffle_f32x4(kAll, u[1][0][j1], u[1][1][j1], 0x88)
                                : _mm512_maskz_shuffle_f32x4(kAll, u[1][0][j1], u[1][1][j1], 0xDD);
      const std::size_t at = 2 * ((static_cast<std::size_t>(8 * k + r)) * kRun + g * kGroup);
      __m512 xa = _mm512_loadu_ps(x + at);
      __m512 xb = _mm512_loadu_ps(x + at + 2 * kRun);
      // Each loaded once: the compiler would fold them into both shuffles, and a load that
      // crosses a line costs two.
      asm("" : "+v"(xa), "+v"(xb));
      const __m512 xr = _mm512_maskz_shuffle_ps(kAll, xa, xb, 0x88);
      const __m512 xi = _mm512_maskz_shuffle_ps(kAll, xa, xb, 0xDD);
      // The operand order is that of the optimised scalar loop, as in mix_runs.
      const __m512 re = _mm512_sub_ps(_mm512_mul_ps(xr, pr), _mm512_mul_ps(xi, pi));
      const __m512 im = add_in_order512(_mm512_mul_ps(xi, pr), _mm512_mul_ps(xr, pi));
      _mm512_storeu_ps(y + at, _mm512_maskz_unpacklo_ps(kAll, re, im));
      _mm512_storeu_ps(y + at + 2 * kRun, _mm512_maskz_unpackhi_ps(kAll, re, im));
    }
  }
}

// 8·K whole runs starting at an anchor point, eight runs to a 512-bit register: lane j of
// chain k carries run 8k + j through the scalar recurrence, as in mix_runs. The narrowed
// phasors go to memory, stored so that a later load finds steps t and t + 2 side by side, and
// each group's products are taken two groups later (products512), by when the stores have
// long reached the cache: a load that spans two stores still in flight would wait for them.
template <int K>
__attribute__((target("avx512f"))) void mix_runs512(Nco& nco, const float* x, float* y, BatchAnchors<8 * K>& anchors,
                                                    bool more) {
  constexpr std::size_t kGroups = kRun / kGroup;
  __m512d cs[K];
  __m512d sn[K];
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    cs[k] = _mm512_load_pd(anchors.c + 8 * k);
    sn[k] = _mm512_load_pd(anchors.s + 8 * k);
  }
  NextAnchors<8 * K> next(nco, nco.phase + nco.step * std::uint64_t{8 * K * kRun}, anchors);
  const __m512d sc = _mm512_set1_pd(nco.step_cos);
  const __m512d ss = _mm512_set1_pd(nco.step_sin);
  // Group g's phasors in ring[g % 3].
  alignas(64) Kept512 ring[3][K];
  for (std::size_t g = 0; g < kGroups + 2; ++g) {
#pragma GCC unroll 8
    for (int t = 0; t < static_cast<int>(kGroup); ++t) {
      if (g < kGroups) {
        if (t == 0) {
          if (more) {
            for (int r = static_cast<int>(g); r < 8 * K; r += static_cast<int>(kGroups)) next.look(r);
          }
          // The samples of the group, which its products read two groups from now: one line
          // from each run, which the hardware's prefetcher does not foresee.
#pragma GCC unroll 32
          for (int r = 0; r < 8 * K; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(x + 2 * (r * kRun + g * kGroup)), _MM_HINT_T0);
          }
        }
#pragma GCC unroll 4
        for (int k = 0; k < K; ++k) {
          const int at = 2 * (t / 4) + t % 2;
          _mm256_store_ps(ring[g % 3][k][0][at][(t / 2) % 2], _mm512_maskz_cvtpd_ps(0xFF, cs[k]));
          _mm256_store_ps(ring[g % 3][k][1][at][(t / 2) % 2], _mm512_maskz_cvtpd_ps(0xFF, sn[k]));
          const __m512d nc = _mm512_sub_pd(_mm512_mul_pd(sc, cs[k]), _mm512_mul_pd(ss, sn[k]));
          const __m512d ns = _mm512_add_pd(_mm512_mul_pd(ss, cs[k]), _mm512_mul_pd(sc, sn[k]));
          cs[k] = nc;
          sn[k] = ns;
        }
      }
      // The chains' products spread over the steps, so that the two kinds of work mix.
      constexpr int kEvery = static_cast<int>(kGroup) / K;
      if (g >= 2 && t % kEvery == kEvery - 1) products512(ring[(g - 2) % 3][t / kEvery], t / kEvery, g - 2, x, y);
    }
  }
  alignas(64) double last[8];
  _mm512_store_pd(last, cs[K - 1]);
  nco.cur_cos = last[7];
  _mm512_store_pd(last, sn[K - 1]);
  nco.cur_sin = last[7];
  if (more) next.finish();
}

template <int K>
void mix_batches512(Nco& nco, const float*& x, float*& y, std::size_t& n) {
  constexpr std::size_t kSamples = 8 * K * kRun;
  if (n < kSamples) return;
  BatchAnchors<8 * K> anchors;
  anchor_phasors(nco, nco.phase, 8 * K, anchors.c, anchors.s);
  while (n >= kSamples) {
    mix_runs512<K>(nco, x, y, anchors, n >= 2 * kSamples);
    nco.phase += nco.step * std::uint64_t{kSamples};
    x += 2 * kSamples;
    y += 2 * kSamples;
    n -= kSamples;
  }
}

}  // namespace

Nco Nco::for_offset(float offset_hz, float input_rate) {
  Nco nco;
  // A positive offset gives a negative step angle, bringing the channel down to 0 Hz.
  const double s = -static_cast<double>(offset_hz) / static_cast<double>(input_rate);
  double frac = s - std::trunc(s);
  if (frac < 0.0) frac += 1.0;
  nco.step = text::saturating_cast<std::uint64_t>(frac * 18446744073709551616.0);
  const double angle = angle_of(nco.step);
  nco.step_cos = std::cos(angle);
  nco.step_sin = std::sin(angle);
  // The anchor phases j · run_step repeat after 2^(64 − t) anchors, t the trailing zero bits
  // of run_step; all of them have distinct values of phase >> t.
  const std::uint64_t run_step = nco.step * std::uint64_t{kRun};
  const unsigned t = run_step == 0 ? 64u : static_cast<unsigned>(std::countr_zero(run_step));
  if (t >= 64 - kAnchorTableBits) {
    const std::size_t period = std::size_t{1} << (64 - t);
    auto table = std::make_shared<std::vector<NcoAnchor>>(period);
    for (std::size_t j = 0; j < period; ++j) {
      NcoAnchor a;
      a.phase = run_step * static_cast<std::uint64_t>(j);
      const double angle_j = angle_of(a.phase);
      a.cos = std::cos(angle_j);
      a.sin = std::sin(angle_j);
      (*table)[t >= 64 ? 0 : static_cast<std::size_t>(a.phase >> t) & (period - 1)] = a;
    }
    nco.anchors = std::move(table);
    nco.anchor_shift = t;
  }
  return nco;
}

void Nco::anchor_phasor(std::uint64_t p, double& c, double& s) const {
  if (anchors) {
    const std::vector<NcoAnchor>& table = *anchors;
    const std::size_t at = anchor_shift >= 64 ? 0 : static_cast<std::size_t>(p >> anchor_shift) & (table.size() - 1);
    if (table[at].phase == p) {
      c = table[at].cos;
      s = table[at].sin;
      return;
    }
  }
  computed_phasor(p, c, s);
}

void Nco::mix(const float* x, float* y, std::size_t n) {
  while (n > 0) {
    if (anchor == 0) anchor_phasor(phase, cur_cos, cur_sin);
    const std::size_t run = std::min<std::size_t>(n, kAnchorEvery - anchor);
    double c = cur_cos;
    double s = cur_sin;
    for (std::size_t i = 0; i < run; ++i) {
      const float pr = static_cast<float>(c);
      const float pi = static_cast<float>(s);
      const float xr = x[2 * i];
      const float xi = x[2 * i + 1];
      y[2 * i] = xr * pr - xi * pi;
      y[2 * i + 1] = pi * xr + xi * pr;
      const double nc = step_cos * c - step_sin * s;
      const double ns = step_sin * c + step_cos * s;
      c = nc;
      s = ns;
    }
    cur_cos = c;
    cur_sin = s;
    anchor = static_cast<std::uint32_t>((anchor + run) % kAnchorEvery);
    phase += step * static_cast<std::uint64_t>(run);
    x += 2 * run;
    y += 2 * run;
    n -= run;
  }
}

void Nco::mix_avx(const float* x, float* y, std::size_t n) {
  // The rest of a run begun in an earlier call, then whole runs in wide and narrower batches,
  // then the last few whole runs and a partial one, one sample after the other.
  if (anchor != 0) {
    const std::size_t head = std::min<std::size_t>(n, kAnchorEvery - anchor);
    mix(x, y, head);
    x += 2 * head;
    y += 2 * head;
    n -= head;
  }
  // Where the processor has 512-bit vectors, eight runs go to a register, four registers of
  // chains at a time while the input lasts (their recurrences overlap best).
  if (has_avx512()) {
    mix_batches512<4>(*this, x, y, n);
    mix_batches512<2>(*this, x, y, n);
  }
  mix_batches<4>(*this, x, y, n);
  mix_batches<2>(*this, x, y, n);
  mix_batches<1>(*this, x, y, n);
  mix(x, y, n);
}

}  // namespace zyr::dsp
