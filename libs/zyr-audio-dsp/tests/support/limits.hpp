// Test values: the non-finite floats a setting or a sample may arrive as.
#pragma once

#include <limits>

namespace zyr::audio_dsp::test {

inline constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace zyr::audio_dsp::test
