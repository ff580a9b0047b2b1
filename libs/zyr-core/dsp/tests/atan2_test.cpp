// The wide atan2: every form gives the C library's atan2f bit for bit, on the values the
// demodulators meet, across the edges of its argument ranges and on everything it leaves to the
// library (zeros, infinities, NaNs, x = 1, ratios beyond 2^±60), whatever the array length.

#include "zyr-core/dsp/atan2.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "zyr-core/dsp/lanes.hpp"

namespace zyr::dsp {
namespace {

struct Form {
  KernelKind kind;
  bool avx512;
};

std::vector<Form> forms() {
  std::vector<Form> out;
  for (KernelKind kind : kernel::available()) {
    out.push_back({kind, true});
    if (kind == KernelKind::Avx) out.push_back({kind, false});
  }
  return out;
}

// Index of the first result whose bits differ from std::atan2's, or -1.
long first_wrong(const Form& form, const std::vector<float>& y, const std::vector<float>& x, bool in_place) {
  std::vector<float> out(x);
  avx512_allowed() = form.avx512;
  atan2_array(form.kind, y.data(), in_place ? out.data() : x.data(), out.data(), y.size());
  avx512_allowed() = true;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(out[i]) != std::bit_cast<std::uint32_t>(std::atan2(y[i], x[i]))) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

TEST(Atan2Test, EveryFormGivesTheLibraryBits) {
  std::vector<float> y, x;
  std::mt19937_64 rng(55);
  // Phase steps as the discriminators see them: products of noisy samples.
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (int i = 0; i < 20000; ++i) {
    y.push_back(g(rng));
    x.push_back(g(rng));
  }
  // Any bit patterns, and pairs of one exponent or a few apart.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t r = rng();
    auto a = static_cast<std::uint32_t>(r);
    auto c = static_cast<std::uint32_t>(r >> 32);
    if (i % 3 == 1) c = (a & 0x7f800000u) | (c & 0x807fffffu);
    if (i % 3 == 2) c = (c & 0x807fffffu) | (((a >> 23 & 0xffu) + (r >> 56) % 9u - 4u) & 0xffu) << 23;
    y.push_back(std::bit_cast<float>(a));
    x.push_back(std::bit_cast<float>(c));
  }
  // Ratios at the edges of the five ranges (0.4375, 0.6875, 1.1875, 2.4375, 2^25, 2^-29),
  // beyond 2^±60, and every special operand against every other.
  for (float edge : {0.4375f, 0.6875f, 1.1875f, 2.4375f, 33554432.0f, 1.8626451e-9f, 1.1529215e18f, 8.6736174e-19f}) {
    for (int step = -3; step <= 3; ++step) {
      const float q = std::bit_cast<float>(std::bit_cast<std::uint32_t>(edge) + static_cast<std::uint32_t>(step));
      for (float base : {1.0f, -1.0f, 3.0f, -0.75f, 1e-20f, -6e25f}) {
        y.push_back(q * base);
        x.push_back(base);
        y.push_back(base);
        x.push_back(base / q);
      }
    }
  }
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {0.0f, -0.0f, inf, -inf, nan, -nan, 1.0f, -1.0f, 1e-45f, -3e38f, 2.5f, -7e-30f};
  for (float a : specials) {
    for (float b : specials) {
      y.push_back(a);
      x.push_back(b);
    }
  }
  for (const Form& form : forms()) {
    SCOPED_TRACE(testing::Message() << kernel::name(form.kind) << (form.avx512 ? "" : " (256-bit)"));
    // Lengths that leave every tail of the vector loops.
    for (std::size_t cut : {y.size(), y.size() - 1, y.size() - 7, y.size() - 15}) {
      const std::vector<float> ys(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(cut));
      const std::vector<float> xs(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(first_wrong(form, ys, xs, false), -1) << "length " << cut;
    }
    EXPECT_EQ(first_wrong(form, y, x, true), -1) << "in place";
  }
}

}  // namespace
}  // namespace zyr::dsp
