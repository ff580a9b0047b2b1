/*
 * Checks the impairments against analytic expectations using unit-amplitude complex tones. It
 * tests noise power at a set SNR, a frequency shift that turns one tone into another, and a
 * fractional delay that must match the tone evaluated at a shifted time.
 */
#include "testing/channel/impair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace zyr::testing {
namespace {

std::vector<Cf> tone(double f, double rate, std::size_t n) {
  std::vector<Cf> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double ph = 2 * std::numbers::pi * f * double(i) / rate;
    x[i] = Cf(float(std::cos(ph)), float(std::sin(ph)));
  }
  return x;
}

TEST(Impair, NoiseReachesTheRequestedSnr) {
  std::mt19937_64 rng(7);
  std::vector<Cf> x(200000, Cf(0, 0));
  // With power fixed at 1 and 10 dB SNR, noise on an all-zero signal should have power 0.1, and
  // 200000 samples keep the estimate within ±0.002.
  add_noise(x, 10.0, rng, 1.0);
  EXPECT_NEAR(mean_power(x), 0.1, 0.002);
}

TEST(Impair, FrequencyShiftMovesAToneToAnother) {
  auto x = tone(1000, 38400, 4096);
  shift_frequency(x, 250, 38400);
  const auto y = tone(1250, 38400, 4096);
  // Every 97th sample is compared, which spans the whole vector without checking all 4096 samples.
  for (std::size_t i = 0; i < x.size(); i += 97) EXPECT_NEAR(std::abs(x[i] - y[i]), 0.0, 1e-4);
}

TEST(Impair, FractionalDelayMatchesAShiftedTone) {
  const double rate = 38400, f = 1200, d = 3.37;
  const auto x = tone(f, rate, 4000);
  const auto y = delay(x, d);
  // A delay of 3.37 rounds up to four extra output samples.
  ASSERT_EQ(y.size(), x.size() + 4);
  // Samples near either end are skipped, because there the 65-tap interpolator runs past the
  // input.
  for (std::size_t n = 200; n < 3800; n += 101) {
    const double ph = 2 * std::numbers::pi * f * (double(n) - d) / rate;
    EXPECT_NEAR(std::abs(y[n] - Cf(float(std::cos(ph)), float(std::sin(ph)))), 0.0, 2e-3) << n;
  }
}

}  // namespace
}  // namespace zyr::testing
