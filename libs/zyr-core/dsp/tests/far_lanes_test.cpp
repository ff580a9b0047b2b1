// The far-lanes filters against their plain loops: the outputs they take bit for bit, the
// others left to the caller, and no input read past what the plain loop reads (the input
// arrays end where that does, for the sanitizer builds).

#include "zyr-core/dsp/far_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/dsp/tests/awkward.hpp"

namespace zyr::dsp::far_lanes {
namespace {

enum class Shape { Fir, Decim2, Pairs };

struct Form {
  const char* name;
  std::size_t lanes;
  bool (*runs_here)();
  std::size_t (*fir)(const float*, const float*, std::size_t, float*, std::size_t);
  std::size_t (*decim2)(const float*, const float*, const float*, std::size_t, float*, std::size_t);
  std::size_t (*pairs)(const float*, const float*, std::size_t, float*, std::size_t);
};

const Form FORMS[] = {
    {"avx", 8, [] { return has_avx(); }, fir_avx, decim2_avx, pairs_avx},
    {"avx512", 16, [] { return bool(__builtin_cpu_supports("avx512f")); }, fir_avx512,
     decim2_avx512, pairs_avx512},
};

using test::awkward;

// Same float, NaN matching any NaN.
bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
  Shape shape;
  std::size_t ntaps;
  std::size_t count;
  std::size_t offset;  // floats from the start of the input arrays to the first one read
  bool special;        // NaN, infinities, signed zeros and subnormals among the samples
};

// Tap counts below, at and past a window of rows (8 or 16 taps bring it back; pairs take two
// rows a tap) and the demodulators' own; counts below the shortest the filters take, at it,
// with uneven splits and over several passes of rows; inputs off the vector alignment.
const Case CASES[] = {
    {Shape::Fir, 1, 4096, 0, false},       {Shape::Fir, 7, 511, 1, false},      {Shape::Fir, 8, 512, 0, false},
    {Shape::Fir, 9, 1000, 3, true},        {Shape::Fir, 17, 4099, 2, false},    {Shape::Fir, 257, 300, 0, false},
    {Shape::Fir, 257, 12345, 1, true},     {Shape::Fir, 257, 38417, 0, false},  {Shape::Decim2, 1, 2048, 0, false},
    {Shape::Decim2, 2, 2049, 1, false},    {Shape::Decim2, 15, 777, 0, true},   {Shape::Decim2, 16, 4100, 3, false},
    {Shape::Decim2, 17, 8191, 0, false},   {Shape::Decim2, 321, 255, 0, false}, {Shape::Decim2, 321, 9000, 2, true},
    {Shape::Decim2, 320, 16773, 1, false}, {Shape::Pairs, 1, 1024, 0, false},   {Shape::Pairs, 2, 1023, 1, false},
    {Shape::Pairs, 4, 4096, 0, true},      {Shape::Pairs, 5, 600, 3, false},    {Shape::Pairs, 65, 510, 0, false},
    {Shape::Pairs, 65, 17002, 2, true},    {Shape::Pairs, 65, 40000, 0, false},
};

TEST(FarLanes, TakenOutputsAreThePlainLoopsBits) {
  std::mt19937_64 rng(5);
  for (const Case& c : CASES) {
    // The floats the plain loop reads: one array, or the even and the odd phase.
    std::size_t first = 0, second = 0;
    switch (c.shape) {
      case Shape::Fir:
        first = c.count + c.ntaps - 1;
        break;
      case Shape::Decim2:
        first = c.count + (c.ntaps - 1) / 2;
        second = c.ntaps >= 2 ? c.count + (c.ntaps - 2) / 2 : 0;
        break;
      case Shape::Pairs:
        first = c.count + 2 * (c.ntaps - 1);
        break;
    }
    std::vector<float> a = awkward(c.offset + first, rng);
    std::vector<float> b = awkward(c.offset + second, rng);
    const std::vector<float> taps = awkward(c.ntaps, rng);
    if (c.special) {
      const float inf = std::numeric_limits<float>::infinity();
      const float specials[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f, 0.0f, 1e-40f, -1e-41f};
      for (std::size_t i = 0; i < std::size(specials); ++i) {
        a[c.offset + (i * 7919 + 13) % first] = specials[i];
        if (second > 0) b[c.offset + (i * 6007 + 5) % second] = specials[i];
      }
    }
    const float* x = a.data() + c.offset;
    const float* y = b.data() + c.offset;
    for (const Form& f : FORMS) {
      if (!f.runs_here()) continue;
      SCOPED_TRACE(::testing::Message() << f.name << ", shape " << int(c.shape) << ", " << c.ntaps << " taps, "
                                        << c.count << " outputs, offset " << c.offset);
      const float untouched = 12345.0f;
      std::vector<float> out(c.count, untouched);
      std::size_t done = 0;
      switch (c.shape) {
        case Shape::Fir:
          done = f.fir(x, taps.data(), c.ntaps, out.data(), c.count);
          break;
        case Shape::Decim2:
          done = f.decim2(x, y, taps.data(), c.ntaps, out.data(), c.count);
          break;
        case Shape::Pairs:
          done = f.pairs(x, taps.data(), c.ntaps, out.data(), c.count);
          break;
      }
      // Whole rows of every lane; long counts are taken but for less than eight rows of lanes.
      EXPECT_EQ(done % f.lanes, 0u);
      EXPECT_LE(done, c.count);
      if (c.count >= 64 * f.lanes) {
        EXPECT_LT(c.count - done, 8 * f.lanes);
      }
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < done; ++i) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < c.ntaps; ++k) {
          switch (c.shape) {
            case Shape::Fir:
              acc += taps[k] * x[i + k];
              break;
            case Shape::Decim2:
              acc += taps[k] * ((k & 1) ? y : x)[i + k / 2];
              break;
            case Shape::Pairs:
              acc += taps[k] * x[i + 2 * k];
              break;
          }
        }
        if (!same_value(out[i], acc) && wrong++ < 3) ADD_FAILURE() << "output " << i << ": " << out[i] << ", not " << acc;
      }
      EXPECT_EQ(wrong, 0u);
      for (std::size_t i = done; i < c.count; ++i) {
        if (std::memcmp(&out[i], &untouched, sizeof untouched) != 0) {
          ADD_FAILURE() << "output " << i << " past the " << done << " taken was written";
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zyr::dsp::far_lanes
