#pragma once
// The vector arithmetic of the filters: the dot product of interleaved complex samples with
// pair-duplicated real taps, in portable, SSE2 and AVX variants that return the same bits.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zyr::dsp {

// Which dot-product variant runs; the value is what the engine reports.
enum class KernelKind : std::uint8_t {
  Portable = 0,  // two floats (one complex value) at a time
  Sse2 = 1,      // 128-bit vectors
  Avx = 2,       // 256-bit vectors
};

namespace kernel {

// "portable", "sse2" or "avx", as logged.
std::string_view name(KernelKind kind);

// The variants this processor can run, in increasing width; portable is always first.
std::vector<KernelKind> available();

// The widest variant of `available()`.
KernelKind best();

// (Σ a[2i]·b[2i], Σ a[2i+1]·b[2i+1]) over the shorter of the two arrays; a trailing odd float
// is ignored. Summed through eight complex accumulators over blocks of sixteen floats, then
// folded in order and finished pair by pair, so every variant gives identical results.
std::pair<float, float> dot_complex(KernelKind kind, std::span<const float> a, std::span<const float> b);

// The dot products of b with out.size() windows of a that start `stride` floats apart:
// out[j] = dot_complex(kind, a.subspan(j · stride), b), bit for bit. The vector variants run
// several windows through one pass over the taps. a must hold (out.size() − 1) · stride +
// b.size() floats.
void dot_complex_strided(KernelKind kind, std::span<const float> a, std::size_t stride, std::span<const float> b,
                         std::span<std::pair<float, float>> out);

// The same for `count` windows, window j's real part going to out[j · out_stride] and its
// imaginary part after it: straight into an interleaved buffer, results out_stride / 2 samples
// apart. out must hold (count − 1) · out_stride + 2 floats.
void dot_complex_strided(KernelKind kind, std::span<const float> a, std::size_t stride, std::span<const float> b,
                         std::span<float> out, std::size_t count, std::size_t out_stride);

}  // namespace kernel
}  // namespace zyr::dsp
