// The demodulator's timing search: the sixteen-phase side-by-side search against the
// phase-by-phase one on random receive-filtered streams, and the rule that breaks ties.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zyr-core/t102/demod.hpp"

namespace zyr::t102 {
namespace {

constexpr std::size_t kSkip = 256;  // values before the first that the search reads

// The level's value for a dibit (the inverse of LEVEL_DIBITS).
float level_of(std::uint8_t dibit) {
  for (std::size_t j = 0; j < 4; ++j) {
    if (LEVEL_DIBITS[j] == dibit) return LEVELS_HZ[j];
  }
  return 0.0f;
}

// A receive-filtered stream `count` values long (from value 256 on): random symbols, eight
// values each with a random ramp between neighbours, sync words at random frame positions,
// noise of `noise_hz`.
std::vector<float> random_stream(std::mt19937_64& rng, std::size_t count, float noise_hz) {
  const std::size_t symbols = (count + kSkip + 8) / 8 + 2;  // every symbol a value reaches, and the next
  std::vector<std::uint8_t> dibits(symbols);
  for (auto& d : dibits) d = static_cast<std::uint8_t>(rng() & 3u);
  const std::size_t grid = rng() % FRAME_SYMBOLS;
  for (std::size_t s = grid; s + SYNC_SYMBOLS <= symbols; s += FRAME_SYMBOLS) {
    if (rng() % 4 == 0) continue;  // some sync words lost
    std::copy(SYNC_DIBITS.begin(), SYNC_DIBITS.end(), dibits.begin() + static_cast<std::ptrdiff_t>(s));
  }
  const std::size_t stray = rng() % FRAME_SYMBOLS;  // a weaker grid elsewhere
  if (stray + SYNC_SYMBOLS <= symbols) {
    std::copy(SYNC_DIBITS.begin(), SYNC_DIBITS.end(), dibits.begin() + static_cast<std::ptrdiff_t>(stray));
  }
  const std::size_t shift = rng() % 8;  // where within the eight values a symbol peaks
  std::normal_distribution<float> noise(0.0f, noise_hz);
  std::vector<float> z(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = i + kSkip + 8 - shift;
    const std::size_t s = k / 8;
    const float a = static_cast<float>(k % 8) / 8.0f;
    const float v = (1.0f - a) * level_of(dibits[s]) + a * level_of(dibits[s + 1]);
    z[i] = v + noise(rng);
  }
  return z;
}

TEST(TimingSearch, BothPathsChooseAlikeOnRandomStreams) {
  std::mt19937_64 rng(0x7102);
  for (int trial = 0; trial < 300; ++trial) {
    // Lengths around every remainder modulo 8 and across the frame length, short ones too.
    const std::size_t count = trial < 40 ? static_cast<std::size_t>(trial) * 7 : 100 + rng() % 12000;
    const float noise = trial % 3 == 0 ? 0.0f : static_cast<float>(rng() % 400);
    const std::vector<float> z = random_stream(rng, count, noise);
    const TimingChoice plain = search_timing(z, TimingPath::PhaseByPhase);
    for (const dsp::SimdWidth width : dsp::simd_widths()) {
      const TimingChoice lanes = search_timing(z, TimingPath::AllPhases, width);
      ASSERT_EQ(lanes.phase, plain.phase) << "trial " << trial << " count " << count << " width " << int(width);
      ASSERT_EQ(lanes.offset, plain.offset) << "trial " << trial << " width " << int(width);
      ASSERT_EQ(lanes.score, plain.score) << "trial " << trial << " width " << int(width);
      ASSERT_EQ(lanes.fit, plain.fit) << "trial " << trial << " width " << int(width);
      ASSERT_EQ(lanes.values, plain.values) << "trial " << trial << " width " << int(width);
    }
  }
}

// Symbols held flat over values `from`..7 of each symbol, with 0 Hz (no level, no sync) on
// the values before: only phases that read nothing but the flat part see the sync words.
std::vector<float> held_stream(std::size_t from, std::size_t symbols) {
  std::vector<std::uint8_t> dibits(symbols, 2);
  for (std::size_t s = 5; s + SYNC_SYMBOLS <= symbols; s += FRAME_SYMBOLS) {
    std::copy(SYNC_DIBITS.begin(), SYNC_DIBITS.end(), dibits.begin() + static_cast<std::ptrdiff_t>(s));
  }
  std::vector<float> z(8 * symbols - 2 * kSkip);
  for (std::size_t i = 0; i < z.size(); ++i) {
    const std::size_t k = i + kSkip;
    z[i] = k % 8 >= from ? level_of(dibits[k / 8]) : 0.0f;
  }
  return z;
}

TEST(TimingSearch, EqualScoreAndFitKeepTheEarlierPhase) {
  // Phases 2·from .. 14 read only flat values (phase p reads values p/2 and, when odd, the
  // next): equal score, fit 0. The earliest of them wins on both paths.
  for (std::size_t from : {0u, 1u, 3u, 6u}) {
    const std::vector<float> z = held_stream(from, 4 * FRAME_SYMBOLS);
    for (TimingPath path : {TimingPath::AllPhases, TimingPath::PhaseByPhase}) {
      const TimingChoice c = search_timing(z, path);
      EXPECT_EQ(c.phase, 2 * from) << "from " << from;
      EXPECT_EQ(c.fit, 0.0f) << "from " << from;
      EXPECT_EQ(c.score, 3u) << "from " << from;  // the first sync word lies before value 256
      EXPECT_EQ(c.offset, (5 + FRAME_SYMBOLS - kSkip / 8) % FRAME_SYMBOLS) << "from " << from;
    }
  }
}

TEST(TimingSearch, AtEqualScoreTheBetterFitWinsEvenWhenLater) {
  // Every phase from 0 sees the sync words, but the early values are 30 Hz off their level
  // (inside the carrier-offset dead band, so the offset search leaves them as they are).
  std::vector<float> z = held_stream(0, 4 * FRAME_SYMBOLS);
  for (std::size_t i = 0; i < z.size(); ++i) {
    if ((i + kSkip) % 8 < 4) z[i] += 30.0f;
  }
  for (TimingPath path : {TimingPath::AllPhases, TimingPath::PhaseByPhase}) {
    const TimingChoice c = search_timing(z, path);
    EXPECT_EQ(c.phase, 8u);
    EXPECT_EQ(c.score, 3u);
    EXPECT_EQ(c.fit, 0.0f);
  }
}

}  // namespace
}  // namespace zyr::t102
