#pragma once
// The C library's cosine and sine of many angles at once, bit for bit. Where the processor has
// AVX2 and FMA, each value is computed to about 100 bits and rounded to the nearest double,
// which is what the library gives (its error stays below 0.52 units in the last place) unless
// the exact value lies within 0.03 units of half-way between two doubles; those, and values
// that are powers of two or zero, are taken from the library itself.

#include <cstddef>

namespace zyr::dsp {

// c[i] = std::cos(x[i]) and s[i] = std::sin(x[i]) for i < n. Meant for |x[i]| ≤ π (the angles
// of a 64-bit phase accumulator); angles outside that go to the library.
void library_sincos(const double* x, double* c, double* s, std::size_t n);

}  // namespace zyr::dsp
