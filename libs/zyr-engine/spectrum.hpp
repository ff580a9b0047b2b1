#pragma once
// The 1024-bin power spectrum of a radio's whole band for the waterfall, its noise reference
// and each channel's level above it (which tells a T61 channel it has seen activity).

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/fft/fft.hpp"
#include "platform/runtime/aligned.hpp"

namespace zyr::engine {

inline constexpr std::size_t kSpectrumBins = 1024;
// A channel this far above the noise reference counts as active.
inline constexpr float kActivityThresholdDb = 5.0f;
// The level of a channel is measured over this much either side of its frequency.
inline constexpr double kLevelHalfWindowHz = 1500.0;
inline constexpr double kPowerFloor = 1e-12;

// Made once per decode loop; compute_spectrum may run on one thread at a time per object.
class Spectrum {
 public:
  Spectrum();

  // The periodic Hann window: w[0] = 0, w[512] = 1.
  const std::array<float, kSpectrumBins>& window() const { return window_; }
  // The transform of each windowed segment. It takes arrays at a 64-byte boundary only, which
  // lets FFTW use its vector code.
  const fft::ComplexFft& plan() const { return plan_; }

  // Decibel bins of one block, lowest frequency first (bin 512 is the centre): power averaged
  // over the block's whole 1024-sample segments (at least one, zero-padded), floored at 1e-12.
  std::vector<float> compute_spectrum(std::span<const std::complex<float>> block);

 private:
  std::array<float, kSpectrumBins> window_{};
  std::array<float, 2 * kSpectrumBins> pair_window_{};  // each weight twice, for I and Q
  fft::ComplexFft plan_;
  runtime::CacheAlignedVector<std::complex<float>> buf_;  // windowed segment
  runtime::CacheAlignedVector<std::complex<float>> out_;  // its transform
  std::vector<double> acc_;
};

// The lower quartile of the bins (the 257th smallest under the total order of floats).
float noise_reference(std::span<const float> bins);

// The mean power of the channel's ±1500 Hz window in dB above `reference`; none (outside)
// when that window does not lie wholly inside the spectrum.
std::optional<float> channel_level(std::span<const float> bins, std::uint64_t freq_hz, std::uint64_t center_hz,
                                   double sample_rate, float reference);

// Whether a level result means the channel showed activity: outside, or at least 5 dB.
inline bool level_is_active(const std::optional<float>& level) {
  return !level || *level >= kActivityThresholdDb;
}

}  // namespace zyr::engine
