#pragma once
// The vector widths a decoder stage has forms for, so that tests can run each form this
// processor has against the plain one and the stage can take the widest by default.

#include <cstdint>
#include <vector>

#include "zyr-core/dsp/lanes.hpp"

namespace zyr::dsp {

enum class SimdWidth : std::uint8_t { Sse2 = 0, Avx2 = 1, Avx512 = 2 };

// Every width this processor runs (AVX-512 only while allowed), narrowest first.
inline std::vector<SimdWidth> simd_widths() {
  std::vector<SimdWidth> widths{SimdWidth::Sse2};
  if (has_avx2()) widths.push_back(SimdWidth::Avx2);
  if (has_avx2() && has_avx512()) widths.push_back(SimdWidth::Avx512);
  return widths;
}

// The widest of them.
inline SimdWidth best_simd_width() {
  if (has_avx2() && has_avx512()) return SimdWidth::Avx512;
  return has_avx2() ? SimdWidth::Avx2 : SimdWidth::Sse2;
}

}  // namespace zyr::dsp
