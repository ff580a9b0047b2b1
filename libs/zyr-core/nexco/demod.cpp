#include "zyr-core/nexco/demod.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "platform/runtime/panic.hpp"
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

std::vector<Cf> matched_filter(std::span<const Cf> samples, float rolloff) {
  const std::array<float, RRC_TAPS> taps = rrc_taps(rolloff);
  const std::size_t n = samples.size();
  constexpr std::size_t HALF = RRC_TAPS / 2;
  // Interleaved re/im with 32 zero samples on each side: output n takes taps in order of
  // increasing w, one running float sum per output component.
  std::vector<float> in(2 * (n + 2 * HALF) + 8, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    in[2 * (i + HALF)] = samples[i].real();
    in[2 * (i + HALF) + 1] = samples[i].imag();
  }
  // Blocks of 8 output floats (4 samples) keep their sums in registers; each output
  // still adds its taps in order of increasing w, so blocking changes no result.
  std::vector<float> acc(2 * n + 8, 0.0f);
  for (std::size_t i = 0; i < 2 * n; i += 8) {
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const float* src = in.data() + i;
    for (std::size_t w = 0; w < RRC_TAPS; ++w) {
      const float tap = taps[w];
      const float* x = src + 2 * w;
      for (std::size_t j = 0; j < 8; ++j) lane[j] += tap * x[j];
    }
    for (std::size_t j = 0; j < 8; ++j) acc[i + j] = lane[j];
  }
  std::vector<Cf> result(n);
  for (std::size_t i = 0; i < n; ++i) result[i] = Cf(acc[2 * i], acc[2 * i + 1]);
  return result;
}

float initial_timing(std::span<const Cf> filtered) {
  const std::size_t m = filtered.size() / SAMPLES_PER_SYMBOL * SAMPLES_PER_SYMBOL;
  if (filtered.size() < SAMPLES_PER_SYMBOL) return 8.0f;
  // The symbol-rate line of |x|^2: its phase tells where in the 8-sample period the
  // symbol centres lie.
  const double c = std::cos(std::numbers::pi / 4.0);
  const double s = -std::sin(std::numbers::pi / 4.0);
  double xr = 0.0, xi = 0.0, rr = 1.0, ri = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const Cf v = filtered[i];
    const float p = v.real() * v.real() + v.imag() * v.imag();
    xr += double(p) * rr;
    xi += double(p) * ri;
    const double nr = rr * c - ri * s;
    const double ni = rr * s + ri * c;
    rr = nr;
    ri = ni;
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
  track.symbols.reserve(filtered.size() / SAMPLES_PER_SYMBOL + 1);
  track.positions.reserve(filtered.size() / SAMPLES_PER_SYMBOL + 1);
  const float k = 8.0f * params.timing_gain;
  const auto n = float(filtered.size());
  float t = initial_timing(filtered);
  Cf prev(0.0f, 0.0f);
  // Gardner-type loop: the mid-symbol sample against the symbol-to-symbol change.
  while (n > t + 9.0f) {
    const Cf cur = interpolate(filtered, t, params.cubic_interp);
    const Cf mid = interpolate(filtered, t - 4.0f, params.cubic_interp);
    track.symbols.push_back(cur);
    track.positions.push_back(t);
    const float e = mid.real() * (cur.real() - prev.real()) + mid.imag() * (cur.imag() - prev.imag());
    t += std::fmin(12.0f, std::fmax(4.0f, 8.0f - k * e));
    prev = cur;
  }
  return track;
}

std::vector<float> differential_phases(std::span<const Cf> symbols) {
  std::vector<float> d;
  if (symbols.size() < 2) return d;
  d.resize(symbols.size() - 1);
  for (std::size_t k = 0; k + 1 < symbols.size(); ++k) {
    const Cf z = mul_conj(symbols[k + 1], symbols[k]);
    d[k] = std::atan2(z.imag(), z.real());
  }
  return d;
}

float wrap_phase(float v) {
  float r = std::fmod(v + PI, TWO_PI);
  if (r < 0.0f) r += TWO_PI;
  return r - PI;
}

float phase_residual(float v) {
  float best = wrap_phase(v - CANDIDATES[0]);
  for (std::size_t c = 1; c < CANDIDATES.size(); ++c) {
    const float r = wrap_phase(v - CANDIDATES[c]);
    const bool finite_now = std::isfinite(r) && !std::isfinite(best);
    if (finite_now || std::fabs(r) < std::fabs(best)) best = r;
  }
  return best;
}

void remove_carrier_offset(std::span<float> phases, std::size_t block) {
  if (block == 0) block = 1;
  for (std::size_t from = 0; from < phases.size(); from += block) {
    const std::span<float> part = phases.subspan(from, std::min(block, phases.size() - from));
    const auto n = float(part.size());
    float sum = 0.0f;
    for (float d : part) sum += phase_residual(d);
    float estimate = sum / n;
    for (int pass = 0; pass < 2; ++pass) {
      sum = 0.0f;
      for (float d : part) sum += phase_residual(d - estimate);
      estimate += sum / n;
    }
    for (float& d : part) d = wrap_phase(d - estimate);
  }
}

std::vector<float> differential_metrics(std::span<const Cf> symbols, std::span<const float> phases) {
  invariant(symbols.size() == phases.size() + 1, "差動位相の数がシンボル数に合わない");
  std::vector<float> m(4 * phases.size());
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const float a = magnitude(symbols[k]) * magnitude(symbols[k + 1]);
    for (std::size_t c = 0; c < 4; ++c) m[4 * k + c] = a * std::cos(wrap_phase(phases[k] - CANDIDATES[c]));
  }
  return m;
}

DemodBits hard_bits(std::span<const float> metrics, std::size_t count) {
  invariant(metrics.size() >= 4 * count, "判定値の数が遷移の数に足りない");
  DemodBits out;
  out.bits.resize(2 * count);
  out.soft.resize(2 * count);
  for (std::size_t k = 0; k < count; ++k) {
    const float m0 = metrics[4 * k], m1 = metrics[4 * k + 1], m2 = metrics[4 * k + 2], m3 = metrics[4 * k + 3];
    std::size_t decision;
    if (m3 > m0 && m3 > m1 && m3 > m2) decision = 3;
    else if (m2 > m0 && m2 > m1) decision = 2;
    else if (m1 > m0) decision = 1;
    else decision = 0;
    out.bits[2 * k] = DIBITS[decision][0];
    out.bits[2 * k + 1] = DIBITS[decision][1];
    out.soft[2 * k] = std::max(m0, m1) - std::max(m2, m3);
    out.soft[2 * k + 1] = std::max(m0, m3) - std::max(m1, m2);
  }
  return out;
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

DemodBits demodulate_bits(std::span<const Cf> samples, const DemodParams& params) {
  const std::vector<Cf> filtered = matched_filter(samples, params.rolloff);
  const SymbolTrack track = recover_symbols(filtered, params);
  if (track.symbols.size() < 2) return {};
  const std::size_t transitions = track.symbols.size() - 1;
  std::vector<float> metrics;
  if (params.coherent) {
    metrics = coherent_metrics(track.symbols, params.phase_window);
  } else {
    std::vector<float> d = differential_phases(track.symbols);
    remove_carrier_offset(d, params.cfo_block);
    metrics = differential_metrics(track.symbols, d);
  }
  return hard_bits(metrics, transitions);
}

std::vector<NexcoFrame> demodulate(std::span<const Cf> samples, const DemodParams& params) {
  const DemodBits b = demodulate_bits(samples, params);
  if (b.bits.empty()) return {};
  return find_frames(b.bits, b.soft);
}

}  // namespace zyr::nexco
