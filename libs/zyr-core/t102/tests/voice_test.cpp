// Voice-block error correction: the Golay code, the bit map and mask, and which bit
// errors are corrected, counted or make a block uncorrectable.

#include "zyr-core/t102/voice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "support/signal.hpp"

namespace zyr::t102 {
namespace {

namespace tx = test::tx;

std::uint32_t poly_mod(std::uint64_t v, std::uint32_t g) {
  for (int bit = 63; bit >= 11; --bit) {
    if (v & (std::uint64_t{1} << bit)) v ^= std::uint64_t{g} << (bit - 11);
  }
  return static_cast<std::uint32_t>(v);
}

TEST(Golay, CodewordsAreMultiplesOfTheGeneratorAndMatchTheTransmitter) {
  for (std::uint32_t info = 0; info < 4096; ++info) {
    const std::uint32_t c = golay23_encode(static_cast<std::uint16_t>(info));
    ASSERT_EQ(c >> 11, info);
    ASSERT_EQ(poly_mod(c, GOLAY_GENERATOR), 0u);
    ASSERT_EQ(c, tx::golay23(static_cast<std::uint16_t>(info)));
  }
}

TEST(Golay, HardDecoderCorrectsEveryPatternUpToThreeBits) {
  for (const std::uint16_t info : {std::uint16_t{0}, std::uint16_t{0xFFF}, std::uint16_t{0x5A3}}) {
    const std::uint32_t c = golay23_encode(info);
    for (int a = -1; a < 23; ++a) {
      for (int b = a + 1; b < 23; ++b) {
        for (int d = b + 1; d <= 23; ++d) {
          std::uint32_t e = 0;
          if (a >= 0) e |= 1u << a;
          e |= 1u << b;
          if (d < 23) e |= 1u << d;
          const GolayDecoded r = golay23_decode(c ^ e);
          ASSERT_EQ(r.info, info) << std::hex << e;
          ASSERT_EQ(r.corrected, static_cast<std::uint32_t>(std::popcount(e)));
        }
      }
    }
    EXPECT_EQ(golay23_decode(c).corrected, 0u);
  }
}

// The Chase search spelled out step by step from its rules, on top of the hard decoder.
GolayDecoded chase_as_defined(const std::vector<std::int8_t>& soft) {
  const std::size_t n = soft.size();
  std::uint32_t hard = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (soft[j] > 0) hard |= 1u << (n - 1 - j);
  }
  std::vector<std::size_t> order(n);
  for (std::size_t j = 0; j < n; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::abs(int{soft[a]}) < std::abs(int{soft[b]}); });
  GolayDecoded best;
  long best_metric = -1;
  for (unsigned pattern = 0; pattern < 64; ++pattern) {
    if (std::popcount(pattern) > 3) continue;
    std::uint32_t cand = hard;
    for (unsigned k = 0; k < 6; ++k) {
      if (pattern & (1u << k)) cand ^= 1u << (n - 1 - order[k]);
    }
    GolayDecoded d = golay23_decode(n == 24 ? cand >> 1 : cand);
    std::uint32_t again = golay23_encode(d.info);
    if (n == 24) {
      const unsigned parity = static_cast<unsigned>(std::popcount(again) & 1);
      if (parity != (cand & 1u)) d.corrected = d.corrected == 3 ? GOLAY_UNCORRECTABLE : d.corrected + 1;
      again = (again << 1) | parity;
    }
    long metric = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (((again ^ hard) >> (n - 1 - j)) & 1u) metric += std::abs(int{soft[j]});
    }
    if (best_metric < 0 || metric < best_metric) {
      best_metric = metric;
      best = d;
    }
  }
  return best;
}

TEST(Golay, SoftDecoderFollowsTheChaseRules) {
  // Narrow value ranges give many equal reliabilities (ties in the ordering and between
  // candidates); wide ones give distinct ones.
  std::mt19937_64 rng(41);
  for (int i = 0; i < 20000; ++i) {
    const std::size_t n = (i % 2) ? 23 : 24;
    const int range = (i % 4 < 2) ? 2 : 127;
    std::vector<std::int8_t> soft(n);
    for (auto& v : soft) v = static_cast<std::int8_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
    const GolayDecoded got = golay_soft_decode(soft);
    const GolayDecoded want = chase_as_defined(soft);
    ASSERT_EQ(got.info, want.info) << "case " << i;
    ASSERT_EQ(got.corrected, want.corrected) << "case " << i;
  }
}

TEST(VoiceBitMap, FollowsTheBlockLayout) {
  const std::pair<std::size_t, VoiceBitTarget> spots[] = {
      {0, {0, 23}}, {1, {0, 5}}, {2, {1, 10}}, {3, {2, 3}}, {4, {0, 22}}, {21, {0, 0}}, {19, {3, 13}}, {71, {3, 0}},
      {25, {1, 22}}, {69, {1, 11}}, {42, {1, 0}}, {46, {2, 10}}, {70, {2, 4}}, {15, {2, 0}}, {68, {0, 6}}};
  for (const auto& [pos, want] : spots) {
    EXPECT_EQ(VOICE_BIT_MAP[pos].codeword, want.codeword) << pos;
    EXPECT_EQ(VOICE_BIT_MAP[pos].bit, want.bit) << pos;
  }
  const auto& slots = tx::voice_slots();
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) {
    EXPECT_EQ(VOICE_BIT_MAP[i].codeword, slots[i].codeword) << i;
    EXPECT_EQ(VOICE_BIT_MAP[i].bit, slots[i].bit) << i;
  }
}

TEST(VoiceMask, MatchesTheTransmitterForEveryU0) {
  for (std::uint32_t u0 = 0; u0 < 4096; ++u0) {
    ASSERT_EQ(voice_u1_mask(u0), tx::voice_mask(static_cast<std::uint16_t>(u0))) << u0;
    ASSERT_LT(voice_u1_mask(u0), 1u << 23);
  }
}

// Costs of one block: `weight` against the sent value of every bit.
std::array<SoftBit, VOICE_BLOCK_BITS> block_costs(std::uint64_t word, float weight = 1.0f) {
  const auto bits = tx::voice_block_bits(word);
  std::array<SoftBit, VOICE_BLOCK_BITS> soft{};
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) soft[i] = bits[i] ? SoftBit{weight, 0.0f} : SoftBit{0.0f, weight};
  return soft;
}

void flip(std::array<SoftBit, VOICE_BLOCK_BITS>& soft, std::size_t pos) { std::swap(soft[pos].cost0, soft[pos].cost1); }

TEST(DecodeVoiceBlock, ErrorTable) {
  struct Case {
    const char* what;
    std::vector<std::size_t> flips;  // block positions
    std::uint32_t bit_errors;
    std::uint32_t info_bit_changes;
    bool word_intact;
  };
  const Case cases[] = {
      {"clean", {}, 0, 0, true},
      // c0 information: corrected; the c1 mask follows the decoded u0, so c1 stays clean.
      {"c0 info bit", {0}, 1, 1, true},
      {"c0 parity bit", {9}, 1, 0, true},
      {"c0 overall parity", {21}, 1, 0, true},
      {"three c0 info bits", {0, 8, 16}, 3, 3, true},
      {"c1 info bit", {25}, 1, 1, true},
      {"c1 parity bit", {2}, 1, 0, true},
      {"two in c0, three in c1", {4, 12, 25, 33, 41}, 5, 5, true},
      {"c2 is never corrected", {3}, 0, 0, false},
      {"c3 is never corrected", {19}, 0, 0, false},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t word = tx::random_voice_word(rng);
    auto soft = block_costs(word);
    for (const std::size_t p : c.flips) flip(soft, p);
    const VoiceBlock b = decode_voice_block(soft);
    EXPECT_EQ(b.bit_errors, c.bit_errors);
    EXPECT_EQ(b.info_bit_changes, c.info_bit_changes);
    EXPECT_FALSE(b.uncorrectable);
    EXPECT_EQ(b.word == word, c.word_intact);
    // u0 and u1 always come out right here.
    EXPECT_EQ(b.word & 0x0FFF0FFFu, word & 0x0FFF0FFFu);
  }
}

TEST(DecodeVoiceBlock, FourErrorsInC0AreUncorrectable) {
  std::mt19937_64 rng(6);
  const std::uint64_t word = tx::random_voice_word(rng);
  auto soft = block_costs(word);
  for (const std::size_t p : {40, 44, 48, 52}) flip(soft, p);  // c0 bits 13..10
  const VoiceBlock b = decode_voice_block(soft);
  EXPECT_TRUE(b.uncorrectable);
  EXPECT_GE(b.bit_errors, 255u);
  EXPECT_LE(b.bit_errors, 258u);
}

TEST(DecodeVoiceBlock, SoftDecisionRepairsFourUnreliableErrors) {
  std::mt19937_64 rng(7);
  const std::uint64_t word = tx::random_voice_word(rng);
  auto soft = block_costs(word, 4.0f);
  // Four barely wrong c0 bits (bits 22, 17, 12 and parity bit 7): beyond the hard
  // decoder, but the Chase search reaches the sent codeword. The earliest best candidate
  // flips the least reliable bit and leaves three to the syndrome decoder; the flip itself
  // is not counted.
  const auto sent = tx::voice_block_bits(word);
  for (const std::size_t p : {4, 24, 44, 64}) soft[p] = sent[p] ? SoftBit{0.5f, 0.6f} : SoftBit{0.6f, 0.5f};
  const VoiceBlock b = decode_voice_block(soft);
  EXPECT_FALSE(b.uncorrectable);
  EXPECT_EQ(b.word, word);
  EXPECT_EQ(b.bit_errors, 3u);
  EXPECT_EQ(b.info_bit_changes, 3u);
}

TEST(DecodeVoiceBlock, AllZeroLikelihoodsGiveTheZeroWord) {
  const std::array<SoftBit, VOICE_BLOCK_BITS> soft{};
  const VoiceBlock b = decode_voice_block(soft);
  EXPECT_EQ(b.word, 0u);
  EXPECT_EQ(b.bit_errors, 0u);
  EXPECT_FALSE(b.uncorrectable);
  // The hard c1 bits are all 0, so against the mask of u0 = 0 every set mask bit changes.
  EXPECT_EQ(b.info_bit_changes, static_cast<std::uint32_t>(std::popcount((voice_u1_mask(0) >> 11) & 0xFFFu)));
}

// The block decoding spelled out: the scale is the 37th of the sorted magnitudes (total
// order), each value 32 llr / scale rounded and held within ±127 (NaN as 0), c1 unmasked
// with the decoded u0.
VoiceBlock voice_block_as_defined(const std::array<SoftBit, VOICE_BLOCK_BITS>& bits) {
  std::array<float, VOICE_BLOCK_BITS> llr{}, mag{};
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) {
    llr[i] = bits[i].cost0 - bits[i].cost1;
    mag[i] = std::fabs(llr[i]);
  }
  std::sort(mag.begin(), mag.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
  const float scale = std::max(mag[36], 1e-6f);
  std::vector<std::int8_t> c0(24), c1(23);
  std::array<std::uint32_t, 4> hc{};
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) {
    const float v = 32.0f * llr[i] / scale;
    const std::int8_t q = std::isnan(v) ? 0 : static_cast<std::int8_t>(std::clamp(std::round(v), -127.0f, 127.0f));
    const VoiceBitTarget t = VOICE_BIT_MAP[i];
    if (t.codeword == 0) c0[23 - t.bit] = q;
    if (t.codeword == 1) c1[22 - t.bit] = q;
    if (q > 0) hc[t.codeword] |= 1u << t.bit;
  }
  const GolayDecoded d0 = chase_as_defined(c0);
  const std::uint32_t mask = voice_u1_mask(d0.info);
  for (std::size_t j = 0; j < 23; ++j) {
    if (mask & (1u << (22 - j))) c1[j] = static_cast<std::int8_t>(-c1[j]);
  }
  const GolayDecoded d1 = chase_as_defined(c1);
  VoiceBlock out;
  out.word = std::uint64_t{d0.info} | std::uint64_t{d1.info} << 16 | std::uint64_t{hc[2]} << 32 |
             std::uint64_t{hc[3]} << 48;
  out.bit_errors = d0.corrected + d1.corrected;
  out.info_bit_changes = static_cast<std::uint32_t>(std::popcount(((hc[0] >> 12) & 0xFFFu) ^ d0.info) +
                                                    std::popcount((((hc[1] ^ mask) >> 11) & 0xFFFu) ^ d1.info));
  out.uncorrectable = d0.corrected == GOLAY_UNCORRECTABLE || d1.corrected == GOLAY_UNCORRECTABLE;
  return out;
}

TEST(DecodeVoiceBlock, DecodesAsSpelledOut) {
  // Noisy blocks, costs on a coarse grid (ties in the scale and on the rounding halves), huge
  // ones that hit the bounds, and NaN and infinite costs.
  std::mt19937_64 rng(9);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  for (int i = 0; i < 3000; ++i) {
    auto soft = block_costs(tx::random_voice_word(rng), 2.0f);
    for (auto& s : soft) {
      s.cost0 += 1.5f * noise(rng);
      s.cost1 += 1.5f * noise(rng);
      if (i % 3 == 1) s = SoftBit{std::round(4.0f * s.cost0) / 4.0f, std::round(4.0f * s.cost1) / 4.0f};
    }
    if (i % 7 == 3) soft[rng() % VOICE_BLOCK_BITS].cost0 = 1e30f;
    if (i % 11 == 5) soft[rng() % VOICE_BLOCK_BITS].cost1 = std::numeric_limits<float>::quiet_NaN();
    if (i % 13 == 6) soft[rng() % VOICE_BLOCK_BITS].cost0 = -inf;
    const VoiceBlock got = decode_voice_block(soft);
    const VoiceBlock want = voice_block_as_defined(soft);
    ASSERT_EQ(got.word, want.word) << "block " << i;
    ASSERT_EQ(got.bit_errors, want.bit_errors) << "block " << i;
    ASSERT_EQ(got.info_bit_changes, want.info_bit_changes) << "block " << i;
    ASSERT_EQ(got.uncorrectable, want.uncorrectable) << "block " << i;
  }
}

TEST(DecodeVoiceBlock, UnusedWordBitsStayZero) {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<float> cost(0.0f, 10.0f);
  constexpr std::uint64_t unused = 0xF000F000F000ull | (0x1Full << 43) | (0x3ull << 62);
  for (int i = 0; i < 200; ++i) {
    std::array<SoftBit, VOICE_BLOCK_BITS> soft{};
    for (auto& s : soft) s = SoftBit{cost(rng), cost(rng)};
    EXPECT_EQ(decode_voice_block(soft).word & unused, 0u);
  }
}

}  // namespace
}  // namespace zyr::t102
