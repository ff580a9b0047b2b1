// Whole frames from the test transmitter through the demodulator and decode_frame.

#include "zyr-core/t102/frame.hpp"

#include <gtest/gtest.h>

#include "support/signal.hpp"

namespace zyr::t102 {
namespace {

namespace tx = test::tx;

void expect_frame_matches(const T102Frame& got, const tx::Frame& sent) {
  EXPECT_EQ(got.lich, sent.lich);
  EXPECT_TRUE(got.sacch_crc_ok);
  EXPECT_EQ(got.sacch_info, sent.sacch_info);
  if (sent.lich == tx::LICH_CONTROL) {
    ASSERT_EQ(got.control_messages.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_TRUE(got.control_messages[k].crc_ok) << "block " << k;
      EXPECT_EQ(got.control_messages[k].payload, sent.facch[k]) << "block " << k;
    }
  } else {
    EXPECT_TRUE(got.control_messages.empty());
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (sent.lich == tx::LICH_VOICE) {
      ASSERT_TRUE(got.voice_blocks[k].has_value()) << "block " << k;
      EXPECT_EQ(got.voice_blocks[k]->word, sent.voice[k]) << "block " << k;
      EXPECT_FALSE(got.voice_blocks[k]->uncorrectable);
    } else {
      EXPECT_FALSE(got.voice_blocks[k].has_value());
    }
  }
}

TEST(DecodeFrame, ControlVoiceAndOtherFramesRoundTripOverTheAir) {
  std::mt19937_64 rng(41);
  const std::uint8_t kinds[] = {tx::LICH_CONTROL, tx::LICH_VOICE, 0x00, tx::LICH_VOICE, 0x82, tx::LICH_CONTROL, 0xAF};
  std::vector<tx::Frame> sent;
  std::vector<tx::FrameBits> bits;
  for (int round = 0; round < 2; ++round) {
    for (const std::uint8_t k : kinds) {
      sent.push_back(tx::random_frame(k, rng));
      bits.push_back(tx::frame_bits(sent.back()));
    }
  }
  const auto sig = test::on_air(bits, {.snr_db = 20.0, .delay = 3.25, .offset_hz = 40.0, .seed = 42});
  const auto frames = test::receive(sig.samples);
  ASSERT_EQ(frames.size(), sent.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i << " lich " << int{sent[i].lich});
    expect_frame_matches(frames[i], sent[i]);
    EXPECT_EQ(frames[i].ordinal, i);
    EXPECT_EQ(frames[i].sync_errors, 0);
  }
}

TEST(DecodeFrame, ControlFrameAlwaysCarriesTwoMessages) {
  std::mt19937_64 rng(43);
  const tx::Frame sent = tx::random_frame(tx::LICH_CONTROL, rng);
  RawFrame raw = test::ideal_raw_frame(tx::frame_bits(sent));
  raw.sample_position = 1234;
  raw.ordinal = 7;
  // Wipe both FACCH blocks: nothing decodes, and both CRCs fail.
  for (std::size_t i = 96; i < FRAME_BITS; ++i) {
    raw.hard_bits[i] = 0;
    raw.soft_bits[i] = SoftBit{};
  }
  const T102Frame f = decode_frame(raw);
  EXPECT_EQ(f.lich, tx::LICH_CONTROL);
  ASSERT_EQ(f.control_messages.size(), 2u);
  EXPECT_FALSE(f.control_messages[0].crc_ok);
  EXPECT_FALSE(f.control_messages[1].crc_ok);
  EXPECT_TRUE(f.sacch_crc_ok);
  EXPECT_EQ(f.sacch_info, sent.sacch_info);
  EXPECT_EQ(f.sample_position, 1234u);
  EXPECT_EQ(f.ordinal, 7u);
}

TEST(DecodeFrame, VoiceFrameWordsAndErrorFigures) {
  std::mt19937_64 rng(44);
  const tx::Frame sent = tx::random_frame(tx::LICH_VOICE, rng);
  RawFrame raw = test::ideal_raw_frame(tx::frame_bits(sent));
  // One bit error in the c0 information of the second block (block bit 0) and one in the
  // unprotected c3 of the fourth (block bit 19).
  for (const std::size_t pos : {std::size_t{96 + 72}, std::size_t{96 + 3 * 72 + 19}}) {
    raw.hard_bits[pos] ^= 1u;
    std::swap(raw.soft_bits[pos].cost0, raw.soft_bits[pos].cost1);
  }
  const T102Frame f = decode_frame(raw);
  ASSERT_TRUE(f.voice_blocks[3].has_value());
  EXPECT_EQ(f.voice_blocks[0]->word, sent.voice[0]);
  EXPECT_EQ(f.voice_blocks[1]->word, sent.voice[1]);
  EXPECT_EQ(f.voice_blocks[1]->bit_errors, 1u);
  EXPECT_EQ(f.voice_blocks[1]->info_bit_changes, 1u);
  EXPECT_EQ(f.voice_blocks[2]->word, sent.voice[2]);
  EXPECT_NE(f.voice_blocks[3]->word, sent.voice[3]);
  EXPECT_EQ(f.voice_blocks[3]->word ^ sent.voice[3], std::uint64_t{1} << (48 + 13));  // c3 bit 13
  EXPECT_EQ(f.voice_blocks[3]->bit_errors, 0u);
}

}  // namespace
}  // namespace zyr::t102
