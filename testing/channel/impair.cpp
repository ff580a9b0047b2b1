/*
 * Impairs complex float test signals: it measures mean power, adds Gaussian noise scaled to an
 * SNR, rotates by a carrier offset, and delays by a real number of samples. The arithmetic runs in
 * double and is rounded back to float per sample. delay returns a new, longer vector, while the
 * other two functions modify their input in place.
 */
#include "testing/channel/impair.hpp"

#include <cmath>
#include <numbers>

namespace zyr::testing {

double mean_power(const std::vector<Cf>& x) {
  if (x.empty()) return 0.0;
  double s = 0.0;
  // Sums in double so that hundreds of thousands of float samples do not lose precision.
  for (const Cf& v : x) s += double(v.real()) * v.real() + double(v.imag()) * v.imag();
  return s / double(x.size());
}

void add_noise(std::vector<Cf>& x, double snr_db, std::mt19937_64& rng, double signal_power) {
  if (signal_power < 0) signal_power = mean_power(x);
  // For example, signal power 1 at 10 dB gives noise power 1 / 10 = 0.1.
  const double noise_power = signal_power / std::pow(10.0, snr_db / 10.0);
  // The noise power splits evenly between the real and imaginary parts, so each has standard
  // deviation sqrt(P/2).
  std::normal_distribution<double> n(0.0, std::sqrt(noise_power / 2.0));
  for (Cf& v : x) v += Cf(float(n(rng)), float(n(rng)));
}

void shift_frequency(std::vector<Cf>& x, double offset_hz, double sample_rate, double phase0) {
  const double w = 2.0 * std::numbers::pi * offset_hz / sample_rate;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The phase is computed from the index for every sample rather than accumulated, so rounding
    // does not drift over long vectors.
    const double ph = phase0 + w * double(i);
    x[i] *= Cf(float(std::cos(ph)), float(std::sin(ph)));
  }
}

std::vector<Cf> delay(const std::vector<Cf>& x, double d) {
  const auto whole = std::size_t(std::floor(d));
  const double frac = d - std::floor(d);
  // For example, d = 3.37 gives whole = 3, frac = 0.37 and four extra output samples.
  std::vector<Cf> out(x.size() + whole + (frac > 0 ? 1 : 0), Cf(0, 0));
  // An integer delay is an exact copy into the shifted position, with no filtering.
  if (frac == 0.0) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i + whole] = x[i];
    return out;
  }
  // y[n] = sum_k x[k]·h(n − whole − frac − k), h a Blackman-windowed sinc.
  constexpr int half = 32;
  std::vector<double> h(2 * half + 1);
  for (int k = -half; k <= half; ++k) {
    // Taps are sampled at k − frac, which centres the sinc on the fractional offset.
    const double t = double(k) - frac;
    const double sinc = std::abs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    // u maps t across a 66-sample span into (0,1), so the Blackman window tapers toward zero at
    // the outer taps without reaching it.
    const double u = (t + half + 1) / (2.0 * half + 2);
    const double win = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) + 0.08 * std::cos(4 * std::numbers::pi * u);
    h[std::size_t(k + half)] = sinc * win;
  }
  for (std::size_t n = 0; n < out.size(); ++n) {
    const long base = long(n) - long(whole);
    std::complex<double> acc(0, 0);
    for (int k = -half; k <= half; ++k) {
      const long idx = base - k;
      // Input outside x counts as zero, so outputs within 32 samples of either end see a truncated
      // filter.
      if (idx < 0 || idx >= long(x.size())) continue;
      acc += std::complex<double>(x[std::size_t(idx)]) * h[std::size_t(k + half)];
    }
    out[n] = Cf(float(acc.real()), float(acc.imag()));
  }
  return out;
}

}  // namespace zyr::testing
