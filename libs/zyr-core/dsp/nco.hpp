#pragma once
// The oscillator that moves a channel to 0 Hz: a 64-bit phasor recurrence recomputed from the
// phase accumulator every 64 input samples, in a scalar form and an AVX form with the same bits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zyr::dsp {

// The phasor of one anchor phase.
struct NcoAnchor {
  std::uint64_t phase = 0;
  double cos = 1.0;
  double sin = 0.0;
};

struct Nco {
  // The phasor is recomputed from the accumulator every this many input samples, counted
  // across calls; this is what lets whole runs of that length be computed side by side.
  static constexpr std::uint32_t kAnchorEvery = 64;

  std::uint64_t phase = 0;  // a full turn is 2^64
  std::uint64_t step = 0;   // phase increment per input sample
  double step_cos = 1.0;
  double step_sin = 0.0;
  double cur_cos = 1.0;  // the running phasor
  double cur_sin = 0.0;
  std::uint32_t anchor = 0;  // input samples since the phasor was last recomputed, 0..63

  // Where the anchor phases repeat after a few hundred anchors (an offset on a raster that
  // divides the rate finely, as channel rasters do), their phasors are kept here, found by
  // `phase >> anchor_shift` masked to the table's size and taken only when the stored phase is
  // the very one asked for: the bits are those of the direct computation. Empty otherwise.
  std::shared_ptr<const std::vector<NcoAnchor>> anchors;
  unsigned anchor_shift = 0;

  // The phasor at anchor phase `p`: cos and sin of its angle.
  void anchor_phasor(std::uint64_t p, double& c, double& s) const;

  // The oscillator that brings a channel `offset_hz` above the centre frequency to 0 Hz.
  static Nco for_offset(float offset_hz, float input_rate);

  // y = x · phasor for `n` interleaved complex samples, one sample after the other; `x` and
  // `y` must not overlap.
  void mix(const float* x, float* y, std::size_t n);

  // The same bits and the same state as `mix` for every input and every split into calls: the
  // whole runs between two anchor points go four to a 256-bit register, or eight to a 512-bit
  // one where the processor has AVX-512. The processor must have AVX.
  void mix_avx(const float* x, float* y, std::size_t n);
};

}  // namespace zyr::dsp
