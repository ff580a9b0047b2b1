#include "zyr-core/nexco/demod.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <memory>
#include <numbers>

#include "platform/runtime/panic.hpp"
#include "zyr-core/dsp/atan2.hpp"
#include "zyr-core/dsp/far_lanes.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "platform/text/cast.hpp"

namespace zyr::nexco {

namespace {

constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;
// Candidate phase changes, in decision order; their dibits are 00, 01, 11, 10.
constexpr std::array<float, 4> CANDIDATES = {PI / 4.0f, 3.0f * PI / 4.0f, -3.0f * PI / 4.0f, -PI / 4.0f};
constexpr std::array<std::array<std::uint8_t, 2>, 4> DIBITS = {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}};

float rem_euclid(float v, float m) {
  const float r = std::fmod(v, m);
  return r < 0.0f ? r + m : r;
}

// Plain complex products: no special-casing of infinities, so every step is one formula.
Cf mul(Cf a, Cf b) { return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()}; }
Cf mul_conj(Cf a, Cf b) { return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()}; }
float magnitude(Cf a) { return std::hypot(a.real(), a.imag()); }

// The matched filter runs several outputs side by side in vector registers (four floats
// with SSE2, eight with AVX, sixteen where AVX-512 is there too); each output float still
// sums its taps one by one in tap order, every product rounded before it is added, so every
// path gives the same bits.

// out[j] = sum over w of taps[w] * in[j + 2w], for j < count.
template <std::size_t W>
[[gnu::always_inline]] inline void filter_pairs_body(const float* in, const float* taps, float* out,
                                                     std::size_t count) {
  typedef float V __attribute__((vector_size(4 * W)));
  std::size_t j = 0;
  for (; j + 8 * W <= count; j += 8 * W) {
    dsp::LaneBlock<W> b;
    for (std::size_t w = 0; w < RRC_TAPS; ++w) b.add(in + j + 2 * w, taps[w]);
    b.store(out + j);
  }
  for (; j + W <= count; j += W) {
    V a{};
    for (std::size_t w = 0; w < RRC_TAPS; ++w) {
      V x;
      std::memcpy(&x, in + j + 2 * w, sizeof x);
      a += x * taps[w];
    }
    std::memcpy(out + j, &a, sizeof a);
  }
  for (; j < count; ++j) {
    float acc = 0.0f;
    for (std::size_t w = 0; w < RRC_TAPS; ++w) acc += taps[w] * in[j + 2 * w];
    out[j] = acc;
  }
}

void filter_pairs_sse2(const float* in, const float* taps, float* out, std::size_t count) {
  filter_pairs_body<4>(in, taps, out, count);
}
// The AVX forms take the outputs that fill whole rows of lanes far apart first (see
// dsp/far_lanes.hpp), then the loop above the rest; the same bits either way.
__attribute__((target("avx"))) void filter_pairs_avx(const float* in, const float* taps, float* out,
                                                     std::size_t count) {
  const std::size_t done = dsp::far_lanes::pairs_avx(in, taps, RRC_TAPS, out, count);
  filter_pairs_body<8>(in + done, taps, out + done, count - done);
}
__attribute__((target("avx512f"))) void filter_pairs_avx512(const float* in, const float* taps, float* out,
                                                        std::size_t count) {
  const std::size_t done = dsp::far_lanes::pairs_avx512(in, taps, RRC_TAPS, out, count);
  filter_pairs_body<16>(in + done, taps, out + done, count - done);
}

// wrap_phase: fmod(x, 2π) is spelled out where its result is plain, x itself when
// |x| < 2π and x ∓ 2π when 2π <= |x| < 4π (exact subtractions, so the very remainder
// fmod returns, but for the sign of a zero remainder, which cannot change the result:
// both zeros give −π). Everything else goes to the library.
inline float wrap(float v) {
  const float x = v + PI;
  float r;
  if (x > -TWO_PI && x < TWO_PI) {
    r = x;
  } else if (x >= TWO_PI && x < 2.0f * TWO_PI) {
    r = x - TWO_PI;
  } else if (x <= -TWO_PI && x > -2.0f * TWO_PI) {
    r = x + TWO_PI;
  } else {
    r = std::fmod(x, TWO_PI);
  }
  if (r < 0.0f) r += TWO_PI;
  return r - PI;
}

inline float residual(float v) {
  float best = wrap(v - CANDIDATES[0]);
  for (std::size_t c = 1; c < CANDIDATES.size(); ++c) {
    const float r = wrap(v - CANDIDATES[c]);
    const bool finite_now = std::isfinite(r) && !std::isfinite(best);
    if (finite_now || std::fabs(r) < std::fabs(best)) best = r;
  }
  return best;
}

// Four phases at a time (SSE2), lane by lane the same operations as `wrap` and
// `residual`. Only for finite values below 6 in magnitude: then every v − candidate + π
// lies within ±4π, so no lane needs the library remainder and every value is finite.
typedef float V4 __attribute__((vector_size(16)));
typedef int I4 __attribute__((vector_size(16)));

// The same with eight lanes (AVX) and sixteen (AVX-512), written once for any vector type.
// (Results through references: wider vectors passed by value would change the calling
// convention of functions not built for their width.)
template <class V>
[[gnu::always_inline]] inline void abs_lanes(const V& v, V& out) {
  typedef int I __attribute__((vector_size(sizeof(V))));
  I bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= 0x7FFFFFFF;
  std::memcpy(&out, &bits, sizeof out);
}

template <class V>
[[gnu::always_inline]] inline void wrap_lanes(const V& v, V& out) {
  const V x = v + PI;
  V r = x;
  r = x >= TWO_PI ? x - TWO_PI : r;
  r = x <= -TWO_PI ? x + TWO_PI : r;
  r = r < 0.0f ? r + TWO_PI : r;
  out = r - PI;
}

template <class V>
[[gnu::always_inline]] inline void residual_lanes(const V& v, V& out) {
  V best, best_abs;
  wrap_lanes(V(v - CANDIDATES[0]), best);
  abs_lanes(best, best_abs);
  for (std::size_t c = 1; c < CANDIDATES.size(); ++c) {
    V r, r_abs;
    wrap_lanes(V(v - CANDIDATES[c]), r);
    abs_lanes(r, r_abs);
    const auto closer = r_abs < best_abs;
    best = closer ? r : best;
    best_abs = closer ? r_abs : best_abs;
  }
  out = best;
}

inline bool plain4(const V4& v) {
  V4 a;
  abs_lanes(v, a);
  const I4 ok = a < 6.0f;  // false for NaN
  return _mm_movemask_ps(reinterpret_cast<__m128>(ok)) == 0xF;
}

typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));

// Residuals (or wrapped phases) of one register of plain values into `out`.
template <class V, bool Residual>
[[gnu::always_inline]] inline void phases_block(const V& v, float* out) {
  V r;
  if constexpr (Residual) {
    residual_lanes(v, r);
  } else {
    wrap_lanes(v, r);
  }
  std::memcpy(out, &r, sizeof r);
}
template <class V, bool Residual>
[[gnu::always_inline]] inline void phases_one_by_one(const V& v, float* out) {
  for (std::size_t j = 0; j < sizeof(V) / sizeof(float); ++j) out[j] = Residual ? residual(v[j]) : wrap(v[j]);
}

// out[k] = residual (or wrap) of in[k] − shift a register at a time while whole registers
// remain; a register with a lane that is not plain goes one by one. Each returns where it
// stopped.
template <bool Residual>
std::size_t phases_sse2(const float* in, float shift, float* out, std::size_t n) {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    V4 v;
    std::memcpy(&v, in + k, sizeof v);
    v -= shift;
    if (plain4(v)) {
      phases_block<V4, Residual>(v, out + k);
    } else {
      phases_one_by_one<V4, Residual>(v, out + k);
    }
  }
  return k;
}
template <bool Residual>
__attribute__((target("avx"))) std::size_t phases_avx(const float* in, float shift, float* out, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    V8 v;
    std::memcpy(&v, in + k, sizeof v);
    v -= shift;
    V8 a;
    abs_lanes(v, a);
    if (_mm256_movemask_ps(_mm256_cmp_ps(reinterpret_cast<__m256>(a), _mm256_set1_ps(6.0f), _CMP_LT_OQ)) == 0xFF) {
      phases_block<V8, Residual>(v, out + k);
    } else {
      phases_one_by_one<V8, Residual>(v, out + k);
    }
  }
  return k;
}
template <bool Residual>
__attribute__((target("avx512f"))) std::size_t phases_avx512(const float* in, float shift, float* out, std::size_t n) {
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    V16 v;
    std::memcpy(&v, in + k, sizeof v);
    v -= shift;
    V16 a;
    abs_lanes(v, a);
    if (_mm512_cmp_ps_mask(reinterpret_cast<__m512>(a), _mm512_set1_ps(6.0f), _CMP_LT_OQ) == 0xFFFF) {
      phases_block<V16, Residual>(v, out + k);
    } else {
      phases_one_by_one<V16, Residual>(v, out + k);
    }
  }
  return k;
}

template <bool Residual>
void phases_of(std::span<const float> in, float shift, std::span<float> out, dsp::SimdWidth width) {
  const auto run = width == dsp::SimdWidth::Avx512 ? phases_avx512<Residual>
                   : width == dsp::SimdWidth::Avx2 ? phases_avx<Residual>
                                                   : phases_sse2<Residual>;
  std::size_t k = run(in.data(), shift, out.data(), in.size());
  for (; k < in.size(); ++k) out[k] = Residual ? residual(in[k] - shift) : wrap(in[k] - shift);
}

// Linear interpolation as `interpolate` does it, inlined for the timing loop.
inline Cf linear_at(std::span<const Cf> samples, float position) {
  const long long n = static_cast<long long>(samples.size());
  // floor is truncation for the non-negative positions the loop takes.
  const long long i = position >= 0.0f && position < 9.0e18f
                          ? static_cast<long long>(position)
                          : zyr::text::saturating_cast<long long>(std::floor(position));
  if (i < 0 || i >= n - 1) return {0.0f, 0.0f};
  const float f = position - float(i);
  const Cf a = samples[static_cast<std::size_t>(i)], b = samples[static_cast<std::size_t>(i) + 1];
  const float g = 1.0f - f;
  return {g * a.real() + f * b.real(), g * a.imag() + f * b.imag()};
}

}  // namespace

std::array<float, RRC_TAPS> rrc_taps(float rolloff) {
  const float b = rolloff;
  std::array<float, RRC_TAPS> taps{};
  for (std::size_t w = 0; w < RRC_TAPS; ++w) {
    const float t = float(int(w) - 32) * 0.125f;
    float h;
    if (std::fabs(t) < 1e-8f) {
      h = 1.0f - b + 4.0f * b / PI;
    } else if (b > 0.0f && std::fabs(std::fabs(t) - 1.0f / (4.0f * b)) < 1e-6f) {
      const float a = PI / (4.0f * b);
      h = (b / std::sqrt(2.0f)) * ((1.0f + 2.0f / PI) * std::sin(a) + (1.0f - 2.0f / PI) * std::cos(a));
    } else {
      const float q = 4.0f * b * t;
      h = (std::sin(PI * t * (1.0f - b)) + 4.0f * b * t * std::cos(PI * t * (1.0f + b))) / (PI * t * (1.0f - q * q));
    }
    taps[w] = h;
  }
  float energy = 0.0f;
  for (float h : taps) energy += h * h;
  const float norm = std::sqrt(energy);
  for (float& h : taps) h /= norm;
  return taps;
}

std::vector<FilterWidth> filter_widths() {
  std::vector<FilterWidth> widths{FilterWidth::Sse2};
  if (dsp::has_avx()) widths.push_back(FilterWidth::Avx);
  return widths;
}

std::vector<Cf> matched_filter(std::span<const Cf> samples, float rolloff) {
  return matched_filter(samples, rolloff, dsp::has_avx() ? FilterWidth::Avx : FilterWidth::Sse2);
}

namespace {

constexpr std::size_t kHalfTaps = RRC_TAPS / 2;

using FilterPairs = void (*)(const float*, const float*, float*, std::size_t);

FilterPairs filter_pairs_for(FilterWidth width) {
  const bool wide = width == FilterWidth::Avx;
  invariant(!wide || dsp::has_avx(), "この処理装置では AVX のフィルタを使えない");
  return wide ? (dsp::has_avx512() ? filter_pairs_avx512 : filter_pairs_avx) : filter_pairs_sse2;
}

// Matched-filter outputs a <= k < b of `samples` (zeros outside them) into out[k]. Outputs at
// least 32 samples inside read the samples where they are; the others a zero-padded copy of
// the samples around them. Either way every output sums the same products in the same order.
void filter_part(std::span<const Cf> samples, const float* taps, FilterPairs run, Cf* out, std::size_t a,
                 std::size_t b) {
  if (a >= b) return;
  const std::size_t n = samples.size();
  float* dst = reinterpret_cast<float*>(out + a);
  if (a >= kHalfTaps && b + kHalfTaps <= n) {
    run(reinterpret_cast<const float*>(samples.data() + (a - kHalfTaps)), taps, dst, 2 * (b - a));
    return;
  }
  std::vector<Cf> padded(b - a + 2 * kHalfTaps);
  const std::size_t from = a >= kHalfTaps ? a - kHalfTaps : 0;
  const std::size_t to = std::min(n, b + kHalfTaps);
  if (from < to) std::copy(samples.begin() + from, samples.begin() + to, padded.begin() + (from + kHalfTaps - a));
  run(reinterpret_cast<const float*>(padded.data()), taps, dst, 2 * (b - a));
}

// The whole matched filter into `out` (n values), the outputs at `kept` <= k < `kept_end` left
// as they are (they are wholly inside the samples and already there).
void filter_all(std::span<const Cf> samples, float rolloff, FilterWidth width, Cf* out, std::size_t kept,
                std::size_t kept_end) {
  const std::array<float, RRC_TAPS> taps = rrc_taps(rolloff);
  const FilterPairs run = filter_pairs_for(width);
  const std::size_t n = samples.size();
  const std::size_t inner = std::min(n, kHalfTaps);
  const std::size_t outer = std::max(inner, n >= kHalfTaps ? n - kHalfTaps : 0);
  const std::size_t keep_from = std::clamp(kept, inner, outer);
  const std::size_t keep_to = std::clamp(kept_end, keep_from, outer);
  filter_part(samples, taps.data(), run, out, 0, inner);
  filter_part(samples, taps.data(), run, out, inner, keep_from);
  filter_part(samples, taps.data(), run, out, keep_to, outer);
  filter_part(samples, taps.data(), run, out, outer, n);
}

}  // namespace

std::vector<Cf> matched_filter(std::span<const Cf> samples, float rolloff, FilterWidth width) {
  std::vector<Cf> result(samples.size());
  filter_all(samples, rolloff, width, result.data(), 0, 0);
  return result;
}

namespace {

// The rotor of the symbol-rate line, one step of −π/4 a sample from (1, 0), every step rounded
// as the recurrence rounds it. It depends on nothing else, so the rotors of the longest
// window the engine demodulates are worked out once: the sums then wait on their additions
// only, not on the recurrence's multiply and subtract.
constexpr std::size_t kRotorsKept = 153600;

struct Rotors {
  double c = std::cos(std::numbers::pi / 4.0);
  double s = -std::sin(std::numbers::pi / 4.0);
  runtime::LargeVector<double> re, im;  // rotor i, i < kRotorsKept

  Rotors() {
    re.resize(kRotorsKept);
    im.resize(kRotorsKept);
    double rr = 1.0, ri = 0.0;
    for (std::size_t i = 0; i < kRotorsKept; ++i) {
      re[i] = rr;
      im[i] = ri;
      step(rr, ri);
    }
  }
  void step(double& rr, double& ri) const {
    const double nr = rr * c - ri * s;
    const double ni = rr * s + ri * c;
    rr = nr;
    ri = ni;
  }
};

const Rotors& rotors() {
  static const Rotors r;
  return r;
}

}  // namespace

float initial_timing(std::span<const Cf> filtered) {
  const std::size_t m = filtered.size() / SAMPLES_PER_SYMBOL * SAMPLES_PER_SYMBOL;
  if (filtered.size() < SAMPLES_PER_SYMBOL) return 8.0f;
  // The symbol-rate line of |x|^2: its phase tells where in the 8-sample period the
  // symbol centres lie.
  const Rotors& rot = rotors();
  const std::size_t kept = std::min(m, kRotorsKept);
  const double* tr = rot.re.data();
  const double* ti = rot.im.data();
  double xr = 0.0, xi = 0.0;
  for (std::size_t i = 0; i < kept; ++i) {
    const Cf v = filtered[i];
    const float p = v.real() * v.real() + v.imag() * v.imag();
    xr += double(p) * tr[i];
    xi += double(p) * ti[i];
  }
  // A longer window goes on with the recurrence from the last rotor kept.
  if (m > kept) {
    double rr = tr[kept - 1], ri = ti[kept - 1];
    rot.step(rr, ri);
    for (std::size_t i = kept; i < m; ++i) {
      const Cf v = filtered[i];
      const float p = v.real() * v.real() + v.imag() * v.imag();
      xr += double(p) * rr;
      xi += double(p) * ri;
      rot.step(rr, ri);
    }
  }
  const auto a = float(std::atan2(xi, xr));
  const float tau = rem_euclid((-a / TWO_PI) * 8.0f, 8.0f);
  return 8.0f + tau;
}

Cf interpolate(std::span<const Cf> samples, float position, bool cubic) {
  const long long n = static_cast<long long>(samples.size());
  const auto i = zyr::text::saturating_cast<long long>(std::floor(position));
  if (i < 0 || i >= n - 1) return {0.0f, 0.0f};
  const float f = position - float(i);
  const auto at = [&](long long k) { return samples[static_cast<std::size_t>(k)]; };
  if (cubic && i >= 1 && i + 2 < n) {
    const Cf p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    const float f2 = f * f;
    const float f3 = f2 * f;
    auto one = [&](float q0, float q1, float q2, float q3) {
      return 0.5f * (2.0f * q1 + (q2 - q0) * f + (2.0f * q0 - 5.0f * q1 + 4.0f * q2 - q3) * f2 +
                     (3.0f * q1 - q0 - 3.0f * q2 + q3) * f3);
    };
    return {one(p0.real(), p1.real(), p2.real(), p3.real()), one(p0.imag(), p1.imag(), p2.imag(), p3.imag())};
  }
  const Cf a = at(i), b = at(i + 1);
  const float g = 1.0f - f;
  return {g * a.real() + f * b.real(), g * a.imag() + f * b.imag()};
}

SymbolTrack recover_symbols(std::span<const Cf> filtered, const DemodParams& params) {
  SymbolTrack track;
  recover_symbols(filtered, params, track);
  return track;
}

void recover_symbols(std::span<const Cf> filtered, const DemodParams& params, SymbolTrack& track) {
  const float k = 8.0f * params.timing_gain;
  const auto n = float(filtered.size());
  float t = initial_timing(filtered);
  // Every step moves at least 4 samples on from at least 8, so this bounds the count;
  // plain pointers keep the loop free of calls.
  const std::size_t most = filtered.size() / 4 + 2;
  track.symbols.resize(most);
  track.positions.resize(most);
  Cf* symbols = track.symbols.data();
  float* positions = track.positions.data();
  std::size_t count = 0;
  Cf prev(0.0f, 0.0f);
  // Gardner-type loop: the mid-symbol sample against the symbol-to-symbol change.
  while (n > t + 9.0f) {
    invariant(count < most, "シンボル数の上限を超えた");
    const Cf cur = params.cubic_interp ? interpolate(filtered, t, true) : linear_at(filtered, t);
    const Cf mid = params.cubic_interp ? interpolate(filtered, t - 4.0f, true) : linear_at(filtered, t - 4.0f);
    symbols[count] = cur;
    positions[count] = t;
    ++count;
    const float e = mid.real() * (cur.real() - prev.real()) + mid.imag() * (cur.imag() - prev.imag());
    // min(12, max(4, step)) as fmin/fmax give it: a NaN step counts as 4.
    const float step = 8.0f - k * e;
    const float low = step > 4.0f ? step : 4.0f;
    t += low < 12.0f ? low : 12.0f;
    prev = cur;
  }
  track.symbols.resize(count);
  track.positions.resize(count);
}

std::vector<float> differential_phases(std::span<const Cf> symbols) {
  std::vector<float> d;
  std::vector<float> im;
  differential_phases(symbols, d, im);
  return d;
}

void differential_phases(std::span<const Cf> symbols, std::vector<float>& phases, std::vector<float>& quadrature) {
  if (symbols.size() < 2) {
    phases.clear();
    return;
  }
  const std::size_t n = symbols.size() - 1;
  phases.resize(n);
  quadrature.resize(n);
  float* d = phases.data();
  float* im = quadrature.data();
  for (std::size_t k = 0; k < n; ++k) {
    const Cf z = mul_conj(symbols[k + 1], symbols[k]);
    d[k] = z.real();
    im[k] = z.imag();
  }
  dsp::atan2_array(dsp::has_avx() ? dsp::KernelKind::Avx : dsp::KernelKind::Sse2, im, d, d, n);
}

float wrap_phase(float v) { return wrap(v); }

void phase_residuals(std::span<const float> in, float shift, std::span<float> out) {
  phase_residuals(in, shift, out, dsp::best_simd_width());
}
void phase_residuals(std::span<const float> in, float shift, std::span<float> out, dsp::SimdWidth width) {
  invariant(out.size() == in.size(), "残差の数が位相の数に合わない");
  phases_of<true>(in, shift, out, width);
}

void wrap_phases(std::span<const float> in, float shift, std::span<float> out) {
  wrap_phases(in, shift, out, dsp::best_simd_width());
}
void wrap_phases(std::span<const float> in, float shift, std::span<float> out, dsp::SimdWidth width) {
  invariant(out.size() == in.size(), "折り返す位相の数が合わない");
  phases_of<false>(in, shift, out, width);
}

float phase_residual(float v) { return residual(v); }

void remove_carrier_offset(std::span<float> phases, std::size_t block) {
  if (block == 0) block = 1;
  std::vector<float> res;
  for (std::size_t from = 0; from < phases.size(); from += block) {
    const std::span<float> part = phases.subspan(from, std::min(block, phases.size() - from));
    const auto n = float(part.size());
    res.resize(part.size());
    // The residuals are formed four at a time; their sums still run in order.
    phase_residuals(part, 0.0f, res);
    float sum = 0.0f;
    for (float r : res) sum += r;
    float estimate = sum / n;
    for (int pass = 0; pass < 2; ++pass) {
      phase_residuals(part, estimate, res);
      sum = 0.0f;
      for (float r : res) sum += r;
      estimate += sum / n;
    }
    wrap_phases(part, estimate, part);
  }
}

std::vector<float> differential_metrics(std::span<const Cf> symbols, std::span<const float> phases) {
  std::vector<float> m;
  differential_metrics(symbols, phases, m);
  return m;
}

void differential_metrics(std::span<const Cf> symbols, std::span<const float> phases, std::vector<float>& metrics) {
  invariant(symbols.size() == phases.size() + 1, "差動位相の数がシンボル数に合わない");
  metrics.resize(4 * phases.size());
  if (phases.empty()) return;
  float* m = metrics.data();
  // The wrapped differences from the candidates first, a symbol's four to a register (one by
  // one where a lane is not plain), so that the loop of cosines has no branches.
  const V4 candidates = {CANDIDATES[0], CANDIDATES[1], CANDIDATES[2], CANDIDATES[3]};
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const V4 v = phases[k] - candidates;
    if (plain4(v)) {
      V4 w;
      wrap_lanes(v, w);
      std::memcpy(m + 4 * k, &w, sizeof w);
    } else {
      for (std::size_t c = 0; c < 4; ++c) m[4 * k + c] = wrap(v[c]);
    }
  }
  float mag_k = magnitude(symbols[0]);  // each symbol's magnitude is computed once
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const float mag_next = magnitude(symbols[k + 1]);
    const float a = mag_k * mag_next;
    for (std::size_t c = 0; c < 4; ++c) m[4 * k + c] = a * std::cos(m[4 * k + c]);
    mag_k = mag_next;
  }
}

DemodBits hard_bits(std::span<const float> metrics, std::size_t count) {
  DemodBits out;
  hard_bits(metrics, count, out);
  return out;
}

void hard_bits(std::span<const float> metrics, std::size_t count, DemodBits& out) {
  invariant(metrics.size() >= 4 * count, "判定値の数が遷移の数に足りない");
  out.bits.resize(2 * count);
  out.soft.resize(2 * count);
  std::uint8_t* bits = out.bits.data();
  float* soft = out.soft.data();
  // Four transitions at a time, without branches (the decisions of noise mispredict half the
  // time): the same comparisons, and max(a, b) as std::max gives it, b where b > a, else a.
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    V4 r[4];
    std::memcpy(r, metrics.data() + 4 * k, sizeof r);
    const V4 m0 = {r[0][0], r[1][0], r[2][0], r[3][0]};
    const V4 m1 = {r[0][1], r[1][1], r[2][1], r[3][1]};
    const V4 m2 = {r[0][2], r[1][2], r[2][2], r[3][2]};
    const V4 m3 = {r[0][3], r[1][3], r[2][3], r[3][3]};
    const I4 is3 = (m3 > m0) & (m3 > m1) & (m3 > m2);
    const I4 is2 = ~is3 & (m2 > m0) & (m2 > m1);
    const I4 is1 = ~is3 & ~is2 & (m1 > m0);
    // Dibits 00, 01, 11, 10 for decisions 0 … 3: the first bit for 2 and 3, the second for 1 and 2.
    const I4 first = (is3 | is2) & 1;
    const I4 second = (is1 | is2) & 1;
    const V4 max01 = m1 > m0 ? m1 : m0;
    const V4 max23 = m3 > m2 ? m3 : m2;
    const V4 max03 = m3 > m0 ? m3 : m0;
    const V4 max12 = m2 > m1 ? m2 : m1;
    const V4 soft0 = max01 - max23;
    const V4 soft1 = max03 - max12;
    for (std::size_t j = 0; j < 4; ++j) {
      bits[2 * (k + j)] = static_cast<std::uint8_t>(first[j]);
      bits[2 * (k + j) + 1] = static_cast<std::uint8_t>(second[j]);
      soft[2 * (k + j)] = soft0[j];
      soft[2 * (k + j) + 1] = soft1[j];
    }
  }
  for (; k < count; ++k) {
    const float m0 = metrics[4 * k], m1 = metrics[4 * k + 1], m2 = metrics[4 * k + 2], m3 = metrics[4 * k + 3];
    std::size_t decision;
    if (m3 > m0 && m3 > m1 && m3 > m2) decision = 3;
    else if (m2 > m0 && m2 > m1) decision = 2;
    else if (m1 > m0) decision = 1;
    else decision = 0;
    bits[2 * k] = DIBITS[decision][0];
    bits[2 * k + 1] = DIBITS[decision][1];
    soft[2 * k] = std::max(m0, m1) - std::max(m2, m3);
    soft[2 * k + 1] = std::max(m0, m3) - std::max(m1, m2);
  }
}

std::vector<float> carrier_phases(std::span<const Cf> symbols, std::size_t phase_window) {
  const std::size_t w = std::max<std::size_t>(phase_window, 8);
  const std::size_t n = symbols.size();
  // Prefix sums of (−1)^k·s_k^4: the alternating sign folds both π/4-shifted
  // constellations onto one, so the fourth power leaves only the carrier phase.
  std::vector<std::complex<double>> prefix(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    const Cf s2 = mul(symbols[k], symbols[k]);
    Cf p = mul(s2, s2);
    if (k % 2 == 1) p = -p;
    prefix[k + 1] = prefix[k] + std::complex<double>(p.real(), p.imag());
  }
  std::vector<float> theta(n, 0.0f);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t lo = k >= w ? k - w : 0;
    const std::size_t hi = std::min(n, k + w);
    const std::complex<double> sum = prefix[hi] - prefix[lo];
    if (std::abs(sum) >= 1e-20) theta[k] = 0.25f * float(std::atan2(sum.imag(), sum.real()));
  }
  return theta;
}

SoftMetrics soft_metrics(std::span<const Cf> symbols, std::span<const float> phases, float offset) {
  invariant(phases.size() == symbols.size(), "位相推定の数がシンボル数に合わない");
  SoftMetrics out;
  if (symbols.size() < 2) return out;
  const std::size_t n = symbols.size();
  // Constellation metrics of every symbol: derotate, then project on the four points.
  std::vector<std::array<float, 4>> c(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Cf r = mul(symbols[k], Cf(std::cos(phases[k]), -std::sin(phases[k])));
    const float psi = offset + float(k % 2) * (PI / 4.0f);
    for (std::size_t q = 0; q < 4; ++q) {
      const float ang = psi + float(q) * (PI / 2.0f);
      c[k][q] = r.real() * std::cos(ang) + r.imag() * std::sin(ang);
    }
  }
  // Quadrant step of each candidate phase change, after an even and after an odd symbol.
  constexpr std::array<std::array<std::size_t, 4>, 2> STEP = {{{0, 1, 2, 3}, {1, 2, 3, 0}}};
  out.metrics.resize(4 * (n - 1));
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const auto& step = STEP[k % 2];
    float best_d = -std::numeric_limits<float>::infinity();
    for (std::size_t d = 0; d < 4; ++d) {
      float y = -std::numeric_limits<float>::infinity();
      for (std::size_t q = 0; q < 4; ++q) y = std::max(y, c[k][q] + c[k + 1][(q + step[d]) % 4]);
      out.metrics[4 * k + d] = y;
      best_d = std::max(best_d, y);
    }
    out.total += double(best_d);
  }
  return out;
}

std::vector<float> coherent_metrics(std::span<const Cf> symbols, std::size_t phase_window) {
  const std::vector<float> theta = carrier_phases(symbols, phase_window);
  SoftMetrics shifted = soft_metrics(symbols, theta, PI / 4.0f);
  SoftMetrics plain = soft_metrics(symbols, theta, 0.0f);
  return plain.total > shifted.total ? std::move(plain.metrics) : std::move(shifted.metrics);
}

namespace {

// The rest of demodulate_bits, from the matched filter's output on, in the arrays of `reuse`.
void bits_of_filtered(std::span<const Cf> filtered, const DemodParams& params, DemodReuse& reuse) {
  reuse.bits.bits.clear();
  reuse.bits.soft.clear();
  recover_symbols(filtered, params, reuse.track);
  const std::span<const Cf> symbols = reuse.track.symbols;
  if (symbols.size() < 2) return;
  const std::size_t transitions = symbols.size() - 1;
  if (params.coherent) {
    reuse.metrics = coherent_metrics(symbols, params.phase_window);
  } else {
    differential_phases(symbols, reuse.phases, reuse.quadrature);
    remove_carrier_offset(reuse.phases, params.cfo_block);
    differential_metrics(symbols, reuse.phases, reuse.metrics);
  }
  hard_bits(reuse.metrics, transitions, reuse.bits);
}

}  // namespace

DemodBits demodulate_bits(std::span<const Cf> samples, const DemodParams& params) {
  DemodReuse scratch;
  bits_of_filtered(matched_filter(samples, params.rolloff), params, scratch);
  return std::move(scratch.bits);
}

std::vector<NexcoFrame> demodulate(std::span<const Cf> samples, const DemodParams& params) {
  const DemodBits b = demodulate_bits(samples, params);
  if (b.bits.empty()) return {};
  return find_frames(b.bits, b.soft);
}

std::vector<NexcoFrame> demodulate(std::span<const Cf> samples, const DemodParams& params, std::uint64_t window_at,
                                   DemodReuse& reuse) {
  // Output k is kept from the last window when it is at least 32 samples inside both windows.
  const std::size_t n = samples.size();
  std::size_t kept_end = 0;
  if (reuse.rolloff == params.rolloff && window_at >= reuse.first && window_at - reuse.first < reuse.filtered.size()) {
    const auto shift = static_cast<std::size_t>(window_at - reuse.first);
    const std::size_t old_inner_end = reuse.filtered.size() >= kHalfTaps ? reuse.filtered.size() - kHalfTaps : 0;
    if (old_inner_end > shift) kept_end = std::min(n, old_inner_end - shift);
    reuse.filtered.erase(reuse.filtered.begin(), reuse.filtered.begin() + static_cast<std::ptrdiff_t>(shift));
  } else {
    reuse.filtered.clear();
  }
  reuse.filtered.resize(n);
  reuse.first = window_at;
  reuse.rolloff = params.rolloff;
  filter_all(samples, params.rolloff, dsp::has_avx() ? FilterWidth::Avx : FilterWidth::Sse2, reuse.filtered.data(),
             kHalfTaps, std::max(kHalfTaps, kept_end));
  bits_of_filtered(reuse.filtered, params, reuse);
  if (reuse.bits.bits.empty()) return {};
  return find_frames(reuse.bits.bits, reuse.bits.soft);
}

}  // namespace zyr::nexco
