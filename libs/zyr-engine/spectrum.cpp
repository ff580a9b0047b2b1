// The waterfall's power spectrum of a radio's band, its noise reference and the channels'
// levels above it.

#include "zyr-engine/spectrum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <immintrin.h>

#include "platform/text/cast.hpp"
#include "zyr-core/dsp/lanes.hpp"

namespace zyr::engine {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kInvSize = 0.0009765625f;

// Maps a float onto a signed integer so that integer order is the total order of floats
// (negative NaN first, then −∞ … −0, +0 … +∞, positive NaN).
std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// out[i] = x[i] · w[i] for n floats, eight at a time: the products of the plain loop.
__attribute__((target("avx"))) void multiply_avx(const float* x, const float* w, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i)));
  for (; i < n; ++i) out[i] = x[i] * w[i];
}

// acc[k] += |z[k]|² for every bin, the power summed in floats and widened before the add: the
// values and order of additions of the plain loop, eight bins at a time.
static_assert(kSpectrumBins % 8 == 0);
__attribute__((target("avx2"))) void accumulate_power_avx2(const float* z, double* acc) {
  for (std::size_t k = 0; k < kSpectrumBins; k += 8) {
    const __m256 a = _mm256_loadu_ps(z + 2 * k);
    const __m256 b = _mm256_loadu_ps(z + 2 * k + 8);
    // hadd sums each (re², im²) pair (a sum of two is the same either way round; a NaN only
    // ever meets the floor), giving bins 0-1, 4-5, 2-3, 6-7.
    const __m256 p = _mm256_hadd_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
    const __m256 ordered = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(p), 0xD8));
    _mm256_storeu_pd(acc + k, _mm256_add_pd(_mm256_loadu_pd(acc + k), _mm256_cvtps_pd(_mm256_castps256_ps128(ordered))));
    _mm256_storeu_pd(acc + k + 4,
                     _mm256_add_pd(_mm256_loadu_pd(acc + k + 4), _mm256_cvtps_pd(_mm256_extractf128_ps(ordered, 1))));
  }
}

}  // namespace

Spectrum::Spectrum()
    : plan_(kSpectrumBins, fft::Direction::Forward, fft::Alignment::Line),
      buf_(kSpectrumBins),
      out_(kSpectrumBins),
      acc_(kSpectrumBins) {
  for (std::size_t k = 0; k < kSpectrumBins; ++k) {
    window_[k] = 0.5f - 0.5f * std::cos((static_cast<float>(k) * kTwoPi) * kInvSize);
    pair_window_[2 * k] = window_[k];
    pair_window_[2 * k + 1] = window_[k];
  }
}

std::vector<float> Spectrum::compute_spectrum(std::span<const std::complex<float>> block) {
  const std::size_t n = block.size();
  const std::size_t segments = std::max<std::size_t>(1, n / kSpectrumBins);
  std::fill(acc_.begin(), acc_.end(), 0.0);
  // Plain float arrays (I, Q interleaved) keep the loops free of complex temporaries.
  const float* x = reinterpret_cast<const float*>(block.data());
  float* buf = reinterpret_cast<float*>(buf_.data());
  const float* transformed = reinterpret_cast<const float*>(out_.data());
  for (std::size_t s = 0; s < segments; ++s) {
    const std::size_t first = s * kSpectrumBins;
    const std::size_t have = first < n ? std::min(kSpectrumBins, n - first) : 0;
    const float* seg = x + 2 * first;
    if (dsp::has_avx()) {
      multiply_avx(seg, pair_window_.data(), buf, 2 * have);
    } else {
      for (std::size_t k = 0; k < have; ++k) {
        buf[2 * k] = seg[2 * k] * window_[k];
        buf[2 * k + 1] = seg[2 * k + 1] * window_[k];
      }
    }
    std::fill(buf + 2 * have, buf + 2 * kSpectrumBins, 0.0f);
    // The block usually comes from memory, not from a cache: the next segment is fetched while
    // this one is transformed, so that its windowing does not wait for it.
    const std::size_t next = std::min(n, first + kSpectrumBins);
    const std::size_t next_bytes = 8 * (std::min(n, next + kSpectrumBins) - next);
    const char* ahead = reinterpret_cast<const char*>(block.data() + next);
    for (std::size_t b = 0; b < next_bytes; b += 64) __builtin_prefetch(ahead + b);
    plan_.execute(buf_, out_);
    if (dsp::has_avx2()) {
      accumulate_power_avx2(transformed, acc_.data());
    } else {
      for (std::size_t k = 0; k < kSpectrumBins; ++k) {
        const float re = transformed[2 * k];
        const float im = transformed[2 * k + 1];
        const float power = re * re + im * im;
        acc_[k] += static_cast<double>(power);
      }
    }
  }
  std::vector<float> bins(kSpectrumBins);
  for (std::size_t j = 0; j < kSpectrumBins; ++j) {
    double p = acc_[j ^ 512] / static_cast<double>(segments);
    if (!(p >= kPowerFloor)) p = kPowerFloor;  // also replaces NaN
    bins[j] = static_cast<float>(std::log10(p)) * 10.0f;
  }
  return bins;
}

float noise_reference(std::span<const float> bins) {
  std::vector<float> sorted(bins.begin(), bins.end());
  if (sorted.empty()) return static_cast<float>(10.0 * std::log10(kPowerFloor));
  // Only the element at the quartile is needed: the keys are distinct for distinct bit
  // patterns, so a partial ordering finds the same value as a full sort.
  const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(256, sorted.size() - 1));
  std::nth_element(sorted.begin(), at, sorted.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  return *at;
}

std::optional<float> channel_level(std::span<const float> bins, std::uint64_t freq_hz, std::uint64_t center_hz,
                                   double sample_rate, float reference) {
  const double bin_width = sample_rate * 0.0009765625;
  const std::int64_t half_width = std::max<std::int64_t>(0, text::round_cast<std::int64_t>(kLevelHalfWindowHz / bin_width));
  const double position =
      (static_cast<double>(freq_hz) - static_cast<double>(center_hz)) / bin_width + 512.0;
  const auto lo = text::round_cast<std::int64_t>(position - static_cast<double>(half_width));
  if (lo < 0) return std::nullopt;
  const auto hi = text::round_cast<std::int64_t>(position + static_cast<double>(half_width));
  if (hi >= static_cast<std::int64_t>(bins.size())) return std::nullopt;
  double power = 0.0;
  for (std::int64_t i = lo; i <= hi; ++i) {
    power += std::pow(10.0, static_cast<double>(bins[static_cast<std::size_t>(i)]) / 10.0);
  }
  power /= static_cast<double>(hi - lo + 1);
  return static_cast<float>(10.0 * std::log10(power)) - reference;
}

}  // namespace zyr::engine
