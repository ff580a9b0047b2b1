#pragma once
// Test-side wideband signals: channel signals at 38400 Hz interpolated to the radio's rate,
// mixed to their offsets and summed with white noise, one block at a time.

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace zyr::engine::widetest {

using Cf = std::complex<float>;

inline constexpr double kChannelRate = 38400.0;

// A channel signal placed in the band: it starts at wideband sample `start`.
struct Placement {
  std::vector<Cf> samples;  // 38400 Hz
  double offset_hz = 0.0;
  std::size_t start = 0;
};

// Builds blocks of a wideband stream at `rate` = 38400 × up / down from channel signals.
class WidebandStream {
 public:
  static constexpr int kHalfTaps = 8;

  WidebandStream(double rate, std::vector<Placement> parts, double noise_rms, std::uint64_t seed)
      : rate_(rate), parts_(std::move(parts)), noise_rms_(noise_rms), seed_(seed) {
    // up / down with rate = 38400 · up / down.
    const auto r = static_cast<std::int64_t>(std::llround(rate));
    std::int64_t a = r, b = 38400;
    while (b != 0) a = std::exchange(b, a % b);
    up_ = r / a;
    down_ = 38400 / a;
    // One windowed-sinc phase per output position between two input samples, each summing to 1.
    constexpr double fc = 0.4;  // cycles per input sample
    taps_.assign(static_cast<std::size_t>(up_) * 2 * kHalfTaps, 0.0f);
    for (std::int64_t p = 0; p < up_; ++p) {
      double sum = 0.0;
      std::vector<double> h(2 * kHalfTaps);
      for (int j = 0; j < 2 * kHalfTaps; ++j) {
        const double x = static_cast<double>(p) / static_cast<double>(up_) - static_cast<double>(j - kHalfTaps + 1);
        const double arg = 2.0 * fc * x;
        const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
        const double u = (x + kHalfTaps) / (2.0 * kHalfTaps);  // Blackman over ±kHalfTaps
        const double w = (u <= 0.0 || u >= 1.0) ? 0.0
                                                 : 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * u) +
                                                       0.08 * std::cos(4.0 * std::numbers::pi * u);
        h[static_cast<std::size_t>(j)] = sinc * w;
        sum += h[static_cast<std::size_t>(j)];
      }
      for (int j = 0; j < 2 * kHalfTaps; ++j) {
        taps_[static_cast<std::size_t>(p * 2 * kHalfTaps + j)] = static_cast<float>(h[static_cast<std::size_t>(j)] / sum);
      }
    }
  }

  double rate() const { return rate_; }

  // Samples [first, first + n) of the stream.
  std::vector<Cf> block(std::size_t first, std::size_t n) const {
    std::vector<Cf> out(n);
    if (noise_rms_ > 0.0) {
      std::mt19937_64 rng(seed_ ^ (first * 0x9E3779B97F4A7C15ull));
      std::normal_distribution<float> g(0.0f, static_cast<float>(noise_rms_ / std::numbers::sqrt2));
      for (auto& v : out) v = Cf(g(rng), g(rng));
    }
    for (const Placement& pl : parts_) add(pl, first, out);
    return out;
  }

  // The same as unsigned 8-bit I/Q, I first, as a `.cu8` capture holds it.
  static void to_cu8(const std::vector<Cf>& x, std::vector<std::uint8_t>& bytes) {
    for (const Cf& v : x) {
      for (float c : {v.real(), v.imag()}) {
        const double q = std::round(static_cast<double>(c) * 127.5 + 127.5);
        bytes.push_back(static_cast<std::uint8_t>(q < 0.0 ? 0.0 : q > 255.0 ? 255.0 : q));
      }
    }
  }

 private:
  void add(const Placement& pl, std::size_t first, std::vector<Cf>& out) const {
    const std::size_t n = out.size();
    const auto len = static_cast<std::int64_t>(pl.samples.size());
    const std::int64_t end = pl.samples.empty() ? 0 : static_cast<std::int64_t>(pl.start) + (len + kHalfTaps) * up_ / down_;
    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(first), static_cast<std::int64_t>(pl.start));
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(first + n), end);
    if (lo >= hi) return;
    // The mixer's phase is exact at the first sample and advanced by a unit rotation.
    const double w = 2.0 * std::numbers::pi * pl.offset_hz / rate_;
    std::complex<double> rot = std::polar(1.0, std::fmod(w * static_cast<double>(lo), 2.0 * std::numbers::pi));
    const std::complex<double> step = std::polar(1.0, w);
    for (std::int64_t m = lo; m < hi; ++m) {
      const std::int64_t rel = (m - static_cast<std::int64_t>(pl.start)) * down_;
      const std::int64_t n0 = rel / up_;
      const std::int64_t p = rel % up_;
      const float* h = &taps_[static_cast<std::size_t>(p * 2 * kHalfTaps)];
      Cf acc{};
      for (int j = 0; j < 2 * kHalfTaps; ++j) {
        const std::int64_t idx = n0 + j - kHalfTaps + 1;
        if (idx >= 0 && idx < len) acc += pl.samples[static_cast<std::size_t>(idx)] * h[j];
      }
      out[static_cast<std::size_t>(m) - first] += Cf(static_cast<float>(acc.real() * rot.real() - acc.imag() * rot.imag()),
                                                     static_cast<float>(acc.real() * rot.imag() + acc.imag() * rot.real()));
      rot *= step;
    }
  }

  double rate_;
  std::vector<Placement> parts_;
  double noise_rms_;
  std::uint64_t seed_;
  std::int64_t up_ = 1;
  std::int64_t down_ = 1;
  std::vector<float> taps_;
};

}  // namespace zyr::engine::widetest
