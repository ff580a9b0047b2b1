/*
 * Resamples complex samples by a rational factor L/M with a polyphase filter bank. It also sends a
 * source's samples to a decimator, the rational resampler or a plain copy, as its rate plan
 * chooses. The constructor designs one low-pass prototype and splits it into L normalised phases.
 * process walks the input with a phase counter and an offset, keeping both and the FilterInput
 * history between calls, so block edges do not change the output.
 */
#include "zyr-sdr/resample.hpp"

#include <algorithm>

namespace zyr::sdr {

RationalResampler::RationalResampler(std::uint32_t up, std::uint32_t down)
    : up_(std::max<std::uint32_t>(up, 1)),
      down_(std::max<std::uint32_t>(down, 1)),
      k_(0),
      input_(0),
      kernel_(dsp::kernel::best()) {
  const std::vector<float> proto = design_lowpass(28 * std::size_t(down_) + 1, 0.5 / double(down_));
  const std::size_t l = up_;
  // K is the number of taps per phase, rounded up. For M = 2 the prototype has 57 taps, and with L
  // = 3 that gives K = 19.
  k_ = (proto.size() + l - 1) / l;
  bank_.assign(l * k_, 0.0f);
  for (std::size_t p = 0; p < l; ++p) {
    std::vector<float> taps(k_, 0.0f);
    float sum = 0.0f;
    for (std::size_t j = 0; j < k_; ++j) {
      const std::size_t idx = p + j * l;
      if (idx < proto.size()) taps[j] = proto[idx];
      sum += taps[j];
    }
    for (std::size_t j = 0; j < k_; ++j) {
      // An all-zero phase (only when L exceeds the prototype) stays zero instead of NaN.
      bank_[p * k_ + (k_ - 1 - j)] = sum != 0.0f ? taps[j] / sum : 0.0f;
    }
  }
  pair_bank_ = pair_taps(bank_);
  // FilterInput keeps K − 1 samples of history, so the first outputs of the next call can use the
  // end of this input.
  input_ = FilterInput(k_ - 1);
}

std::span<const float> RationalResampler::phase(std::size_t p) const {
  return std::span<const float>(bank_).subspan(p * k_, k_);
}

void RationalResampler::process(std::span<const Sample> in, std::vector<Sample>& out) {
  const std::span<const Sample> x = input_.extend(in);
  const float* xf = input_.floats();
  // i indexes the newest input sample under the filter for the next output, counted in the input
  // extended with the history.
  std::size_t i = offset_ + k_ - 1;
  std::uint32_t v = phase_;
  if (x.size() > i) {
    out.reserve(out.size() + (x.size() - i) * up_ / down_ + 2);
  }
  while (i < x.size()) {
    const std::span<const float> taps(pair_bank_.data() + 2 * std::size_t(v) * k_, 2 * k_);
    const auto [re, im] = dsp::kernel::dot_complex(kernel_, std::span<const float>(xf + 2 * (i + 1 - k_), 2 * k_), taps);
    out.emplace_back(re, im);
    // Moving to the next output adds M phases. For example, with L = 3, M = 2 and v = 2: s = 4, so
    // i moves on by 1 and v becomes 1.
    const std::uint32_t s = v + down_;
    i += s / up_;
    v = s % up_;
  }
  // How far i ran past this input is carried over as the start offset for the next call.
  offset_ = i - x.size();
  phase_ = v;
  input_.retire();
}

Resampler::Resampler(const RatePlan& plan) {
  if (const auto* d = std::get_if<RatePlan::Decimate>(&plan.value)) {
    form_.emplace<Decimator>(d->factor);
  } else if (const auto* r = std::get_if<RatePlan::Rational>(&plan.value)) {
    form_.emplace<RationalResampler>(r->up, r->down);
  }
}

void Resampler::process(std::span<const Sample> in, std::vector<Sample>& out) {
  if (auto* d = std::get_if<Decimator>(&form_)) {
    d->process(in, out);
  } else if (auto* r = std::get_if<RationalResampler>(&form_)) {
    r->process(in, out);
  } else {
    // With no resampling, the input is copied through unchanged.
    out.insert(out.end(), in.begin(), in.end());
  }
}

}  // namespace zyr::sdr
