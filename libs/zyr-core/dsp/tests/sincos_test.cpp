// The oscillator's cosines and sines, computed side by side, against the C library's, bit for
// bit: at the table points of the vector form and half-way between them, at 0, ±π and the
// smallest angles, past π, and over many random phases of the accumulator.

#include "zyr-core/dsp/sincos.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace zyr::dsp::sincos_test {
namespace {

constexpr double kRadiansPerUnit = 3.4061215800865545e-19;

double angle_of(std::int64_t phase) { return static_cast<double>(phase) * kRadiansPerUnit; }

// Every angle's pair from one call, against std::cos and std::sin; counts of angles that are
// no whole number of vector groups take the leftover path too.
void expect_library_bits(const std::vector<double>& x) {
  std::vector<double> c(x.size()), s(x.size());
  library_sincos(x.data(), c.data(), s.data(), x.size());
  int wrong = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want_c = std::cos(x[i]);
    const double want_s = std::sin(x[i]);
    if (std::bit_cast<std::uint64_t>(c[i]) == std::bit_cast<std::uint64_t>(want_c) &&
        std::bit_cast<std::uint64_t>(s[i]) == std::bit_cast<std::uint64_t>(want_s)) {
      continue;
    }
    if (std::isnan(want_c) && std::isnan(c[i]) && std::isnan(want_s) && std::isnan(s[i])) continue;
    if (wrong++ < 5) {
      ADD_FAILURE() << std::hexfloat << "angle " << x[i] << ": cos " << c[i] << ", not " << want_c << "; sin "
                    << s[i] << ", not " << want_s;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(SincosTest, MatchesTheLibraryAtTablePointsAndEdges) {
  std::vector<double> x;
  // n·π/128 is phase n·2^56; around each, and half-way to the next, where the vector form
  // changes table point.
  for (std::int64_t n = -128; n <= 127; ++n) {
    for (const std::int64_t at : {n << 56, (n << 56) + (std::int64_t{1} << 55)}) {
      for (std::int64_t d = -3; d <= 3; ++d) x.push_back(angle_of(at + d * (std::int64_t{1} << 20)));
      for (std::int64_t d = -2; d <= 2; ++d) x.push_back(angle_of(at + d));
    }
  }
  for (std::int64_t p : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1}) {
    x.push_back(angle_of(p));
  }
  // Outside the accumulator's angles: the library's answer all the same.
  for (double a : {3.2, -4.0, 100.0, 1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), -0.0}) {
    x.push_back(a);
  }
  expect_library_bits(x);
}

TEST(SincosTest, MatchesTheLibraryOverRandomPhases) {
  std::mt19937_64 rng(55);
  std::vector<double> x(2'000'003);
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto p = static_cast<std::int64_t>(rng());
    // A quarter of them small angles, of every binary order.
    if (i % 4 == 1) p >>= rng() % 64;
    x[i] = angle_of(p);
  }
  expect_library_bits(x);
}

}  // namespace
}  // namespace zyr::dsp::sincos_test
