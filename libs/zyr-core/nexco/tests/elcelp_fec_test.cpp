// Voice error correction, proven on frame pairs coded by the test-side voice coder.

#include "zyr-core/nexco/elcelp_fec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "testing/t61/voice_tx.hpp"

namespace zyr::nexco {
namespace {

namespace tx = zyr::testing::t61;

tx::VoiceCodecFrame random_codec(std::mt19937_64& rng) {
  tx::VoiceCodecFrame f{};
  for (auto& b : f) b = static_cast<std::uint8_t>(rng() & 1u);
  return f;
}

std::array<std::uint8_t, 137> codec_of(const ElcelpFecResult& r) {
  return elcelp_fec::to_codec_order(r).bits;
}

// Input position of coded bit j (0..231) in step order.
int coded_position(int j) { return elcelp_fec::step_position(j / 2) + (j % 2); }

class ElcelpFecFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(0x5EED0006);
    for (int i = 0; i < 8; ++i) frames.push_back(random_codec(rng));
  }
  std::vector<tx::VoiceCodecFrame> frames;
};

TEST_F(ElcelpFecFrames, CleanFramesRoundTripIntoCodecOrder) {
  for (const auto& codec : frames) {
    const auto soft = tx::voice_soft(tx::encode_voice_pair(codec), 0.7f);
    const auto [res, ok] = elcelp_fec::decode(soft);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.corrected, 0);
    EXPECT_EQ(codec_of(res), codec);
    const auto par = tx::voice_parity(codec);
    EXPECT_EQ(res.bits[113], par[0]);
    EXPECT_EQ(res.bits[114], par[1]);
    EXPECT_EQ(res.bits[115], par[2]);
  }
}

// The engine pairs the earlier frame's even positions with the later frame's odd ones;
// each window therefore carries halves of two neighbouring speech frames.
TEST_F(ElcelpFecFrames, FramesSpreadOverConsecutiveWindowsDecodeFromPairs) {
  std::vector<tx::VoicePairBits> pairs;
  for (const auto& codec : frames) pairs.push_back(tx::encode_voice_pair(codec));
  const auto windows = tx::voice_windows(pairs);
  ASSERT_EQ(windows.size(), frames.size() + 1);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::array<float, 256> soft{};
    for (std::size_t k = 0; k < 256; ++k) {
      const std::uint8_t bit = (k % 2 == 0) ? windows[f][k] : windows[f + 1][k];
      soft[k] = bit ? -1.0f : 1.0f;
    }
    const auto [res, ok] = elcelp_fec::decode(soft);
    EXPECT_TRUE(ok) << "frame " << f;
    EXPECT_EQ(codec_of(res), frames[f]) << "frame " << f;
  }
}

struct FlipCase {
  int flips;
  bool ok;
};

class ElcelpFecFlips : public ElcelpFecFrames, public ::testing::WithParamInterface<FlipCase> {};

// k sign flips spread evenly over the code: the decoder repairs every one of them and
// counts them; beyond 12 the frame is refused although the bits come out right.
TEST_P(ElcelpFecFlips, SpreadFlipsAreCorrectedAndCounted) {
  const FlipCase c = GetParam();
  for (std::size_t n = 0; n < frames.size(); ++n) {
    auto soft = tx::voice_soft(tx::encode_voice_pair(frames[n]));
    // A different offset per frame moves the flips around the tail-biting wrap.
    const int offset = static_cast<int>(n) * 7;
    for (int m = 0; m < c.flips; ++m) {
      const int j = (offset + (m * 232) / c.flips) % 232;
      soft[static_cast<std::size_t>(coded_position(j))] *= -1.0f;
    }
    const auto [res, ok] = elcelp_fec::decode(soft);
    EXPECT_EQ(ok, c.ok) << "frame " << n;
    EXPECT_EQ(res.corrected, c.flips) << "frame " << n;
    EXPECT_EQ(codec_of(res), frames[n]) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, ElcelpFecFlips,
                         ::testing::Values(FlipCase{1, true}, FlipCase{2, true}, FlipCase{5, true},
                                           FlipCase{9, true}, FlipCase{12, true},
                                           FlipCase{13, false}, FlipCase{16, false}));

TEST_F(ElcelpFecFrames, StrongWrongValueAmongCorrectOnesIsCorrected) {
  auto soft = tx::voice_soft(tx::encode_voice_pair(frames[0]));
  const auto p = static_cast<std::size_t>(coded_position(100));
  soft[p] = soft[p] > 0 ? -5.0f : 5.0f;
  const auto [res, ok] = elcelp_fec::decode(soft);
  EXPECT_TRUE(ok);
  EXPECT_EQ(res.corrected, 1);
  EXPECT_EQ(codec_of(res), frames[0]);
}

TEST_F(ElcelpFecFrames, UncodedPositionsAreTakenAsTheyArrive) {
  // Flipping every uncoded value changes exactly the 24 unprotected codec bits and
  // counts nothing as corrected.
  auto soft = tx::voice_soft(tx::encode_voice_pair(frames[1]));
  for (int pos : elcelp_fec::UNPROT) soft[static_cast<std::size_t>(pos)] *= -1.0f;
  const auto [res, ok] = elcelp_fec::decode(soft);
  EXPECT_TRUE(ok);
  EXPECT_EQ(res.corrected, 0);
  auto expected = frames[1];
  for (std::size_t k = 113; k < 137; ++k) expected[k] ^= 1u;
  EXPECT_EQ(codec_of(res), expected);
}

TEST_F(ElcelpFecFrames, InvertedFrameDecodesToComplementAndFailsParity) {
  auto soft = tx::voice_soft(tx::encode_voice_pair(frames[2]));
  for (auto& v : soft) v = -v;
  const auto [res, ok] = elcelp_fec::decode(soft);
  EXPECT_FALSE(ok);
  EXPECT_EQ(res.corrected, 0);
  for (std::size_t i = 0; i < 113; ++i) EXPECT_EQ(res.bits[i], frames[2][i] ^ 1u) << i;
}

// The wrap-around trellis search written the plain way, state by state: state j comes
// from j/2 or j/2 + 32, the second only on a strictly larger metric, a NaN first
// candidate counting as minus infinity; three laps, the middle one read back.
std::array<std::uint8_t, 116> decoded_bits_as_defined(std::span<const float, 256> soft) {
  const auto out = [](unsigned v) {
    return ((std::popcount(v & 0x6Du) & 1) << 1) | (std::popcount(v & 0x4Fu) & 1);
  };
  constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
  std::array<float, 64> metric{};
  std::vector<std::uint64_t> decisions(348);
  for (int t = 0; t < 348; ++t) {
    const int p = elcelp_fec::step_position(t % 116);
    const float y0 = soft[std::size_t(p)], y1 = soft[std::size_t(p) + 1];
    const std::array<float, 4> branch = {y0 + y1, y0 + -y1, -y0 + y1, -y0 + -y1};
    std::array<float, 64> next{};
    for (unsigned j = 0; j < 64; ++j) {
      float c0 = metric[j >> 1] + branch[std::size_t(out(j))];
      const float c1 = metric[(j >> 1) + 32] + branch[std::size_t(out(j + 64))];
      if (std::isnan(c0)) c0 = NEG_INF;
      const bool second = c1 > c0;
      next[j] = second ? c1 : c0;
      if (second) decisions[std::size_t(t)] |= std::uint64_t{1} << j;
    }
    metric = next;
  }
  unsigned state = 0;
  for (unsigned j = 1; j < 64; ++j) {
    if (metric[j] > metric[state]) state = j;
  }
  std::array<std::uint8_t, 116> bits{};
  for (int t = 347; t >= 0; --t) {
    if (t >= 116 && t < 232) bits[std::size_t(t - 116)] = std::uint8_t(state & 1u);
    state = (state >> 1) + 32 * unsigned((decisions[std::size_t(t)] >> state) & 1u);
  }
  return bits;
}

TEST(ElcelpFec, NoisyPairsDecodeAsThePlainSearchDecodesThem) {
  // Heavy noise, coarse values with many ties, and a few non-finite values.
  std::mt19937_64 rng(0x5EED0007);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (int i = 0; i < 200; ++i) {
    std::array<float, 256> soft = tx::voice_soft(tx::encode_voice_pair(random_codec(rng)));
    for (auto& v : soft) v += 1.5f * noise(rng);
    if (i % 4 == 1) {
      for (auto& v : soft) v = std::round(v);
    }
    if (i % 10 == 3) {
      soft[std::size_t(rng() % 256)] = std::numeric_limits<float>::quiet_NaN();
      soft[std::size_t(rng() % 256)] = -std::numeric_limits<float>::infinity();
    }
    const auto want = decoded_bits_as_defined(soft);
    ASSERT_EQ(elcelp_fec::decode(soft).first.bits, want) << "pair " << i;
    for (const dsp::SimdWidth w : dsp::simd_widths()) {
      ASSERT_EQ(elcelp_fec::decode(soft, w).first.bits, want) << "pair " << i << " width " << int(w);
    }
  }
}

TEST(ElcelpFec, AllZeroSoftValuesGiveTheZeroFrame) {
  const std::array<float, 256> soft{};
  const auto [res, ok] = elcelp_fec::decode(soft);
  EXPECT_TRUE(ok);
  EXPECT_EQ(res.corrected, 0);
  for (auto b : res.bits) EXPECT_EQ(b, 0);
  for (auto b : res.unprotected) EXPECT_EQ(b, 0);
  EXPECT_EQ(elcelp_fec::nibbles(res), std::string(35, '0'));
}

TEST(ElcelpFec, NegativeZeroIsAZeroBit) {
  std::array<float, 256> soft{};
  soft.fill(-0.0f);
  const auto [res, ok] = elcelp_fec::decode(soft);
  EXPECT_TRUE(ok);
  for (auto b : res.unprotected) EXPECT_EQ(b, 0);
}

TEST(ElcelpFec, NibblesPutTheFirstBitOfEachGroupHighest) {
  // Codec bit 136 is the last uncoded bit, taken from position 73.
  tx::VoiceCodecFrame codec{};
  codec[136] = 1;
  auto [last, ok1] = elcelp_fec::decode(tx::voice_soft(tx::encode_voice_pair(codec)));
  ASSERT_TRUE(ok1);
  const std::string text = elcelp_fec::nibbles(last);
  EXPECT_EQ(text, std::string(34, '0') + "8");

  codec = {};
  codec[0] = 1;
  codec[2] = 1;  // first digit 1010
  codec[7] = 1;  // second digit 0001
  auto [first, ok2] = elcelp_fec::decode(tx::voice_soft(tx::encode_voice_pair(codec)));
  ASSERT_TRUE(ok2);
  EXPECT_EQ(elcelp_fec::nibbles(first).substr(0, 3), "a10");
}

TEST(ElcelpFec, UncodedPositionsFillTheGapsOfTheInterleaver) {
  std::array<int, 256> uses{};
  for (int i = 0; i < 116; ++i) {
    ++uses[static_cast<std::size_t>(elcelp_fec::step_position(i))];
    ++uses[static_cast<std::size_t>(elcelp_fec::step_position(i) + 1)];
  }
  for (int p : elcelp_fec::UNPROT) ++uses[static_cast<std::size_t>(p)];
  for (int u : uses) EXPECT_EQ(u, 1);
}

}  // namespace
}  // namespace zyr::nexco
