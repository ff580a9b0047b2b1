// The waterfall spectrum: window, bin order, averaging and floor; the noise reference; the
// channel level window and the activity threshold.

#include "zyr-engine/spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace zyr::engine {
namespace {

using Cf = std::complex<float>;

// A complex tone of amplitude 1 at `cycles` per 1024 samples.
std::vector<Cf> cycles_tone(std::size_t n, double cycles) {
  std::vector<Cf> x(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double ph = 2.0 * std::numbers::pi * cycles * static_cast<double>(k) / 1024.0;
    x[k] = Cf(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
  }
  return x;
}

std::size_t peak(const std::vector<float>& bins) {
  return static_cast<std::size_t>(std::max_element(bins.begin(), bins.end()) - bins.begin());
}

const float kToneDb = static_cast<float>(20.0 * std::log10(512.0));  // about 54.19

TEST(Spectrum, PeriodicHannWindow) {
  Spectrum s;
  EXPECT_EQ(s.window()[0], 0.0f);
  EXPECT_EQ(s.window()[512], 1.0f);
  EXPECT_NE(s.window()[1023], 0.0f);
  EXPECT_FLOAT_EQ(s.window()[256], 0.5f);
  EXPECT_EQ(s.window()[1], s.window()[1023]);
}

// The whole computation written out one value at a time around the spectrum's own transform:
// the bins match it bit for bit, for whole blocks, a block with a partial segment left over,
// and a short zero-padded one.
TEST(Spectrum, BinsMatchTheWrittenOutComputationBitForBit) {
  std::mt19937_64 rng(46);
  std::normal_distribution<float> g(0.0f, 0.3f);
  Spectrum s;
  const fft::ComplexFft& plan = s.plan();
  for (std::size_t n : {std::size_t{4096}, std::size_t{3000}, std::size_t{1001}}) {
    std::vector<Cf> x(n);
    for (auto& v : x) v = {g(rng), g(rng)};
    const std::size_t segments = std::max<std::size_t>(1, n / kSpectrumBins);
    std::vector<double> acc(kSpectrumBins, 0.0);
    runtime::CacheAlignedVector<Cf> seg(kSpectrumBins), out(kSpectrumBins);
    for (std::size_t m = 0; m < segments; ++m) {
      for (std::size_t k = 0; k < kSpectrumBins; ++k) {
        const std::size_t i = m * kSpectrumBins + k;
        seg[k] = i < n ? Cf(x[i].real() * s.window()[k], x[i].imag() * s.window()[k]) : Cf(0.0f, 0.0f);
      }
      plan.execute(seg, out);
      for (std::size_t k = 0; k < kSpectrumBins; ++k) {
        const float re = out[k].real();
        const float im = out[k].imag();
        const float power = re * re + im * im;
        acc[k] += static_cast<double>(power);
      }
    }
    const std::vector<float> bins = s.compute_spectrum(x);
    ASSERT_EQ(bins.size(), kSpectrumBins);
    for (std::size_t j = 0; j < kSpectrumBins; ++j) {
      double p = acc[j ^ 512] / static_cast<double>(segments);
      if (!(p >= kPowerFloor)) p = kPowerFloor;
      const float want = static_cast<float>(std::log10(p)) * 10.0f;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(bins[j]), std::bit_cast<std::uint32_t>(want)) << "n=" << n << " bin " << j;
    }
  }
}

TEST(Spectrum, UnitToneAtTheCentreAndAtTheLowEdge) {
  Spectrum s;
  const auto dc = s.compute_spectrum(std::vector<Cf>(262144, Cf(1.0f, 0.0f)));
  ASSERT_EQ(dc.size(), 1024u);
  EXPECT_EQ(peak(dc), 512u);
  EXPECT_NEAR(dc[512], kToneDb, 1e-3);
  // The Hann window puts a quarter of the amplitude in each neighbour, nothing further out.
  EXPECT_NEAR(dc[511], kToneDb - 20.0f * std::log10(2.0f), 1e-3);
  EXPECT_EQ(dc[600], -120.0f);

  const auto low = s.compute_spectrum(cycles_tone(4096, -512.0));
  EXPECT_EQ(peak(low), 0u);
  EXPECT_NEAR(low[0], kToneDb, 1e-2);
  const auto up = s.compute_spectrum(cycles_tone(4096, 100.0));
  EXPECT_EQ(peak(up), 612u);
}

TEST(Spectrum, ZerosReadTheFloorEverywhere) {
  Spectrum s;
  const auto bins = s.compute_spectrum(std::vector<Cf>(262144));
  for (float b : bins) ASSERT_EQ(b, -120.0f);
  EXPECT_EQ(noise_reference(bins), -120.0f);
  const auto level = channel_level(bins, 100'010'000, 100'000'000, 2'400'000.0, noise_reference(bins));
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, 0.0f);
  EXPECT_FALSE(level_is_active(level));
}

TEST(Spectrum, ShortAndOddBlocksUseOneSegment) {
  Spectrum s;
  // 100 samples: one segment, zero-padded; the tone's power is that of 100 windowed samples.
  const auto shortb = s.compute_spectrum(std::vector<Cf>(100, Cf(1.0f, 0.0f)));
  ASSERT_EQ(shortb.size(), 1024u);
  float sum = 0.0f;
  for (std::size_t k = 0; k < 100; ++k) sum += s.window()[k];
  EXPECT_NEAR(shortb[512], 20.0f * std::log10(sum), 1e-3);

  // 2047 samples: only the first 1024 count, so a tone that starts at 1024 is not seen.
  std::vector<Cf> odd(2047);
  for (std::size_t k = 1024; k < odd.size(); ++k) odd[k] = Cf(1.0f, 0.0f);
  for (float b : s.compute_spectrum(odd)) ASSERT_EQ(b, -120.0f);
  odd.assign(2047, Cf(1.0f, 0.0f));
  EXPECT_NEAR(s.compute_spectrum(odd)[512], kToneDb, 1e-3);

  // Power is averaged over the segments, not summed.
  EXPECT_NEAR(s.compute_spectrum(std::vector<Cf>(1024 * 7, Cf(1.0f, 0.0f)))[512], kToneDb, 1e-3);
}

TEST(Spectrum, ANotANumberSampleGivesTheFloor) {
  Spectrum s;
  std::vector<Cf> x = cycles_tone(262144, 3.0);
  x[5000] = Cf(std::numeric_limits<float>::quiet_NaN(), 0.0f);
  for (float b : s.compute_spectrum(x)) ASSERT_EQ(b, -120.0f);
}

TEST(Spectrum, NoiseReferenceIsTheLowerQuartile) {
  std::vector<float> bins(1024);
  for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<float>(1023 - i);
  EXPECT_EQ(noise_reference(bins), 256.0f);
  bins[3] = -std::numeric_limits<float>::infinity();
  bins[4] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(noise_reference(bins), 255.0f);
  // The bins themselves stay in place.
  EXPECT_EQ(bins[0], 1023.0f);
}

// Bins with many repeats, signed zeros, infinities and NaNs of both signs: the reference is
// the value a full sort under the floats' total order puts at position 256, bit for bit.
TEST(Spectrum, NoiseReferenceMatchesAFullSortUnderTheTotalOrder) {
  const auto key = [](float v) {
    const auto b = std::bit_cast<std::int32_t>(v);
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
  };
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), -120.0f};
  std::mt19937 rng(111);
  for (int round = 0; round < 200; ++round) {
    std::vector<float> bins(1024);
    std::uniform_int_distribution<int> pick(0, 9), level(-130, -20);
    for (float& b : bins) {
      const int p = pick(rng);
      b = p < 7 && round % 2 == 0 ? specials[p] : static_cast<float>(level(rng)) * 0.5f;
    }
    std::vector<float> sorted = bins;
    std::sort(sorted.begin(), sorted.end(), [&](float a, float b) { return key(a) < key(b); });
    ASSERT_EQ(std::bit_cast<std::uint32_t>(noise_reference(bins)), std::bit_cast<std::uint32_t>(sorted[256]))
        << "round " << round;
  }
}

TEST(Spectrum, ChannelLevelWindow) {
  std::vector<float> bins(1024, -100.0f);
  // At 2.4 MHz a channel 10 kHz up sits at 516.27 and covers 515 … 517.
  bins[515] = -90.0f;
  bins[516] = -90.0f;
  bins[517] = -90.0f;
  bins[518] = 0.0f;
  bins[514] = 0.0f;
  const auto level = channel_level(bins, 100'010'000, 100'000'000, 2'400'000.0, -100.0f);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, 10.0f, 1e-4);
  // At 1.024 MHz the half width is 2 bins: 512 ± 2 around a channel at the centre + 0 Hz.
  std::vector<float> flat(1024, -50.0f);
  flat[510] = -40.0f;
  EXPECT_NEAR(*channel_level(flat, 1'000'000, 1'000'000, 1'024'000.0, -50.0f),
              static_cast<float>(10.0 * std::log10((4.0 * 1e-5 + 1e-4) / 5.0)) + 50.0f, 1e-4);
  // A window that reaches past either end is outside, which counts as active.
  EXPECT_FALSE(channel_level(bins, 98'801'000, 100'000'000, 2'400'000.0, -100.0f));
  EXPECT_FALSE(channel_level(bins, 101'198'000, 100'000'000, 2'400'000.0, -100.0f));
  EXPECT_TRUE(level_is_active(std::nullopt));
}

TEST(Spectrum, ActivityThreshold) {
  auto level_of = [](float above) {
    std::vector<float> bins(1024, -100.0f);
    for (std::size_t i = 515; i <= 517; ++i) bins[i] = -100.0f + above;
    return channel_level(bins, 100'010'000, 100'000'000, 2'400'000.0, -100.0f);
  };
  EXPECT_TRUE(level_is_active(level_of(5.0f)));
  EXPECT_FALSE(level_is_active(level_of(4.99f)));
  EXPECT_FALSE(level_is_active(std::optional<float>(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace zyr::engine
