// The transforms against a direct DFT, in-place and out-of-place agreement, the real transform
// against the complex one, misuse refusals, and one plan shared by several threads.

#include "platform/fft/fft.hpp"
#include "platform/runtime/aligned.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zyr::fft {
namespace {

using Cf = std::complex<float>;

// A fixed seed gives the same values on every run for one size; each element draws two numbers.
std::vector<Cf> random_complex(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<Cf> v(n);
  for (Cf& x : v) x = Cf(d(rng), d(rng));
  return v;
}

// An O(n²) reference computed in double. Reducing i·k modulo n first keeps the angle below 2π: for
// n = 1024 and i = k = 1000, 1000000 % 1024 gives 576.
std::vector<std::complex<double>> direct_dft(const std::vector<Cf>& x, double sign) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double ph =
          sign * 2.0 * std::numbers::pi * static_cast<double>((i * k) % n) / static_cast<double>(n);
      s += std::complex<double>(x[i]) * std::polar(1.0, ph);
    }
    out[k] = s;
  }
  return out;
}

// Both kinds of plan, out of place and in place: the vector code of an aligned plan computes
// the same transform.
TEST(FftTest, ComplexTransformsMatchADirectDft) {
  // The sizes cover the trivial 1, the prime 7, the non-power-of-two 12 and two powers of two.
  for (std::size_t n : {1u, 2u, 7u, 12u, 256u, 1024u}) {
    const auto x = random_complex(n, n);
    // The Line plans below refuse an array off a 64-byte boundary, so this buffer and `out` must
    // start on one for execute not to throw.
    const runtime::CacheAlignedVector<Cf> in(x.begin(), x.end());
    for (Alignment alignment : {Alignment::Any, Alignment::Line}) {
      for (Direction dir : {Direction::Forward, Direction::Inverse}) {
        const ComplexFft fft(n, dir, alignment);
        EXPECT_EQ(fft.size(), n);
        EXPECT_EQ(fft.alignment(), alignment);
        runtime::CacheAlignedVector<Cf> out(n);
        fft.execute(in, out);
        runtime::CacheAlignedVector<Cf> inplace = in;
        fft.execute(inplace);
        const auto want = direct_dft(x, dir == Direction::Forward ? -1.0 : 1.0);
        // The tolerance grows with the size: n = 1 allows 1e-5, while n = 1024 allows 1e-5 · 32 ·
        // 11, about 3.5e-3.
        const double tol = 1e-5 * std::sqrt(static_cast<double>(n)) * std::log2(2.0 * static_cast<double>(n));
        for (std::size_t k = 0; k < n; ++k) {
          ASSERT_NEAR(out[k].real(), want[k].real(), tol) << "n=" << n << " k=" << k;
          ASSERT_NEAR(out[k].imag(), want[k].imag(), tol) << "n=" << n << " k=" << k;
          ASSERT_NEAR(inplace[k].real(), want[k].real(), tol) << "n=" << n << " k=" << k;
          ASSERT_NEAR(inplace[k].imag(), want[k].imag(), tol) << "n=" << n << " k=" << k;
        }
      }
    }
  }
}

TEST(FftTest, InPlaceAgreesAndInverseIsUnnormalized) {
  const std::size_t n = 256;
  const auto x = random_complex(n, 3);
  const ComplexFft fwd(n, Direction::Forward);
  const ComplexFft inv(n, Direction::Inverse);
  std::vector<Cf> out(n);
  fwd.execute(x, out);
  std::vector<Cf> inplace = x;
  fwd.execute(inplace);
  for (std::size_t k = 0; k < n; ++k) {
    // Both plans are estimated the same way; allow for a different codelet order anyway.
    ASSERT_NEAR(inplace[k].real(), out[k].real(), 1e-4);
    ASSERT_NEAR(inplace[k].imag(), out[k].imag(), 1e-4);
  }
  inv.execute(inplace);
  for (std::size_t i = 0; i < n; ++i) {
    // A forward transform followed by the unnormalized inverse multiplies every value by n, here
    // 256.
    ASSERT_NEAR(inplace[i].real(), 256.0f * x[i].real(), 1e-3);
    ASSERT_NEAR(inplace[i].imag(), 256.0f * x[i].imag(), 1e-3);
  }
}

// For real input the first n/2 + 1 bins of the complex transform are the real transform's bins;
// odd sizes 1 and 255 give 1 and 128 bins.
TEST(FftTest, RealTransformMatchesTheComplexOne) {
  for (std::size_t n : {1u, 6u, 255u, 1024u}) {
    const auto c = random_complex(n, 11);
    std::vector<float> re(n);
    std::vector<Cf> as_complex(n);
    for (std::size_t i = 0; i < n; ++i) {
      re[i] = c[i].real();
      as_complex[i] = Cf(c[i].real(), 0.0f);
    }
    const RealFft rfft(n);
    ASSERT_EQ(rfft.bins(), n / 2 + 1);
    std::vector<Cf> bins(rfft.bins());
    rfft.execute(re, bins);
    std::vector<Cf> full(n);
    ComplexFft(n, Direction::Forward).execute(as_complex, full);
    for (std::size_t k = 0; k < bins.size(); ++k) {
      ASSERT_NEAR(bins[k].real(), full[k].real(), 1e-3) << n << " " << k;
      ASSERT_NEAR(bins[k].imag(), full[k].imag(), 1e-3) << n << " " << k;
    }
  }
}

TEST(FftTest, RefusesBadSizesAndOverlaps) {
  EXPECT_THROW(ComplexFft(0, Direction::Forward), std::invalid_argument);
  EXPECT_THROW(RealFft(0), std::invalid_argument);
  const ComplexFft fft(8, Direction::Forward);
  std::vector<Cf> a(8);
  std::vector<Cf> b(7);
  EXPECT_THROW(fft.execute(a, b), std::invalid_argument);
  std::vector<Cf> big(12);
  // The input covers elements 0 to 7 of `big` and the output 4 to 11, so they share elements 4 to
  // 7 without being the same array.
  EXPECT_THROW(fft.execute(std::span<const Cf>(big).first(8), std::span<Cf>(big).subspan(4, 8)),
               std::invalid_argument);
  // An aligned plan refuses an array off a 64-byte boundary, on either side.
  const ComplexFft line(8, Direction::Forward, Alignment::Line);
  // `aligned` holds 9 values so that subspan(1, 8) still has 8, starting 8 bytes past the
  // boundary.
  runtime::CacheAlignedVector<Cf> aligned(9), other(8);
  EXPECT_NO_THROW(line.execute(std::span<const Cf>(aligned).first(8), other));
  EXPECT_THROW(line.execute(std::span<const Cf>(aligned).subspan(1, 8), other), std::invalid_argument);
  EXPECT_THROW(line.execute(other, std::span<Cf>(aligned).subspan(1, 8)), std::invalid_argument);
  const RealFft rfft(8);
  std::vector<float> r(8);
  std::vector<Cf> out(4);
  // `out` holds 4 values, while an 8-point real transform has 8/2 + 1 = 5 bins.
  EXPECT_THROW(rfft.execute(r, out), std::invalid_argument);
}

TEST(FftTest, MovedPlanKeepsWorking) {
  ComplexFft a(16, Direction::Forward);
  ComplexFft b = std::move(a);
  std::vector<Cf> x(16, Cf(1.0f, 0.0f));
  b.execute(x);
  // With every input 1, bin 0 is their sum, 16.
  EXPECT_FLOAT_EQ(x[0].real(), 16.0f);
  EXPECT_THROW(a.execute(x), std::logic_error);  // NOLINT: use after move is the point
  // Moving into the moved-from `a` gives it working plans again.
  a = std::move(b);
  a.execute(x);
}

// Plans made at once on several threads, and one plan executed by all of them on their own
// arrays, give the same result as a single-threaded run.
TEST(FftTest, ThreadsShareOnePlanAndPlanConcurrently) {
  const std::size_t n = 1024;
  const ComplexFft shared(n, Direction::Forward);
  const auto x = random_complex(n, 5);
  std::vector<Cf> want(n);
  shared.execute(x, want);

  constexpr int kThreads = 6;
  std::vector<std::vector<Cf>> got(kThreads, std::vector<Cf>(n));
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Each round makes and destroys plans while other threads do the same and execute
        // `shared`, so planning and destruction run concurrently with execution; each thread plans
        // a different size, 256 to 261.
        const ComplexFft own(256 + static_cast<std::size_t>(t), Direction::Inverse);
        const RealFft real(512);
        shared.execute(x, got[t]);
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ok[t], 1);
    // Exact equality: the same plan on the same input gives the same bits on every thread.
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(got[t][k], want[k]) << t << " " << k;
  }
}

}  // namespace
}  // namespace zyr::fft
