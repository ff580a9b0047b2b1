#pragma once
// Long FIR filters with the vector lanes far apart: lane l of a W-float register computes its
// own contiguous range of B outputs (l·B .. l·B + B − 1). The input is transposed into rows of
// W floats (row n holds input l·B + n of every lane l), so that each tap is an aligned row
// times the tap broadcast, and eight rows of outputs take a window of rows that stays in
// registers, one new row per tap. Loading W floats one float further on per tap for W
// side-by-side outputs costs more: with 64-byte registers fifteen loads in sixteen cross a
// cache line and cost two, and even 32-byte loads then bound the loop.
//
// Every output still sums its taps one by one in tap order, every product rounded to float
// before it is added (no fused multiply-add), so each filter gives the bits of its plain loop.
//
// Each function computes the first outputs of its filter, as many as fill whole rows of every
// lane (none when the count is too short for the transposes to pay), and returns how many: the
// caller's own loop takes the rest, from that output on. Nothing is read that the plain loop
// over all `count` outputs would not read. The _avx forms need AVX and the _avx512 forms
// AVX-512F; ntaps may be anything from 1 on.

#include <cstddef>

namespace zyr::dsp::far_lanes {

// out[i] = Σ over k of taps[k] · in[i + k], for i < count.
std::size_t fir_avx(const float* in, const float* taps, std::size_t ntaps, float* out, std::size_t count);
std::size_t fir_avx512(const float* in, const float* taps, std::size_t ntaps, float* out, std::size_t count);

// A stream decimated by two from its two phases: out[i] = Σ over k of taps[k] · s_k[i + k/2],
// where s_k is `even` for even k and `odd` for odd k.
std::size_t decim2_avx(const float* even, const float* odd, const float* taps, std::size_t ntaps, float* out,
                       std::size_t count);
std::size_t decim2_avx512(const float* even, const float* odd, const float* taps, std::size_t ntaps, float* out,
                          std::size_t count);

// Interleaved complex samples, real taps: out[j] = Σ over k of taps[k] · in[j + 2k], for j < count.
std::size_t pairs_avx(const float* in, const float* taps, std::size_t ntaps, float* out, std::size_t count);
std::size_t pairs_avx512(const float* in, const float* taps, std::size_t ntaps, float* out, std::size_t count);

}  // namespace zyr::dsp::far_lanes
