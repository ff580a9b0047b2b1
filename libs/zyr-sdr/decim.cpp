/*
 * Decimates complex samples by an integer factor through a FIR low-pass. FilterInput puts the last
 * taps−1 samples in front of each new block, so every output has one contiguous window; retire
 * then trims the buffer back to that history, and offset_ carries the output phase from one call
 * to the next.
 */
#include "zyr-sdr/decim.hpp"

#include <algorithm>

#include "zyr-sdr/tune.hpp"

namespace zyr::sdr {

FilterInput::FilterInput(std::size_t keep) : keep_(keep), buf_(keep) {}

std::span<const Sample> FilterInput::extend(std::span<const Sample> in) {
  buf_.resize(keep_);  // the history always stands at the front
  buf_.insert(buf_.end(), in.begin(), in.end());
  return buf_;
}

void FilterInput::retire() {
  if (buf_.size() > keep_) std::copy(buf_.end() - std::ptrdiff_t(keep_), buf_.end(), buf_.begin());
  buf_.resize(keep_);
}

std::vector<float> pair_taps(std::span<const float> taps) {
  std::vector<float> out(2 * taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) out[2 * i] = out[2 * i + 1] = taps[i];
  return out;
}

Decimator::Decimator(std::uint32_t factor)
    : factor_(std::max<std::uint32_t>(factor, 1)),
      taps_(factor_ > 1 ? design_lowpass(28 * std::size_t(factor_) + 1, 0.5 / double(factor_))
                        : std::vector<float>{1.0f}),
      pair_taps_(pair_taps(taps_)),
      input_(taps_.size() - 1),
      kernel_(dsp::kernel::best()) {}

void Decimator::process(std::span<const Sample> in, std::vector<Sample>& out) {
  if (factor_ == 1) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  const std::size_t t = taps_.size();
  const std::span<const Sample> x = input_.extend(in);
  const float* xf = input_.floats();
  // Output i uses x[i+1−t..i]. Example: f=4 gives t=113; with 10 new samples, x holds 122, outputs
  // fall at 112, 116 and 120, and i ends at 124. offset_ becomes 2, so the next call starts at
  // 114, which is the same sample.
  std::size_t i = t - 1 + offset_;
  out.reserve(out.size() + (x.size() > i ? (x.size() - i) / factor_ + 1 : 0));
  for (; i < x.size(); i += factor_) {
    const auto [re, im] = dsp::kernel::dot_complex(
        kernel_, std::span<const float>(xf + 2 * (i + 1 - t), 2 * t), pair_taps_);
    out.emplace_back(re, im);
  }
  offset_ = i - x.size();
  input_.retire();
}

}  // namespace zyr::sdr
