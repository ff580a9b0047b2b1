#pragma once
// Rational resampling by up / down through a polyphase windowed-sinc bank, and the one
// resampler a live source holds for its rate plan (pass-through, decimator or rational).

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "zyr-core/dsp/kernel.hpp"
#include "zyr-sdr/decim.hpp"
#include "zyr-sdr/source.hpp"
#include "zyr-sdr/tune.hpp"

namespace zyr::sdr {

class RationalResampler {
 public:
  // L = up, M = down (0 counts as 1). The prototype has 28·M + 1 taps, cutoff 0.5 / M; each of
  // the L phases takes every L-th tap, gain 1 at 0 Hz, stored reversed.
  RationalResampler(std::uint32_t up, std::uint32_t down);
  // Appends the outputs at input rate × L / M to `out`, phase and offset kept across calls.
  void process(std::span<const Sample> in, std::vector<Sample>& out);

  std::uint32_t up() const { return up_; }
  std::uint32_t down() const { return down_; }
  std::size_t taps_per_phase() const { return k_; }
  // Phase p's taps as stored (reversed), 0 ≤ p < L.
  std::span<const float> phase(std::size_t p) const;

 private:
  std::uint32_t up_;
  std::uint32_t down_;
  std::size_t k_;
  std::vector<float> bank_;       // L × K taps
  std::vector<float> pair_bank_;  // the same, each tap twice (I and Q)
  FilterInput input_;
  std::uint32_t phase_ = 0;
  std::size_t offset_ = 0;  // carried input offset past the end of the previous input
  dsp::KernelKind kernel_;
};

// The resampler of one source, built once from its rate plan.
class Resampler {
 public:
  explicit Resampler(const RatePlan& plan);
  // Appends what the input yields at the wanted rate to `out` (which the caller reuses).
  void process(std::span<const Sample> in, std::vector<Sample>& out);
  bool is_pass_through() const { return std::holds_alternative<std::monostate>(form_); }

 private:
  std::variant<std::monostate, Decimator, RationalResampler> form_;
};

}  // namespace zyr::sdr
