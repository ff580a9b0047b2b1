// SACCH/FACCH block decoding: CRC checks, the soft pass with its hard-pass fallback, and
// the scrambling of frames.

#include "zyr-core/t102/conv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/signal.hpp"
#include "zyr-core/t102/bits.hpp"

namespace zyr::t102 {
namespace {

namespace tx = test::tx;

// Most significant bit first; for example, v = 5 with width 3 gives 1, 0, 1.
tx::Bits uint_bits(std::uint64_t v, unsigned width) {
  tx::Bits b;
  for (unsigned i = width; i-- > 0;) b.push_back(static_cast<std::uint8_t>((v >> i) & 1u));
  return b;
}

// SACCH blocks take a 6-bit CRC and FACCH blocks a 12-bit one, appended after the info bits.
tx::Bits with_crc(tx::Bits info, BlockKind kind) {
  const tx::Bits crc = kind == BlockKind::Sacch ? tx::crc6(info) : tx::crc12(info);
  info.insert(info.end(), crc.begin(), crc.end());
  return info;
}

TEST(CheckCrc, ValidBlocksPassAndDamagedOnesFail) {
  std::mt19937_64 rng(1);
  for (const BlockKind kind : {BlockKind::Sacch, BlockKind::Facch}) {
    const std::size_t info_bits = block_shape(kind).info_bits;
    tx::Bits info(info_bits);
    for (auto& b : info) b = static_cast<std::uint8_t>(rng() & 1u);
    tx::Bits block = with_crc(info, kind);
    block.insert(block.end(), 4, 1);  // tail bits are not read

    CrcResult r = check_crc(kind, block);
    EXPECT_TRUE(r.crc_ok);
    EXPECT_EQ(r.info, info);

    // Flips the first and last info bits and the first and last CRC bits; the last CRC bit is at
    // size − 5 because of the four tail bits. The info is returned even when the check fails.
    for (const std::size_t flip : {std::size_t{0}, info_bits - 1, info_bits, block.size() - 5}) {
      tx::Bits bad = block;
      bad[flip] ^= 1u;
      r = check_crc(kind, bad);
      EXPECT_FALSE(r.crc_ok) << "flip " << flip;
      EXPECT_EQ(r.info, tx::Bits(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(info_bits)));
    }
    // The register starts at all ones, so an all-zero block never passes.
    EXPECT_FALSE(check_crc(kind, tx::Bits(info_bits + block_shape(kind).crc_bits, 0)).crc_ok);
  }
}

// Frame-sized arrays holding one coded block at [begin, begin + coded.size()).
struct BlockFixture {
  std::array<SoftBit, FRAME_BITS> soft{};
  std::array<std::uint8_t, FRAME_BITS> hard{};
  void put(const tx::Bits& coded, std::size_t begin, float weight = 1.0f) {
    for (std::size_t i = 0; i < coded.size(); ++i) {
      hard[begin + i] = coded[i];
      // A 1 is written with cost weight for reading 0 and no cost for reading 1, so swapping the
      // two costs mirrors a hard-bit flip.
      soft[begin + i] = coded[i] ? SoftBit{weight, 0.0f} : SoftBit{0.0f, weight};
    }
  }
};

TEST(ConvDecode, CorrectsScatteredErrorsInBothBlockKinds) {
  struct Case {
    BlockKind kind;
    std::size_t begin;
    std::vector<std::size_t> flips;  // offsets inside the block
  };
  // Up to two scattered errors in a SACCH block and four in a FACCH block are corrected.
  const Case cases[] = {
      {BlockKind::Sacch, SACCH_BEGIN, {}},
      {BlockKind::Sacch, SACCH_BEGIN, {7}},
      {BlockKind::Sacch, SACCH_BEGIN, {3, 40}},
      {BlockKind::Facch, FACCH1_BEGIN, {}},
      {BlockKind::Facch, FACCH2_BEGIN, {0, 70, 143}},
      {BlockKind::Facch, FACCH1_BEGIN, {5, 30, 60, 100}},
  };
  std::mt19937_64 rng(2);
  for (const Case& c : cases) {
    const BlockShape& shape = block_shape(c.kind);
    tx::Bits info(shape.info_bits);
    for (auto& b : info) b = static_cast<std::uint8_t>(rng() & 1u);
    const tx::Bits coded = c.kind == BlockKind::Sacch ? tx::sacch_coded(with_crc(info, c.kind))
                                                      : tx::facch_coded(with_crc(info, c.kind));
    // The block's end passed to conv_decode is begin + sent_bits, so the coded length must match
    // it.
    ASSERT_EQ(coded.size(), shape.sent_bits);
    BlockFixture fx;
    fx.put(coded, c.begin);
    for (const std::size_t f : c.flips) {
      fx.hard[c.begin + f] ^= 1u;
      std::swap(fx.soft[c.begin + f].cost0, fx.soft[c.begin + f].cost1);
    }
    const DecodedBlock d = conv_decode(fx.soft, fx.hard, c.kind, c.begin, c.begin + shape.sent_bits);
    EXPECT_TRUE(d.crc_ok) << c.flips.size() << " flips";
    EXPECT_EQ(d.bits, info);
  }
}

TEST(ConvDecode, SoftFailureFallsBackToTheHardPass) {
  const tx::Bits info = uint_bits(0x2A5F0C3, 26);
  BlockFixture fx;
  fx.put(tx::sacch_coded(with_crc(info, BlockKind::Sacch)), SACCH_BEGIN);
  // Costs that say nothing decode to all zeros, which never passes the CRC.
  for (std::size_t i = SACCH_BEGIN; i < SACCH_END; ++i) fx.soft[i] = SoftBit{};
  const DecodedBlock d = conv_decode(fx.soft, fx.hard, BlockKind::Sacch, SACCH_BEGIN, SACCH_END);
  EXPECT_TRUE(d.crc_ok);
  EXPECT_EQ(d.bits, info);
}

TEST(ConvDecode, BothPassesFailingReportTheHardPassBits) {
  tx::Bits block = with_crc(uint_bits(0x1234567, 26), BlockKind::Sacch);
  // With 26 info bits, bit 28 is a CRC bit, so the block is coded cleanly but fails its CRC.
  block[28] ^= 1u;  // a wrong CRC, coded cleanly
  BlockFixture fx;
  fx.put(tx::sacch_coded(block), SACCH_BEGIN);
  for (std::size_t i = SACCH_BEGIN; i < SACCH_END; ++i) fx.soft[i] = SoftBit{};
  const DecodedBlock d = conv_decode(fx.soft, fx.hard, BlockKind::Sacch, SACCH_BEGIN, SACCH_END);
  EXPECT_FALSE(d.crc_ok);
  EXPECT_EQ(d.bits, uint_bits(0x1234567, 26));  // not the soft pass's zeros
}

// The four-lane search decides every step as the plain one does: noisy costs, whole-number
// costs full of ties, zeros of both signs, infinities and NaN, over the block lengths and a few
// others.
TEST(SearchTrellis, LanesGiveThePlainSearchBits) {
  std::mt19937_64 rng(4);
  std::normal_distribution<float> noise(1.0f, 1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
  for (int round = 0; round < 300; ++round) {
    // Rounds cycle through the two block lengths and four others, including a single step.
    const std::size_t steps = std::array<std::size_t, 6>{36, 96, 1, 5, 17, 95}[static_cast<std::size_t>(round % 6)];
    std::vector<std::array<float, 4>> branches(steps);
    for (auto& b : branches) {
      for (float& v : b) {
        v = noise(rng);
        // Every third round rounds the costs to whole numbers, which makes ties between paths
        // common.
        if (round % 3 == 1) v = std::round(v);
        // In rounds 2, 7, 12 and so on, about one value in eight becomes a zero of either sign, an
        // infinity or NaN.
        if (round % 5 == 2 && rng() % 8 == 0) v = specials[rng() % 5];
      }
    }
    ASSERT_EQ(search_trellis(branches, SearchForm::Lanes), search_trellis(branches, SearchForm::Plain))
        << "round " << round;
  }
}

TEST(Scrambling, TouchesOnlyHighBitsAfterTheSyncWordAndUndoesItself) {
  std::mt19937_64 rng(3);
  RawFrame raw;
  for (std::size_t i = 0; i < FRAME_BITS; ++i) {
    raw.hard_bits[i] = static_cast<std::uint8_t>(rng() & 1u);
    raw.soft_bits[i] = SoftBit{static_cast<float>(i), static_cast<float>(1000 + i)};
  }
  const RawFrame before = raw;
  descramble(raw);
  const auto& seq = scramble_sequence();
  for (std::size_t i = 0; i < FRAME_BITS; ++i) {
    // From bit 20 on, every even bit i is flipped when seq[(i − 20) / 2] is set; for example, bit
    // 22 uses seq[1]. A flip swaps the two soft costs.
    const bool flipped = i >= 20 && (i % 2 == 0) && seq[(i - 20) / 2];
    EXPECT_EQ(raw.hard_bits[i], before.hard_bits[i] ^ (flipped ? 1u : 0u)) << i;
    EXPECT_EQ(raw.soft_bits[i].cost0, flipped ? before.soft_bits[i].cost1 : before.soft_bits[i].cost0) << i;
  }
  descramble(raw);
  for (std::size_t i = 0; i < FRAME_BITS; ++i) {
    EXPECT_EQ(raw.hard_bits[i], before.hard_bits[i]);
    EXPECT_EQ(raw.soft_bits[i].cost0, before.soft_bits[i].cost0);
    EXPECT_EQ(raw.soft_bits[i].cost1, before.soft_bits[i].cost1);
  }
  // The transmitter's sequence, written independently, agrees.
  const auto sent = tx::scrambler_bits();
  EXPECT_TRUE(std::equal(seq.begin(), seq.end(), sent.begin()));
}

// The register starts at 228: the first 32 and the last 16 of the 182 sequence bits.
TEST(Scrambling, SequenceOfTheRegisterLoadedWith228) {
  const auto& seq = scramble_sequence();
  // The bits are packed first bit most significant, as PackBits below checks.
  EXPECT_EQ(bits_to_uint(std::span(seq).first(32)), 0x272ac37au);
  EXPECT_EQ(bits_to_uint(std::span(seq).last(16)), 0x2cf1u);
}

TEST(PackBits, FirstBitIsMostSignificant) {
  const std::vector<std::uint8_t> bits = {1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1};
  // 1010 0001 packs to 0xA1 and 0000 0011 to 0x03.
  EXPECT_EQ(pack_bits(bits), (std::vector<std::uint8_t>{0xA1, 0x03}));
  EXPECT_TRUE(pack_bits({}).empty());
}

TEST(PackBitsDeath, CountOutsideWholeBytesIsFatal) {
  // Nine bits are not a whole number of bytes.
  const std::vector<std::uint8_t> bits(9, 1);
  EXPECT_DEATH(pack_bits(bits), "");
}

}  // namespace
}  // namespace zyr::t102
