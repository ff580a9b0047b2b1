/*
 * Tests `plan_rate` from a table of wanted rates and device rate ranges, each expecting a plan and
 * device rate or no plan. It also checks `design_lowpass` by evaluating the frequency response of
 * its taps at chosen normalized frequencies.
 */
#include "zyr-sdr/tune.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

namespace zyr::sdr {
namespace {

// `device_rate` is checked only when `plan` is set.
struct PlanCase {
  const char* name;
  double wanted;
  std::vector<RateRange> ranges;
  std::optional<RatePlan> plan;  // none: no plan
  double device_rate;
};

RatePlan none() { return RatePlan{RatePlan::None{}}; }
RatePlan decimate(std::uint32_t n) { return RatePlan{RatePlan::Decimate{n}}; }
RatePlan rational(std::uint32_t up, std::uint32_t down) { return RatePlan{RatePlan::Rational{up, down}}; }

class PlanRate : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanRate, ChoosesThePlanAndDeviceRate) {
  const PlanCase& c = GetParam();
  const auto got = plan_rate(c.wanted, c.ranges);
  if (!c.plan) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->plan, *c.plan);
  EXPECT_DOUBLE_EQ(got->device_rate, c.device_rate);
}

// Infinity serves both as a wanted rate and as a range bound that must be skipped.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Decimation picks the smallest factor that reaches a range: 2000000 / 48000 is about 41.7, so 42
// gives 2016000. The factor 2 wins over 4 even though its range is listed later. 2500000 / 1000000
// reduces to up 2, down 5, whereas 3000003 / 1000000 does not reduce and is expected to give no
// plan. 3000001 is within 1 Hz of 3 × 1000000.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRate,
    ::testing::Values(
        PlanCase{"within_tolerance_above_single_rate", 2400000.9, {{2400000, 2400000}}, none(), 2400000.9},
        PlanCase{"within_tolerance_below_range", 999999.5, {{1000000, 2000000}}, none(), 999999.5},
        PlanCase{"first_direct_range_wins", 2400000, {{1000000, 1000000}, {2400000, 2400000}}, none(), 2400000},
        PlanCase{"smallest_decimation_in_range", 48000, {{2000000, 20000000}}, decimate(42), 48000.0 * 42},
        PlanCase{"decimation_within_one_hz", 1000000, {{3000001, 3000001}}, decimate(3), 3000000},
        PlanCase{"smaller_factor_over_earlier_range", 1000000, {{4000000, 4000000}, {2000000, 2000000}},
                 decimate(2), 2000000},
        PlanCase{"rational_from_single_rate", 1000000, {{2500000, 2500000}}, rational(2, 5), 2500000},
        PlanCase{"rational_smallest_minimum_at_or_above", 1000000,
                 {{kInf, kInf}, {250000, 300000}, {2600000, 2600000}, {2500000, 2500000}}, rational(2, 5), 2500000},
        PlanCase{"rational_down_too_large", 1000000, {{3000003, 3000003}}, std::nullopt, 0},
        PlanCase{"nothing_at_or_above", 1000000, {{100000, 200000}}, std::nullopt, 0},
        PlanCase{"no_ranges", 1000000, {}, std::nullopt, 0},
        PlanCase{"zero", 0, {{0, 10}}, std::nullopt, 0},
        PlanCase{"negative", -48000, {{2000000, 20000000}}, std::nullopt, 0},
        PlanCase{"infinite", kInf, {{0, kInf}}, std::nullopt, 0},
        PlanCase{"not_a_number", kNaN, {{0, kInf}}, std::nullopt, 0},
        // Below 0.5 Hz the wanted rate rounds to 0: no plan, and no failure.
        PlanCase{"below_half_hertz", 0.3, {{100, 100}}, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The discrete-time Fourier transform of the taps at `f` cycles per sample; its magnitude is the
// filter's gain there.
std::complex<double> response(const std::vector<float>& taps, double f) {
  std::complex<double> h = 0.0;
  for (std::size_t k = 0; k < taps.size(); ++k) h += double(taps[k]) * std::polar(1.0, -2.0 * std::numbers::pi * f * double(k));
  return h;
}

TEST(DesignLowpass, SymmetricUnitGainLowPass) {
  // 57 taps with cutoff 0.25. Symmetric taps give linear phase, and taps summing to 1 give unit
  // gain at DC.
  const std::vector<float> taps = design_lowpass(57, 0.25);
  ASSERT_EQ(taps.size(), 57u);
  double sum = 0.0;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    EXPECT_FLOAT_EQ(taps[k], taps[taps.size() - 1 - k]) << k;
    sum += taps[k];
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_NEAR(std::abs(response(taps, 0.1)), 1.0, 1e-3);   // pass band
  EXPECT_NEAR(std::abs(response(taps, 0.25)), 0.5, 0.02);  // half amplitude at the cutoff
  EXPECT_LT(std::abs(response(taps, 0.4)), 1e-3);          // stop band
}

TEST(DesignLowpass, DegenerateLengths) {
  // Zero taps give an empty filter, and one tap degenerates to the identity filter.
  EXPECT_TRUE(design_lowpass(0, 0.25).empty());
  EXPECT_EQ(design_lowpass(1, 0.25), std::vector<float>{1.0f});
}

}  // namespace
}  // namespace zyr::sdr
