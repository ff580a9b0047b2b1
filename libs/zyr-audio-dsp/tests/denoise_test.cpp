// The spectral denoiser: its fixed delay, transparency at strength 0, the gain floor at full
// strength, strong tones passing, and digital silence leaving the noise estimate alone.

#include "zyr-audio-dsp/denoise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace zyr::audio_dsp {
namespace {

std::vector<float> white(std::size_t n, float rms, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> d(0.0f, rms);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

std::vector<float> run(Denoiser& dn, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = dn.process_sample(in[i]);
  return out;
}

double power(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double p = 0.0;
  for (std::size_t i = from; i < to; ++i) p += static_cast<double>(v[i]) * v[i];
  return p / static_cast<double>(to - from);
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

TEST(DenoiserTest, ImpulseComesOut256SamplesLater) {
  for (std::size_t at : {0u, 1u, 127u, 128u, 300u, 511u}) {
    Denoiser dn;
    std::vector<float> in(1200, 0.0f);
    in[at] = 0.5f;
    const auto out = run(dn, in);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i == at + 256) {
        EXPECT_NEAR(out[i], 0.5f, 1e-6f) << at;
      } else {
        ASSERT_NEAR(out[i], 0.0f, 1e-6f) << at << " " << i;
      }
    }
  }
}

TEST(DenoiserTest, StrengthZeroOnlyDelays) {
  Denoiser dn;
  dn.set_strength(0.0f);
  const auto in = white(20000, 0.1f, 1);
  const auto out = run(dn, in);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-7f) << i;
  for (std::size_t i = 256; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i - 256], 2e-6f) << i;
}

TEST(DenoiserTest, StrengthSetsOverSubtractionAndFloor) {
  Denoiser dn;
  EXPECT_EQ(dn.over_subtraction(), 1.0f);
  EXPECT_EQ(dn.gain_floor(), 1.0f);
  dn.set_strength(100.0f);
  EXPECT_EQ(dn.over_subtraction(), 2.0f);
  EXPECT_NEAR(dn.gain_floor(), 0.17782794f, 1e-7f);
  dn.set_strength(50.0f);
  EXPECT_EQ(dn.over_subtraction(), 1.5f);
  EXPECT_NEAR(dn.gain_floor(), std::pow(10.0f, -0.375f), 1e-7f);
  dn.set_strength(250.0f);
  EXPECT_EQ(dn.over_subtraction(), 2.0f);
}

// Stationary noise at full strength is pulled down, but never below the floor (−15 dB).
TEST(DenoiserTest, FullStrengthHoldsNoiseNearTheFloor) {
  Denoiser dn;
  dn.set_strength(100.0f);
  const auto in = white(8000 * 6, 0.05f, 2);
  const auto out = run(dn, in);
  const double ratio = db(power(out, 8000 * 3 + 256, out.size()) / power(in, 8000 * 3, in.size() - 256));
  EXPECT_GT(ratio, -15.3);
  EXPECT_LT(ratio, -4.0);
}

// The first frame with energy is its own noise estimate, so at full strength all its bins go
// to the floor; the next frame, which sees the rest of the burst, is measured against that
// estimate too. A lone burst therefore comes out far down, yet never below the floor.
TEST(DenoiserTest, FirstFramesArePulledToTheFloor) {
  Denoiser dn;
  dn.set_strength(100.0f);
  std::vector<float> in(1024, 0.0f);
  const auto burst = white(128, 0.2f, 4);
  for (std::size_t i = 0; i < 128; ++i) in[384 + i] = burst[i];
  const auto out = run(dn, in);
  const double ratio = db(power(out, 640, 768) / power(in, 384, 512));
  EXPECT_LT(ratio, -9.0);
  EXPECT_GT(ratio, -15.1);
}

// A tone that starts after the noise has been learned stands far above the estimate and
// passes at full strength (the estimate only catches up after the minimum history turns over).
TEST(DenoiserTest, NewStrongTonePassesFullStrength) {
  Denoiser dn;
  dn.set_strength(100.0f);
  const std::size_t onset = 8000 * 2;
  const std::size_t n = onset + 4000;
  auto in = white(n, 0.01f, 3);
  for (std::size_t i = onset; i < n; ++i) {
    in[i] += 0.2f *
             static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 8000.0));
  }
  const auto out = run(dn, in);
  const std::size_t from = onset + 800;
  const double ratio = db(power(out, from + 256, n) / power(in, from, n - 256));
  EXPECT_NEAR(ratio, 0.0, 0.3);
}

// Silent frames neither update the estimate nor advance its history, so how much silence
// sits between two stretches of signal changes nothing.
TEST(DenoiserTest, DigitalSilenceLeavesTheEstimateAlone) {
  const auto noise = white(128 * 100, 0.05f, 5);
  const auto after = white(128 * 200, 0.05f, 6);
  std::vector<float> got[2];
  for (int k = 0; k < 2; ++k) {
    Denoiser dn;
    dn.set_strength(70.0f);
    run(dn, noise);
    run(dn, std::vector<float>(k == 0 ? 512 : 128 * 37, 0.0f));
    got[k] = run(dn, after);
  }
  ASSERT_EQ(got[0].size(), got[1].size());
  for (std::size_t i = 0; i < got[0].size(); ++i) ASSERT_EQ(got[0][i], got[1][i]) << i;
}

}  // namespace
}  // namespace zyr::audio_dsp
