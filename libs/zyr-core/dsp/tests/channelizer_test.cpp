// The channelizer: its rate arithmetic, independence from block boundaries and kernel, what
// it passes and rejects, its start-up delay and its end-of-stream flush.

#include "zyr-core/dsp/channelizer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "platform/runtime/panic.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/dsp/nco.hpp"

namespace zyr::dsp {
namespace {

using Cf = std::complex<float>;

// Complex Gaussian noise with standard deviation 0.5 in each part, so mean power 0.5 per sample;
// the same seed always gives the same samples, which the bit-for-bit comparisons rely on.
std::vector<Cf> noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.5f);
  std::vector<Cf> v(n);
  for (Cf& x : v) x = Cf(d(rng), d(rng));
  return v;
}

std::vector<Cf> tone(std::size_t n, double freq_hz, double rate) {
  std::vector<Cf> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The phase is computed afresh in double from the index rather than accumulated, so the tone
    // does not drift over long runs; only the final cos and sin are rounded to float.
    const double ph = 2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate;
    v[i] = Cf(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
  }
  return v;
}

// Feeds `input` in pieces of the given lengths (the rest in one piece), then flushes.
std::vector<Cf> run(Channelizer& ch, const std::vector<Cf>& input, const std::vector<std::size_t>& pieces) {
  std::vector<Cf> out;
  std::size_t at = 0;
  auto feed = [&](std::size_t len) {
    // subspan(at, len) stays in range because every len passed in is clamped to what is left of
    // the input.
    const auto got = ch.process(std::span<const Cf>(input).subspan(at, len));
    out.insert(out.end(), got.begin(), got.end());
    at += len;
  };
  // Piece lists that add up to more than the input are cut short, and pieces after the end become
  // empty calls, which the channelizer must accept.
  for (std::size_t len : pieces) feed(std::min(len, input.size() - at));
  // Whatever the pieces left is fed in one call; with no pieces this is the whole input in a
  // single block, the form the other runs are compared against.
  feed(input.size() - at);
  const auto tail = ch.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Index of the first sample whose bits differ, or -1 when both streams are identical.
long first_difference(const std::vector<Cf>& a, const std::vector<Cf>& b) {
  // A length mismatch reports the shorter length as the first differing index, so unequal streams
  // never come back as -1.
  if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both floats of a complex<float> fit one 64-bit word, so this compares bits rather than
    // values: 0 and -0 differ here, and a NaN matches only a NaN with the same bits.
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return static_cast<long>(i);
  }
  return -1;
}

// Mean of |v|^2 over the samples from index `from` on, skipping the settling start; summed in
// double so long runs keep their precision.
double mean_power(const std::vector<Cf>& v, std::size_t from) {
  double p = 0.0;
  for (std::size_t i = from; i < v.size(); ++i) p += std::norm(std::complex<double>(v[i]));
  return p / static_cast<double>(v.size() - from);
}

// One line of the rate table: c is the stage-1 decimation, fs1 = rate / c, and l and m scale fs1
// by l/m; every row lands at 38400 Hz, e.g. 2048000 / 32 = 64000 and 64000 · 3 / 5 = 38400.
struct RateRow {
  float rate;
  std::uint64_t c;
  double fs1;
  std::int64_t l;
  std::int64_t m;
  // The prototype has l · other_taps + 1 taps, e.g. 3 · 80 + 1 = 241, so branch 0 takes the one
  // extra tap.
  std::size_t prototype_taps;
  std::size_t branch0_taps;
  std::size_t other_taps;
};

TEST(ChannelizerTest, DesignFollowsTheRateTable) {
  const RateRow rows[] = {
      {2400000, 32, 75000, 64, 125, 128001, 2001, 2000},
      {2048000, 32, 64000, 3, 5, 241, 81, 80},
      {1920000, 32, 60000, 16, 25, 6401, 401, 400},
      {250000, 4, 62500, 384, 625, 3840001, 10001, 10000},
  };
  for (const RateRow& row : rows) {
    SCOPED_TRACE(row.rate);
    const Channelizer ch(12500.0f, row.rate);
    EXPECT_EQ(ch.c(), row.c);
    EXPECT_EQ(Channelizer::factors(row.rate)->fs1, row.fs1);
    EXPECT_EQ(ch.l(), row.l);
    EXPECT_EQ(ch.m(), row.m);
    EXPECT_EQ(ch.prototype().size(), row.prototype_taps);
    // Branches hold each tap twice, once for the real and once for the imaginary float of an
    // interleaved sample, hence the factor 2.
    EXPECT_EQ(ch.branch(0).size(), 2 * row.branch0_taps);
    for (std::int64_t p = 1; p < ch.l(); ++p) ASSERT_EQ(ch.branch(p).size(), 2 * row.other_taps) << p;
    EXPECT_EQ(ch.stage1_taps().size(), 255u);
    EXPECT_EQ(ch.kernel(), kernel::best());
  }
}

TEST(ChannelizerTest, FiltersHaveUnitGainAndBranchesInterleaveThePrototype) {
  const Channelizer ch(0.0f, 2048000.0f);
  double s1 = 0.0;
  for (float t : ch.stage1_taps()) s1 += t;
  EXPECT_NEAR(s1, 1.0, 1e-5);
  double s2 = 0.0;
  for (float t : ch.prototype()) s2 += t;
  // At this rate stage 2 interpolates by L = 3, so the prototype's taps sum to L rather than 1 to
  // keep the channel at unit gain.
  EXPECT_NEAR(s2, 3.0, 1e-4);
  // Branch 1 holds prototype taps 238, 235, ..., 1, each twice.
  const auto br = ch.branch(1);
  ASSERT_EQ(br.size(), 160u);
  EXPECT_EQ(br[0], ch.prototype()[238]);
  EXPECT_EQ(br[1], ch.prototype()[238]);
  EXPECT_EQ(br[158], ch.prototype()[1]);
  EXPECT_EQ(br[2], ch.prototype()[235]);
}

TEST(ChannelizerTest, StageOneFactorEdges) {
  struct Row {
    float rate;
    std::uint64_t c;
  };
  const Row rows[] = {
      {256000, 4},       {1024000, 16}, {1536000, 16}, {2048000, 32}, {115199, 1},       {115200, 2},
      {57600, 1},        {48000, 1},    {2048001, 1},  {1920001, 1},  {2047999.75f, 32},  // rounds to 2048000
      {2048000.25f, 32},
  };
  // The rows bracket where halving stops: 115200 halves once to 57600, 1536000 stops at 16 (96000)
  // instead of reaching 48000 at 32, and odd rates such as 115199 or 2048001 are not divided at
  // all.
  for (const Row& row : rows) EXPECT_EQ(Channelizer::factors(row.rate)->c, row.c) << row.rate;
  const auto f = *Channelizer::factors(1536000);
  EXPECT_EQ(f.l, 2);
  EXPECT_EQ(f.m, 5);
  // 1536000 / 16 = 96000 and 96000 · 2 / 5 = 38400, the same channel rate as the table.
  EXPECT_EQ(f.n, 160);
}

// Rates no design serves come back as a reason (and a panic from the constructor), never as a
// fatal stop or an allocation of terabytes.
TEST(ChannelizerTest, RatesWithoutADesignAreRefusedWithTheirReason) {
  // Each reason must come back the same from design() and from the constructor's panic; 1e308
  // overflows to infinity when cast to float, hence the same text as inf.
  const struct {
    float rate;
    const char* reason;
  } rows[] = {
      {std::numeric_limits<float>::infinity(), "チャネライザは入力レート inf では設計できない"},
      {static_cast<float>(1e308), "チャネライザは入力レート inf では設計できない"},
      {std::numeric_limits<float>::quiet_NaN(), "チャネライザは入力レート NaN では設計できない"},
      {0.0f, "チャネライザは入力レート 0 では設計できない"},
      {-2048000.0f, "チャネライザは入力レート -2048000 では設計できない"},
      // An odd rate leaves stage 1 undecimated: L = 38400 and M near the rate itself.
      {2400001.0f, "チャネライザのフィルタが大きすぎる（入力レート 2400001 で 1474560614401 タップ、上限 16777217）"},
      {2048000.5f, "チャネライザのフィルタが大きすぎる（入力レート 2048000.5 で 139810201601 タップ、上限 16777217）"},
      {2500000.0f, "チャネライザのフィルタが大きすぎる（入力レート 2500000 で 76800001 タップ、上限 16777217）"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate);
    const auto f = Channelizer::design(row.rate);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), row.reason);
    // If the constructor builds anyway, the test fails explicitly rather than passing by never
    // entering the catch.
    try {
      Channelizer ch(12500.0f, row.rate);
      ADD_FAILURE() << "designed";
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), row.reason);
    }
  }
  // The largest design of the rate table still fits.
  EXPECT_TRUE(Channelizer::design(250000.0f));
}

class SplitTest : public ::testing::TestWithParam<float> {};

TEST_P(SplitTest, AnySplitAndAnyKernelGiveTheSameBits) {
  const float rate = GetParam();
  const auto input = noise(150000, 99);
  Channelizer whole(-87300.0f, rate);
  const auto want = run(whole, input, {});
  ASSERT_GT(want.size(), 2000u);

  std::mt19937_64 rng(1234);
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<std::size_t> pieces;
    // The first two trials cut the input into pieces of at most 40 samples, empty ones included;
    // the last two into pieces of up to 9000.
    std::uniform_int_distribution<std::size_t> len(0, trial < 2 ? 40 : 9000);
    // Pieces are drawn until their sum covers the input; the last may overshoot, which run()
    // clamps.
    for (std::size_t sum = 0; sum < input.size();) {
      pieces.push_back(len(rng));
      sum += pieces.back();
    }
    Channelizer split(-87300.0f, rate);
    EXPECT_EQ(first_difference(run(split, input, pieces), want), -1) << "trial " << trial;
  }
  // Each kernel the processor offers must match the default kernel's output under a fixed cut of
  // single samples and lengths around 64 and 128.
  for (KernelKind kind : kernel::available()) {
    Channelizer other(-87300.0f, rate, kind);
    EXPECT_EQ(first_difference(run(other, input, {1, 64, 63, 127, 128, 4096}), want), -1)
        << kernel::name(kind);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SplitTest, ::testing::Values(2048000.0f, 1536000.0f, 256000.0f, 1920000.0f));

// The AVX kernel brings the wide mixer with it and the portable one the scalar mixer; their
// outputs must agree bit for bit however the input is cut, calls longer than the channelizer's
// internal slices and calls that end inside a 64-sample mixing run included.
TEST(ChannelizerTest, WideMixerGivesTheBitsOfTheScalarOne) {
  // Without AVX only the scalar mixer runs here, so there is nothing to compare.
  if (kernel::best() != KernelKind::Avx) GTEST_SKIP() << "no AVX";
  struct Row {
    float rate;
    float offset;
    std::size_t inputs;
  };
  const Row rows[] = {
      {2048000, 0, 60000},       {2048000, 1, 60000},       {2048000, -1, 60000},
      {2048000, 900000, 60000},  {2048000, -900000, 60000}, {2048000, 312500.5f, 60000},
      {2400000, 1, 90000},       {2400000, -900000, 90000}, {2400000, 700000, 90000},
      {250000, -1, 50000},       {250000, 62500, 50000},
  };
  std::mt19937_64 rng(4321);
  std::uint64_t seed = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.rate << " Hz, offset " << row.offset);
    const auto input = noise(row.inputs, seed++);
    // The cumulative ends 1, 64, 128, 193 and 194 fall on, before and after 64-sample boundaries,
    // and the 40000-sample call is the long one.
    std::vector<std::size_t> pieces = {1, 63, 64, 65, 1, 40000};
    std::uniform_int_distribution<std::size_t> len(0, 3000);
    for (int i = 0; i < 12; ++i) pieces.push_back(len(rng));
    // The reference takes the whole input in one call on the portable kernel, so any difference
    // comes from the wide path or from the cuts.
    Channelizer scalar(row.offset, row.rate, KernelKind::Portable);
    Channelizer wide(row.offset, row.rate, KernelKind::Avx);
    const auto want = run(scalar, input, {});
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(first_difference(run(wide, input, pieces), want), -1);
  }
}

struct ToneRow {
  float rate;
  float offset;
};

class ToneTest : public ::testing::TestWithParam<ToneRow> {};

TEST_P(ToneTest, ChannelLandsAtZeroAndANeighbourIsRejected) {
  const auto [rate, offset] = GetParam();
  // A tenth of a second of input, e.g. 204800 samples at 2048000 Hz.
  const std::size_t n = static_cast<std::size_t>(rate * 0.1);
  // Channel samples skipped at the start so the filters have filled with the tone before it is
  // measured.
  const std::size_t settle = 300;

  Channelizer ch(offset, rate);
  const auto out = run(ch, tone(n, offset, rate), {});
  ASSERT_GT(out.size(), 2500u);
  std::complex<double> rot = 0.0;
  // Each term multiplies a sample by the conjugate of its predecessor; the summed angle is the
  // mean phase step per sample, and 38400 / 2π turns it into Hz at the channel rate. The last 200
  // are left out because the flush tail comes from zero-padded windows.
  for (std::size_t i = settle + 1; i + 200 < out.size(); ++i) {
    rot += std::complex<double>(out[i]) * std::conj(std::complex<double>(out[i - 1]));
  }
  EXPECT_NEAR(std::arg(rot) * 38400.0 / (2.0 * std::numbers::pi), 0.0, 0.05);
  // A unit-amplitude tone has power 1, so this checks the passband gain to within one percent.
  EXPECT_NEAR(mean_power(std::vector<Cf>(out.begin(), out.end() - 200), settle), 1.0, 0.01);

  // 30 kHz lies beyond the 19.2 kHz half-width of a 38400 Hz channel on either side; its output
  // must stay 90 dB below the unit-power tone.
  for (double away : {30000.0, -30000.0}) {
    Channelizer other(offset, rate);
    const auto rejected = run(other, tone(n, offset + away, rate), {});
    const double db = 10.0 * std::log10(mean_power(rejected, settle));
    EXPECT_LT(db, -90.0) << "tone " << away << " Hz away";
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneTest,
                         ::testing::Values(ToneRow{2048000, 312500}, ToneRow{2048000, -612345},
                                           ToneRow{1536000, 100000}, ToneRow{1024000, -250000},
                                           ToneRow{256000, 0}, ToneRow{2400000, 700000}));

// The channelizer computed the plain way: the scalar mixer over the whole input, one stage-1
// dot product per output with zeros outside the input, then one stage-2 dot product per channel
// sample, oldest history sample first. Everything the channelizer computes faster must come
// out with these bits.
std::vector<Cf> direct_channelizer(const Channelizer& design, float offset, float rate, const std::vector<Cf>& input) {
  // Interleaved real and imaginary floats, the layout the mixer and the dot kernel take;
  // std::complex guarantees an array of it reads as such floats.
  std::vector<float> mixed(2 * input.size());
  Nco nco = Nco::for_offset(offset, rate);
  nco.mix(reinterpret_cast<const float*>(input.data()), mixed.data(), input.size());
  std::vector<float> pair_taps;
  // Each stage-1 tap is doubled so the complex dot multiplies the real and the imaginary float of
  // a sample by the same tap.
  for (float t : design.stage1_taps()) pair_taps.insert(pair_taps.end(), {t, t});
  const auto c = static_cast<std::int64_t>(design.c());
  const auto total = static_cast<std::int64_t>(input.size());
  std::vector<float> stage1;
  // The condition is k < total / c: one stage-1 output per whole group of c inputs, so 10 inputs
  // at c = 4 give 2, centred on inputs 0 and 4.
  for (std::int64_t k = 0; c * k < (total / c) * c; ++k) {
    std::vector<float> window(2 * Channelizer::kStage1Taps, 0.0f);
    for (std::int64_t i = 0; i < Channelizer::kStage1Taps; ++i) {
      // Window index i sits 127 before the centre input c·k, so tap 127 of the 255 meets input c·k
      // and taps past either end of the input meet zeros.
      const std::int64_t at = c * k - 127 + i;
      if (at < 0 || at >= total) continue;
      window[2 * i] = mixed[2 * at];
      window[2 * i + 1] = mixed[2 * at + 1];
    }
    const auto [re, im] = kernel::dot_complex(KernelKind::Portable, window, pair_taps);
    stage1.insert(stage1.end(), {re, im});
  }
  const std::int64_t l = design.l();
  const auto count = static_cast<std::int64_t>(stage1.size() / 2);
  std::vector<Cf> out;
  // pos counts samples of stage 1 upsampled by L; each channel sample advances it by M, uses
  // branch pos mod L and ends at stage-1 sample pos / L. Starting at 16·L·M keeps the first window
  // in range: at 2048000 Hz pos = 240, pos / 3 = 80, and branch 0's 81 taps start at sample 0.
  for (std::int64_t pos = 16 * l * design.m(); pos / l < count; pos += design.m()) {
    const auto branch = design.branch(static_cast<std::size_t>(pos % l));
    const auto taps = static_cast<std::int64_t>(branch.size() / 2);
    // The window ends at the newest stage-1 sample pos / L and lists its oldest sample first, to
    // meet the branch's falling tap order.
    const std::span<const float> window(stage1.data() + 2 * (pos / l - taps + 1), 2 * taps);
    const auto [re, im] = kernel::dot_complex(KernelKind::Portable, window, branch);
    out.emplace_back(re, im);
  }
  return out;
}

// Every kernel, the AVX one with and without its AVX-512 forms, block sizes that end inside
// mixing runs, stage-1 slices and stage-2 branch cycles.
TEST(ChannelizerTest, GivesTheBitsOfThePlainComputation) {
  struct Row {
    float rate;
    float offset;
    std::size_t inputs;
  };
  const Row rows[] = {
      {2048000, -841935, 120000}, {2048000, 0, 40000},     {2400000, 312500.5f, 200000},
      {1920000, 87300, 100000},   {256000, -12500, 30000}, {960000, 1, 50000},
      {1228800, 250000, 60000},  // L = 1
  };
  std::uint64_t seed = 70;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.rate << " Hz, offset " << row.offset);
    const auto input = noise(row.inputs, seed++);
    // Built on the portable kernel only for its taps and factors; the reference never runs it.
    const Channelizer design(row.offset, row.rate, KernelKind::Portable);
    const auto want = direct_channelizer(design, row.offset, row.rate, input);
    ASSERT_GT(want.size(), 100u);
    for (KernelKind kind : kernel::available()) {
      for (bool avx512 : {true, false}) {
        // Only the AVX kernel has a separate 256-bit form to check.
        if (!avx512 && kind != KernelKind::Avx) continue;
        SCOPED_TRACE(testing::Message() << kernel::name(kind) << (avx512 ? "" : " (256-bit)"));
        // A shared switch: it holds while ch is built and run, and is put back to true before the
        // comparison so later cases and tests start from the default.
        avx512_allowed() = avx512;
        Channelizer ch(row.offset, row.rate, kind);
        // Uneven cuts through mixing runs, stage-1 outputs and branch cycles; for inputs shorter
        // than their sum the later pieces are clamped or empty.
        const auto got = run(ch, input, {1, 700, 63, 4097, 16384, 9, 40000});
        avx512_allowed() = true;
        EXPECT_EQ(first_difference(got, want), -1);
      }
    }
  }
}

TEST(ChannelizerTest, FirstOutputWaitsForAFullStageTwoWindow) {
  struct Row {
    float rate;
    std::size_t inputs;  // C·16·M + 128
  };
  // E.g. 32 · 16 · 5 + 128 = 2688 at 2048000 Hz: the first channel sample needs stage-1 output
  // 16·M, centred on input C·16·M, whose window reaches 127 inputs further.
  const Row rows[] = {{2400000, 64128}, {2048000, 2688}, {256000, 4 * 80 + 128}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    const auto input = noise(row.inputs, 5);
    Channelizer ch(1000.0f, row.rate);
    // 127 inputs are one short of the first stage-1 window, which is centred on input 0 and
    // reaches input 127.
    EXPECT_TRUE(ch.process(std::span<const Cf>(input).first(127)).empty());
    EXPECT_EQ(ch.stage1_total(), 0u);
    EXPECT_TRUE(ch.process(std::span<const Cf>(input).subspan(127, 1)).empty());
    EXPECT_EQ(ch.stage1_total(), 1u);
    // Everything but the last input still leaves stage-1 output 16·M incomplete, so no channel
    // sample yet.
    EXPECT_TRUE(ch.process(std::span<const Cf>(input).subspan(128, row.inputs - 129)).empty());
    EXPECT_EQ(ch.process(std::span<const Cf>(input).last(1)).size(), 1u);
    // Outputs 0 through 16·M, the first span stage 2 can fill.
    EXPECT_EQ(ch.stage1_total(), static_cast<std::uint64_t>(16 * ch.m() + 1));
  }
}

// 256000 Hz has C = 4: ten inputs flush into stage-1 outputs centred on inputs 0 and 4 only.
TEST(ChannelizerTest, FlushPadsTheLastStageOneWindowsWithZeros) {
  Channelizer ch(0.0f, 256000.0f);
  ASSERT_EQ(ch.c(), 4u);
  std::vector<Cf> input(10);
  input[0] = Cf(1.0f, 0.0f);
  input[9] = Cf(0.0f, 1.0f);
  // Ten inputs never complete a 128-input window, so nothing comes out before the flush.
  EXPECT_TRUE(ch.process(input).empty());
  EXPECT_EQ(ch.stage1_total(), 0u);
  EXPECT_TRUE(ch.flush().empty());
  // The flush makes 10 / 4 = 2 stage-1 outputs, padding inputs past the end with zeros.
  ASSERT_EQ(ch.stage1_total(), 2u);
  ASSERT_EQ(ch.history_base(), 0u);
  const auto taps = ch.stage1_taps();
  const auto h = ch.stage1_history();
  // Four floats: the real and imaginary parts of the two stage-1 outputs.
  ASSERT_EQ(h.size(), 4u);
  // With offset 0 the mixer passes samples unchanged; each output is one tap per impulse.
  EXPECT_EQ(h[0], taps[127]);
  // Input 9 lies 9 after output 0's centre, so it meets tap 127 + 9; for output 1, centred on
  // input 4, the impulses sit at -4 and +5, hence taps 123 and 132.
  EXPECT_EQ(h[1], taps[136]);
  EXPECT_EQ(h[2], taps[123]);
  EXPECT_EQ(h[3], taps[132]);

  // A second flush finds nothing new to pad and adds no stage-1 output.
  EXPECT_TRUE(ch.flush().empty());
  EXPECT_EQ(ch.stage1_total(), 2u);
}

TEST(ChannelizerTest, FlushDeliversTheTailAndThenNothingNew) {
  const auto input = noise(20000, 17);
  Channelizer ch(25000.0f, 2048000.0f);
  const auto body = ch.process(input);
  const auto tail = ch.flush();
  // 20000 inputs give stage-1 outputs 0..624 after the flush; channel samples at positions
  // 240 + 5m need floor(position / 3) <= 624.
  EXPECT_EQ(body.size() + tail.size(), static_cast<std::size_t>((624 * 3 + 2 - 240) / 5 + 1));
  // The expected sum is (1874 - 240) / 5 + 1 = 327, and the flush must contribute at least one of
  // them.
  EXPECT_FALSE(tail.empty());
  EXPECT_TRUE(ch.flush().empty());
  // After the flush, further calls, even empty ones, give nothing.
  EXPECT_TRUE(ch.process({}).empty());
}

TEST(ChannelizerTest, EmptyBlocksChangeNothing) {
  const auto input = noise(9000, 3);
  Channelizer plain(-5000.0f, 2048000.0f);
  Channelizer padded(-5000.0f, 2048000.0f);
  // 9000 inputs pass the 2688 needed for a first channel sample, so the comparison covers real
  // output rather than two empty vectors.
  const auto want = plain.process(input);
  EXPECT_TRUE(padded.process({}).empty());
  auto got = padded.process(input);
  EXPECT_TRUE(padded.process({}).empty());
  EXPECT_EQ(first_difference(got, want), -1);
  // Empty blocks also leave the stage-1 count where it was.
  EXPECT_EQ(padded.stage1_total(), plain.stage1_total());
}

}  // namespace
}  // namespace zyr::dsp
