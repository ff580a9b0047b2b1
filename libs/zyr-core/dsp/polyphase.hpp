#pragma once
// The channelizer's stage 2 (a polyphase resampler by L/M) with the vector lanes far apart.
// Lane o of a row computes channel samples o·G .. o·G + G − 1, where G is a multiple of L, so
// that sample i' of every lane takes the same branch and the lanes' windows lie the same
// distance apart: the history is transposed once into rows (row n holds history sample
// n + o·G·M/L in lane o), and each tap is then an aligned row times the tap broadcast, with
// no cross-line loads and no transposes per window. Samples of one branch share each tap's
// broadcast, several at a time.
//
// Every sample keeps the bits of `kernel::dot_complex` over its window: eight accumulator rows
// per sample, accumulator j taking the taps k ≡ j (mod 8) of the whole blocks in order, then
// folded from zero in order, then the leftover taps one by one; every product rounded before
// it is added (no fused multiply-add).

#include <cstddef>
#include <cstdint>
#include <span>

namespace zyr::dsp::polyphase {

// Channel sample i lies at position + i·M (in 1/L stage-1 samples): with q = floor(that / L)
// and p = that mod L, it is the dot product of branch p (pair-duplicated, as the kernel takes
// it) with the history window of the branch's length that ends at stage-1 sample q.
struct Plan {
  std::int64_t l = 1;
  std::int64_t m = 1;
  std::span<const std::span<const float>> branches;  // L of them
};

// Computes the first channel samples, as many as fill whole rows of every lane (none when
// `count` is too short for the transposes to pay), into out (interleaved, one pair each), and
// returns how many: the caller takes the rest, from that sample on. `history` holds
// interleaved stage-1 samples, the first being sample 0 of the positions; every window of
// samples 0 .. count − 1 must lie in it, and nothing outside them is read. The _avx form needs
// AVX, the _avx512 form AVX-512F.
std::size_t run_avx(const Plan& plan, const float* history, std::int64_t position, float* out, std::size_t count);
std::size_t run_avx512(const Plan& plan, const float* history, std::int64_t position, float* out,
                       std::size_t count);

}  // namespace zyr::dsp::polyphase
