// The transmitter's own promises: held symbols reach their dibit's deviation, a lone
// symbol's pulse peaks at the reported time, and the frame layout.

#include "testing/t102/tx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace zyr::testing::t102 {
namespace {

// Instantaneous frequency between samples n and n + 1, in Hz.
std::vector<double> inst_freq(const std::vector<Cf>& x) {
  std::vector<double> f;
  for (std::size_t n = 0; n + 1 < x.size(); ++n) {
    const std::complex<double> a(x[n]), b(x[n + 1]);
    f.push_back(std::arg(b * std::conj(a)) * SAMPLE_RATE / (2.0 * std::numbers::pi));
  }
  return f;
}

TEST(Modulator, HeldSymbolsReachTheirDeviation) {
  for (std::uint8_t d = 0; d < 4; ++d) {
    const std::vector<std::uint8_t> dibits(60, d);
    double t0 = 0.0;
    const auto f = inst_freq(modulate_dibits(dibits, {}, &t0));
    // freq[n] acts at time n + 0.5; look at the middle symbol.
    const auto n = static_cast<std::size_t>(t0 + 30 * SAMPLES_PER_SYMBOL - 0.5);
    EXPECT_NEAR(f[n], DIBIT_DEVIATION_HZ[d], 0.5) << int{d};
  }
}

TEST(Modulator, LoneSymbolPeaksAtItsReportedTime) {
  std::vector<std::uint8_t> dibits(41, 0);  // +382 Hz ...
  dibits[20] = 3;                            // ... and one -848 Hz symbol
  double t0 = 0.0;
  const auto f = inst_freq(modulate_dibits(dibits, {}, &t0));
  std::size_t lowest = 0;
  for (std::size_t n = 0; n < f.size(); ++n) {
    if (f[n] < f[lowest]) lowest = n;
  }
  const double peak_time = static_cast<double>(lowest) + 0.5;
  EXPECT_LE(std::fabs(peak_time - (t0 + 20.0 * SAMPLES_PER_SYMBOL)), 0.5);
}

TEST(Frames, SyncWordLichAndScramblingLayout) {
  Frame f;
  f.lich = LICH_VOICE;
  f.lich_low = 0x00;
  const FrameBits bits = frame_bits(f);
  const std::uint8_t sync[20] = {1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1};
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(bits[i], sync[i]) << i;
  const auto seq = scrambler_bits();
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(bits[20 + 2 * i] ^ seq[i], (LICH_VOICE >> (7 - i)) & 1) << i;
    EXPECT_EQ(bits[21 + 2 * i], 0) << i;  // low bits are never scrambled
  }
  // On air the LICH high bits carry 0xAE scrambled by the first eight sequence bits of the
  // register loaded with 228 (0x27); a control frame's 0x83 goes out as 0xA4.
  const auto lich_on_air = [](const FrameBits& b) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 1) | b[20 + 2 * i];
    return v;
  };
  EXPECT_EQ(lich_on_air(bits), 0x89u);
  f.lich = LICH_CONTROL;
  EXPECT_EQ(lich_on_air(frame_bits(f)), 0xA4u);
}

}  // namespace
}  // namespace zyr::testing::t102
