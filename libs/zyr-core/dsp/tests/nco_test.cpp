// The oscillator: its design from an offset and a rate, and both mixing forms against a
// written-out copy of the loop, bit for bit, for any input and any split into calls.

#include "zyr-core/dsp/nco.hpp"

#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "zyr-core/dsp/lanes.hpp"

namespace zyr::dsp {
namespace {

using Cf = std::complex<float>;

constexpr double kRadiansPerUnit = 3.4061215800865545e-19;

// The mixer as plainly as it can be written: one sample at a time, the phasor recomputed from
// the accumulator whenever 64 samples have gone by since the last time.
struct Reference {
  std::uint64_t phase = 0;
  std::uint64_t step = 0;
  double step_cos = 1.0;
  double step_sin = 0.0;
  double c = 1.0;
  double s = 0.0;
  std::uint32_t anchor = 0;

  Reference(float offset_hz, float rate) {
    const double turns = -static_cast<double>(offset_hz) / static_cast<double>(rate);
    double frac = turns - std::trunc(turns);
    if (frac < 0.0) frac += 1.0;
    // frac is 1 exactly when a tiny positive offset rounds away: the step saturates.
    step = frac >= 1.0 ? std::numeric_limits<std::uint64_t>::max()
                       : static_cast<std::uint64_t>(frac * 18446744073709551616.0);
    const double angle = static_cast<double>(static_cast<std::int64_t>(step)) * kRadiansPerUnit;
    step_cos = std::cos(angle);
    step_sin = std::sin(angle);
  }

  void mix(const Cf* x, Cf* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (anchor == 0) {
        const double angle = static_cast<double>(static_cast<std::int64_t>(phase)) * kRadiansPerUnit;
        c = std::cos(angle);
        s = std::sin(angle);
      }
      const float pr = static_cast<float>(c);
      const float pi = static_cast<float>(s);
      y[i] = Cf(x[i].real() * pr - x[i].imag() * pi, pi * x[i].real() + x[i].imag() * pr);
      const double nc = step_cos * c - step_sin * s;
      const double ns = step_sin * c + step_cos * s;
      c = nc;
      s = ns;
      anchor = (anchor + 1) % 64;
      phase += step;
    }
  }
};

bool avx() { return __builtin_cpu_supports("avx"); }

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Random samples with, now and then, a value that takes a special path through a product:
// NaNs with assorted payloads, infinities, zeros of both signs, subnormals, huge values.
std::vector<Cf> input(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  std::uniform_int_distribution<int> pick(0, 199);
  auto value = [&]() -> float {
    switch (pick(rng)) {
      case 0:
        return std::bit_cast<float>(0x7F800001u | static_cast<std::uint32_t>(rng() & 0x803FFFFFu));
      case 1:
        return std::bit_cast<float>(0x7FC00000u | static_cast<std::uint32_t>(rng() & 0x803FFFFFu));
      case 2:
        return (rng() & 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      case 3:
        return (rng() & 1) ? 0.0f : -0.0f;
      case 4:
        return std::bit_cast<float>(static_cast<std::uint32_t>(rng() & 0x807FFFFFu));
      case 5:
        return (rng() & 1) ? std::numeric_limits<float>::max() : -3.0e38f;
      default:
        return normal(rng);
    }
  };
  std::vector<Cf> v(n);
  for (Cf& x : v) {
    const float re = value();
    x = Cf(re, value());
  }
  return v;
}

// Bits must agree, except that two NaNs count as equal: which payload survives when two NaNs
// meet in a sum depends on the order in which the compiler puts its operands, and that differs
// between builds of one and the same loop (optimised, sanitised).
::testing::AssertionResult same(const std::vector<Cf>& got, const std::vector<Cf>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes " << got.size() << " " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    for (int part = 0; part < 2; ++part) {
      const float g = part == 0 ? got[i].real() : got[i].imag();
      const float w = part == 0 ? want[i].real() : want[i].imag();
      if (std::isnan(g) && std::isnan(w)) continue;
      if (std::bit_cast<std::uint32_t>(g) != std::bit_cast<std::uint32_t>(w)) {
        return ::testing::AssertionFailure() << "sample " << i << (part == 0 ? " real " : " imag ") << g << " vs " << w;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_state(const Nco& got, const Reference& want) {
  if (got.phase != want.phase || got.anchor != want.anchor || bits(got.cur_cos) != bits(want.c) ||
      bits(got.cur_sin) != bits(want.s)) {
    return ::testing::AssertionFailure() << "phase " << got.phase << " vs " << want.phase << ", anchor "
                                         << got.anchor << " vs " << want.anchor;
  }
  return ::testing::AssertionSuccess();
}

struct Design {
  float rate;
  float offset;
};

constexpr Design kDesigns[] = {
    {2048000, 0},       {2048000, 1},       {2048000, -1},      {2048000, 900000},    {2048000, -900000},
    {2048000, -87300},  {2048000, 312500.5f}, {2048000, 1e-30f}, {2400000, 0},        {2400000, 1},
    {2400000, -1},      {2400000, 900000},  {2400000, -900000}, {2400000, 700000.25f}, {250000, 0},
    {250000, 1},        {250000, -1},       {250000, 900000},   {250000, -900000},    {250000, -62500},
    // Offsets on a fine raster: the anchor phases repeat after 256 and 128 anchors.
    {2048000, 125},     {2048000, 868750},
};

TEST(NcoTest, DesignMatchesTheWrittenOutFormula) {
  for (const Design& d : kDesigns) {
    SCOPED_TRACE(testing::Message() << d.rate << " Hz, offset " << d.offset);
    const Nco nco = Nco::for_offset(d.offset, d.rate);
    const Reference ref(d.offset, d.rate);
    EXPECT_EQ(nco.step, ref.step);
    EXPECT_EQ(bits(nco.step_cos), bits(ref.step_cos));
    EXPECT_EQ(bits(nco.step_sin), bits(ref.step_sin));
    EXPECT_TRUE(same_state(nco, Reference(0.0f, d.rate)));
  }
  // A positive offset turns backwards: the step read as signed is negative.
  EXPECT_LT(static_cast<std::int64_t>(Nco::for_offset(312500.0f, 2048000.0f).step), 0);
  EXPECT_EQ(Nco::for_offset(1e-30f, 2048000.0f).step, std::numeric_limits<std::uint64_t>::max());
}

// Call lengths around the run length and the vector batches (4, 8, 16 and 32 runs, and two), mixed with
// arbitrary ones, so that calls start and end at every kind of place within a run.
std::vector<std::size_t> pieces(std::size_t total, std::mt19937_64& rng) {
  static constexpr std::size_t kEdges[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512,
                                           513, 1023, 1024, 1025, 1087, 1791, 1792, 1793, 2047, 2048, 2049,
                                           3071, 4096};
  std::uniform_int_distribution<std::size_t> which(0, std::size(kEdges) + 3);
  std::uniform_int_distribution<std::size_t> any(0, 6000);
  std::vector<std::size_t> out;
  for (std::size_t sum = 0; sum < total;) {
    const std::size_t w = which(rng);
    const std::size_t len = std::min(total - sum, w < std::size(kEdges) ? kEdges[w] : any(rng));
    out.push_back(len);
    sum += len;
  }
  return out;
}

TEST(NcoTest, BothFormsMatchTheWrittenOutLoopForAnySplit) {
  const std::size_t n = 24000;
  std::mt19937_64 rng(77);
  std::uint64_t seed = 1;
  for (const Design& d : kDesigns) {
    const auto x = input(n, seed++);
    for (const bool avx512 : {true, false}) {  // both vector forms where the processor has AVX-512
      dsp::avx512_allowed() = avx512;
      std::vector<std::vector<std::size_t>> splits = {{}, {1}, {63}, {65}, std::vector<std::size_t>(n / 64, 64),
                                                      std::vector<std::size_t>(n / 65, 65)};
      for (int i = 0; i < 4; ++i) splits.push_back(pieces(n, rng));
      for (std::size_t split = 0; split < splits.size(); ++split) {
        SCOPED_TRACE(testing::Message() << d.rate << " Hz, offset " << d.offset << ", split " << split
                                          << ", AVX-512 " << avx512);
        std::vector<std::size_t> lens = splits[split];
        std::size_t used = 0;
        for (std::size_t len : lens) used += len;
        if (used < n) lens.push_back(n - used);

        Reference ref(d.offset, d.rate);
        Nco scalar = Nco::for_offset(d.offset, d.rate);
        Nco wide = scalar;
        std::vector<Cf> want(n);
        std::vector<Cf> got_scalar(n);
        std::vector<Cf> got_wide(n);
        std::size_t at = 0;
        for (std::size_t len : lens) {
          ref.mix(x.data() + at, want.data() + at, len);
          scalar.mix(reinterpret_cast<const float*>(x.data() + at), reinterpret_cast<float*>(got_scalar.data() + at),
                     len);
          ASSERT_TRUE(same_state(scalar, ref)) << "after " << at + len;
          if (avx()) {
            wide.mix_avx(reinterpret_cast<const float*>(x.data() + at), reinterpret_cast<float*>(got_wide.data() + at),
                         len);
            ASSERT_TRUE(same_state(wide, ref)) << "after " << at + len;
          }
          at += len;
        }
        EXPECT_TRUE(same(got_scalar, want));
        if (avx()) {
          EXPECT_TRUE(same(got_wide, want));
          EXPECT_TRUE(same(got_wide, got_scalar));
        }
      }
    }
  }
  dsp::avx512_allowed() = true;
  if (!avx()) GTEST_SKIP() << "no AVX: the vector form was not run";
}

// Every batch size the vector form takes, several of one size in a row within a call (each
// batch's anchor phasors are found while the one before it is mixed), calls that start and end
// inside runs, samples read and written off the vectors' alignment, and anchors from a table,
// computed, or computed because the phase is off the table's grid.
TEST(NcoTest, VectorFormMatchesForEveryBatchSizeOffsetAndAnchorSource) {
  if (!avx()) GTEST_SKIP() << "no AVX";
  struct Case {
    const char* what;
    float offset;
    std::uint64_t phase;  // where the first call starts
  };
  const Case cases[] = {
      {"anchor table", 868750.0f, 0},
      {"computed anchors", -87300.0f, 0},
      // Half a grid step (the table's phases are multiples of 2^56) and a quarter turn.
      {"table, phase off its grid", 125.0f, (std::uint64_t{1} << 55) + 12345},
      {"table of one entry, phase off it", 0.0f, std::uint64_t{1} << 62},
  };
  // 5 samples into a run, then 4 + 1 batches of 32 runs (AVX-512) or 8 + 1 + 1 + 1 of 16, 8 and
  // 4 runs, 3 whole runs and 17 samples; then calls of exactly one batch of each size.
  const std::vector<std::size_t> calls = {5,   59 + 4 * 2048 + 1024 + 512 + 256 + 3 * 64 + 17, 47, 2048, 1024,
                                          512, 256,
                                          64,  2048 + 64 + 1};
  std::size_t n = 0;
  for (std::size_t len : calls) n += len;
  const auto x = input(n + 16, 91);
  for (const Case& c : cases) {
    for (const bool avx512 : {true, false}) {
      dsp::avx512_allowed() = avx512;
      for (const auto& [x_off, y_off] : {std::pair<std::size_t, std::size_t>{0, 0}, {1, 7}, {7, 3}}) {
        SCOPED_TRACE(testing::Message() << c.what << ", AVX-512 " << avx512 << ", offsets " << x_off << " " << y_off);
        Reference ref(c.offset, 2048000.0f);
        Nco wide = Nco::for_offset(c.offset, 2048000.0f);
        ref.phase = c.phase;
        wide.phase = c.phase;
        std::vector<Cf> want(n);
        std::vector<Cf> got(n + 16);
        std::size_t at = 0;
        for (std::size_t len : calls) {
          ref.mix(x.data() + x_off + at, want.data() + at, len);
          wide.mix_avx(reinterpret_cast<const float*>(x.data() + x_off + at),
                       reinterpret_cast<float*>(got.data() + y_off + at), len);
          ASSERT_TRUE(same_state(wide, ref)) << "after " << at + len;
          at += len;
        }
        EXPECT_TRUE(same(std::vector<Cf>(got.begin() + static_cast<std::ptrdiff_t>(y_off),
                                         got.begin() + static_cast<std::ptrdiff_t>(y_off + n)),
                         want));
      }
    }
  }
  dsp::avx512_allowed() = true;
}

// Anchor phasors are kept only where the anchor phases repeat within 256 anchors, and a kept
// one is exactly the computed one; a phase that is not in the table is computed.
TEST(NcoTest, KeptAnchorPhasorsAreTheComputedOnes) {
  struct Row {
    float offset;
    float rate;
    std::size_t kept;  // 0: none
  };
  for (const Row& r : {Row{125, 2048000, 256}, Row{868750, 2048000, 128}, Row{900000, 2048000, 8},
                       Row{0, 2048000, 1}, Row{-62500, 250000, 1}, Row{-87300, 2048000, 0},
                       Row{700000.25f, 2400000, 0}}) {
    SCOPED_TRACE(testing::Message() << r.rate << " Hz, offset " << r.offset);
    const Nco nco = Nco::for_offset(r.offset, r.rate);
    ASSERT_EQ(nco.anchors ? nco.anchors->size() : 0, r.kept);
    const std::uint64_t run_step = nco.step * 64;
    for (std::uint64_t j = 0; j < 600; ++j) {
      for (const std::uint64_t p : {run_step * j, run_step * j + 1}) {
        const double angle = static_cast<double>(static_cast<std::int64_t>(p)) * 3.4061215800865545e-19;
        double c = 0.0, s = 0.0;
        nco.anchor_phasor(p, c, s);
        EXPECT_EQ(bits(c), bits(std::cos(angle))) << "phase " << p;
        EXPECT_EQ(bits(s), bits(std::sin(angle))) << "phase " << p;
      }
    }
  }
}

// The compiler may turn a cosine and a sine of one angle into one sincos call, or not; the
// phasor's bits must not depend on that choice. Checked over anchor angles of all sizes.
TEST(NcoTest, SincosGivesTheBitsOfCosAndSin) {
  double (*volatile cos_fn)(double) = &::cos;
  double (*volatile sin_fn)(double) = &::sin;
  void (*volatile sincos_fn)(double, double*, double*) = &::sincos;
  std::mt19937_64 rng(5);
  std::uint64_t mismatches = 0;
  for (int i = 0; i < 3'000'000; ++i) {
    // Random phases, and phases near the quarter turns where the argument reduction switches.
    std::uint64_t phase = rng();
    if (i % 4 == 1) phase = (phase & 0xC000000000000000u) + ((phase >> 40) - (std::uint64_t{1} << 23));
    const double angle = static_cast<double>(static_cast<std::int64_t>(phase)) * kRadiansPerUnit;
    double s = 0.0;
    double c = 0.0;
    sincos_fn(angle, &s, &c);
    if (bits(c) != bits(cos_fn(angle)) || bits(s) != bits(sin_fn(angle))) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace zyr::dsp
