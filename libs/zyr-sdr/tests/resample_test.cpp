/*
 * Checks the decimator, the rational resampler and the plan-driven resampler against synthetic
 * complex tones and seeded Gaussian noise. Helpers build the inputs. `amplitude_at` measures one
 * frequency by correlating with a complex exponential. Each resampler runs either over the whole
 * input at once or in pieces, each time on its own copy. The chunking tests compare the two runs
 * exactly, which holds only if a resampler keeps its filter history across `process` calls and
 * appends to the output vector. The spectral checks skip the first outputs, while the filter is
 * still filling.
 */
#include "zyr-sdr/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "zyr-sdr/decim.hpp"

namespace zyr::sdr {
namespace {

// Sample i is amplitude·e^{j2π·f·i}, so a positive `cycles_per_sample` gives a positive-frequency
// tone; for example f = 0.25 repeats every 4 samples.
std::vector<Sample> tone(std::size_t n, double cycles_per_sample, double amplitude = 1.0) {
  std::vector<Sample> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double ph = 2.0 * std::numbers::pi * cycles_per_sample * double(i);
    out[i] = Sample(float(amplitude * std::cos(ph)), float(amplitude * std::sin(ph)));
  }
  return out;
}

// The fixed seed makes the noise identical on every run, so exact comparisons of whole and chunked
// outputs are reproducible; each component has standard deviation 0.3.
std::vector<Sample> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.3f);
  std::vector<Sample> out(n);
  for (auto& s : out) s = Sample(d(rng), d(rng));
  return out;
}

// Amplitude of the component at `f` cycles per sample over `x[from..]`.
double amplitude_at(const std::vector<Sample>& x, std::size_t from, double f) {
  std::complex<double> acc = 0.0;
  for (std::size_t i = from; i < x.size(); ++i) {
    // Multiplying by e^{-j2π·f·i} turns the component at f into a constant that sums coherently,
    // while components at other frequencies largely cancel over many samples.
    acc += std::complex<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * f * double(i));
  }
  // Dividing by the count of summed samples makes a unit tone at f come out near 1.0.
  return std::abs(acc) / double(x.size() - from);
}

// R is taken by value, so every call starts from a freshly constructed resampler; one `process`
// call over all the input is the reference.
template <class R>
std::vector<Sample> run_whole(R r, const std::vector<Sample>& in) {
  std::vector<Sample> out;
  r.process(in, out);
  return out;
}

// Feeds `in` in pieces of the sizes drawn from `sizes` in turn.
template <class R>
std::vector<Sample> run_chunked(R r, const std::vector<Sample>& in, const std::vector<std::size_t>& sizes) {
  std::vector<Sample> out;
  std::size_t pos = 0;
  // The loop cycles through `sizes` until the input is used up, and the last piece is clipped to
  // what remains.
  for (std::size_t k = 0; pos < in.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], in.size() - pos);
    // Every piece goes to the same instance, so the state carried between calls decides whether
    // the output matches the whole run.
    r.process(std::span<const Sample>(in).subspan(pos, n), out);
    pos += n;
  }
  return out;
}

TEST(Decimator, FactorTwoUsesFiftySevenSymmetricTaps) {
  Decimator d(2);
  ASSERT_EQ(d.taps().size(), 57u);
  // Tap k must equal tap 56−k, so the filter is mirror-symmetric.
  for (std::size_t k = 0; k < 57; ++k) EXPECT_FLOAT_EQ(d.taps()[k], d.taps()[56 - k]);
}

TEST(Decimator, ChunkingNeverChangesTheOutput) {
  const auto in = noise(5000, 1);
  for (std::uint32_t f : {2u, 3u, 7u, 42u}) {
    const auto whole = run_whole(Decimator(f), in);
    // For example, 5000 inputs at f = 3 give 1667 outputs, and at f = 42 they give 120.
    EXPECT_EQ(whole.size(), (in.size() + f - 1) / f) << f;  // one output per f inputs
    // Pieces of one sample are the harshest split, with one `process` call per input.
    EXPECT_EQ(run_chunked(Decimator(f), in, {1}), whole) << f;
    EXPECT_EQ(run_chunked(Decimator(f), in, {5, 1, 333, 2, 64}), whole) << f;
  }
}

TEST(Decimator, KeepsThePassBandAndRejectsAliases) {
  const std::uint32_t f = 4;
  // At factor 4, 0.05 cycles per input becomes 0.2 cycles per output, and the first 100 outputs
  // are skipped as start-up.
  const auto pass = run_whole(Decimator(f), tone(40000, 0.05));
  EXPECT_NEAR(amplitude_at(pass, 100, 0.05 * f), 1.0, 0.01);
  // 0.3 cycles per input lies above the output band edge of 0.5/4 = 0.125, so after start-up its
  // peak must stay below 1e-3.
  const auto stop = run_whole(Decimator(f), tone(40000, 0.3));
  double peak = 0.0;
  for (std::size_t i = 100; i < stop.size(); ++i) peak = std::max(peak, double(std::abs(stop[i])));
  EXPECT_LT(peak, 1e-3);
}

TEST(Decimator, FactorOneOrZeroPassesThrough) {
  const auto in = noise(100, 2);
  EXPECT_EQ(run_whole(Decimator(1), in), in);
  EXPECT_EQ(run_whole(Decimator(0), in), in);
}

TEST(RationalResampler, EveryPhaseHasUnitGainAtZeroHertz) {
  RationalResampler r(2, 5);
  // With integer division, (28·5 + 2)/2 = 71 taps per phase for down = 5.
  EXPECT_EQ(r.taps_per_phase(), (28u * 5 + 1 + 1) / 2);
  // Each polyphase branch sums to 1, so a constant input keeps its level whichever phase produces
  // a sample.
  for (std::size_t p = 0; p < 2; ++p) {
    float sum = 0.0f;
    for (float t : r.phase(p)) sum += t;
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << p;
  }
  // A constant complex input at 3/7 must come out unchanged to within 1e-5 once 100 outputs of
  // start-up have passed.
  const auto out = run_whole(RationalResampler(3, 7), std::vector<Sample>(4000, Sample(0.5f, -0.25f)));
  for (std::size_t i = 100; i < out.size(); ++i) {
    ASSERT_NEAR(out[i].real(), 0.5f, 1e-5f) << i;
    ASSERT_NEAR(out[i].imag(), -0.25f, 1e-5f) << i;
  }
}

TEST(RationalResampler, ChunkingNeverChangesTheOutput) {
  const auto in = noise(6000, 3);
  for (auto [up, down] : {std::pair{2u, 5u}, std::pair{3u, 7u}, std::pair{5u, 4u}}) {
    const auto whole = run_whole(RationalResampler(up, down), in);
    // The expected lengths are 6000·2/5 = 2400, 6000·3/7 ≈ 2571.4 and 6000·5/4 = 7500, each within
    // 2 samples.
    EXPECT_NEAR(double(whole.size()), double(in.size()) * up / down, 2.0);
    EXPECT_EQ(run_chunked(RationalResampler(up, down), in, {1}), whole);
    EXPECT_EQ(run_chunked(RationalResampler(up, down), in, {7, 1, 1000, 3}), whole);
  }
}

TEST(RationalResampler, MovesATone) {
  // 0.04 cycles per input sample at 2/5 becomes 0.1 cycles per output sample.
  const auto out = run_whole(RationalResampler(2, 5), tone(50000, 0.04));
  EXPECT_NEAR(amplitude_at(out, 200, 0.1), 1.0, 0.01);
  // The small reading at 0.12 shows that the tone is not shifted or smeared into nearby
  // frequencies.
  EXPECT_LT(amplitude_at(out, 200, 0.12), 0.01);
}

TEST(Resampler, FollowsThePlan) {
  const auto in = noise(3000, 4);
  EXPECT_TRUE(Resampler(RatePlan{RatePlan::None{}}).is_pass_through());
  EXPECT_EQ(run_whole(Resampler(RatePlan{RatePlan::None{}}), in), in);
  // The Decimate and Rational plans must give bit-identical output to the same stage built
  // directly.
  EXPECT_EQ(run_whole(Resampler(RatePlan{RatePlan::Decimate{3}}), in), run_whole(Decimator(3), in));
  EXPECT_EQ(run_whole(Resampler(RatePlan{RatePlan::Rational{2, 5}}), in), run_whole(RationalResampler(2, 5), in));
}

}  // namespace
}  // namespace zyr::sdr
