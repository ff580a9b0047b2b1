#pragma once
// atan2 over arrays of 32-bit floats, several at a time, with the bits of the C library's
// atan2f (the demodulators' phases and discriminators depend on every one of them).

#include <cstddef>

#include "zyr-core/dsp/kernel.hpp"

namespace zyr::dsp {

// out[i] = atan2(y[i], x[i]) for i < n (out may be x or y): one at a time (portable), four
// at a time (sse2), eight or, where the processor has AVX-512, sixteen (avx); every form gives
// std::atan2's bits.
void atan2_array(KernelKind kind, const float* y, const float* x, float* out, std::size_t n);

}  // namespace zyr::dsp
