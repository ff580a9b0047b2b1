// The signal-processing half of the demodulator: matched filter, interpolation, timing,
// carrier-offset removal and symbol decisions, on hand-made inputs and test signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include "support/signal.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/nexco/demod.hpp"

namespace {

namespace nexco = zyr::nexco;
using nexco::Cf;
using namespace nexco_test;

TEST(MatchedFilter, TapsHaveUnitEnergyAndCompleteANyquistChain) {
  const auto taps = nexco::rrc_taps(0.35f);
  double energy = 0;
  for (float h : taps) energy += double(h) * h;
  EXPECT_NEAR(energy, 1.0, 1e-6);
  for (std::size_t w = 0; w < 32; ++w) EXPECT_EQ(taps[w], taps[64 - w]);
  // Filtered twice, a pulse is a raised cosine: next to nothing at the other symbol
  // instants (what is left comes from cutting the pulse at ±4 symbols).
  for (int lag = 8; lag <= 32; lag += 8) {
    double ac = 0;
    for (int w = 0; w + lag < 65; ++w) ac += double(taps[std::size_t(w)]) * taps[std::size_t(w + lag)];
    EXPECT_LT(std::abs(ac), 0.02) << "lag " << lag;
  }
}

TEST(MatchedFilter, KeepsTheLengthAndIsCentred) {
  std::vector<Cf> impulse(101, Cf(0, 0));
  impulse[50] = Cf(0, 2);
  const auto out = nexco::matched_filter(impulse, 0.35f);
  ASSERT_EQ(out.size(), impulse.size());
  const auto taps = nexco::rrc_taps(0.35f);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const long w = long(50) - long(n) + 32;  // output n = Σ tap w · input n + w − 32
    const float want = (w >= 0 && w < 65) ? 2.0f * taps[std::size_t(w)] : 0.0f;
    EXPECT_EQ(out[n], Cf(0, want)) << n;
  }
}

TEST(MatchedFilter, EqualsTheDirectSumBitForBit) {
  // Output n = Σ over w of tap w · input n + w − 32, in order of increasing w, for
  // lengths that do and do not fill the filter's blocks.
  std::mt19937_64 rng(17);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const auto taps = nexco::rrc_taps(0.35f);
  for (std::size_t len : {1u, 3u, 40u, 1001u}) {
    std::vector<Cf> x(len);
    for (auto& v : x) v = Cf(g(rng), g(rng));
    const auto out = nexco::matched_filter(x, 0.35f);
    for (std::size_t n = 0; n < len; ++n) {
      float re = 0.0f, im = 0.0f;
      for (std::size_t w = 0; w < 65; ++w) {
        const long k = long(n) + long(w) - 32;
        const Cf v = (k >= 0 && k < long(len)) ? x[std::size_t(k)] : Cf(0, 0);
        re += taps[w] * v.real();
        im += taps[w] * v.imag();
      }
      ASSERT_EQ(out[n], Cf(re, im)) << "length " << len << " sample " << n;
    }
  }
}

bool same_bits(const std::vector<Cf>& a, const std::vector<Cf>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Cf)) == 0);
}

TEST(MatchedFilter, EveryLoopWidthGivesTheSameBits) {
  // Lengths around the vector blocks (4 and 32 samples) and their tails; around the shortest
  // inner part the far-lanes filters take (16 lanes of 32 rows); inner parts that leave 0, 2,
  // 126 and 64 floats past whole rows of sixteen lanes, in one pass and in several.
  std::mt19937_64 rng(23);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (std::size_t len : {0u, 1u, 3u, 4u, 5u, 31u, 32u, 33u, 67u, 319u, 320u, 4099u, 8256u, 8257u, 8319u, 20000u}) {
    std::vector<Cf> x(len);
    for (auto& v : x) v = Cf(g(rng), g(rng));
    const auto want = nexco::matched_filter(x, 0.35f, nexco::FilterWidth::Sse2);
    for (const nexco::FilterWidth w : nexco::filter_widths()) {
      for (const bool avx512 : {true, false}) {  // both AVX forms where the processor has AVX-512
        zyr::dsp::avx512_allowed() = avx512;
        EXPECT_TRUE(same_bits(nexco::matched_filter(x, 0.35f, w), want))
            << "length " << len << ", width " << int(w) << ", AVX-512 " << avx512;
      }
      zyr::dsp::avx512_allowed() = true;
    }
    EXPECT_TRUE(same_bits(nexco::matched_filter(x, 0.35f), want)) << "length " << len;
  }
}

struct InterpCase {
  const char* what;
  float position;
  bool cubic;
  float want;
};
class Interpolate : public ::testing::TestWithParam<InterpCase> {};

TEST_P(Interpolate, Value) {
  // Samples of x² (real) and −x (imaginary): Catmull-Rom is exact on both, the straight
  // line only on the second.
  std::vector<Cf> x;
  for (int i = 0; i < 6; ++i) x.emplace_back(float(i * i), float(-i));
  const InterpCase c = GetParam();
  const Cf v = nexco::interpolate(x, c.position, c.cubic);
  EXPECT_FLOAT_EQ(v.real(), c.want) << c.what;
  if (c.want != 0.0f) {
    EXPECT_FLOAT_EQ(v.imag(), -c.position) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Interpolate,
    ::testing::Values(InterpCase{"linear between samples", 2.5f, false, 6.5f},
                      InterpCase{"cubic between samples", 2.5f, true, 6.25f},
                      InterpCase{"cubic falls back to linear at the start", 0.5f, true, 0.5f},
                      InterpCase{"cubic falls back to linear before the end", 4.5f, true, 20.5f},
                      InterpCase{"on a sample", 3.0f, true, 9.0f},
                      InterpCase{"before the buffer", -0.25f, false, 0.0f},
                      InterpCase{"at the last sample", 5.0f, false, 0.0f}));

TEST(Timing, ShortInputStartsAtSampleEightAndYieldsNothing) {
  const std::vector<Cf> seven(7, Cf(1, 0));
  EXPECT_EQ(nexco::initial_timing(seven), 8.0f);
  EXPECT_TRUE(nexco::recover_symbols(seven, {}).symbols.empty());
  EXPECT_TRUE(nexco::demodulate(seven, {}).empty());
  EXPECT_TRUE(nexco::demodulate({}, {}).empty());
}

// The estimate written out with the rotor recurrence in the loop, as its definition reads:
// windows up to the longest one the engine demodulates, and longer ones, give its bits.
TEST(Timing, InitialTimingMatchesTheWrittenOutRecurrenceBitForBit) {
  const auto written_out = [](const std::vector<Cf>& x) {
    const std::size_t m = x.size() / 8 * 8;
    const double c = std::cos(std::numbers::pi / 4.0);
    const double s = -std::sin(std::numbers::pi / 4.0);
    double xr = 0.0, xi = 0.0, rr = 1.0, ri = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const float p = x[i].real() * x[i].real() + x[i].imag() * x[i].imag();
      xr += double(p) * rr;
      xi += double(p) * ri;
      const double nr = rr * c - ri * s;
      const double ni = rr * s + ri * c;
      rr = nr;
      ri = ni;
    }
    const auto a = float(std::atan2(xi, xr));
    float tau = std::fmod((-a / 6.2831855f) * 8.0f, 8.0f);
    if (tau < 0.0f) tau += 8.0f;
    return 8.0f + tau;
  };
  std::mt19937_64 rng(91);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (std::size_t n : {std::size_t{8}, std::size_t{1001}, std::size_t{153600}, std::size_t{153607},
                        std::size_t{160000}}) {
    std::vector<Cf> x(n);
    for (Cf& v : x) v = Cf(g(rng), g(rng));
    const float got = nexco::initial_timing(x);
    const float want = written_out(x);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << n;
  }
}

TEST(Timing, NonFiniteInputIsNotCheckedButIsSafe) {
  // A NaN reaches the timing estimate and leaves no sampling instant: no frames, no
  // crash, no undefined conversion.
  Burst b = make_burst(10, {0.37, 0.0, 30.0}, 6);
  b.rx[5000] = Cf(std::numeric_limits<float>::quiet_NaN(), 0.0f);
  EXPECT_TRUE(nexco::demodulate(b.rx, {}).empty());
  const std::vector<Cf> inf(4000, Cf(std::numeric_limits<float>::infinity(), 0.0f));
  EXPECT_TRUE(nexco::demodulate(inf, {}).empty());
}

TEST(Timing, StepStaysBetweenFourAndTwelveSamples) {
  // Loud noise drives the loop error far beyond the clamps both ways.
  std::mt19937_64 rng(11);
  std::normal_distribution<float> n(0.0f, 300.0f);
  std::vector<Cf> x(4000);
  for (auto& v : x) v = Cf(n(rng), n(rng));
  const auto track = nexco::recover_symbols(x, {});
  ASSERT_GT(track.positions.size(), 100u);
  bool low = false, high = false;
  for (std::size_t k = 1; k < track.positions.size(); ++k) {
    const float step = track.positions[k] - track.positions[k - 1];
    // The position is a running float sum: allow its rounding.
    EXPECT_GE(step, 4.0f - 1e-3f);
    EXPECT_LE(step, 12.0f + 1e-3f);
    low |= std::fabs(step - 4.0f) < 1e-3f;
    high |= std::fabs(step - 12.0f) < 1e-3f;
  }
  EXPECT_TRUE(low && high);
  EXPECT_LE(track.positions.back() + 9.0f, float(x.size()) + 12.0f);
}

class TimingPhase : public ::testing::TestWithParam<double> {};

TEST_P(TimingPhase, SamplesAtTheSymbolCentres) {
  // After the loop settles the sampling instants sit on the transmitted symbol centres.
  const double d = GetParam();
  Burst b = make_burst(10, {d, 0.0, 30.0}, 21);
  const auto filtered = nexco::matched_filter(b.rx, 0.35f);
  const auto track = nexco::recover_symbols(filtered, {});
  const double centre = std::fmod(double(b.tx.first_center) + d, 8.0);
  double worst = 0;
  for (std::size_t k = 200; k < track.positions.size(); ++k) {
    double e = std::fmod(double(track.positions[k]) - centre + 8.0 * 64, 8.0);
    if (e > 4) e -= 8;
    worst = std::max(worst, std::abs(e));
  }
  EXPECT_LT(worst, 0.6) << "delay " << d;
}

INSTANTIATE_TEST_SUITE_P(Delays, TimingPhase, ::testing::Values(0.0, 0.37, 2.5, 4.0, 6.9));

TEST(CarrierOffset, ConstantRotationIsRemoved) {
  // Phase changes all +π/4 plus 0.3 rad of rotation: after removal they sit on +π/4.
  std::vector<float> d(2500);
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = nexco::wrap_phase((k % 3 ? 0.7853982f : -2.3561945f) + 0.3f);
  nexco::remove_carrier_offset(d, 2000);
  for (std::size_t k = 0; k < d.size(); ++k)
    EXPECT_NEAR(d[k], k % 3 ? 0.7853982f : -2.3561945f, 1e-4f) << k;
}

TEST(CarrierOffset, ResidualsThatWrapAreRecentred) {
  // 0.5 rad of rotation with the phases spread evenly over ±0.5 rad around it: the upper
  // ones lie past π/4 from their candidate and first wrap to the far side. The estimate
  // climbs pass by pass (about 0.15, 0.41) and only the third pass reaches 0.5.
  std::vector<float> d(100);
  const auto spread = [](std::size_t k) { return 0.5f * (2.0f * float(k) / 99.0f - 1.0f); };
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = 0.7853982f + 0.5f + spread(k);
  nexco::remove_carrier_offset(d, 100);
  for (std::size_t k = 0; k < d.size(); ++k) EXPECT_NEAR(d[k], 0.7853982f + spread(k), 1e-3f) << k;
}

TEST(CarrierOffset, BlocksAreEstimatedApart) {
  // The second (short) block has its own rotation; a block of 0 counts as 1.
  std::vector<float> d(30);
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = 0.7853982f + (k < 20 ? 0.2f : -0.5f);
  auto e = d;
  nexco::remove_carrier_offset(e, 20);
  for (float v : e) EXPECT_NEAR(v, 0.7853982f, 1e-5f);
  e = d;
  nexco::remove_carrier_offset(e, 0);
  for (float v : e) EXPECT_NEAR(v, 0.7853982f, 1e-5f);
}

// The carrier-offset arithmetic written out plainly with the library remainder: the
// demodulator must give these values bit for bit.
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr std::array<float, 4> kCandidates = {kPi / 4.0f, 3.0f * kPi / 4.0f, -3.0f * kPi / 4.0f, -kPi / 4.0f};

float wrap_as_defined(float v) {
  float r = std::fmod(v + kPi, kTwoPi);
  if (r < 0.0f) r += kTwoPi;
  return r - kPi;
}

float residual_as_defined(float v) {
  float best = wrap_as_defined(v - kCandidates[0]);
  for (std::size_t c = 1; c < 4; ++c) {
    const float r = wrap_as_defined(v - kCandidates[c]);
    if ((std::isfinite(r) && !std::isfinite(best)) || std::fabs(r) < std::fabs(best)) best = r;
  }
  return best;
}

void remove_offset_as_defined(std::vector<float>& phases, std::size_t block) {
  if (block == 0) block = 1;
  for (std::size_t from = 0; from < phases.size(); from += block) {
    const std::size_t to = std::min(phases.size(), from + block);
    const auto n = float(to - from);
    float sum = 0.0f;
    for (std::size_t k = from; k < to; ++k) sum += residual_as_defined(phases[k]);
    float estimate = sum / n;
    for (int pass = 0; pass < 2; ++pass) {
      sum = 0.0f;
      for (std::size_t k = from; k < to; ++k) sum += residual_as_defined(phases[k] - estimate);
      estimate += sum / n;
    }
    for (std::size_t k = from; k < to; ++k) phases[k] = wrap_as_defined(phases[k] - estimate);
  }
}

// Same float, NaN matching any NaN.
bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Every float near the points where v + π or v − candidate + π crosses a multiple of 2π,
// and near the points halfway between two candidates.
std::vector<float> edge_values() {
  std::vector<float> edges = {kPi, -kPi, 3.0f * kPi, -3.0f * kPi, 5.0f * kPi, -5.0f * kPi, 0.0f, kPi / 2.0f, -kPi / 2.0f};
  for (const float c : kCandidates) {
    for (const float k : {-5.0f, -3.0f, -1.0f, 1.0f, 3.0f}) edges.push_back(c + k * kPi);
  }
  std::vector<float> values;
  for (const float e : edges) {
    float x = e;
    for (int i = 0; i < 300; ++i) x = std::nextafter(x, -100.0f);
    for (int i = 0; i < 600; ++i, x = std::nextafter(x, 100.0f)) values.push_back(x);
  }
  return values;
}

TEST(CarrierOffset, PhaseArithmeticMatchesItsDefinitionBitForBit) {
  std::vector<float> values = {0.0f, -0.0f, 1e-40f, -1e-40f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  for (const float v : edge_values()) values.push_back(v);
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  for (int i = 0; i < 100000; ++i) values.push_back(u(rng));
  for (const float v : values) {
    ASSERT_TRUE(same_value(nexco::wrap_phase(v), wrap_as_defined(v))) << std::hexfloat << v;
    ASSERT_TRUE(same_value(nexco::phase_residual(v), residual_as_defined(v))) << std::hexfloat << v;
  }
}

TEST(CarrierOffset, BlockEstimateMatchesItsDefinitionBitForBit) {
  // Plain phases, phases far outside ±π (which the demodulator takes another way),
  // non-finite ones and the values at the wrap edges, in blocks of several sizes.
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<float> plain(-kPi, kPi);
  std::uniform_real_distribution<float> wide(-30.0f, 30.0f);
  const std::vector<float> edges = edge_values();
  for (const std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{2000}}) {
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<float> d(5003);
      for (auto& v : d) v = plain(rng);
      if (variant == 1 || variant == 2) {
        for (std::size_t k = 0; k < d.size(); k += 17) d[k] = wide(rng);
      }
      if (variant == 2) {
        d[4001] = std::numeric_limits<float>::quiet_NaN();
        d[4500] = std::numeric_limits<float>::infinity();
      }
      if (variant == 3) std::copy(edges.begin(), edges.begin() + std::min(edges.size(), d.size()), d.begin());
      std::vector<float> want = d;
      remove_offset_as_defined(want, block);
      nexco::remove_carrier_offset(d, block);
      for (std::size_t k = 0; k < d.size(); ++k) {
        ASSERT_TRUE(same_value(d[k], want[k])) << "block " << block << ", variant " << variant << ", phase " << k;
      }
    }
  }
}

TEST(CarrierOffset, ArrayFormsMatchTheScalarFunctionsBitForBit) {
  // A register at a time where every lane is plain, one by one otherwise.
  std::vector<float> values = edge_values();
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<float> u(-9.0f, 9.0f);
  for (int i = 0; i < 20000; ++i) values.push_back(u(rng));
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  values.push_back(-std::numeric_limits<float>::infinity());
  values.push_back(7.5f);  // a short tail
  // Each width on lengths that leave every tail of sixteen lanes.
  for (const zyr::dsp::SimdWidth width : zyr::dsp::simd_widths()) {
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{13}}) {
      const std::span<const float> in(values.data(), values.size() - cut);
      for (const float shift : {0.0f, 0.3f, -1.1f}) {
        std::vector<float> wrapped(in.size()), residuals(in.size());
        nexco::wrap_phases(in, shift, wrapped, width);
        nexco::phase_residuals(in, shift, residuals, width);
        for (std::size_t k = 0; k < in.size(); ++k) {
          ASSERT_TRUE(same_value(wrapped[k], nexco::wrap_phase(in[k] - shift)))
              << std::hexfloat << in[k] << ", width " << int(width);
          ASSERT_TRUE(same_value(residuals[k], nexco::phase_residual(in[k] - shift)))
              << std::hexfloat << in[k] << ", width " << int(width);
        }
        std::vector<float> in_place(in.begin(), in.end());
        nexco::wrap_phases(in_place, shift, in_place, width);
        for (std::size_t k = 0; k < in.size(); ++k) ASSERT_TRUE(same_value(in_place[k], wrapped[k]));
      }
    }
  }
}

struct OffsetCase {
  double hz;
  bool decoded;
};
class Offset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(Offset, FramesSurviveBelowAnEighthOfTheSymbolRate) {
  // Up to 600 Hz (π/4 a symbol) the estimate removes the offset; beyond it every
  // decision folds onto the neighbouring candidate and no sync word is left.
  const OffsetCase c = GetParam();
  Burst b = make_burst(10, {0.37, c.hz, 30.0}, 5);
  const auto frames = nexco::demodulate(b.rx, {});
  const auto m = match_frames(frames, b);
  std::size_t good = 0;
  for (std::size_t i = 0; i + 1 < m.rx_of_tx.size(); ++i)
    good += m.rx_of_tx[i] && frames[*m.rx_of_tx[i]].window == b.train.frames[i].window;
  EXPECT_EQ(good, c.decoded ? m.rx_of_tx.size() - 1 : 0u) << c.hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Hz, Offset,
                         ::testing::Values(OffsetCase{-500, true}, OffsetCase{-250, true}, OffsetCase{0, true},
                                           OffsetCase{250, true}, OffsetCase{500, true}, OffsetCase{750, false},
                                           OffsetCase{-750, false}));

TEST(Decisions, MetricsScaleWithBothSymbolAmplitudes) {
  // |s0|·|s1| = 6, phase change exactly +π/4 after offset removal.
  const std::vector<Cf> s = {Cf(2, 0), Cf(float(3 * std::cos(0.7853982)), float(3 * std::sin(0.7853982)))};
  const std::vector<float> d = {0.7853982f};
  const auto m = nexco::differential_metrics(s, d);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_NEAR(m[0], 6.0f, 1e-5f);   // +π/4
  EXPECT_NEAR(m[1], 0.0f, 1e-5f);   // +3π/4
  EXPECT_NEAR(m[2], -6.0f, 1e-5f);  // −3π/4
  EXPECT_NEAR(m[3], 0.0f, 1e-5f);   // −π/4
}

// Each metric is |s_k|·|s_k+1| times the cosine of the wrapped difference from its
// candidate, whatever the phase: within the plain range, far outside it, NaN and infinite.
TEST(Decisions, MetricsMatchTheirDefinitionBitForBit) {
  constexpr float pi = std::numbers::pi_v<float>;
  const std::array<float, 4> candidates = {pi / 4.0f, 3.0f * pi / 4.0f, -3.0f * pi / 4.0f, -pi / 4.0f};
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<float> u(-7.0f, 7.0f);
  std::normal_distribution<float> iq(0.0f, 1.0f);
  std::vector<float> d = edge_values();
  for (int i = 0; i < 5000; ++i) d.push_back(i % 50 == 7 ? 100.0f * u(rng) : u(rng));
  d.push_back(std::numeric_limits<float>::quiet_NaN());
  d.push_back(std::numeric_limits<float>::infinity());
  std::vector<Cf> s(d.size() + 1);
  for (auto& v : s) v = Cf(iq(rng), iq(rng));
  const auto m = nexco::differential_metrics(s, d);
  ASSERT_EQ(m.size(), 4 * d.size());
  for (std::size_t k = 0; k < d.size(); ++k) {
    const float a = std::hypot(s[k].real(), s[k].imag()) * std::hypot(s[k + 1].real(), s[k + 1].imag());
    for (std::size_t c = 0; c < 4; ++c) {
      ASSERT_TRUE(same_value(m[4 * k + c], a * std::cos(nexco::wrap_phase(d[k] - candidates[c]))))
          << std::hexfloat << d[k] << ", candidate " << c;
    }
  }
}

struct DecisionCase {
  std::array<float, 4> m;
  std::array<std::uint8_t, 2> bits;
  std::array<float, 2> soft;
};
class Decisions : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decisions, DibitAndSoftValues) {
  const DecisionCase c = GetParam();
  const auto out = nexco::hard_bits(c.m, 1);
  ASSERT_EQ(out.bits.size(), 2u);
  EXPECT_EQ(out.bits[0], c.bits[0]);
  EXPECT_EQ(out.bits[1], c.bits[1]);
  EXPECT_EQ(out.soft[0], c.soft[0]);
  EXPECT_EQ(out.soft[1], c.soft[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, Decisions,
    ::testing::Values(DecisionCase{{0, 0, 0, 0}, {0, 0}, {0, 0}},  // all equal: the lowest index
                      DecisionCase{{4, 1, -2, 0}, {0, 0}, {4, 3}},
                      DecisionCase{{1, 4, 0, -2}, {0, 1}, {4, -3}},
                      DecisionCase{{-2, 0, 4, 1}, {1, 1}, {-4, -3}},
                      DecisionCase{{0, -2, 1, 4}, {1, 0}, {-4, 3}},
                      DecisionCase{{3, 3, 3, 1}, {0, 0}, {0, 0}},   // tie of three: index 0
                      DecisionCase{{1, 3, 3, 3}, {0, 1}, {0, 0}},   // tie of 1, 2, 3: index 1
                      DecisionCase{{1, 2, 3, 3}, {1, 1}, {-1, 0}}));  // tie of 2, 3: index 2

TEST(Decisions, CountsTransitions) {
  const std::vector<float> m = {0, 0, 0, 9, 0, 9, 0, 0, 7, 7, 7, 7};
  const auto out = nexco::hard_bits(m, 2);  // the third transition is not asked for
  EXPECT_EQ(out.bits, (std::vector<std::uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(out.soft.size(), 4u);
}

// Many transitions at once give each transition's own decision and soft values, bit for bit:
// ties, signed zeros, infinities and NaN included, and counts that leave a remainder.
TEST(Decisions, ManyAtOnceMatchOneAtATime) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::array<float, 9> values = {-1.0f, -0.0f, 0.0f, 1.0f, 2.0f, 2.0f, nan, inf, -inf};
  std::mt19937_64 rng(5);
  std::vector<float> m(4 * 103);
  for (float& v : m) v = values[rng() % values.size()];
  for (std::size_t count : {std::size_t{103}, std::size_t{100}, std::size_t{7}}) {
    const auto all = nexco::hard_bits(m, count);
    ASSERT_EQ(all.bits.size(), 2 * count);
    for (std::size_t k = 0; k < count; ++k) {
      const auto one = nexco::hard_bits(std::span<const float>(m).subspan(4 * k, 4), 1);
      for (std::size_t b = 0; b < 2; ++b) {
        EXPECT_EQ(all.bits[2 * k + b], one.bits[b]) << k;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(all.soft[2 * k + b]), std::bit_cast<std::uint32_t>(one.soft[b])) << k;
      }
    }
  }
}

// Every combination of the two options decodes a clean enough signal. The coherent
// phase estimate (a fourth power) slips a quarter turn whenever the carrier phase crosses
// its branch cut, so it is shown without a carrier offset and at a carrier phase of π/8,
// which keeps it clear of the cut whichever symbol parity the receiver starts on.
struct Options {
  bool cubic;
  bool coherent;
};
class DemodOptions : public ::testing::TestWithParam<Options> {};

TEST_P(DemodOptions, DecodeEveryFrame) {
  Burst b = make_burst(12, {.delay_samples = 0.37, .snr_db = 15.0, .phase = std::numbers::pi / 8}, 8);
  nexco::DemodParams p;
  p.cubic_interp = GetParam().cubic;
  p.coherent = GetParam().coherent;
  const auto frames = nexco::demodulate(b.rx, p);
  const auto m = match_frames(frames, b);
  EXPECT_TRUE(m.unmatched_rx.empty());
  for (std::size_t i = 0; i + 1 < m.rx_of_tx.size(); ++i) {
    ASSERT_TRUE(m.rx_of_tx[i]) << "frame " << i;
    const auto& f = frames[*m.rx_of_tx[i]];
    EXPECT_EQ(f.window, b.train.frames[i].window) << "frame " << i;
    EXPECT_EQ(f.sync_errors, 0) << "frame " << i;
    EXPECT_TRUE(f.rich.crc_ok);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, DemodOptions,
                         ::testing::Values(Options{false, false}, Options{true, false}, Options{false, true},
                                           Options{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.cubic ? "cubic" : "linear") +
                                  (info.param.coherent ? "_coherent" : "_differential");
                         });

bool same_frames(const std::vector<nexco::NexcoFrame>& a, const std::vector<nexco::NexcoFrame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const nexco::NexcoFrame& x = a[i];
    const nexco::NexcoFrame& y = b[i];
    if (std::memcmp(x.soft_window.data(), y.soft_window.data(), sizeof x.soft_window) != 0 || x.window != y.window ||
        x.rich_bits != y.rich_bits || x.sync_pos != y.sync_pos || x.sync_errors != y.sync_errors ||
        x.rich.crc_ok != y.rich.crc_ok || x.rich.mode != y.rich.mode ||
        std::memcmp(&x.rich.agreement, &y.rich.agreement, sizeof x.rich.agreement) != 0)
      return false;
  }
  return true;
}

// Windows of one stream as a channel takes them (longer, later by even and odd counts, shorter
// than the filter, back again, past everything kept), with both options: with what the previous
// ones left, each gives the frames of a demodulation on its own.
TEST(StreamWindows, EachGivesTheFramesOfAFreshDemodulation) {
  Burst b = make_burst(30, {.delay_samples = 0.37, .snr_db = 14.0, .phase = 0.3}, 12);
  const std::span<const Cf> all(b.rx);
  ASSERT_GT(all.size(), 90000u);
  struct Window {
    std::size_t at, length;
  };
  const Window windows[] = {{0, 20},       {0, 30000},     {0, 50000},     {7, 50000},    {40, 50000},
                            {77, 49950},   {20000, 60001}, {20001, 60000}, {20100, 40},   {20100, 70},
                            {25000, 60000}, {1000, 30000}, {60000, 30000}, {60000, 30000}, {0, all.size()}};
  for (const bool coherent : {false, true}) {
    nexco::DemodParams p;
    p.coherent = coherent;
    nexco::DemodReuse reuse;
    std::size_t with_frames = 0;
    for (const Window& w : windows) {
      const auto window = all.subspan(w.at, w.length);
      const auto want = nexco::demodulate(window, p);
      EXPECT_TRUE(same_frames(nexco::demodulate(window, p, w.at, reuse), want))
          << "window " << w.at << " + " << w.length << (coherent ? ", coherent" : "");
      with_frames += want.empty() ? 0 : 1;
    }
    EXPECT_GE(with_frames, 8u);
  }
}

TEST(Coherent, HypothesisFollowsTheConstellationPhase) {
  // Symbols on the multiples of π/2 at even indices favour offset 0; turned by π/4 they
  // favour π/4. The constellation metrics peak at the transmitted step.
  std::vector<Cf> s;
  std::mt19937_64 rng(2);
  int q = 0;
  for (int k = 0; k < 64; ++k) {
    const double a = q * std::numbers::pi / 4.0;
    s.emplace_back(float(std::cos(a)), float(std::sin(a)));
    q += std::array<int, 4>{1, 3, -3, -1}[rng() % 4];
  }
  const std::vector<float> zero(s.size(), 0.0f);
  const auto plain = nexco::soft_metrics(s, zero, 0.0f);
  const auto shifted = nexco::soft_metrics(s, zero, std::numbers::pi_v<float> / 4.0f);
  EXPECT_GT(plain.total, shifted.total);
  EXPECT_NEAR(plain.total, 2.0 * 63, 1e-3);
  const auto phases = nexco::carrier_phases(s, 64);
  for (float p : phases) EXPECT_NEAR(p, 0.0f, 1e-4f);
}

}  // namespace
