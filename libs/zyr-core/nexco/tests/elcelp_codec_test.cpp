// EL-CELP speech decoder: frame fields, tables, LSP handling, block timing, concealment
// and the output level.

#include "zyr-core/nexco/elcelp_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/text/cast.hpp"

namespace zyr::nexco {
namespace {

// Builds codec frames field by field, using the decoder's interleaved positions:
// P[2i] = b[i] and P[2i + 1] = b[109 - i].
class FrameBuilder {
 public:
  FrameBuilder& b(std::size_t i, unsigned v) {
    bits_.bits[i] = static_cast<std::uint8_t>(v & 1u);
    return *this;
  }
  FrameBuilder& p(std::size_t j, unsigned v) {
    return b(j % 2 == 0 ? j / 2 : 109 - (j - 1) / 2, v);
  }
  // Writes `value` MSB first over the listed P positions.
  FrameBuilder& field(std::initializer_list<std::size_t> positions, unsigned value) {
    std::size_t shift = positions.size();
    for (std::size_t j : positions) p(j, value >> --shift);
    return *this;
  }
  FrameBuilder& range(std::size_t from, std::size_t to, unsigned value) {
    for (std::size_t j = from; j <= to; ++j) p(j, value >> (to - j));
    return *this;
  }
  FrameBuilder& frame_class(unsigned c) { return b(110, c >> 1).b(111, c); }
  FrameBuilder& energy(unsigned code) {
    b(112, code >> 7);
    return field({13, 11, 9, 7, 5, 3, 1}, code);
  }
  FrameBuilder& pitch(unsigned code0) { return range(21, 28, code0); }
  // Delta k (1..4) as its five bits in field order.
  FrameBuilder& delta(std::size_t k, unsigned five_bits) {
    return range(29 + 5 * (k - 1), 33 + 5 * (k - 1), five_bits);
  }
  const ElcelpCodecBits& bits() const { return bits_; }

 private:
  ElcelpCodecBits bits_{};
};

ElcelpCodecBits random_frame(std::mt19937_64& rng) {
  ElcelpCodecBits f{};
  for (auto& b : f.bits) b = static_cast<std::uint8_t>(rng() & 1u);
  f.bits[0] = 0;  // never the all-ones silence marker
  return f;
}

struct Collector {
  std::vector<ElcelpBlock> blocks;
  ElcelpSink sink() {
    return [this](ElcelpBlock b) { blocks.push_back(std::move(b)); };
  }
};

bool is_zero(const ElcelpBlock& b) {
  for (auto s : b) {
    if (s != 0) return false;
  }
  return true;
}

double rms(const ElcelpBlock& b) {
  double e = 0.0;
  for (auto s : b) e += static_cast<double>(s) * s;
  return std::sqrt(e / static_cast<double>(b.size()));
}

// ---- tables ----------------------------------------------------------------

TEST(ElcelpTables, KnownValuesSitWhereTheyBelong) {
  const ElcelpTables& t = elcelp_codec::load_tables();
  EXPECT_EQ(t.LSP_CB1[0][0], 0.33485442f);
  EXPECT_EQ(t.LSP_CB1[0][9], 2.6793876f);
  EXPECT_EQ(t.LSP_CB2[0][3], -0.10324427f);
  EXPECT_EQ(t.LSP_CB3[0][0], 0.0004605976f);
  EXPECT_EQ(t.LSP_CB3[0][9], 0.0042219684f);
  EXPECT_EQ(t.LSP_CB_CLASS0[0][5], 1.4368554f);
  const std::array<float, 4> gains = {1.1380099f, 1.0396158f, 0.12999456f, -0.095713474f};
  const std::array<float, 4> low = {-61.30928f, -47.600994f, -46.078922f, -27.535767f};
  const std::array<float, 4> high = {-22.930609f, -12.944698f, -19.531178f, -13.818492f};
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(t.SUBFRAME_GAIN_DB[c * 64], gains[c]);
    EXPECT_EQ(t.FRAME_ENERGY_DB[c * 256], low[c]);
    EXPECT_EQ(t.FRAME_ENERGY_DB[c * 256 + 255], high[c]);
  }
  EXPECT_EQ(t.GAIN_MODEL[0][0], -0.6867549f);
  EXPECT_EQ(t.GAIN_MODEL[1][6], -0.4312846f);
  EXPECT_EQ(t.GAIN_MODEL[2][19], -0.3563314f);
  EXPECT_EQ(t.GAIN_MODEL[3][21], -0.010503092f);
  EXPECT_EQ(&t, &elcelp_codec::load_tables());
}

TEST(ElcelpTables, FilledValuesStayInsideTheirRanges) {
  const ElcelpTables& t = elcelp_codec::load_tables();
  auto check_book = [](const auto& book, float lo, float hi, bool ascending, const char* name) {
    for (std::size_t r = 0; r < book.size(); ++r) {
      for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_GE(book[r][i], lo) << name << " row " << r;
        EXPECT_LE(book[r][i], hi) << name << " row " << r;
        if (ascending && i > 0) {
          EXPECT_LT(book[r][i - 1], book[r][i]) << name << " row " << r;
        }
      }
    }
  };
  check_book(t.LSP_CB1, 0.2283f, 2.7534f, true, "LSP_CB1");
  check_book(t.LSP_CB2, -0.1675f, 0.1105f, false, "LSP_CB2");
  check_book(t.LSP_CB3, -0.0865f, 0.1022f, false, "LSP_CB3");
  check_book(t.LSP_CB_CLASS0, 0.1788f, 2.8700f, true, "LSP_CB_CLASS0");
  for (float g : t.SUBFRAME_GAIN_DB) {
    EXPECT_GE(g, -1.8424f);
    EXPECT_LE(g, 2.7130f);
  }
  for (float e : t.FRAME_ENERGY_DB) {
    EXPECT_GE(e, -73.9042f);
    EXPECT_LE(e, -9.5563f);
  }
}

// ---- frame fields ----------------------------------------------------------

TEST(ElcelpFrameFields, PitchCodeTable) {
  struct Case {
    int code;
    double lag;
  };
  const Case cases[] = {{0, 17.0},     {3, 18.0},   {161, 17.0 + 161.0 / 3.0}, {162, 71.0},
                        {163, 71.5},   {199, 89.5}, {200, 90.0},               {253, 143.0},
                        {254, 144.0},  {255, 144.0}, {-5, 17.0},               {400, 144.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(elcelp_codec::pitch_lag(c.code), c.lag) << c.code;
  EXPECT_NEAR(elcelp_codec::pitch_lag(161), 70.667, 1e-3);
}

TEST(ElcelpFrameFields, PitchDeltasStepTheIndexWithoutClampingBetweenSteps) {
  // 10000 repeats, 00000 adds 8, 11111 subtracts 9.
  FrameBuilder f;
  f.frame_class(2).pitch(150).delta(1, 0b00000).delta(2, 0b11111).delta(3, 0b10000).delta(4, 0b01000);
  ElcelpFrame fr = elcelp_codec::decode_frame(f.bits());
  EXPECT_DOUBLE_EQ(fr.lag[0], 17.0 + 150.0 / 3.0);
  EXPECT_DOUBLE_EQ(fr.lag[1], 17.0 + 158.0 / 3.0);
  EXPECT_DOUBLE_EQ(fr.lag[2], 17.0 + 149.0 / 3.0);
  EXPECT_DOUBLE_EQ(fr.lag[3], 17.0 + 149.0 / 3.0);
  // 01000: c1 = 1, c0 = 0, so d = 8 and the index falls by 8.
  EXPECT_DOUBLE_EQ(fr.lag[4], 17.0 + 141.0 / 3.0);

  // Below zero the index keeps running; only each lag is clamped (and stored >= 20).
  FrameBuilder g;
  g.frame_class(1).pitch(0).delta(1, 0b11111).delta(2, 0b00000).delta(3, 0b00000).delta(4, 0b00000);
  fr = elcelp_codec::decode_frame(g.bits());
  EXPECT_DOUBLE_EQ(fr.lag[0], 20.0);  // code 0 gives 17
  EXPECT_DOUBLE_EQ(fr.lag[1], 20.0);  // -9
  EXPECT_DOUBLE_EQ(fr.lag[2], 20.0);  // -1
  EXPECT_DOUBLE_EQ(fr.lag[3], 20.0);  // 7: 19.33
  EXPECT_DOUBLE_EQ(fr.lag[4], 22.0);  // 15

  FrameBuilder h;
  h.frame_class(3).pitch(255);
  fr = elcelp_codec::decode_frame(h.bits());
  EXPECT_DOUBLE_EQ(fr.lag[0], 144.0);
}

TEST(ElcelpFrameFields, ClassEnergyLspAndGainComeFromTheirTables) {
  const ElcelpTables& t = elcelp_codec::load_tables();
  struct Case {
    unsigned cls;
    unsigned energy;
  };
  for (const Case c : {Case{0, 0}, Case{1, 255}, Case{2, 0x80}, Case{3, 0x01}, Case{3, 0x5A}}) {
    FrameBuilder f;
    f.frame_class(c.cls).energy(c.energy);
    const ElcelpFrame fr = elcelp_codec::decode_frame(f.bits());
    EXPECT_EQ(fr.frame_class, c.cls);
    EXPECT_TRUE(fr.valid);
    EXPECT_EQ(fr.energy_db, static_cast<double>(t.FRAME_ENERGY_DB[c.cls * 256 + c.energy]));
  }

  // Class 0 with LSP index 1 = 0 and gain codes 0: the single-stage row and code 0.
  FrameBuilder zero;
  ElcelpFrame fr = elcelp_codec::decode_frame(zero.bits());
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(fr.lsp[i], static_cast<double>(t.LSP_CB_CLASS0[0][i]));
  for (double g : fr.gain_db) EXPECT_EQ(g, static_cast<double>(t.SUBFRAME_GAIN_DB[0]));

  // Class 1, LSP indices 1/2/3 = 5/9/17; gain code k = 3 + k on the class-1 positions.
  FrameBuilder one;
  one.frame_class(1).range(14, 20, 5).field({54, 55, 56, 57, 92, 93, 94}, 9);
  one.field({58, 59, 60, 61, 95, 96, 97}, 17);
  for (std::size_t k = 0; k < 5; ++k) one.field({49 + k, 67 + k, 72 + k, 77 + k, 82 + k, 87 + k}, 3 + k);
  fr = elcelp_codec::decode_frame(one.bits());
  std::array<double, 10> sum{};
  for (std::size_t i = 0; i < 10; ++i) {
    sum[i] = static_cast<double>(t.LSP_CB1[5][i]) + static_cast<double>(t.LSP_CB2[9][i]) +
             static_cast<double>(t.LSP_CB3[17][i]);
  }
  elcelp_codec::stabilize_lsp(sum);
  EXPECT_EQ(fr.lsp, sum);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(fr.gain_db[k], static_cast<double>(t.SUBFRAME_GAIN_DB[64 + 3 + k])) << k;
  }

  // Class 0 reads its gain codes elsewhere.
  FrameBuilder c0;
  for (std::size_t k = 0; k < 5; ++k) c0.field({21 + k, 42 + k, 47 + k, 52 + k, 57 + k, 62 + k}, 40 + k);
  fr = elcelp_codec::decode_frame(c0.bits());
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(fr.gain_db[k], static_cast<double>(t.SUBFRAME_GAIN_DB[40 + k])) << k;
  }
}

TEST(ElcelpFrameFields, OnlyTheLowBitOfEachByteCounts) {
  std::mt19937_64 rng(61);
  const ElcelpCodecBits plain = random_frame(rng);
  ElcelpCodecBits noisy = plain;
  for (auto& b : noisy.bits) b = static_cast<std::uint8_t>(b | 0xF6u);
  const ElcelpFrame a = elcelp_codec::decode_frame(plain);
  const ElcelpFrame b = elcelp_codec::decode_frame(noisy);
  EXPECT_EQ(a.lsp, b.lsp);
  EXPECT_EQ(a.energy_db, b.energy_db);
  EXPECT_EQ(a.lag, b.lag);
  EXPECT_EQ(a.gain_db, b.gain_db);
}

// ---- LSPs -------------------------------------------------------------------

TEST(ElcelpLsp, StabilizationKeepsOrderRangeAndSpacing) {
  constexpr double kPi = std::numbers::pi;
  const std::vector<std::array<double, 10>> cases = {
      {-1.0, 0.0, 0.01, 0.5, 0.5, 0.5, 1.0, 2.0, 2.5, 4.0},    // outside (0, pi), crowded
      {2.9, 0.3, 1.7, 0.9, 2.2, 0.1, 1.2, 2.6, 0.6, 1.5},      // unsorted
      {1.0, 1.001, 1.002, 1.003, 1.004, 1.005, 1.006, 1.007, 1.008, 1.009},
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (auto lsp : cases) {
    elcelp_codec::stabilize_lsp(lsp);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_GE(lsp[i], 0.02);
      EXPECT_LE(lsp[i], kPi - 0.02);
      if (i > 0) {
        EXPECT_GE(lsp[i] - lsp[i - 1], 0.02 - 1e-12) << i;
      }
    }
  }

  // Crowded at the top: spacing gives way to the upper bound, order holds.
  std::array<double, 10> top = {3.0, 3.1, 3.1, 3.2, 3.3, 3.4, 3.5, 3.6, 3.7, 3.8};
  elcelp_codec::stabilize_lsp(top);
  EXPECT_DOUBLE_EQ(top[0], 3.0);
  EXPECT_DOUBLE_EQ(top[1], 3.1);
  EXPECT_DOUBLE_EQ(top[2], 3.12);
  for (std::size_t i = 3; i < 10; ++i) EXPECT_DOUBLE_EQ(top[i], kPi - 0.02) << i;

  // A well-formed vector passes unchanged.
  const std::array<double, 10> good = {0.3, 0.45, 0.62, 0.81, 1.01, 1.15, 1.42, 1.87, 2.33, 2.68};
  auto copy = good;
  elcelp_codec::stabilize_lsp(copy);
  EXPECT_EQ(copy, good);
}

TEST(ElcelpLsp, EvenlySpacedLspsGiveAFlatFilter) {
  // LSPs at k*pi/11 are the roots of 1 + z^-11 and 1 - z^-11, whose mean is A(z) = 1.
  std::array<double, 10> lsp{};
  for (std::size_t i = 0; i < 10; ++i) lsp[i] = static_cast<double>(i + 1) * std::numbers::pi / 11.0;
  const auto a = elcelp_codec::lsp_to_lpc(lsp);
  EXPECT_DOUBLE_EQ(a[0], 1.0);
  for (std::size_t k = 1; k <= 10; ++k) EXPECT_NEAR(a[k], 0.0, 1e-12) << k;
}

TEST(ElcelpLsp, FormantLikeLspsGiveAStableFilter) {
  const std::array<double, 10> lsp = {0.25, 0.30, 0.9, 0.95, 1.5, 1.52, 2.1, 2.13, 2.7, 2.72};
  const auto a = elcelp_codec::lsp_to_lpc(lsp);
  // The impulse response of 1/A(z) must decay.
  std::vector<double> h(4000, 0.0);
  for (std::size_t n = 0; n < h.size(); ++n) {
    double acc = n == 0 ? 1.0 : 0.0;
    for (std::size_t k = 1; k <= 10 && k <= n; ++k) acc -= a[k] * h[n - k];
    h[n] = acc;
  }
  double tail = 0.0;
  for (std::size_t n = 3000; n < h.size(); ++n) tail = std::max(tail, std::abs(h[n]));
  EXPECT_LT(tail, 1e-3);
}

// ---- blocks -----------------------------------------------------------------

enum Slot : std::uint8_t { R = 0, L = 1, S = 2, Ones = 3, OnesButOne = 4, Odd = 9 };

struct BlockCase {
  std::string name;
  std::vector<Slot> slots;
  bool drain;
  // Per delivered block: 'z' zero block, 's' speech.
  std::string expected;
};

class ElcelpBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ElcelpBlocks, DeliverBlocksAtTheRightSlots) {
  const BlockCase& c = GetParam();
  std::mt19937_64 rng(7);
  ElcelpDecoder dec;
  Collector out;
  const auto sink = out.sink();
  for (Slot s : c.slots) {
    ElcelpCodecBits bits = random_frame(rng);
    ElcelpFrameKind kind = static_cast<ElcelpFrameKind>(s);
    if (s == Ones || s == OnesButOne) {
      for (std::size_t i = 0; i < 113; ++i) bits.bits[i] = 1;
      if (s == OnesButOne) bits.bits[57] = 0;
      kind = ElcelpFrameKind::Received;
    }
    dec.push_frame(kind, bits, sink);
  }
  if (c.drain) {
    for (auto& b : dec.drain()) out.blocks.push_back(std::move(b));
  }
  std::string got;
  for (const auto& b : out.blocks) {
    EXPECT_EQ(b.size(), kElcelpBlockSamples);
    got.push_back(is_zero(b) ? 'z' : 's');
  }
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ElcelpBlocks,
    ::testing::Values(
        BlockCase{"LostOnFreshDecoder", {L}, false, "z"},
        BlockCase{"SilentOnFreshDecoder", {S}, false, "z"},
        BlockCase{"OtherKindIsSilent", {Odd}, false, "z"},
        BlockCase{"ThreeFramesGiveNothing", {R, R, R}, false, ""},
        BlockCase{"FourthFrameReleasesFrameZero", {R, R, R, R}, false, "s"},
        BlockCase{"DrainGivesTheRest", {R, R, R, R}, true, "ssss"},
        BlockCase{"DrainOnFreshDecoderGivesNothing", {}, true, ""},
        BlockCase{"SevenLossesAfterSpeech", {R, R, R, R, L, L, L, L, L, L, L}, false, "ssssssssssz"},
        BlockCase{"LossesAfterGivingUpAreZeroBlocks", {R, L, L, L, L, L, L, L, L, L}, false,
                  "sssssssz" "zz"},
        BlockCase{"SilentDrainsThenZero", {R, R, S}, false, "ssz"},
        BlockCase{"NumberingRestartsAfterSilent", {R, R, R, R, S, R, R, R, R}, false, "sssszs"},
        BlockCase{"AllOnesIsSilent", {R, R, Ones}, false, "ssz"},
        BlockCase{"OneZeroBitMakesAFrame", {OnesButOne, R, R}, false, ""},
        BlockCase{"ReceivedFrameResetsTheLossRun", {R, L, L, L, L, L, R, L, L, L, L, L}, true,
                  "ssssssssssss"}),
    [](const auto& info) { return info.param.name; });

TEST(ElcelpSlot, NoDecoderMeansNothingHappens) {
  std::optional<ElcelpDecoder> slot;
  Collector out;
  ElcelpDecoder::push_frame(slot, ElcelpFrameKind::Silent, ElcelpCodecBits{}, out.sink());
  EXPECT_TRUE(out.blocks.empty());
  slot.emplace();
  ElcelpDecoder::push_frame(slot, ElcelpFrameKind::Silent, ElcelpCodecBits{}, out.sink());
  EXPECT_EQ(out.blocks.size(), 1u);
}

TEST(ElcelpConcealment, EachCopyIsSixDecibelsBelowTheLast) {
  // Four identical voiced frames, then six losses: the model terms that depend on
  // neighbouring energies vanish, so each concealed block is half as loud as the one before.
  FrameBuilder f;
  f.frame_class(2).energy(128).pitch(120).range(14, 20, 3);
  ElcelpDecoder dec;
  Collector out;
  const auto sink = out.sink();
  for (int i = 0; i < 4; ++i) dec.push_frame(ElcelpFrameKind::Received, f.bits(), sink);
  for (int i = 0; i < 6; ++i) dec.push_frame(ElcelpFrameKind::Lost, f.bits(), sink);
  for (auto& b : dec.drain()) out.blocks.push_back(std::move(b));
  ASSERT_EQ(out.blocks.size(), 10u);
  for (std::size_t k = 4; k < 10; ++k) {
    const double ratio = rms(out.blocks[k]) / rms(out.blocks[k - 1]);
    EXPECT_GT(ratio, 0.45) << "block " << k;
    EXPECT_LT(ratio, 0.56) << "block " << k;
  }
}

// ---- pitch and gain smoothing -------------------------------------------------

// The five delta bits, in field order, that move the pitch index by `step` (-16 to 15).
unsigned delta_bits(int step) {
  const auto d = static_cast<unsigned>(step + 16);
  const unsigned c0 = ((d >> 3) & 1u) ^ 1u;
  const unsigned c1 = ((d >> 4) & 1u) ^ 1u;
  return (c0 << 4) | (c1 << 3) | (d & 7u);
}

// Every block of a call, drained at the end.
std::vector<ElcelpBlock> decode_call(const std::vector<ElcelpCodecBits>& frames) {
  ElcelpDecoder dec;
  Collector out;
  const auto sink = out.sink();
  for (const auto& f : frames) dec.push_frame(ElcelpFrameKind::Received, f, sink);
  for (auto& b : dec.drain()) out.blocks.push_back(std::move(b));
  return out.blocks;
}

TEST(ElcelpSmoothing, DeltaBitsStepThePitchIndex) {
  for (int step : {-16, -11, -1, 0, 1, 15}) {
    FrameBuilder f;
    f.frame_class(2).pitch(100).delta(1, delta_bits(step));
    const ElcelpFrame fr = elcelp_codec::decode_frame(f.bits());
    EXPECT_DOUBLE_EQ(fr.lag[1], elcelp_codec::pitch_lag(100 + step)) << step;
  }
}

TEST(ElcelpSmoothing, ALagFarFromTheMedianOfItsNeighboursIsReplaced) {
  // Frames at lag 20 around one frame whose pitch index runs x0, 53, 37, 21, 5 (lags x0/3 + 17,
  // 34.67, 29.33, 24, 20): the first subframe's neighbours are 20, 20, 34.67 and 29.33, so its
  // median is 29.33 and any x0 from 53 on leaves the others' medians alone. Its lag stands up
  // to 30 % above that median (38.13) and is replaced by it beyond.
  const auto call = [](int x0) {
    FrameBuilder steady;
    steady.frame_class(2).energy(128).pitch(0);
    for (std::size_t k = 1; k <= 4; ++k) steady.delta(k, delta_bits(0));
    FrameBuilder jump;
    jump.frame_class(2).energy(128).pitch(static_cast<unsigned>(x0)).delta(1, delta_bits(53 - x0));
    for (std::size_t k = 2; k <= 4; ++k) jump.delta(k, delta_bits(-16));
    const ElcelpFrame fr = elcelp_codec::decode_frame(jump.bits());
    EXPECT_DOUBLE_EQ(fr.lag[1], 17.0 + 53.0 / 3.0);
    EXPECT_DOUBLE_EQ(fr.lag[2], 17.0 + 37.0 / 3.0);
    return decode_call({steady.bits(), steady.bits(), jump.bits(), steady.bits(), steady.bits(), steady.bits()});
  };
  const auto stands_a = call(61);   // 37.33: 27 % above
  const auto stands_b = call(63);   // 38.00: 29.5 % above
  const auto replaced_a = call(64); // 38.33: 30.7 % above
  const auto replaced_b = call(68); // 39.67: 35 % above
  ASSERT_EQ(stands_a.size(), 6u);
  EXPECT_EQ(replaced_a, replaced_b);  // both became the median
  EXPECT_NE(stands_b, replaced_a);    // just inside the bound it stands
  EXPECT_NE(stands_a, stands_b);      // and lags that stand are heard as they are
}

TEST(ElcelpSmoothing, AGainSpikeIsCutToFourTimesTheMedian) {
  // Quiet frames around one frame at least 30 dB louder: the energy steps its neighbours see
  // are clamped at 30 dB, so they are the same for every louder frame, and the loud frame's
  // gains are cut to four times the median of their 21 surroundings whatever its energy.
  const ElcelpTables& t = elcelp_codec::load_tables();
  constexpr unsigned kClass = 1;
  const auto energy = [&](unsigned code) { return t.FRAME_ENERGY_DB[kClass * 256 + code]; };
  unsigned quiet = 0;
  for (unsigned c = 1; c < 256; ++c) {
    if (energy(c) < energy(quiet)) quiet = c;
  }
  std::vector<unsigned> loud;  // the two loudest codes
  for (unsigned c = 0; c < 256; ++c) loud.push_back(c);
  std::sort(loud.begin(), loud.end(), [&](unsigned a, unsigned b) { return energy(a) > energy(b); });
  loud.resize(2);
  ASSERT_GT(energy(loud[1]), energy(quiet) + 31.0f) << "the table has no 30 dB step in this class";
  ASSERT_NE(energy(loud[0]), energy(loud[1]));

  const auto call = [&](unsigned middle) {
    std::vector<ElcelpCodecBits> frames;
    for (int n = 0; n < 7; ++n) {
      FrameBuilder f;
      f.frame_class(kClass).energy(n == 3 ? middle : quiet).pitch(120);
      for (std::size_t k = 1; k <= 4; ++k) f.delta(k, delta_bits(0));
      frames.push_back(f.bits());
    }
    return decode_call(frames);
  };
  const auto a = call(loud[0]);
  const auto b = call(loud[1]);
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a, b);
  // At these levels the output level control hardly moves, so block levels follow the gains:
  // the cut block stands four times above the quiet frames that set the median.
  const double quiet_rms = (rms(a[0]) + rms(a[1]) + rms(a[5]) + rms(a[6])) / 4.0;
  EXPECT_GT(rms(a[3]) / quiet_rms, 3.6);
  EXPECT_LT(rms(a[3]) / quiet_rms, 4.4);
}

// ---- impulse responses ------------------------------------------------------

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// The five recursions run side by side give each the bits of running it alone: stable filters
// from LSPs, unstable ones that overflow to infinity and NaN, zeros of both signs, a NaN tap.
TEST(ElcelpImpulse, FiveSideBySideGiveTheBitsOfEachAlone) {
  std::mt19937_64 rng(0x1A7);
  std::uniform_real_distribution<double> angle(0.0, std::numbers::pi);
  std::uniform_real_distribution<double> wide(-3.0, 3.0);
  for (int round = 0; round < 60; ++round) {
    std::array<std::array<double, 11>, 5> a{};
    for (std::size_t s = 0; s < 5; ++s) {
      const int kind = (round + static_cast<int>(s)) % 5;
      if (kind <= 1) {
        std::array<double, 10> lsp{};
        for (double& v : lsp) v = angle(rng);
        elcelp_codec::stabilize_lsp(lsp);
        a[s] = elcelp_codec::lsp_to_lpc(lsp);
      } else if (kind == 2) {
        a[s][0] = 1.0;
        for (std::size_t k = 1; k <= 10; ++k) a[s][k] = wide(rng);
      } else if (kind == 3) {
        a[s] = {1.0, -0.0, 0.0, -0.0, 0.0, 0.0, -0.0, 0.0, 0.0, 0.0, -0.0};
        a[s][1 + rng() % 10] = -1.0;
      } else {
        a[s] = elcelp_codec::lsp_to_lpc(std::array<double, 10>{0.3, 0.6, 0.9, 1.2, 1.5, 1.8, 2.1, 2.4, 2.7, 3.0});
        a[s][1 + rng() % 10] = std::numeric_limits<double>::quiet_NaN();
      }
    }
    const auto together = elcelp_codec::impulse_energies(a);
    for (std::size_t s = 0; s < 5; ++s) {
      ASSERT_EQ(bits_of(together[s]), bits_of(elcelp_codec::impulse_energy(a[s])))
          << "round " << round << " subframe " << s << ": " << together[s];
    }
  }
}

TEST(ElcelpOutput, SamplesRoundAsTheSaturatingRoundDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0, -0.0, 0.49999999999999994, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5,
                           0.5000000000000001, -0.49999999999999994, 29490.5, -29490.5,
                           32766.5, 32767.49999999999, 32767.5, -32768.5, -32767.5, -32768.49999999999,
                           1e9 + 0.5, -1e9 - 0.5, 0x1p31 - 0.5, 0x1p31, -0x1p31, 1e300, -1e300, inf,
                           -inf, std::numeric_limits<double>::quiet_NaN(), 5e-324, -5e-324};
  for (const double v : values) {
    EXPECT_EQ(elcelp_codec::round_to_pcm(v), text::round_cast<std::int16_t>(v)) << v;
  }
  std::mt19937_64 rng(0x9C3);
  std::uniform_real_distribution<double> pcm(-40000.0, 40000.0);
  for (int i = 0; i < 20000; ++i) {
    const double v = i % 2 ? pcm(rng) : std::round(pcm(rng) * 2.0) / 2.0;  // half the draws on ties
    ASSERT_EQ(elcelp_codec::round_to_pcm(v), text::round_cast<std::int16_t>(v)) << v;
  }
}

// ---- output -----------------------------------------------------------------

TEST(ElcelpOutput, NeverExceedsTheLimiterBound) {
  std::mt19937_64 rng(0xB0B);
  ElcelpDecoder dec;
  int peak = 0;
  std::size_t blocks = 0;
  const ElcelpSink sink = [&](ElcelpBlock b) {
    ++blocks;
    for (auto s : b) peak = std::max(peak, std::abs(static_cast<int>(s)));
  };
  for (int n = 0; n < 300; ++n) {
    ElcelpCodecBits bits = random_frame(rng);
    if (n % 50 < 25) {
      // Loudest energy codes, voiced classes: pushes the limiter hardest.
      bits.bits[110] = 1;
      bits.bits[112] = 1;
      for (std::size_t i = 103; i <= 109; ++i) bits.bits[i] = 1;
    }
    const auto kind = (n % 37 == 36) ? ElcelpFrameKind::Lost : ElcelpFrameKind::Received;
    dec.push_frame(kind, bits, sink);
  }
  for (auto& b : dec.drain()) sink(std::move(b));
  EXPECT_EQ(blocks, 300u);
  EXPECT_GT(peak, 20000);  // the limiter is really reached
  EXPECT_LE(peak, 29490);
}

std::uint64_t fnv1a(const std::vector<ElcelpBlock>& blocks) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& b : blocks) {
    for (auto s : b) {
      const auto u = static_cast<std::uint16_t>(s);
      for (int k = 0; k < 2; ++k) {
        h ^= (u >> (8 * k)) & 0xFFu;
        h *= 0x100000001b3ull;
      }
    }
  }
  return h;
}

std::vector<ElcelpBlock> decode_twenty() {
  std::mt19937_64 rng(20);
  ElcelpDecoder dec;
  Collector out;
  const auto sink = out.sink();
  for (int n = 0; n < 20; ++n) dec.push_frame(ElcelpFrameKind::Received, random_frame(rng), sink);
  for (auto& b : dec.drain()) out.blocks.push_back(std::move(b));
  return out.blocks;
}

TEST(ElcelpOutput, TwentyFramesGiveAFixedDigest) {
  const auto first = decode_twenty();
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(fnv1a(first), fnv1a(decode_twenty()));
  EXPECT_EQ(fnv1a(first), 0x77fc2f80798fc9d2ull) << std::hex << fnv1a(first);
}

// Every class, losses (runs longer than the concealment too), silent slots, a drain, frames
// from loud to quiet: the output of a long call, pinned sample for sample.
TEST(ElcelpOutput, AMixedCallGivesAFixedDigest) {
  std::mt19937_64 rng(0xCA11);
  ElcelpDecoder dec;
  Collector out;
  const auto sink = out.sink();
  for (int n = 0; n < 400; ++n) {
    ElcelpCodecBits bits = random_frame(rng);
    if (n % 60 < 20) {
      for (std::size_t i = 103; i <= 109; ++i) bits.bits[i] = 1;
      bits.bits[112] = 1;
    }
    ElcelpFrameKind kind = ElcelpFrameKind::Received;
    if (n % 23 == 22 || (n >= 200 && n < 209)) kind = ElcelpFrameKind::Lost;
    if (n % 97 == 96) kind = ElcelpFrameKind::Silent;
    dec.push_frame(kind, bits, sink);
    if (n == 300) {
      for (auto& b : dec.drain()) out.blocks.push_back(std::move(b));
    }
  }
  for (auto& b : dec.drain()) out.blocks.push_back(std::move(b));
  ASSERT_EQ(out.blocks.size(), 400u);
  EXPECT_EQ(fnv1a(out.blocks), 0xd5c66f38c65e6377ull) << std::hex << fnv1a(out.blocks);
}

TEST(ElcelpOutput, NoiseAndLevelCarryOnAcrossADrain) {
  // The same frames after a drain sound different (the noise continues) but still come
  // in the same number of blocks.
  std::mt19937_64 rng(5);
  std::vector<ElcelpCodecBits> frames;
  for (int n = 0; n < 6; ++n) frames.push_back(random_frame(rng));
  ElcelpDecoder dec;
  Collector a;
  Collector b;
  for (const auto& f : frames) dec.push_frame(ElcelpFrameKind::Received, f, a.sink());
  for (auto& blk : dec.drain()) a.blocks.push_back(std::move(blk));
  for (const auto& f : frames) dec.push_frame(ElcelpFrameKind::Received, f, b.sink());
  for (auto& blk : dec.drain()) b.blocks.push_back(std::move(blk));
  ASSERT_EQ(a.blocks.size(), 6u);
  ASSERT_EQ(b.blocks.size(), 6u);
  EXPECT_NE(a.blocks, b.blocks);
}

}  // namespace
}  // namespace zyr::nexco
