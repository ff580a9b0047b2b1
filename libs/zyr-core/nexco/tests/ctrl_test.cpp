// Control words: the K=6 code and its decoder, the two-frame interleaver and the CRC,
// on their own and through the air.

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "support/signal.hpp"
#include "testing/t61/coding.hpp"
#include "zyr-core/nexco/ctrl.hpp"

namespace {

namespace nexco = zyr::nexco;
namespace t61 = zyr::testing::t61;
using namespace nexco_test;

TEST(Control, WordsRoundTripThroughTheAir) {
  Burst b = make_burst(20, {0.37, 250.0, 10.0}, 31);
  const auto frames = nexco::demodulate(b.rx, {});
  const auto m = match_frames(frames, b);
  // The last pair's second frame runs past the stream's end.
  for (std::size_t w = 0; w + 1 < b.train.controls.size(); ++w) {
    ASSERT_TRUE(m.rx_of_tx[2 * w] && m.rx_of_tx[2 * w + 1]) << "word " << w;
    const auto& first = frames[*m.rx_of_tx[2 * w]].window;
    const auto& second = frames[*m.rx_of_tx[2 * w + 1]].window;
    const nexco::NexcoControl c = nexco::decode_control(first, second);
    EXPECT_TRUE(c.crc_ok) << "word " << w;
    EXPECT_EQ(c.header, b.train.controls[w].header) << "word " << w;
    EXPECT_EQ(c.payload, b.train.controls[w].payload) << "word " << w;
    // The earlier frame must give the even positions.
    EXPECT_FALSE(nexco::decode_control(second, first).crc_ok) << "word " << w;
    // Halves of two different words do not make a word either.
    if (w > 0) {
      const auto& previous = frames[*m.rx_of_tx[2 * w - 1]].window;
      EXPECT_FALSE(nexco::decode_control(previous, first).crc_ok) << "word " << w;
    }
  }
}

TEST(Control, AllZeroWindowsDecodeToZeroWithABadCrc) {
  const std::array<std::uint8_t, 256> zero{};
  const nexco::NexcoControl c = nexco::decode_control(zero, zero);
  EXPECT_FALSE(c.crc_ok);
  EXPECT_EQ(c.header, 0);
  EXPECT_EQ(c.payload, (std::array<std::uint8_t, 12>{}));
  EXPECT_EQ(nexco::control_crc(std::vector<std::uint8_t>(123, 0)), 0);
}

TEST(Control, ByteOrderIsMostSignificantBitFirst) {
  std::mt19937_64 rng(4);
  const std::array<std::uint8_t, 12> payload = {0x01, 0x80, 0x5a, 0xa5, 0xff, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  const auto pair = t61::encode_control(0x81, payload, rng);
  const nexco::NexcoControl c = nexco::decode_control(pair.first, pair.second);
  EXPECT_TRUE(c.crc_ok);
  EXPECT_EQ(c.header, 0x81);
  EXPECT_EQ(c.payload, payload);
}

TEST(Control, OneWrongDecodedBitFailsTheCrc) {
  std::mt19937_64 rng(5);
  const auto u = t61::control_bits(0x42, {}, rng);
  std::vector<std::uint8_t> bits(u.begin(), u.end());
  EXPECT_EQ(nexco::control_crc(bits), nexco::CONTROL_CRC_TARGET);
  for (std::size_t i : {0u, 60u, 103u, 104u, 122u}) {
    auto flipped = bits;
    flipped[i] ^= 1;
    EXPECT_NE(nexco::control_crc(flipped), nexco::CONTROL_CRC_TARGET) << "bit " << i;
  }
}

struct ViterbiCase {
  std::size_t info_bits;
  std::vector<std::size_t> flips;  // coded positions to damage
};
class Viterbi : public ::testing::TestWithParam<ViterbiCase> {};

TEST_P(Viterbi, RecoversTheInformationBits) {
  std::mt19937_64 rng(9);
  const ViterbiCase c = GetParam();
  std::vector<std::uint8_t> word = t61::random_bits(c.info_bits, rng);
  const std::vector<std::uint8_t> info = word;
  word.resize(c.info_bits + 5, 0);
  std::vector<std::uint8_t> coded = nexco::encode_k6(word);
  EXPECT_EQ(coded, t61::conv_encode(word));  // the receiver's encoder is the air's code
  for (std::size_t p : c.flips) coded[p] ^= 1;
  EXPECT_EQ(nexco::viterbi_k6(coded), info);
}

INSTANTIATE_TEST_SUITE_P(Words, Viterbi,
                         ::testing::Values(ViterbiCase{123, {}}, ViterbiCase{123, {0, 60, 130, 200, 255}},
                                           ViterbiCase{23, {}}, ViterbiCase{23, {5, 30, 55}}, ViterbiCase{1, {}},
                                           ViterbiCase{1, {11}}));

// The trellis search written the plain way: states in order, input 0 before 1, a strictly
// smaller metric replacing the survivor, unreached states skipped.
std::vector<std::uint8_t> viterbi_as_defined(const std::vector<std::uint8_t>& bits) {
  const std::size_t steps = bits.size() / 2;
  const auto code = [](unsigned v, unsigned poly) { return std::uint8_t(std::popcount(v & poly) & 1); };
  constexpr long FAR = 1L << 40;
  std::vector<long> metric(32, FAR);
  metric[0] = 0;
  std::vector<std::vector<int>> survivor(steps, std::vector<int>(32, -1));
  for (std::size_t k = 0; k < steps; ++k) {
    std::vector<long> next(32, FAR);
    for (unsigned j = 0; j < 32; ++j) {
      if (metric[j] == FAR) continue;
      for (unsigned x = 0; x < 2; ++x) {
        const unsigned v = j + 32 * x;
        const long cost = long(bits[2 * k] != code(v, 0x35)) + long(bits[2 * k + 1] != code(v, 0x2F));
        if (metric[j] + cost < next[v >> 1]) {
          next[v >> 1] = metric[j] + cost;
          survivor[k][v >> 1] = int(j);
        }
      }
    }
    metric = next;
  }
  std::vector<std::uint8_t> out(steps, 0);
  unsigned state = 0;
  for (std::size_t k = steps; k-- > 0;) {
    out[k] = std::uint8_t((state >> 4) & 1);
    if (survivor[k][state] < 0) break;
    state = unsigned(survivor[k][state]);
  }
  out.resize(steps - 5);
  return out;
}

TEST(Viterbi, NoisyWordsDecodeAsThePlainSearchDecodesThem) {
  // Random words are mostly not codewords: many ties between survivors.
  std::mt19937_64 rng(12);
  for (const std::size_t n : {12u, 13u, 56u, 256u}) {
    for (int i = 0; i < 300; ++i) {
      std::vector<std::uint8_t> bits(n);
      for (auto& b : bits) b = std::uint8_t(rng() & 1u);
      ASSERT_EQ(nexco::viterbi_k6(bits), viterbi_as_defined(bits)) << "length " << n << ", word " << i;
    }
  }
}

// Bytes other than 0 and 1 differ from both code bits; words of bytes 2 cost 2 every step,
// the most a metric can grow, up to the longest word the 16-bit lanes take and one step past.
TEST(Viterbi, OtherBytesAndTheLongestWordsDecodeAsThePlainSearchDecodesThem) {
  std::mt19937_64 rng(13);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> bits(56 + 2 * static_cast<std::size_t>(i % 5));
    for (auto& b : bits) b = std::uint8_t(rng() % 4 == 0 ? 2 + rng() % 254 : rng() & 1u);
    ASSERT_EQ(nexco::viterbi_k6(bits), viterbi_as_defined(bits)) << "word " << i;
  }
  for (const std::size_t steps : {std::size_t{16383}, std::size_t{16384}}) {
    const std::vector<std::uint8_t> worst(2 * steps, 2);
    EXPECT_EQ(nexco::viterbi_k6(worst), viterbi_as_defined(worst)) << steps << " steps";
    std::vector<std::uint8_t> noisy(2 * steps + 1);
    for (auto& b : noisy) b = std::uint8_t(rng() & 1u);
    EXPECT_EQ(nexco::viterbi_k6(noisy), viterbi_as_defined(noisy)) << steps << " steps";
  }
}

TEST(Viterbi, OddLengthIgnoresTheLastBit) {
  std::vector<std::uint8_t> word = {1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0};
  auto coded = nexco::encode_k6(word);
  const auto even = nexco::viterbi_k6(coded);
  coded.push_back(1);
  EXPECT_EQ(nexco::viterbi_k6(coded), even);
  EXPECT_EQ(even.size(), 7u);
}

}  // namespace
