#pragma once
// Spectral noise reduction for 8000 Hz speech: 256-sample frames every 128 samples, a noise
// floor tracked by minimum statistics, subtraction gains per bin, overlap-add. Delays 256 samples.

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "platform/fft/fft.hpp"

namespace zyr::audio_dsp {

class Denoiser {
 public:
  static constexpr std::size_t kFrame = 256;
  static constexpr std::size_t kHop = 128;
  static constexpr std::size_t kBins = kFrame / 2 + 1;
  static constexpr std::size_t kHistory = 6;
  // Tracked frames per step of the minimum history.
  static constexpr std::uint32_t kFramesPerStep = 16;

  // Plans both transforms; strength 0.
  Denoiser();

  // `noise_reduction` in percent (0 … 100). Leaves the noise estimate alone.
  void set_strength(float noise_reduction);
  // Returns the input of 256 calls earlier, processed.
  float process_sample(float x);

  float over_subtraction() const { return beta_; }
  float gain_floor() const { return floor_; }

 private:
  void run_frame();

  std::array<float, kFrame> window_{};
  std::array<float, kFrame> analysis_{};
  std::size_t fill_ = 0;
  // Output queue: room for one hop, refilled by each frame after the hop has been taken.
  std::array<float, kHop> queue_{};
  std::size_t queue_head_ = 0;
  std::size_t queue_len_ = kHop;
  std::array<float, kFrame> overlap_{};
  std::vector<std::complex<float>> spectrum_;
  std::array<float, kBins> smoothed_{};
  std::array<float, kBins> running_min_{};
  std::array<std::array<float, kBins>, kHistory> history_{};
  std::size_t history_slot_ = 0;
  std::uint32_t frame_counter_ = 0;
  bool tracking_started_ = false;
  float beta_ = 1.0f;
  float floor_ = 1.0f;
  fft::ComplexFft forward_;
  fft::ComplexFft inverse_;
};

}  // namespace zyr::audio_dsp
