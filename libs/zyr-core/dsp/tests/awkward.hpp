#pragma once
// Test inputs for the vector forms that must keep the bits of the plain loops.

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace zyr::dsp::test {

// Values spread over many binary orders of magnitude, so that any change in the order of
// additions or any fused rounding shows in the low bits.
inline std::vector<float> awkward(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> expo(-14, 14);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(mant(rng), expo(rng));
  return v;
}

}  // namespace zyr::dsp::test
