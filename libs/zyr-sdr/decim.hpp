#pragma once
// Integer decimation: a windowed-sinc low-pass that keeps one output for every f inputs,
// carrying its history and output phase from one call to the next.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zyr-core/dsp/kernel.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::sdr {

// The contiguous input of a filter: the last `keep` samples of earlier calls followed by the
// new ones, reusing one buffer.
class FilterInput {
 public:
  explicit FilterInput(std::size_t keep);
  // The history followed by `in`; valid until the next call.
  std::span<const Sample> extend(std::span<const Sample> in);
  // Keeps the last `keep` samples of what `extend` returned as the next history.
  void retire();
  // The samples as interleaved floats, for the dot-product kernel.
  const float* floats() const { return reinterpret_cast<const float*>(buf_.data()); }

 private:
  std::size_t keep_;
  std::vector<Sample> buf_;
};

// Real taps repeated for I and Q, the layout the dot-product kernel takes.
std::vector<float> pair_taps(std::span<const float> taps);

class Decimator {
 public:
  // f = factor (0 counts as 1); f > 1 filters with 28·f + 1 taps and cutoff 0.5 / f.
  explicit Decimator(std::uint32_t factor);
  // Appends one output per f inputs (counted across calls) to `out`.
  void process(std::span<const Sample> in, std::vector<Sample>& out);

  std::uint32_t factor() const { return factor_; }
  const std::vector<float>& taps() const { return taps_; }

 private:
  std::uint32_t factor_;
  std::vector<float> taps_;
  std::vector<float> pair_taps_;
  FilterInput input_;
  std::size_t offset_ = 0;  // next output position past the end of the previous input
  dsp::KernelKind kernel_;
};

}  // namespace zyr::sdr
